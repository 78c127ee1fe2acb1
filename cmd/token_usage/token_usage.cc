// The `token-usage` command: reads the runtime log, collects and prices the
// token usage in it and prints the report, or with --coverage which runtimes'
// usage channels delivered anything.
#include "cmd/token_usage/token_usage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/commands.h"
#include "cmd/cmdutil/indented_json.h"
#include "cmd/cmdutil/jobs_flag.h"
#include "cmd/cmdutil/not_found.h"
#include "cmd/cmdutil/timeflag.h"
#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/token_pass.h"
#include "internal/endpoint/dashboard/logread/logread.h"
#include "internal/endpoint/inventory/inventory.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/pricing/pricing.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "lib/cli/cli.h"
#include "lib/linechunks/linechunks.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/harness.h"

namespace wispen::cmd {

namespace {

using morvellanobserve::Time;

std::string flagString(const cli::Command& cmd, std::string_view name) {
  cli::Flag* f = cmd.LookupFlag(name);
  return f ? f->String() : std::string();
}

bool flagBool(const cli::Command& cmd, std::string_view name) {
  cli::Flag* f = cmd.LookupFlag(name);
  return f && f->Bool();
}

Time toTime(const std::optional<std::chrono::system_clock::time_point>& t) {
  return t ? Time::FromTimePoint(*t) : Time{};
}

// Texts from the log as the text report shows them: with control characters
// and bidi controls escaped, whatever the output is, so a model, session or
// user name an agent wrote cannot drive the terminal that shows it.
void showSteps(const cli::Writer& w, std::vector<tokens::Step>& steps) {
  for (tokens::Step& s : steps) {
    for (std::string* t : {&s.name, &s.action, &s.span_id, &s.model}) *t = cli::ShownText(w, *t);
    showSteps(w, s.children);
  }
}

void showReport(const cli::Writer& w, tokens::Report& r) {
  for (auto* groups : {&r.by_model, &r.by_session, &r.by_user, &r.by_harness, &r.by_repository, &r.by_run})
    for (tokens::Group& g : *groups) g.key = cli::ShownText(w, g.key);
  for (tokens::ModelUtilization& m : r.utilization) m.model = cli::ShownText(w, m.model);
  if (r.session_detail) {
    r.session_detail->session_id = cli::ShownText(w, r.session_detail->session_id);
    showSteps(w, r.session_detail->steps);
  }
  if (r.pricing) {
    for (tokens::ModelPricing& m : r.pricing->models) m.model = cli::ShownText(w, m.model);
    for (tokens::UnpricedModel& m : r.pricing->unpriced) m.model = cli::ShownText(w, m.model);
    if (r.pricing->overrides) {
      r.pricing->overrides->path = cli::ShownText(w, r.pricing->overrides->path);
      r.pricing->overrides->error = cli::ShownText(w, r.pricing->overrides->error);
    }
  }
}

// When the log holds no usage: the installed runtimes whose session stores
// have never been read into a log here (no collector cursor), each with the
// command that reads it, so that an empty report says where the usage is.
std::string unsyncedStoresAdvice(bool user_mode) {
  std::vector<std::string> installed;
  for (const std::string& name : tokens::InstalledRuntimes(tokenUsageInstalledConfigs())) {
    installed.push_back(morvellanobserve::NormalizeHarnessName(name));
  }
  if (installed.empty()) return "";
  std::string rows;
  for (const sessionsweep::Runner& runner : sessionsweep::EndpointBackfillRunners()) {
    const std::string harness = morvellanobserve::NormalizeHarnessName(runner.Name);
    if (std::none_of(installed.begin(), installed.end(),
                     [&](const std::string& n) { return sys::EqualFold(n, harness); })) {
      continue;
    }
    if (sessionsweep::RunnerHasCursors(runner, user_mode)) continue;
    rows += fmt::format("  {}: {}\n", runner.Name, runner.Sync);
  }
  if (rows.empty()) return "";
  return "\nNo token usage has reached this log yet. These installed runtimes keep sessions in their\n"
         "own stores that have not been read into it:\n" +
         rows + "Read them all with: wispen endpoint sessions sync" +
         (user_mode ? "" : " --system") + "\n";
}

Status writeText(cli::Command& cmd, const std::string& text) {
  cmd.OutOrStdout().Write(text);
  return {};
}

}  // namespace

namespace {

// What a thread that decoded a chunk found of the events whose only part in
// the report is the model they declare for their session: each distinct
// session and model once (with what filing it reads of the first event that
// declared it: host, runtime, session, run and model), and each event's
// place, its time and whether it counts toward total_events.
struct ChunkDeclarations {
  struct Declared {
    std::string key, model;
    std::string hostname, harness, raw_model;
    decltype(morvellanobserve::Event::session) session;
    decltype(morvellanobserve::Event::run) run;
  };
  struct At {
    tokens::EventPlace place;
    morvellanobserve::Time at;
    uint32_t declared = 0;  // index into `declared`
    bool counts = false;
  };
  std::vector<Declared> declared;
  std::vector<At> events;
  // The index of a session and model in `declared`; the last one first, as
  // a session's events mostly come one after another.
  std::unordered_map<std::string, uint32_t> index;
  std::string text;
  uint32_t Find(const std::string& key, const std::string& model, bool* added) {
    *added = false;
    if (!declared.empty() && declared.back().key == key && declared.back().model == model)
      return static_cast<uint32_t>(declared.size() - 1);
    text.assign(key);
    text += '\0';
    text += model;
    auto [it, fresh] = index.try_emplace(text, static_cast<uint32_t>(declared.size()));
    *added = fresh;
    return it->second;
  }
};

// tokens::SessionModelDeclaration of the events of one chunk, worked out
// again only when an event's host, runtime, session or model differs from
// the event's before it: a session's events mostly come one after another
// and declare the same model.
class DeclarationMemo {
 public:
  bool Declaration(const morvellanobserve::Event& e, std::string& key, std::string& model) {
    const std::string_view session = e.session ? std::string_view(e.session->id) : std::string_view();
    if (!known_ || has_session_ != e.session.has_value() || session_ != session || model_raw_ != e.model ||
        harness_ != e.harness.name || host_ != e.endpoint.hostname) {
      known_ = true;
      has_session_ = e.session.has_value();
      session_.assign(session);
      model_raw_.assign(e.model);
      harness_.assign(e.harness.name);
      host_.assign(e.endpoint.hostname);
      declares_ = tokens::SessionModelDeclaration(e, key_, model_);
    }
    if (!declares_) return false;
    key.assign(key_);
    model.assign(model_);
    return true;
  }

