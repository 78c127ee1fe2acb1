// The JSON routes under /api/: each accepts GET only, reads its query's
// first values, calls one view and answers its record, or the route's error
// status with the error's text. The summary, event page, session list and
// token routes keep their views of a query between calls and read only
// what the live log gained since.
#include "internal/endpoint/dashboard/server/api_handlers.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/inventory_views.h"
#include "internal/endpoint/dashboard/lenses.h"
#include "internal/endpoint/dashboard/server/answer_cache.h"
#include "internal/endpoint/dashboard/server/server_detail.h"
#include "internal/endpoint/dashboard/traces.h"
#include "internal/endpoint/detect/detect.h"
#include "internal/pricing/pricing.h"
#include "internal/tokens/tokens.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::dashboard::server {

namespace {

std::string Trimmed(std::string_view raw_query, std::string_view key) {
  return std::string(sys::TrimSpace(QueryValue(raw_query, key)));
}

std::string QuotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json::AppendQuoted(out, items[i]);
  }
  return out + "]";
}

void Member(std::string& out, std::string_view key, std::string_view raw_json) {
  if (out.size() > 1) out += ',';
  json::AppendQuoted(out, key);
  out += ':';
  out += raw_json;
}

using detail::Quoted;

// The query without any value of `key` (the others as sent, in order).
std::string withoutParameter(std::string_view raw_query, std::string_view key) {
  std::string out;
  size_t at = 0;
  while (at <= raw_query.size()) {
    size_t end = std::min(raw_query.find('&', at), raw_query.size());
    std::string_view part = raw_query.substr(at, end - at);
    std::string_view name = part.substr(0, part.find('='));
    if (name != key) {
      if (!out.empty()) out += '&';
      out += part;
    }
    at = end + 1;
  }
  return out;
}

// The key of a kept view of `raw_query`: the query without its `since`,
// and the window's length to the hour when it has one.
std::string keptKey(std::string_view raw_query, const Time& since) {
  std::string key = withoutParameter(raw_query, "since");
  if (since.IsZero()) return key;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(sys::Now().time_since_epoch()).count();
  const int64_t hours = (now - since.unix_seconds + 1800) / 3600;
  return key + "#window-hours=" + std::to_string(hours);
}

// Each kept view holds its pass over the log and, once the log has all its
// files, the pass that answers after the next rotation, each a few words
// per action of the files it read (its channel fold), so few are kept.
constexpr size_t kKeptViewsPerRoute = 2;

// The malloc arenas the dashboard's threads share: enough that the log
// readers' threads seldom wait on each other's arena (with four, a first
// whole read took measurably longer), few enough that the listener's
// workers add none of their own once the first reads have run.
constexpr int kArenasMost = 8;

