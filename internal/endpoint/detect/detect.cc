#include "internal/endpoint/detect/detect.h"
#include "internal/endpoint/detect/detect_detail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/endpoint/dashboard/logread/logread.h"
#include "internal/runtimelog/config/config.h"
#include "lib/linechunks/linechunks.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"
#include "pkg/morvellanobserve/rulestore/excerpt_plan.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

namespace wispen::endpoint::detect {

namespace rs = morvellanobserve::rulestore;
using morvellanobserve::Event;

std::string NoRulesError::Message() const {
  std::vector<std::string> parts;
  if (!skipped.empty())
    parts.push_back(fmt::format("needs a newer Wispen (this one supports up to {}): {}", tr::kMaxSpec,
                                fmt::join(SkippedStrings(skipped), "; ")));
  if (!invalid.empty()) parts.push_back("does not load: " + fmt::format("{}", fmt::join(InvalidStrings(invalid), "; ")));
  if (parts.empty()) return "no rules to run (store is empty and baseline missing)";
  return "no rules to run: every rule was set aside: " + fmt::format("{}", fmt::join(parts, "; "));
}

Error NoRulesError::ToError() const { return Error::FromErrno(0, Message(), &ErrNoRules); }

fs::path StoreDir(bool user_mode) { return runtimelog::config::BaseDir(user_mode) / "rules"; }

Result<fs::path> EnsureStore(bool user_mode) { return rs::EnsureStore(StoreDir(user_mode)); }

Result<rs::Active> LoadActiveSkipping(bool user_mode, std::string_view rules_dir) {
  return rs::LoadActiveSkipping(StoreDir(user_mode), rules_dir);
}

Result<std::vector<rs::Definitions>> ListDefinitions(bool user_mode) {
  return rs::ListDefinitions(StoreDir(user_mode));
}

bool IsBaselineID(std::string_view id) { return rs::IsBaselineID(id); }

std::vector<std::string> SkippedStrings(const std::vector<tr::SkippedRule>& skipped) {
  std::vector<std::string> out;
  for (const auto& s : skipped) out.push_back(s.String());
  return out;
}

std::vector<std::string> InvalidStrings(const std::vector<tr::InvalidRule>& invalid) {
  std::vector<std::string> out;
  for (const auto& s : invalid) out.push_back(s.String());
  return out;
}

void WarnSkipped(cli::Writer& w, const std::vector<tr::SkippedRule>& skipped,
                 const std::vector<tr::InvalidRule>& invalid) {
  for (const auto& s : skipped) w.Print("warning: skipped {}\n", s.String());
  for (const auto& s : invalid) w.Print("warning: left out a rule that does not load: {}\n", s.String());
}

std::optional<Error> InvalidRulesError(const std::vector<tr::InvalidRule>& invalid) {
  if (invalid.empty()) return std::nullopt;
  return errors::Errorf(
      "{} rule file(s) in the store do not load and were left out (fix or remove them with `wispen "
      "rules add --force` or `wispen rules remove`)",
      invalid.size());
}

std::pair<int, bool> ParseSeverity(std::string_view text) {
  std::string_view t = sys::TrimSpace(text);
  static constexpr std::string_view kWords[] = {"info", "low", "medium", "high", "critical"};
  for (int i = 0; i < 5; ++i)
    if (t == kWords[i]) return {i, true};
  return {0, false};
}

namespace {

// Compares the excerpt plan of the loaded rules with the plan names the
// events were cut under. Nothing is computed when no event carries an
// excerpt scan record.
// `names` counts the events by the excerpt plan that cut them.
void ComparePlans(const std::map<std::string, int64_t>& names, const std::vector<tr::CompiledRule>& rules,
                  ScanResult& result) {
  if (names.empty()) return;
  std::vector<std::shared_ptr<const tr::Rule>> loaded;
  for (const auto& r : rules) loaded.push_back(r.shared_rule());
  auto plan = rs::ExcerptPlan(loaded);
  if (!plan) {
    result.plan_err = errors::Wrap(plan.error(), "the excerpt plan of these rules");
    return;
  }
  result.plan_name = plan->plan.Short();
  result.other_plan_events = 0;
  for (const auto& [name, count] : names)
    if (name != result.plan_name) result.other_plan_events += count;
}

std::map<std::string, int64_t> PlanNames(const std::vector<Event>& events) {
  std::map<std::string, int64_t> names;
  for (const auto& e : events)
    if (e.content && e.content->excerpt_scan) ++names[e.content->excerpt_scan->plan];
  return names;
}

}  // namespace

namespace detail {

// Loads and compiles the active rules into a fresh result.
Result<ScanResult> PrepareScan(bool user_mode, std::string_view rules_dir) {
  std::string dir(sys::TrimSpace(rules_dir));
  auto active = LoadActiveSkipping(user_mode, dir);
  if (!active) return errors::Wrap(active.error(), "load rules");
  if (active->rules.empty()) return NoRulesError{active->skipped, active->invalid}.ToError();
  ScanResult result;
  for (auto& lr : active->rules) {
    auto c = tr::Compile(lr.rule);
    if (!c) return errors::Wrap(c.error(), "compile rule {}", tr::Quote(lr.rule->id));
    result.rules.push_back(std::move(*c));
  }
  result.skipped = std::move(active->skipped);
  result.invalid = std::move(active->invalid);
  return result;
}

}  // namespace detail

using detail::PrepareScan;

namespace {

void Finish(tr::ScanOutput out, int64_t scanned, ScanResult& result) {
  FoldFindingChannels(out.findings);
  tr::SortFindings(out.findings);
  result.scanned = scanned;
  result.findings = std::move(out.findings);
  result.failures = tr::FailuresByRule(out.failures);
}

}  // namespace

void FoldFindingChannels(std::vector<tr::Finding>& findings, std::vector<size_t>* at) {
  std::map<std::string, morvellanobserve::ChannelFold> by_rule;
  std::map<std::pair<std::string, int64_t>, size_t> kept_at;  // (rule, fold row) -> place in `kept`
  std::vector<tr::Finding> kept;
  std::vector<size_t> kept_pos;
  std::vector<std::pair<const morvellanobserve::ChannelFold*, int64_t>> rows;  // by place in `kept`
  kept.reserve(findings.size());
  for (size_t i = 0; i < findings.size(); ++i) {
    tr::Finding& f = findings[i];
    morvellanobserve::ChannelVerdict v;
    morvellanobserve::ChannelFold* fold = nullptr;
    if (!f.events.empty()) {
      fold = &by_rule[f.rule_id];
      morvellanobserve::Time at;
      if (auto t = morvellanobserve::ParseTimestamp(f.events.front().timestamp)) at = *t;
      v = fold->Offer(f.events.front(), at);
    }
    if (v.row < 0 || !v.duplicate) {
      if (v.row >= 0) kept_at[{f.rule_id, v.row}] = kept.size();
      rows.emplace_back(fold, v.row);
      kept.push_back(std::move(f));
      if (at) kept_pos.push_back((*at)[i]);
    } else if (v.richer) {
      kept[kept_at[{f.rule_id, v.row}]] = std::move(f);
    }
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    if (rows[i].first == nullptr) continue;
    std::string note = rows[i].first->Channels(rows[i].second);
    if (!note.empty())
      kept[i].events.front().raw[std::string(morvellanobserve::kChannelsRawKey)] = json::Value::String(note);
  }
  findings = std::move(kept);
  if (at) *at = std::move(kept_pos);
}

Result<ScanResult> Scan(bool user_mode, std::string_view rules_dir, const EventSource& source) {
  auto result = PrepareScan(user_mode, rules_dir);
  if (!result) return result;
  auto events = source();
  if (!events) return events.error();
  tr::SortEvents(*events);
  Finish(tr::Scan(result->rules, *events), static_cast<int64_t>(events->size()), *result);
  ComparePlans(PlanNames(*events), result->rules, *result);
  return result;
}

namespace {

namespace lr = dashboard::logread;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The scan's walk: every record of the log in append order of files (the
// oldest archive first, the live file last), kept when its session id
// contains the filter, with a warning for each line passed over.
Status WalkScanEvents(const fs::path& log_path, const lr::OpenedSources& opened, std::string_view session,
                      const std::function<void(const std::string&)>& warn,
                      const std::function<void(Event&&, std::string_view, const lr::LinePlace&)>& each) {
  std::string filter = Lower(sys::TrimSpace(session));
  auto walked = lr::WalkOpened(
      opened,
      [&](lr::EventRecord&& r, std::string_view line, const lr::LinePlace& place) -> Status {
        Event& e = r.event;
        if (!filter.empty() && (!e.session || Lower(e.session->id).find(filter) == std::string::npos))
          return {};
        each(std::move(e), line, place);
        return {};
      },
      [&](const lr::SkippedLine& s) {
        if (!warn) return;
        if (s.reason == lr::SkipReason::kTooLong)
          warn(fmt::format("warning: skipped line {} of {}: longer than {} bytes\n", s.number,
                           s.source->path.string(), lr::kMaxLineBytes));
        else
          warn(fmt::format("warning: skipped line {} of {}: not an event: {}\n", s.number,
                           s.source->path.string(), s.detail));
      });
  if (!walked) return errors::Wrap(walked.error(), "read telemetry {}", log_path.string());
  return {};
}

// Opens every file of the log once; the descriptors stay valid for a second
// read even when the log rotates meanwhile.
Result<lr::OpenedSources> OpenScanSources(const fs::path& log_path) {
  auto opened = lr::OpenSources(lr::EventSources(log_path));
  if (!opened) return errors::Wrap(opened.error(), "read telemetry {}", log_path.string());
  return opened;
}

}  // namespace

Result<std::vector<Event>> ReadScanEvents(const fs::path& log_path, std::string_view session,
                                          const std::function<void(const std::string&)>& warn) {
  // A deque never relocates its elements, so growing it never copies an
  // event (the record's move is not noexcept, so a growing vector would).
  std::deque<Event> out;
  auto st = StreamScanEvents(log_path, session, warn,
                             [&](Event&& e, std::string_view) { out.push_back(std::move(e)); });
  if (!st) return st.error();
  std::vector<Event> events;
  events.reserve(out.size());
  for (auto& e : out) events.push_back(std::move(e));
  return events;
}

Status StreamScanEvents(const fs::path& log_path, std::string_view session,
                        const std::function<void(const std::string&)>& warn,
                        const std::function<void(Event&&, std::string_view line)>& each) {
  auto opened = OpenScanSources(log_path);
  if (!opened) return opened.error();
  return WalkScanEvents(log_path, *opened, session, warn,
                        [&](Event&& e, std::string_view line, const lr::LinePlace&) { each(std::move(e), line); });
}

namespace {

// One line of a chunk as a thread made it ready for the scan: why it is
// passed over, or what ordering and evaluation need of its event.
struct JudgedLine {
  uint64_t offset = 0;
  uint32_t size = 0;
  int64_t number = 0;
  bool malformed = false;
  std::string error;      // the decode error of a malformed line
  bool walked = false;    // passes the session filter
  bool kept = false;      // and the caller's keep test
  bool timed = false;     // the timestamp parsed into `at`
  morvellanobserve::Time at;
  uint64_t sequence = 0;
  std::string session;    // the session id, "" for none
  std::optional<std::string> plan;  // the excerpt plan that cut the event
  tr::EventVerdicts verdicts;
};

// ScanLog over the records `keep` passes of those `session` passes (`keep`
// reads the event's session, timestamp, sequence and kind only); the
// time an untimed record takes (the last one before it) is of every record
// walked when `every_time`, else of the records kept.
//
// The log is read once, in chunks of whole lines on the scan's threads:
// each thread decodes of its lines what orders and filters them (the whole
// event only where some rule reads its action) and has the rules judge each
// event alone (Scanner::Judge), which is all the work a single-event rule needs and the
// condition checks of the correlation steps. This thread keeps, per event,
// only its ordering key, the place of its line, its session and the
// verdicts when there are any; after ordering, the scanner takes the
// verdicts in scan order (Scanner::Take), reading back and decoding only
// the lines of events some rule matched or failed on.
Result<ScanResult> ScanKept(bool user_mode, std::string_view rules_dir, const fs::path& log_path,
                            std::string_view session, const std::function<void(const std::string&)>& warn,
                            const std::function<bool(const Event&)>& keep, bool every_time) {
  auto result = PrepareScan(user_mode, rules_dir);
  if (!result) return result;
  struct Held {
    tr::EventKey key;
    lr::LinePlace place;
    uint32_t session = 0;   // index into `sessions`
    uint32_t verdicts = 0;  // 1 + index into `verdicts`; 0 for none
  };
  auto opened = OpenScanSources(log_path);
  if (!opened) return opened.error();
  // The reading threads judge events with one scanner; the events are
  // taken in scan order by another (of the same rules, so the verdicts'
  // places agree), which this thread alone touches and may start afresh.
  const tr::Scanner judger(result->rules);
  auto scanner = std::make_unique<tr::Scanner>(result->rules);
  const bool judge = judger.CanJudge();
  const std::string filter = Lower(sys::TrimSpace(session));
  // A deque grows without copying what it holds, so the peak is the keys
  // themselves rather than twice their size while a vector reallocates.
  std::deque<Held> held;
  std::deque<tr::EventVerdicts> verdicts;
  std::vector<std::string> sessions;
  std::unordered_map<std::string, uint32_t> session_index;
  uint32_t last_session = UINT32_MAX;  // index of the session of the last line held
  std::map<std::string, int64_t> plan_names;
  morvellanobserve::Time last;

  std::vector<linechunks::LineFile> files;
  std::vector<size_t> source_of;  // index into opened->sources of each file read
  for (size_t k = opened->sources.size(); k-- > 0;) {
    if (!opened->fds[k]) continue;
    files.push_back({opened->fds[k].get(), opened->sources[k].path.string()});
    source_of.push_back(k);
  }
  linechunks::ChunkOptions options;
  options.run.jobs = linechunks::ResolveJobs(lr::WalkJobs());
  options.max_line = lr::kMaxLineBytes;
  options.chunk_bytes = size_t{256} << 10;
  // The merge reads only the judged lines, never a chunk's text: each
  // thread then keeps reusing its own read buffer.
  options.merge_reads_text = false;
  // Logs are written in time order for the most part. While every key
  // comes after the one held before it, the order read is the scan order,
  // so the scanner takes each event as its chunk is merged, beside the
  // threads still reading; the first key out of order drops what it took,
  // and the keys are then sorted and taken after the read.
  bool in_order = true;
  lr::PlaceReader reader(*opened);
  // The line decoded once already; the same descriptor reads the same bytes
  // again, so decoding cannot fail unless the file was rewritten.
  auto read_back = [&](const lr::LinePlace& place) -> std::shared_ptr<const Event> {
    auto line = reader.Read(place);
    if (!line) return nullptr;
    auto e = morvellanobserve::UnmarshalEvent(*line);
    if (!e) return nullptr;
    morvellanobserve::NormalizeTraceEvent(*e);
    return std::make_shared<const Event>(std::move(*e));
  };
  auto take = [&](const Held& h, tr::EventVerdicts&& judged) {
    if (!judge) {
      // Without the rules' environment every event records the failure:
      // the scanner needs each one whole.
      if (auto e = read_back(h.place)) scanner->Add(*e);
      return;
    }
    scanner->Take(sessions[h.session], std::move(judged), [&] { return read_back(h.place); });
  };
  using Lines = std::vector<JudgedLine>;
  Status st = linechunks::ForEachChunk<Lines>(
      files, options,
      [&](const linechunks::Chunk& chunk, Lines& out) {
        linechunks::ForEachLine(chunk, [&](const linechunks::ChunkLine& line) {
          std::string_view text = lr::TrimLine(line.text);
          if (text.empty()) return;
          JudgedLine& d = out.emplace_back();
          d.offset = line.offset;
          d.size = static_cast<uint32_t>(line.text.size());
          d.number = line.number;
          // Most events reach no rule by their action: of those only what
          // orders and filters them is decoded. The first action member of
          // the line tells which decoder to try first; either way the
          // decoded action decides.
          Event e;
          Result<bool> whole = false;
          if (judge && judger.Reaches(detail::FirstActionText(text))) {
            auto full = detail::DecodeWholeForScan(text);
            if (full) {
              e = std::move(*full);
              whole = true;
            } else {
              whole = full.error();
            }
          } else {
            whole = detail::DecodeForScan(text, e);
          }
          if (!whole) {
            d.malformed = true;
            d.error = whole.error().Message();
            return;
          }
          morvellanobserve::NormalizeTraceEvent(e);
          d.walked = filter.empty() || (e.session && Lower(e.session->id).find(filter) != std::string::npos);
          if (!d.walked) return;
          d.kept = !keep || keep(e);
          if (!d.kept && !every_time) return;
          if (!e.timestamp.empty())
            if (auto t = morvellanobserve::DefaultParseTimestamp(e.timestamp)) {
              d.timed = true;
              d.at = *t;
            }
          if (!d.kept) return;
          d.sequence = e.sequence;
          if (e.session) d.session = e.session->id;
          if (e.content && e.content->excerpt_scan) d.plan = e.content->excerpt_scan->plan;
          if (!judge || !judger.Reaches(e.event.action)) return;
          if (!*whole) {
            auto full = detail::DecodeWholeForScan(text);
            if (!full) {
              d.malformed = true;
              d.error = full.error().Message();
              return;
            }
            e = std::move(*full);
            morvellanobserve::NormalizeTraceEvent(e);
          }
          d.verdicts = judger.Judge(std::move(e));
        });
      },
      [&](linechunks::Chunk& chunk, Lines& lines) -> Status {
        const size_t k = source_of[chunk.file];
        const lr::EventSource& source = opened->sources[k];
        if (chunk.too_long) {
          if (warn)
            warn(fmt::format("warning: skipped line {} of {}: longer than {} bytes\n", chunk.first_line,
                             source.path.string(), lr::kMaxLineBytes));
          return {};
        }
        for (JudgedLine& d : lines) {
          if (d.malformed) {
            if (warn)
              warn(fmt::format("warning: skipped line {} of {}: not an event: {}\n", d.number,
                               source.path.string(), d.error));
            continue;
          }
          if (!d.walked) continue;
          if (d.timed) last = d.at;
          if (!d.kept) continue;
          if (d.plan) ++plan_names[*d.plan];
          Held h{{last, d.sequence, held.size()}, {static_cast<uint32_t>(k), d.size, d.offset}};
          // Lines come in runs of one session: the run's index is reused.
          if (last_session == UINT32_MAX || d.session != sessions[last_session]) {
            auto [it, added] =
                session_index.try_emplace(std::move(d.session), static_cast<uint32_t>(sessions.size()));
            if (added) sessions.push_back(it->first);
            last_session = it->second;
          }
          h.session = last_session;
          if (!d.verdicts.empty()) {
            verdicts.push_back(std::move(d.verdicts));
            h.verdicts = static_cast<uint32_t>(verdicts.size());
          }
          if (in_order && !held.empty() && tr::EventKeyLess(h.key, held.back().key)) {
            in_order = false;
            scanner = std::make_unique<tr::Scanner>(result->rules);
          }
          held.push_back(h);
          if (in_order) {
            // A copy: the verdicts are taken again should the order break.
            tr::EventVerdicts judged = h.verdicts ? verdicts[h.verdicts - 1] : tr::EventVerdicts{};
            take(h, std::move(judged));
          }
        }
        return {};
      });
  if (!st) return errors::Wrap(st.error(), "read telemetry {}", log_path.string());
  // The keys are distinct (each holds its place in `held`), so any sort
  // gives the one order.
  if (!in_order) {
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return tr::EventKeyLess(a.key, b.key); });
    for (const Held& h : held) take(h, h.verdicts ? std::move(verdicts[h.verdicts - 1]) : tr::EventVerdicts{});
  }
  Finish(scanner->Finish(), static_cast<int64_t>(held.size()), *result);
  ComparePlans(plan_names, result->rules, *result);
  return result;
}

}  // namespace

Result<ScanResult> ScanLog(bool user_mode, std::string_view rules_dir, const fs::path& log_path,
                           std::string_view session, const std::function<void(const std::string&)>& warn) {
  return ScanKept(user_mode, rules_dir, log_path, session, warn, nullptr, false);
}

Result<ScanResult> ScanLogSessions(bool user_mode, std::string_view rules_dir, const fs::path& log_path,
                                   const std::set<std::string>& sessions) {
  if (sessions.empty()) return PrepareScan(user_mode, rules_dir);
  return ScanKept(
      user_mode, rules_dir, log_path, "", nullptr,
      [&](const Event& e) { return e.session && sessions.contains(e.session->id); }, true);
}

}  // namespace wispen::endpoint::detect