 private:
  bool known_ = false, has_session_ = false, declares_ = false;
  std::string session_, model_raw_, harness_, host_;
  std::string key_, model_;
};

// The session-model declarations of a read, held back from the builder: a
// Codex or Claude Code log declares its session's model on nearly every
// event, and only a declaration whose model differs from the one its
// session declared just before it (in the order of places) can change what
// a context-only record takes. Those are filed at the end; the others only
// count. The usage records that declare a model take part in that order
// too, since the builder reads theirs as well.
// They are held while fewer than `limit` entries: past that, all of them go
// to the builder (which spills its waiting records to disk) and the
// declarations that follow go to it as they come, as every one of them did
// before, so that the memory held stays bounded.
class HeldDeclarations {
 public:
  // `expected`: about how many entries the read makes, room for which is
  // made at once (up to `limit`) rather than by doubling, each doubling a
  // copy into freshly touched memory.
  HeldDeclarations(tokens::ReportBuilder& builder, size_t limit, size_t expected)
      : builder_(builder), limit_(limit) {
    entries_.reserve(std::min(expected, limit));
  }

  // The declaration-only events of one chunk in the builder's scope.
  void Hold(ChunkDeclarations& chunk) {
    std::vector<std::pair<uint32_t, uint32_t>> ids;  // key and pair of each declared
    ids.reserve(chunk.declared.size());
    for (ChunkDeclarations::Declared& d : chunk.declared) {
      const uint32_t key = keyID(d.key);
      const uint32_t pair = pairID(d.key, d.model);
      ids.emplace_back(key, pair);
      if (exemplars_[pair]) continue;
      // The first declaration of its session and model stands for the others.
      Exemplar ex;
      ex.event.endpoint.hostname = std::move(d.hostname);
      ex.event.harness.name = std::move(d.harness);
      ex.event.model = std::move(d.raw_model);
      ex.event.session = std::move(d.session);
      ex.event.run = std::move(d.run);
      ex.prepared = tokens::PrepareUsage(ex.event);
      exemplars_[pair] = std::move(ex);
    }
    for (const ChunkDeclarations::At& d : chunk.events) {
      const auto [key, pair] = ids[d.declared];
      if (direct_) {
        file(pair, d.place, d.at);
      } else {
        entries_.push_back({d.place, key, pair, d.counts, false});
      }
    }
    if (direct_ || entries_.size() < limit_) return;
    for (const Entry& e : entries_)
      if (!e.record) file(e.pair, e.place, e.place.at);
    entries_.clear();
    entries_.shrink_to_fit();
    direct_ = true;
  }
  // A usage record the builder filed that declares its session's model.
  // A session's records mostly come one after another: the ids of the
  // declaration before are taken again while it is the same.
  void Record(const morvellanobserve::Event& e, const tokens::EventPlace& place) {
    if (direct_ || !record_memo_.Declaration(e, key_, model_)) return;
    if (!record_ids_known_ || key_ != record_key_ || model_ != record_model_) {
      record_ids_known_ = true;
      record_key_ = key_;
      record_model_ = model_;
      record_key_id_ = keyID(key_);
      record_pair_id_ = pairID(key_, model_);
    }
    entries_.push_back({place, record_key_id_, record_pair_id_, false, true});
  }
  // Files the declarations that can change a record's model into `builder`
  // and counts the others into `other` as the builder would have counted them.
  void Flush(int64_t& other) {
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      if (a.key != b.key) return a.key < b.key;
      return tokens::PlaceBefore(a.place, b.place);
    });
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.record) continue;
      const bool repeats = i > 0 && entries_[i - 1].key == e.key && entries_[i - 1].pair == e.pair;
      if (repeats) {
        if (e.counts) ++other;
        continue;
      }
      file(e.pair, e.place, e.place.at);
    }
    entries_.clear();
  }

 private:
  // A declaration's report time is the time of its place: both are the
  // time FillDerived read.
  struct Entry {
    tokens::EventPlace place;
    uint32_t key = 0, pair = 0;
    bool counts = false, record = false;
  };
  struct Exemplar {
    morvellanobserve::Event event;
    tokens::PreparedUsage prepared;
  };
  void file(uint32_t pair, const tokens::EventPlace& place, const morvellanobserve::Time& at) {
    const Exemplar& ex = *exemplars_[pair];
    tokens::PreparedUsage prepared = ex.prepared;
    prepared.at = at;
    builder_.Add(ex.event, place, prepared);
  }
  uint32_t keyID(const std::string& key) {
    return keys_.try_emplace(key, static_cast<uint32_t>(keys_.size())).first->second;
  }
  uint32_t pairID(const std::string& key, const std::string& model) {
    pair_text_.assign(key);
    pair_text_ += '\0';
    pair_text_ += model;
    auto [it, added] = pairs_.try_emplace(pair_text_, static_cast<uint32_t>(pairs_.size()));
    if (added) exemplars_.emplace_back();
    return it->second;
  }
  tokens::ReportBuilder& builder_;
  const size_t limit_;
  bool direct_ = false;  // past the limit: every declaration is filed as it comes
  std::vector<Entry> entries_;
  std::unordered_map<std::string, uint32_t> keys_, pairs_;
  std::vector<std::optional<Exemplar>> exemplars_;
  std::string key_, model_, pair_text_;
  DeclarationMemo record_memo_;
  bool record_ids_known_ = false;
  std::string record_key_, record_model_;
  uint32_t record_key_id_ = 0, record_pair_id_ = 0;
};