// One thread that runs the jobs handed to it, one at a time, in order; the
// thread starts with the first job and stops when the worker goes. Each
// thread allocates from its own malloc arena and an arena keeps what was
// freed in it for its next use: the routes that read the whole log run
// their reads here so that all of it comes from one arena, whichever of the
// server's threads took the request.
class SoleWorker {
 public:
  SoleWorker() = default;
  SoleWorker(const SoleWorker&) = delete;
  SoleWorker& operator=(const SoleWorker&) = delete;
  ~SoleWorker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Runs `job` on the worker's thread and waits until it has run.
  void Run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    std::future<void> done = task.get_future();
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    done.get();
  }

 private:
  void Loop() {
    while (true) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        task = std::move(jobs_.front());
        jobs_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::vector<std::pair<std::string, AnswerHandler>> APIRoutes(std::shared_ptr<const RouteContext> ctx) {
  std::vector<std::pair<std::string, AnswerHandler>> routes;
  // Every API route: GET only, then the route's body.
  auto route = [&](std::string path, std::function<void(const Incoming&, Answer&)> body) {
    routes.emplace_back(std::move(path), [body = std::move(body)](const Incoming& r, Answer& w) {
      if (r.method != "GET") {
        methodNotAllowed(w);
        return;
      }
      body(r, w);
    });
  };
  const fs::path log = ctx->effective_log_path;
  route("/api/status", [ctx](const Incoming&, Answer& w) {
    EndpointStatus st = GetStatus(ctx->requested_user_mode, ctx->requested_log_path);
    std::string out = "{";
    Member(out, "version", Quoted(st.version));
    Member(out, "config_path", Quoted(st.config_path));
    Member(out, "log_path", Quoted(st.log_path));
    Member(out, "runtime_log", lifecycle::EncodeRuntimeLogSource(ctx->source));
    Member(out, "harnesses", st.harnesses);
    Member(out, "collector", st.collector);
    Member(out, "service", st.service);
    Member(out, "diagnostics", st.diagnostics);
    writeJSON(w, out + "}");
  });

  route("/api/inventory", [ctx](const Incoming&, Answer& w) {
    EndpointStatus st = GetStatus(ctx->requested_user_mode, ctx->requested_log_path);
    InventoryScan scan = ScanInventory();
    std::string hooks =
        EncodeHookStatuses(hookStatuses(ctx->effective_log_path, ctx->effective_user_mode));
    std::string out = "{";
    Member(out, "generated_at", scan.generated_at);
    Member(out, "user_scope", scan.user_scope);
    Member(out, "harnesses", st.harnesses);
    Member(out, "hooks", hooks);
    Member(out, "configs", scan.configs);
    Member(out, "mcp_servers", scan.mcp_servers);
    Member(out, "skills", scan.skills);
    writeJSON(w, out + "}");
  });

  // The summary, the newest events and the session list of a query read
  // on from where the last call of the same query stopped. The pages move
  // `since` with the clock, so a query is kept by the length of its window
  // (to the hour) rather than its start; each call moves the kept view's
  // start on, which keeps what it read while no record lies between the old
  // start and the new one.
  auto keeps = [](const EventQuery& q) { return q.cursor.empty(); };
  auto newest = std::make_shared<KeptViews<LiveEvents>>(kKeptViewsPerRoute);
  route("/api/events", [log, newest, keeps](const Incoming& r, Answer& w) {
    EventQuery q = ParseQuery(r.raw_query, 500);
    auto res = !keeps(q) ? ReadEvents(log, q)
                         : newest->With(
                               keptKey(r.raw_query, q.since), [&] { return std::make_unique<LiveEvents>(log, q); },
                               [&](LiveEvents& v) {
                                 v.StartAt(q.since);
                                 return v.Read();
                               });
    if (!res) return writeError(w, 500, res.error().Message());
    // A page of events stays within a megabyte; `next_cursor` reads on.
    BoundEventResult(*res, 1 << 20);
    writeJSON(w, EncodeEventResult(*res));
  });

  // The findings of the active rules over the log, by session: the kept
  // scan reads what the log gained and evaluates again the sessions it
  // touched; a change of the rule store's files reads everything again.
  struct keptFindings {
    std::mutex mu;
    std::unique_ptr<detect::SessionScan> scan;
    // A kept scan saves its state beside the log, so that the first call
    // after a restart reads only what the log gained.
    std::function<std::unique_ptr<detect::SessionScan>()> make;
  };
  auto findings_kept = std::make_shared<keptFindings>();
  findings_kept->make = [ctx, log] {
    auto scan = std::make_unique<detect::SessionScan>(ctx->requested_user_mode, "", log);
    scan->KeepStateBesideLog();
    return scan;
  };
  // The rule store's directory and files.
  auto rule_files = [ctx] {
    std::vector<fs::path> rules;
    const fs::path store = detect::StoreDir(ctx->requested_user_mode);
    rules.push_back(store);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec))
      rules.push_back(it->path());
    return rules;
  };
  auto session_findings = [ctx, log, findings_kept, rule_files] {
    const std::string fingerprint = FilesFingerprint(rule_files());
    std::lock_guard lock(findings_kept->mu);
    if (!findings_kept->scan) findings_kept->scan = findings_kept->make();
    auto found = findings_kept->scan->Read(fingerprint);
    // A scan that cannot run (no rules, a bad rule file) gives no findings.
    return found ? TallyFindings(*found) : std::map<std::string, SessionFindings>{};
  };
  // The findings of the whole log come from the kept session scan, which
  // reads what the log gained and evaluates again the sessions it touched.
  // A query for one session's, or what that scan cannot tell, is a scan of
  // its own, whose answer is kept while the log's files and the rule
  // store's are unchanged (the last few queries).
  struct keptScans {
    std::mutex mu;
    std::list<std::pair<std::string, std::string>> answers;  // query and fingerprint -> body, newest first
  };
  auto scans = std::make_shared<keptScans>();
  // The findings route's answer to a scan of its own for `raw_query`, kept
  // as said above.
  auto own_scan = [ctx, log, scans, rule_files](const std::string& raw_query) -> Result<FindingsResponse> {
    const std::string fingerprint = LogFingerprint(log, rule_files());
    const std::string key = fingerprint.empty() ? "" : raw_query + "\n" + fingerprint;
    if (!key.empty()) {
      std::lock_guard lock(scans->mu);
      for (const auto& [k, body] : scans->answers)
        if (k == key) return FindingsResponse{body};
    }
    auto res = RunScan(ctx->requested_user_mode, log, "", QueryValue(raw_query, "session"),
                       QueryValue(raw_query, "min_severity"));
    if (res && !key.empty()) {
      std::lock_guard lock(scans->mu);
      scans->answers.emplace_front(key, res->json);
      while (scans->answers.size() > kKeptViewsPerRoute) scans->answers.pop_back();
    }
    return res;
  };
  // The findings of high or critical severity over the whole log, each as
  // the scan writes it: what the findings route answers for
  // min_severity=high. None when no scan can run.
  auto high_findings = [log, findings_kept, rule_files, own_scan] {
    std::vector<std::string> out;
    const std::string rules = FilesFingerprint(rule_files());
    {
      std::lock_guard lock(findings_kept->mu);
      if (!findings_kept->scan) findings_kept->scan = findings_kept->make();
      // A scan that cannot run here is told by a scan of its own, as the
      // findings route tells it.
      auto read = findings_kept->scan->Read(rules);
      if (auto answer = read ? findings_kept->scan->Findings() : std::nullopt) {
        for (const auto& [severity, finding] : answer->findings)
          if (detect::ParseSeverity(severity).first >= detect::ParseSeverity("high").first)
            out.emplace_back(finding);
        return out;
      }
    }
    auto res = own_scan("min_severity=high");
    if (!res) return out;
    auto body = json::Parse(res->json);
    const json::Value* list = body ? body->Find("findings") : nullptr;
    if (list == nullptr || !list->is_array()) return out;
    for (const json::Value& f : list->items()) out.push_back(json::Encode(f));
    return out;
  };

  // The summary's high and critical counts take the severity of the
  // findings into account, as the session list's do: the scan reads the
  // log on a thread of its own while the summary reads it here.
  auto summaries = std::make_shared<KeptViews<LiveSummary>>(kKeptViewsPerRoute);
  route("/api/summary", [log, summaries, keeps, high_findings](const Incoming& r, Answer& w) {
    EventQuery q = ParseQuery(r.raw_query, 2000);
    q.unlimited = true;
    std::future<std::vector<std::string>> scanning = std::async(std::launch::async, high_findings);
    EventQuery resolved = q;
    auto res = [&]() -> Result<Summary> {
      if (!keeps(q)) {
        if (auto st = ResolveSessionState(log, resolved); !st) return st.error();
        return ReadSummary(log, q);
      }
      return summaries->With(
          keptKey(r.raw_query, q.since), [&] { return std::make_unique<LiveSummary>(log, q); },
          [&](LiveSummary& v) {
            v.StartAt(q.since);
            auto read = v.Read();
            resolved.session_state = v.ResolvedQuery().session_state;
            resolved.session_ids = v.ResolvedQuery().session_ids;
            return read;
          });
    }();
    if (!res) return writeError(w, 500, res.error().Message());
    const std::vector<std::string> found = scanning.get();
    RaiseSeverityByFindings(*res, resolved, std::vector<std::string_view>(found.begin(), found.end()));
    writeJSON(w, EncodeSummary(*res));
  });

  auto lists = std::make_shared<KeptViews<LiveSessions>>(kKeptViewsPerRoute);
  route("/api/sessions", [log, lists, keeps, session_findings](const Incoming& r, Answer& w) {
    EventQuery q = ParseQuery(r.raw_query, 500);
    // The findings scan reads the log on a thread of its own while the
    // session list reads it here: the list needs the findings only for its
    // answer.
    std::future<std::map<std::string, SessionFindings>> scanning = std::async(std::launch::async, session_findings);
    std::optional<std::map<std::string, SessionFindings>> scanned;
    auto findings_of = [&]() -> const std::map<std::string, SessionFindings>* {
      if (!scanned) scanned = scanning.get();
      return &*scanned;
    };
    const bool by_findings = !q.severity.empty() || Truthy(q.review);
    auto res = [&]() -> Result<SessionResult> {
      if (by_findings) return ReadSessions(log, q, findings_of());
      if (!keeps(q)) {
        LiveSessions once(log, q);
        once.KeepNextPass(false);
        return once.ReadWith(findings_of);
      }
      return lists->With(
          keptKey(r.raw_query, q.since), [&] { return std::make_unique<LiveSessions>(log, q); },
          [&](LiveSessions& v) {
            v.StartAt(q.since);
            return v.ReadWith(findings_of);
          });
    }();
    if (!res) return writeError(w, 500, res.error().Message());
    if (by_findings) {
      // A session whose findings meet the severity or review filter is one
      // of its matches, whatever its events' own marks.
      EventQuery whole = q;
      whole.severity.clear();
      whole.review.clear();
      auto all = ReadSessions(log, whole, findings_of());
      if (!all) return writeError(w, 500, all.error().Message());
      AddSessionsByFindings(*res, std::move(*all), *findings_of(), q);
    }
    writeJSON(w, EncodeSessionResult(*res));
  });

  // One session takes its severity, review count and findings from the
  // same kept scan as the session list.
  route("/api/session", [ctx, log, findings_kept, session_findings](const Incoming& r, Answer& w) {
    std::string id = Trimmed(r.raw_query, "id");
    if (id.empty()) return writeError(w, 400, "session id is required");
    auto res = ReadSessionDetail(log, id);
    if (!res) return writeError(w, 500, res.error().Message());
    if (!*res) return writeError(w, 404, "session not found");
    SessionDetail& detail = **res;
    ApplyFindings(detail.session, session_findings());
    {
      std::lock_guard lock(findings_kept->mu);
      detail.findings = KeptSessionFindings(*findings_kept->scan, ctx->requested_user_mode, log, detail.session.id);
    }
    writeJSON(w, EncodeSessionDetail(detail));
  });

  route("/api/traces", [log](const Incoming& r, Answer& w) {
    auto res = ReadTraceList(log, ParseTraceQuery(r.raw_query, 500));
    if (!res) return writeError(w, 500, res.error().Message());
    writeJSON(w, EncodeTraceList(*res));
  });

  route("/api/trace/search", [log](const Incoming& r, Answer& w) {
    auto res = SearchTraces(log, ParseTraceQuery(r.raw_query, 500));
    if (!res) return writeError(w, 500, res.error().Message());
    writeJSON(w, EncodeTraceSearch(*res));
  });

  route("/api/trace", [log](const Incoming& r, Answer& w) {
    std::string id = QueryValue(r.raw_query, "id");
    if (sys::TrimSpace(id).empty()) return writeError(w, 400, "trace id is required");
    auto res = ShowTrace(log, id, ParseTraceQuery(r.raw_query, 500));
    if (!res) return writeError(w, 500, res.error().Message());
    if (!*res) return writeError(w, 404, "trace not found");
    writeJSON(w, EncodeTraceShow(**res));
  });

  route("/api/trace/diff", [ctx, log](const Incoming& r, Answer& w) {
    std::string a = Trimmed(r.raw_query, "a"), b = Trimmed(r.raw_query, "b");
    if (a.empty() || b.empty()) return writeError(w, 400, "trace ids a and b are required");
    auto res = DiffTraces(log, a, b, ctx->requested_user_mode);
    if (!res) {
      bool not_found = errors::Is(res.error(), ErrTraceNotFound);
      return writeError(w, not_found ? 404 : 500, res.error().Message());
    }
    writeJSON(w, EncodeTraceDiff(*res));
  });

  route("/api/lenses", [ctx](const Incoming&, Answer& w) {
    writeJSON(w, EncodeLensList(ctx->lenses->list()));
  });

  route("/api/lens-data", [ctx, log](const Incoming& r, Answer& w) {
    std::string trace = Trimmed(r.raw_query, "trace"), session = Trimmed(r.raw_query, "session");
    if (trace.empty() == session.empty()) {
      return writeError(w, 400, "exactly one of trace or session is required");
    }
    auto res = trace.empty() ? BuildSessionLensData(log, session, ctx->requested_user_mode, "")
                             : BuildLensData(log, trace, ctx->requested_user_mode, "");
    if (!res) return writeError(w, 500, res.error().Message());
    if (!res->second) return writeError(w, 404, "trace not found");
    writeJSON(w, EncodeLensData(res->first));
  });

  route("/api/memory", [log](const Incoming& r, Answer& w) {
    auto res = ReadMemory(log, parseMemoryQuery(r.raw_query));
    if (!res) {
      int status = errors::Is(res.error(), ErrLearningFilter) ? 400 : 500;
      return writeError(w, status, res.error().Message());
    }
    writeJSON(w, EncodeMemoryResponse(*res));
  });

  // The token routes read every record of the log. What a call read is freed
  // when it answers, but each worker thread allocates from its own malloc
  // arena, which keeps freed memory for its next use: with the page asking
  // every 15 seconds from whichever worker, every arena would come to hold a
  // whole read, and the server grow with each new worker. The memory goes
  // back to the system once the answer is built.
  // They run on one thread of their own, so that one arena holds what they
  // read (SoleWorker) rather than one per worker that once answered.
  // A thread takes an arena of its own on its first allocation while the
  // process has fewer than eight per core, and keeps what it touched there:
  // the listener's 32 workers take turns, so each new one's arena (and its
  // stack) added to the footprint for the first hundred calls or so. A few
  // arenas shared by every thread stop that growth within the first calls.
  // Set here, before the server's threads start: the allocator fixes its
  // limit once the process holds more than eight arenas.
  ::mallopt(M_ARENA_MAX, kArenasMost);
  // A body answers whether it read anything: an answer given again from
  // what was kept allocated nothing worth giving back.
  auto worker = std::make_shared<SoleWorker>();
  auto trimmed = [worker](auto body) {
    return [body = std::move(body), worker](const Incoming& r, Answer& w) {
      worker->Run([&] {
        if (body(r, w)) ::malloc_trim(0);
      });
    };
  };

  // The prices of the token reports: the catalogue and the overrides file,
  // read again once the file's identity changes (a file changed within the
  // last second has none, and is read on every call).
  struct keptPrices {
    std::mutex mu;
    std::string fingerprint;  // of the overrides file `pricer` read; empty: none kept
    std::shared_ptr<const pricing::Pricer> pricer;
  };
  auto prices = std::make_shared<keptPrices>();
  // A query's token report and the last answer made from it, with the
  // fingerprint of the overrides file its prices came from.
  struct tokenView {
    std::unique_ptr<LiveTokens> live;
    std::string body;  // empty: none kept
    std::string prices;
  };

  // The token report of a query reads on from where the last call of the
  // same query stopped; its window's start is applied to each answer, so
  // the page's `since`, which moves with the clock, is no part of the key.
  // The last answer is given again while the log's files are as its read
  // left them, the overrides file is the same and no record it counted
  // lies between its window's start and the new one: the bytes a report
  // made anew would give.
  auto reports = std::make_shared<KeptViews<tokenView>>(kKeptViewsPerRoute);
  route("/api/tokens", trimmed([ctx, log, reports, prices](const Incoming& r, Answer& w) {
    EventQuery q = ParseQuery(r.raw_query, 2000);
    // The reader sees every record up to `until`; the lower bound goes to the
    // aggregation, which needs the earlier records for context.
    Time since = q.since;
    q.since = Time{};
    q.unlimited = true;
    tokens::AggregateOptions options = tokenOptions(r.raw_query);
    options.Since = since;
    const fs::path overrides = pricing::DefaultOverridesPath(ctx->requested_user_mode);
    const std::string fingerprint = FilesFingerprint({overrides});
    TokenReadOptions slim;
    slim.keep = tokens::CarriesUsage;
    slim.slim = tokens::SlimForUsage;
    bool read = false;
    reports->With(
        withoutParameter(r.raw_query, "since"),
        [&] {
          auto v = std::make_unique<tokenView>();
          v->live = std::make_unique<LiveTokens>(log, q, options, slim);
          return v;
        },
        [&](tokenView& v) {
          if (!fingerprint.empty() && v.prices == fingerprint && !v.body.empty() && v.live->Unchanged(since))
            return writeJSON(w, v.body);
          read = true;
          v.body.clear();
          std::shared_ptr<const pricing::Pricer> pricer;
          {
            std::lock_guard lock(prices->mu);
            if (!fingerprint.empty() && prices->fingerprint == fingerprint) pricer = prices->pricer;
          }
          if (!pricer) {
            pricer = std::make_shared<const pricing::Pricer>(
                pricing::LoadPricer(pricing::Default(), overrides, false).pricer);
            std::lock_guard lock(prices->mu);
            prices->fingerprint = fingerprint;
            prices->pricer = pricer;
          }
          options.Pricer = *pricer;
          auto report = v.live->Read(options);
          if (!report) return writeError(w, 500, report.error().Message());
          // The runtimes of the by-runtime rows by their display names.
          json::Value names = json::Value::Object();
          std::set<std::string> seen;
          for (const auto& g : report->by_harness)
            if (std::string d = RuntimeDisplayName(g.key); !d.empty() && seen.insert(g.key).second)
              names.Set(g.key, json::Value::String(d));
          v.body = tokens::EncodeReportJSON(*report, "harness_display_names", seen.empty() ? nullptr : &names);
          v.prices = fingerprint;
          writeJSON(w, v.body);
        });
    return read;
  }));

  // Not cached: which runtimes are installed is read from their
  // configuration files on each call.
  route("/api/tokens/coverage", trimmed([log](const Incoming& r, Answer& w) {
    EventQuery parsed = ParseQuery(r.raw_query, 2000);
    EventQuery q;
    q.unlimited = true;
    q.since = parsed.since;
    q.until = parsed.until;
    TokenReadOptions slim;
    slim.slim = tokens::SlimForUsage;
    auto read = ReadTokenEventsAppendOrder(log, std::move(q), slim);
    if (!read) {
      writeError(w, 500, read.error().Message());
      return true;
    }
    writeJSON(w, json::Encode(tokens::CoverageJSON(buildTokenCoverage(read->matched, parsed.harness))));
    return true;
  }));

  route("/api/detections", [ctx](const Incoming&, Answer& w) {
    auto res = BuildDetections(ctx->requested_user_mode, "");
    if (!res) return writeError(w, 500, res.error().Message());
    writeJSON(w, EncodeDetections(*res));
  });

  route("/api/findings", [ctx, rule_files, findings_kept, own_scan](const Incoming& r, Answer& w) {
    if (sys::TrimSpace(QueryValue(r.raw_query, "session")).empty()) {
      const std::string rules = FilesFingerprint(rule_files());
      std::lock_guard lock(findings_kept->mu);
      if (!findings_kept->scan) findings_kept->scan = findings_kept->make();
      auto kept = KeptScanFindings(*findings_kept->scan, rules, QueryValue(r.raw_query, "min_severity"));
      // An error is told by the scan of its own below, with its body.
      if (kept && *kept) return writeJSON(w, (*kept)->json);
    }
    auto res = own_scan(r.raw_query);
    if (res) return writeJSON(w, res->json);
    if (errors::Is(res.error(), detect::ErrNoRules)) {
      // The error names no files; the rule store is read again for the
      // skipped and invalid ones the body lists.
      auto active = detect::LoadActiveSkipping(ctx->requested_user_mode, "");
      if (active && (!active->skipped.empty() || !active->invalid.empty())) {
        std::string out = "{";
        Member(out, "error", Quoted(res.error().Message()));
        Member(out, "skipped", QuotedList(detect::SkippedStrings(active->skipped)));
        Member(out, "invalid", QuotedList(detect::InvalidStrings(active->invalid)));
        w.Set("Content-Type", "application/json");
        w.status = 400;
        w.body = out + "}\n";
        return;
      }
    }
    writeError(w, 400, res.error().Message());
  });

  route("/api/event", [log](const Incoming& r, Answer& w) {
    auto res = FindEvent(log, QueryValue(r.raw_query, "id"));
    if (!res) return writeError(w, 500, res.error().Message());
    if (!*res) return writeError(w, 404, "event not found");
    writeJSON(w, EncodeEventRecord(**res));
  });

  return routes;
}

}  // namespace wispen::endpoint::dashboard::server