// The bytes of an open file from its position to its end; 0 when unknown.
int64_t unreadBytes(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at < 0 || at > st.st_size ? 0 : static_cast<int64_t>(st.st_size - at);
}

}  // namespace

int TokenUsageJobs(int jobs, int64_t bytes) {
  if (jobs > 0) return jobs;
  const int64_t per = std::max<int64_t>(1, tokenUsageBytesPerJob);
  const int64_t wanted = std::max<int64_t>(0, bytes) / per + 1;
  return static_cast<int>(std::min<int64_t>(wanted, linechunks::AvailableCores()));
}

Status StreamTokenUsage(const std::filesystem::path& log_path, endpoint::dashboard::EventQuery query,
                        std::string_view run_id, const tokens::AggregateOptions& scope, tokens::ReportBuilder& builder,
                        TokenUsageCounts& counts) {
  namespace dashboard = endpoint::dashboard;
  namespace lr = endpoint::dashboard::logread;
  if (Status st = dashboard::ResolveSessionState(log_path, query); !st) return st;
  auto opened = lr::OpenSources(lr::EventSources(log_path));
  if (!opened) return opened.error();
  // The oldest archive first, the live log last, as the log's walk reads.
  std::vector<linechunks::LineFile> files;
  std::vector<size_t> source_of;
  for (size_t k = opened->sources.size(); k-- > 0;) {
    if (!opened->fds[k]) continue;
    files.push_back({opened->fds[k].get(), opened->sources[k].path.string()});
    source_of.push_back(k);
  }
  int64_t bytes = 0;
  for (const linechunks::LineFile& f : files) bytes += unreadBytes(f.fd);
  counts.jobs = TokenUsageJobs(lr::WalkJobs(), bytes);
  linechunks::ChunkOptions chunks;
  chunks.run.jobs = counts.jobs;
  chunks.max_line = lr::kMaxLineBytes;
  // Small enough that what the threads decode is still in the shared cache
  // when this thread takes it.
  chunks.chunk_bytes = size_t{256} << 10;
  // The merge below reads only what the chunk's work made.
  chunks.merge_reads_text = false;
  // The builder's scope without its window: whether it files an event at all.
  tokens::AggregateOptions unwindowed = scope;
  unwindowed.Since = {};
  // A line of the log is mostly longer than a kilobyte.
  HeldDeclarations held(builder, tokenUsageHeldDeclarations, static_cast<size_t>(bytes / 1024));
  // Only the events that carry usage are kept; the others are only counted.
  dashboard::TokenReadOptions options;
  options.keep = [&counts](const morvellanobserve::Event& e) {
    ++counts.matched;
    return tokens::CarriesUsage(e);
  };
  options.dropped = [&](const morvellanobserve::Event& e) {
    if (tokens::CountsInReport(e, run_id, scope)) ++counts.other;
  };
  dashboard::TokenVisitor visit;
  visit.matched = [&](morvellanobserve::Event&& e, const tokens::EventPlace& p, const tokens::PreparedUsage* prepared) {
    if (prepared != nullptr)
      builder.Add(e, p, *prepared);
    else
      builder.Add(e, p);
    if (tokens::CountsInReport(e, run_id, unwindowed)) held.Record(e, p);
  };
  visit.context = [&](morvellanobserve::Event&& e, const tokens::EventPlace& p) { builder.AddContext(e, p); };
  dashboard::TokenPass pass;
  struct Decoded {
    std::vector<lr::EventRecord> records;
    ChunkDeclarations declarations;
    int64_t matched = 0, other = 0;
  };
  // Each line is decoded only as far as the report reads it, normalised as
  // the log's readers do, cut and prepared on the thread that decoded it;
  // a line that does not decode is passed over as the walk passes over it.
  // An event that is neither a session context nor a live capture gives the
  // pass nothing but its counts when it carries no usage, and nothing but
  // its model declaration when that is all it carries: those are made there
  // too, and the event goes no further.
  Status st = linechunks::ForEachChunk<Decoded>(
      files, chunks,
      [&](const linechunks::Chunk& chunk, Decoded& out) {
        const lr::EventSource& source = opened->sources[source_of[chunk.file]];
        // Each line is decoded into the slot it is kept in, so that a kept
        // record is seldom moved; a line of the log is mostly longer than
        // a kilobyte.
        out.records.reserve(chunk.text.size() / 1024 + 1);
        std::string key, model;
        DeclarationMemo memo;
        // Whether the collection method of the line before is a live one:
        // lines mostly share it, and a line of another opens no capture.
        std::string method;
        bool method_known = false, method_live = false;
        linechunks::ForEachLine(chunk, [&](const linechunks::ChunkLine& line) {
          const std::string_view text = lr::TrimLine(line.text);
          if (text.empty()) return;
          lr::EventRecord& r = out.records.emplace_back();
          if (!tokens::DecodeSlimForUsage(text, r.event, lr::NormalizeDashboardEvent)) {
            out.records.pop_back();
            return;
          }
          r.line = line.number;
          if (!method_known || method != r.event.harness.collection_method) {
            method_known = true;
            method = r.event.harness.collection_method;
            method_live = tokens::LiveCaptureMethod(method);
          }
          tokens::LiveCapture capture;
          const bool plain = r.event.event.action != "session.context" &&
                             !(method_live && tokens::LiveCaptureKey(r.event, capture));
          if (plain && !tokens::CarriesUsage(r.event)) {
            lr::FillDerived(r);
            if (dashboard::MatchesQuery(r, query)) {
              ++out.matched;
              if (tokens::CountsInReport(r.event, run_id, scope)) ++out.other;
            }
            out.records.pop_back();
            return;
          }
          // Without counters (the cut drops a gen_ai that has none) an event
          // files no usage record: all it can give is its declaration.
          if (plain && !r.event.gen_ai && memo.Declaration(r.event, key, model)) {
            lr::FillDerived(r);
            if (dashboard::MatchesQuery(r, query)) {
              ++out.matched;
              if (tokens::CountsInReport(r.event, run_id, unwindowed)) {
                ChunkDeclarations& held_here = out.declarations;
                bool added = false;
                const uint32_t at = held_here.Find(key, model, &added);
                if (added) {
                  ChunkDeclarations::Declared& d = held_here.declared.emplace_back();
                  d.key = key;
                  d.model = model;
                  d.hostname = std::move(r.event.endpoint.hostname);
                  d.harness = std::move(r.event.harness.name);
                  d.raw_model = std::move(r.event.model);
                  d.session = std::move(r.event.session);
                  d.run = std::move(r.event.run);
                }
                // Where the pass would place it: this file's archive, this
                // line (what its record id names, without making the id).
                ChunkDeclarations::At& e = held_here.events.emplace_back();
                const bool numbered = line.number > 0;
                e.place.at = r.parsed;
                e.place.sequence = r.event.sequence;
                e.place.file = numbered ? -static_cast<int64_t>(source.archive) : 0;
                e.place.line = numbered ? line.number : 0;
                // The report's time of the event is the time FillDerived read.
                e.at = r.parsed;
                e.counts = scope.Since.IsZero() || tokens::InReportWindow(e.at, scope.Since);
                e.declared = at;
              }
            }
            out.records.pop_back();
            return;
          }
          r.id = source.LineID(line.number);
          dashboard::PrepareTokenRecord(r);
        });
      },
      [&](linechunks::Chunk&, Decoded& decoded) -> Status {
        counts.matched += decoded.matched;
        counts.other += decoded.other;
        for (lr::EventRecord& r : decoded.records) pass.Offer(std::move(r), query, options, visit);
        held.Hold(decoded.declarations);
        return {};
      });
  if (!st) return st;
  held.Flush(counts.other);
  // The live starts follow the context records, in their own order.
  std::vector<morvellanobserve::Event> starts = pass.Starts(true);
  for (size_t i = 0; i < starts.size(); ++i) {
    tokens::EventPlace place;
    place.line = static_cast<int64_t>(i);
    builder.AddContext(starts[i], place);
  }
  return {};
}

// The Pricer of the report: the named overrides file (which must exist), or
// the mode's default one when present.
Result<pricing::Pricer> tokenUsagePricer(const cli::Command& cmd, bool user_mode) {
  const std::string named(sys::TrimSpace(flagString(cmd, "pricing-file")));
  pricing::LoadedPricer loaded =
      named.empty() ? pricing::LoadPricer(pricing::Default(), pricing::DefaultOverridesPath(user_mode), false)
                    : pricing::LoadPricer(pricing::Default(), named, true);
  if (loaded.error) return *loaded.error;
  return std::move(loaded.pricer);
}

Status runTokenCoverage(cli::Command& cmd, const std::string& log_path, Time since, Time until) {
  endpoint::dashboard::EventQuery query;
  query.unlimited = true;
  query.since = since;
  query.until = until;
  // The walk's cut has already slimmed every event.
  endpoint::dashboard::TokenReadOptions slim;
  auto read = endpoint::dashboard::ReadTokenEventsAppendOrder(log_path, query, slim);
  if (!read) return read.error();
  std::vector<morvellanobserve::Event> events = std::move(read->matched);
  const std::string harness = morvellanobserve::NormalizeHarnessName(sys::TrimSpace(flagString(cmd, "harness")));
  std::vector<std::string> installed = tokens::InstalledRuntimes(tokenUsageInstalledConfigs());
  if (!harness.empty()) {
    std::erase_if(events, [&](const morvellanobserve::Event& e) {
      return !sys::EqualFold(morvellanobserve::NormalizeHarnessName(e.harness.name), harness);
    });
    std::erase_if(installed, [&](const std::string& name) {
      return !sys::EqualFold(morvellanobserve::NormalizeHarnessName(name), harness);
    });
  }
  tokens::CoverageReport report = tokens::Coverage(events, installed);
  if (flagBool(cmd, "json")) return writeIndentedJSON(cmd.OutOrStdout(), tokens::CoverageJSON(report));
  for (tokens::RuntimeCoverage& row : report.runtimes) row.harness = cli::ShownText(cmd.OutOrStdout(), row.harness);
  std::ostringstream text;
  tokens::RenderCoverageText(text, report);
  return writeText(cmd, text.str());
}

Status runTokenUsage(cli::Command& cmd, const std::vector<std::string>&) {
  const bool user_mode = flagBool(cmd, "user") && !flagBool(cmd, "system");
  if (Status jobs = ApplyJobsFlag(cmd); !jobs) return jobs;
  // Every read of this command keeps only what the report reads of an event
  // (also of the events it only counts): the rest is cut where the line is
  // decoded. Each record's usage facts are made there too, on the threads
  // that decode, so that this thread only files them.
  endpoint::dashboard::logread::SetWalkCut(tokens::SlimForUsage);
  endpoint::dashboard::logread::SetWalkPrepare(endpoint::dashboard::PrepareTokenRecord);
  struct CutUntilReturn {
    ~CutUntilReturn() {
      endpoint::dashboard::logread::SetWalkCut(nullptr);
      endpoint::dashboard::logread::SetWalkPrepare(nullptr);
    }
  } cut_until_return;
  const std::string log_path =
      endpoint::lifecycle::ResolveRuntimeLog(user_mode, flagString(cmd, "log-path")).EffectiveLogPath;
  if (Status named = RequireNamedLog(flagString(cmd, "log-path"), log_path); !named) return named;
  const auto now = sys::Now();
  auto since = parseTimeFlag("--since", flagString(cmd, "since"), now);
  if (!since) return since.error();
  auto until = parseTimeFlag("--until", flagString(cmd, "until"), now);
  if (!until) return until.error();
  if (flagBool(cmd, "coverage")) return runTokenCoverage(cmd, log_path, toTime(*since), toTime(*until));

  endpoint::dashboard::EventQuery query;
  query.unlimited = true;
  query.until = toTime(*until);
  query.session = flagString(cmd, "session");
  query.model = flagString(cmd, "model");
  query.harness = flagString(cmd, "harness");
  query.repository = flagString(cmd, "repository");
  // Only the events that carry usage are kept, cut to what the report
  // reads; the others are only counted.
  tokens::AggregateOptions scope;
  scope.SessionID = flagString(cmd, "session");
  scope.Since = toTime(*since);
  const std::string run_id = flagString(cmd, "run-id");
  // Each event is turned into its usage record as it is read; the report
  // holds per-session and per-model state, not the log.
  tokens::ReportBuilder builder(scope, run_id, true);
  TokenUsageCounts counts;
  auto read = StreamTokenUsage(log_path, query, run_id, scope, builder, counts);
  const int64_t matched = counts.matched, other = counts.other;
  if (!read) return read.error();
  // A session that no event of the log names is a wrong id, not a session
  // without usage. With other filters beside it an empty answer is theirs.
  const std::string session(sys::TrimSpace(query.session));
  if (!session.empty() && matched == 0 && query.model.empty() && query.harness.empty() &&
      query.repository.empty() && flagString(cmd, "until").empty() && run_id.empty()) {
    return NotFound(errors::Errorf("no events of session {} in {}", textquote::Quote(session), log_path));
  }

  auto pricer = tokenUsagePricer(cmd, user_mode);
  if (!pricer) return pricer.error();

  tokens::AggregateOptions options;
  const std::string bucket(sys::TrimSpace(flagString(cmd, "bucket")));
  if (!bucket.empty()) {
    auto d = cli::ParseDuration(bucket);
    if (!d || d->count() <= 0)
      return Error(fmt::format("invalid --bucket \"{}\": use a positive duration such as 1h or 15m", bucket));
    options.Bucket = *d;
  }
  options.SessionID = flagString(cmd, "session");
  cli::Flag* top = cmd.LookupFlag("top");
  options.Top = top ? top->Int() : 0;
  options.Pricer = std::move(*pricer);
  options.Since = toTime(*since);
  options.OtherEvents = other;
  options.Jobs = counts.jobs;
  auto built = builder.Finish(options);
  if (!built) return built.error();
  tokens::Report& report = *built;
  if (flagBool(cmd, "json")) return writeIndentedJSON(cmd.OutOrStdout(), tokens::ReportJSON(report));
  showReport(cmd.OutOrStdout(), report);
  std::ostringstream text;
  tokens::RenderText(text, report);
  if (report.events_with_usage == 0) text << unsyncedStoresAdvice(user_mode);
  return writeText(cmd, text.str());
}

std::unique_ptr<cli::Command> NewTokenUsageCommand() {
  auto cmd = std::make_unique<cli::Command>("token-usage", "Report token usage and attribution from Wispen runtime logs");
  cmd->args = cli::NoArgs();
  cmd->silence_usage = true;
  cmd->run = runTokenUsage;
  constexpr std::string_view kTimeHelp =
      ": a duration back from now such as 24h or 7d, a date YYYY-MM-DD (local midnight), or RFC3339";
  cli::FlagSet& f = cmd->Flags();
  f.Bool("user", 0, true, "Use per-user endpoint paths");
  f.Bool("system", 0, false, "Use system endpoint paths and the system collector service");
  f.String("log-path", 0, "",
           "Runtime JSONL log path (defaults to the local runtime log; in CI point at the session log)");
  f.Bool("json", 0, false, "Print the token usage report as JSON");
  f.String("since", 0, "", "Only include events at or after this time" + std::string(kTimeHelp));
  f.String("until", 0, "", "Only include events at or before this time" + std::string(kTimeHelp));
  f.String("session", 0, "", "Filter to one session and include per-step detail");
  f.String("model", 0, "", "Filter by model name");
  f.String("harness", 0, "", "Filter by harness name");
  f.String("repository", 0, "", "Filter by repository");
  f.String("run-id", 0, "", "Filter by CI run id");
  f.String("bucket", 0, "", "Time-series bucket size (for example 1h or 15m)");
  f.Int("top", 0, 0, "Limit each grouping to the top N entries (0 keeps all)");
  f.String("pricing-file", 0, "",
           "Pricing overrides file for the cost estimate (defaults to <endpoint>/pricing/overrides.json when "
           "present)");
  AddJobsFlag(f, "Threads that read the log (0: as many as the log's size needs, up to every core this process may "
                 "run on)");
  f.Bool("coverage", 0, false, "Report which runtimes contributed token telemetry instead of the usage totals");
  return cmd;
}

std::vector<tokens::InstalledConfig> DefaultTokenUsageInstalledConfigs() {
  endpoint::inventory::Result scan = endpoint::inventory::Scan({});
  std::vector<tokens::InstalledConfig> configs;
  configs.reserve(scan.Configs.size());
  for (const endpoint::inventory::Config& c : scan.Configs) {
    configs.push_back({c.Runtime, c.Path, c.ConfigKind, c.WispenManaged, c.Exists});
  }
  return configs;
}

}  // namespace wispen::cmd
