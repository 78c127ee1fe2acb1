// Event building and delivery of the hook handler.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/core.h>

#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/json/writer.h"
#include "lib/sys/account.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/activesession/activesession.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/capture/hook_fields.h"
#include "pkg/morvellanobserve/capture/runtime_helpers.h"
#include "pkg/morvellanobserve/dedupe/event_id.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "pkg/morvellanobserve/localingest/localingest.h"
#include "pkg/morvellanobserve/logfile/logfile.h"
#include "pkg/morvellanobserve/sanitize/excerpt.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"
#include "pkg/morvellanobserve/shareauto/shareauto.h"

namespace wispen::hookhandler {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

namespace {

constexpr int kTextCap = 4096;
constexpr int64_t kLineCap = 65536;
constexpr int64_t kExcerptBudget = 256 * 1024;
constexpr int64_t kRotateSize = 10 * 1024 * 1024;
constexpr int64_t kRotateArchives = 50;
constexpr int64_t kSpoolMaxBytes = 8 * 1024 * 1024;
constexpr int64_t kDrainBatch = 256;

struct ProcessSets {
  std::mutex mu;
  std::set<std::string> drained;
  std::set<std::string> reported;
  std::atomic<int64_t> sequence{0};
};
ProcessSets& Sets() {
  static auto* sets = new ProcessSets();
  return *sets;
}

std::string Env(const char* name) { return std::string(sys::TrimSpace(sys::GetenvOr(name))); }

std::string AccountName() { return sys::CurrentAccount().name; }

const mo::localingest::Deliverer& Deliverer() {
  static const auto* d = new mo::localingest::Deliverer();
  return *d;
}

std::string ExcerptPlanPath() {
  const std::string config = Env("WISPEN_ENDPOINT_CONFIG");
  if (!config.empty()) {
    return (fs::path(config).parent_path() / "rules" / ".excerpt-plan-2.json").string();
  }
  std::string home = logging::HomeDir();
  if (home.empty()) return {};
  return sys::JoinPathText(std::move(home), ".wispen/endpoint/rules/.excerpt-plan-2.json");
}

Status AppendEndpointJSONL(const std::string& path, const std::string& line_with_newline,
                          std::optional<std::string_view> action) {
  return runtimelog::writer::appendJSONL(path, line_with_newline, kRotateSize, kRotateArchives,
                                       nullptr, nullptr, action);
}

// Delivers `line` (without its newline). The direct write appends the
// newline to the line itself and takes it off again afterwards, so a line
// with room for one more byte, as the stamped line has, is not copied.
// `action`, when given, is the action the line's event section holds.
Status DeliverEndpointLine(const std::string& path, std::string& line,
                           std::optional<std::string_view> action = std::nullopt) {
  auto direct = [&path, &line, action](const std::string& l) {
    if (&l == &line) {
      line.push_back('\n');
      Status appended = AppendEndpointJSONL(path, line, action);
      line.pop_back();
      return appended;
    }
    // Sized once: `l + "\n"` copies the line and then moves it into a
    // buffer twice its size to add the line feed.
    std::string with_newline;
    with_newline.reserve(l.size() + 1);
    with_newline.append(l).push_back('\n');
    return AppendEndpointJSONL(path, with_newline, std::nullopt);
  };
  return detail::WithDeadlineDeferred(
      [&] { return Deliverer().WriteOutcome(path, line, direct).status; });
}

std::string WorkspaceOfText(const std::string& working_directory) {
  if (!working_directory.empty()) return working_directory;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

struct SessionKeys {
  std::string id, working_directory, harness;
  bool ok() const { return !id.empty() && !working_directory.empty() && !harness.empty(); }
};
SessionKeys KeysOf(const json::Value& event) {
  auto text = [&](std::initializer_list<std::string_view> keys) {
    const json::Value* v = detail::Path(event, keys);
    return v != nullptr && v->is_string() ? v->text() : std::string();
  };
  return {text({"session", "id"}), text({"session", "working_directory"}),
          text({"harness", "name"})};
}

// What the steps after an event's write read of it, taken before the event
// is handed to the writer, which excerpts and sanitises it in place.
struct WrittenFacts {
  SessionKeys keys;
  std::string action;
  // The text at "session.working_directory" (detail::TextAt): the
  // workspace whose spool the event is staged in or drained from.
  std::string working_directory;
  // The event's "repository" and "branch" when non-empty texts.
  std::vector<json::Member> share_members;
};
WrittenFacts FactsOf(const json::Value& event) {
  WrittenFacts f;
  f.keys = KeysOf(event);
  f.action = detail::TextAt(event, {"event", "action"});
  f.working_directory = detail::TextAt(event, {"session", "working_directory"});
  for (std::string_view key : {"repository", "branch"}) {
    const json::Value* v = event.Find(key);
    if (v != nullptr && v->is_string() && !v->text().empty()) {
      f.share_members.push_back(json::Member{std::string(key), *v});
    }
  }
  return f;
}

// Whether the runtime of a name runs its hooks inside its session sandbox.
bool RunsHooksSandboxed(std::string_view name) {
  const std::optional<runtimes::catalog::Runtime> runtime = runtimes::catalog::Find(name);
  return runtime && runtimes::catalog::HooksSandboxed(*runtime);
}

// `line_of` gives the event's line: the one its failed write encoded, or the
// event encoded now.

bool StageInWorkspaceSpool(const logging::Logger& logger, const WrittenFacts& facts,
                           const std::function<Result<std::string>()>& line_of,
                           const std::string& path) {
  if (logger.session_id().empty()) return false;
  if (mo::IsWispenOnlyAction(facts.action)) return false;
  const std::string harness = mo::NormalizeHarnessName(logger.platform());
  const std::string workspace = WorkspaceOfText(facts.working_directory);
  auto dir = mo::WorkspaceSpoolDir(workspace, harness, logger.session_id());
  if (!dir) return false;
  if (!detail::SpoolPathIsReal(*dir, true)) return false;
  auto line = line_of();
  if (!line) return false;
  const fs::path root = dir->parent_path().parent_path();
  if (!detail::EnsureSpoolGitignore(root)) return false;
  mo::localingest::Spool spool{dir->string(), kSpoolMaxBytes, {}};
  auto pending = spool.Pending();
  const bool first = !pending || pending->lines == 0;
  auto appended = spool.Append({*line});
  if (!appended || *appended > 0) return false;
  detail::EnsureGitExclude(root);
  // A sandboxed runtime's hooks land here whenever the sandbox is on: no
  // notice for each session.
  if (first && !RunsHooksSandboxed(harness)) {
    const std::string notice = fmt::format(
        "wispen-hooks: cannot write the Wispen runtime log {} here; this session's events are "
        "held in {} until Wispen drains them.\n"
        "wispen-hooks: they are delivered by this session's next hook that reaches the log, or by "
        "running this outside the sandbox: wispen endpoint spool drain --log-path {} --workspace "
        "{} --harness {} --session {}\n",
        detail::ShellQuote(path), detail::ShellQuote(dir->string()), detail::ShellQuote(path),
        detail::ShellQuote(workspace), detail::ShellQuote(harness),
        detail::ShellQuote(logger.session_id()));
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    std::fflush(stderr);
  }
  return true;
}

void DrainOwnWorkspaceSpool(const logging::Logger& logger, const std::string& path,
                            const WrittenFacts& facts) {
  if (logger.session_id().empty()) return;
  const std::string harness = mo::NormalizeHarnessName(logger.platform());
  auto dir =
      mo::WorkspaceSpoolDir(WorkspaceOfText(facts.working_directory), harness, logger.session_id());
  if (!dir) return;
  {
    std::lock_guard lock(Sets().mu);
    if (!Sets().drained.insert(dir->string()).second) return;
  }
  if (!detail::SpoolPathIsReal(*dir, false)) return;
  mo::localingest::Spool spool{dir->string(), kSpoolMaxBytes, {}};
  const std::string session = logger.session_id();
  (void)spool.Drain(kDrainBatch, [&](const std::vector<std::string>& lines) {
    mo::localingest::Handled handled;
    for (const std::string& l : lines) {
      if (!mo::AdmitStagedLine(l, harness, session)) {
        ++handled.count;
        continue;
      }
      auto object = json::Parse(l);
      if (!object || !object->is_object()) {
        ++handled.count;
        continue;
      }
      auto encoded = EncodeEndpointLine(*object, true);
      if (!encoded) {
        ++handled.count;
        continue;
      }
      Status delivered = DeliverEndpointLine(path, *encoded);
      if (!delivered) {
        handled.error = delivered.error();
        return handled;
      }
      ++handled.count;
    }
    return handled;
  });
}

void ReportEndpointWriteFailure(std::string_view platform, const std::string& path,
                                const Error& cause) {
  {
    std::lock_guard lock(Sets().mu);
    if (!Sets().reported.insert(path).second) return;
  }
  std::string text = fmt::format(
      "wispen-hooks: this event was NOT recorded: cannot write the Wispen runtime log {} ({}).\n",
      path, cause.Message());
  if (RunsHooksSandboxed(platform)) {
    text +=
        "wispen-hooks: DeepSeek Harness runs hooks inside the session sandbox, which can write "
        "only the session workspace unless the sandbox mode is danger-full-access; if this "
        "session is sandboxed, that is the cause and live hook capture is off for it.\n"
        "wispen-hooks: run `wispen endpoint dsh sync` outside the harness to backfill this "
        "session from DeepSeek's own session store, and `wispen endpoint doctor` to check hook "
        "capture.\n";
  } else {
    text +=
        "wispen-hooks: check that this user can write that path (the hook may be running in a "
        "sandbox that confines writes), then run `wispen endpoint doctor`.\n";
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void RecordActiveSession(const SessionKeys& k) {
  if (!k.ok()) return;
  (void)mo::activesession::Record(mo::activesession::DefaultPath(), k.harness, k.id,
                                  k.working_directory, sys::Now());
}

void RequestShareOnce(const logging::Logger& logger, const WrittenFacts& facts) {
  if (facts.action == "session.share_requested") return;
  const SessionKeys& k = facts.keys;
  if (!k.ok()) return;
  auto [on, visibility] = mo::shareauto::ForHook(ShareSettingsPath(), k.working_directory);
  if (!on) return;
  const std::string registry = mo::activesession::DefaultPath();
  const auto at = sys::Now();
  auto marked = mo::activesession::MarkShareRequested(registry, k.harness, k.id, at);
  if (!marked || !*marked) return;
  json::Value fields = json::Value::Object();
  json::Value& session = detail::ObjectAt(fields, "session");
  session.Set("id", json::Value::String(k.id));
  session.Set("working_directory", json::Value::String(k.working_directory));
  if (visibility == "public" || visibility == "direct" || visibility == "private") {
    detail::ObjectAt(fields, "share").Set("visibility", json::Value::String(visibility));
  }
  for (const json::Member& m : facts.share_members) fields.Set(m.key, m.value);
  Status s = EndpointEventWithFidelity(logger, "session.share_requested", "session", "info",
                                       "Auto-share requested for this session", "inferred",
                                       std::move(fields));
  if (!s) (void)mo::activesession::UnmarkShareRequested(registry, k.harness, k.id, at);
}

// An event encoded as json::Encode writes it, and where in that text the
// value of its "event" member lies when that member (the first of the name,
// the one Find gives) is an object: stamping the id changes only that value.
struct EncodedEvent {
  std::string line;
  bool has_section = false;
  size_t begin = 0, end = 0;
};

// A member the object is known not to hold yet, added without the search
// for an equal key that Set makes: the base event is built of distinct keys.
void AppendNewMember(json::Value& object, std::string key, json::Value value) {
  object.mutable_members().push_back(json::Member{std::move(key), std::move(value)});
}

EncodedEvent EncodeNotingSection(const json::Value& event) {
  EncodedEvent out;
  if (!event.is_object()) {
    out.line = json::Encode(event);
    return out;
  }
  // The writer's order: keys in byte order, equal keys as they come.
  std::vector<const json::Member*> sorted;
  sorted.reserve(event.members().size());
  for (const json::Member& m : event.members()) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  json::Writer w;
  w.BeginObject();
  bool seen = false;
  for (const json::Member* m : sorted) {
    w.Key(m->key);
    const size_t at = w.str().size();
    w.Write(m->value);
    if (!seen && m->key == "event") {
      seen = true;
      if (m->value.is_object()) {
        out.has_section = true;
        out.begin = at;
        out.end = w.str().size();
      }
    }
  }
  w.EndObject();
  out.line = w.Take();
  return out;
}

}  // namespace

std::string DefaultShareSettingsPath() { return mo::shareauto::HookPath(); }

void ResetProcessStateForTesting() {
  std::lock_guard lock(Sets().mu);
  Sets().drained.clear();
  Sets().reported.clear();
  Sets().sequence = 0;
}

namespace detail {

json::Value BaseEndpointEvent(const logging::Logger& logger, std::string_view action,
                              std::string_view category, std::string_view severity,
                              std::string_view message, std::string_view fidelity) {
  json::Value ev = json::Value::Object();
  // Room for the members set here and the fields a hook adds: the list is
  // not moved from one allocation to the next as it grows.
  ev.mutable_members().reserve(32);
  json::Value user = json::Value::Object();
  std::string name = sys::GetenvOr("USER");
  if (name.empty()) name = AccountName();
  if (!name.empty()) AppendNewMember(user, "name", json::Value::String(name));
  std::string uid = Env("WISPEN_CLOUD_USER_ID_HASH");
  if (uid.empty()) uid = Env("WISPEN_CLOUD_USER_ID");
  if (uid.empty()) uid = std::to_string(::geteuid());
  AppendNewMember(user, "uid", json::Value::String(uid));
  AppendNewMember(ev, "user", std::move(user));

  json::Value event = json::Value::Object();
  AppendNewMember(event, "kind", json::Value::String("agent_runtime"));
  AppendNewMember(event, "action", json::Value::String(std::string(action)));
  AppendNewMember(event, "category", json::Value::String(std::string(category)));
  if (!fidelity.empty())
    AppendNewMember(event, "fidelity", json::Value::String(std::string(fidelity)));
  AppendNewMember(ev, "event", std::move(event));

  json::Value harness = json::Value::Object();
  AppendNewMember(harness, "name",
                  json::Value::String(mo::NormalizeHarnessName(logger.platform())));
  const std::string method = mo::CollectionMethodForPlatform(logger.platform());
  if (!method.empty()) AppendNewMember(harness, "collection_method", json::Value::String(method));
  AppendNewMember(ev, "harness", std::move(harness));

  AppendNewMember(ev, "timestamp", json::Value::String(mo::FormatTimestamp(sys::Now())));
  AppendNewMember(ev, "sequence", json::Value::Int(++Sets().sequence));
  AppendNewMember(ev, "vendor", json::Value::String("wispen"));
  AppendNewMember(ev, "product", json::Value::String("endpoint-agent"));
  AppendNewMember(ev, "schema_version", json::Value::String("1.0"));
  AppendNewMember(ev, "severity",
                  json::Value::String(severity.empty() ? "info" : std::string(severity)));

  json::Value endpoint = json::Value::Object();
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    AppendNewMember(endpoint, "hostname", json::Value::String(host));
  }
  AppendNewMember(endpoint, "os", json::Value::String("linux"));
  AppendNewMember(ev, "endpoint", std::move(endpoint));

  AppendNewMember(ev, "message", json::Value::String(mo::CleanString(message, kTextCap, true)));
  if (std::string origin = Env("WISPEN_ORIGIN"); !origin.empty()) {
    AppendNewMember(ev, "origin", json::Value::String(origin));
  }

  json::Value run = json::Value::Object();
  struct RunVar {
    const char* key;
    const char* var;
  };
  static constexpr RunVar kRun[] = {
      {"provider", "WISPEN_RUN_PROVIDER"},   {"run_id", "WISPEN_RUN_ID"},
      {"run_attempt", "WISPEN_RUN_ATTEMPT"}, {"workflow", "WISPEN_RUN_WORKFLOW"},
      {"job", "WISPEN_RUN_JOB"},             {"event_name", "WISPEN_RUN_EVENT_NAME"},
      {"commit", "WISPEN_RUN_COMMIT"},       {"repository", "WISPEN_RUN_REPOSITORY"},
      {"branch", "WISPEN_RUN_BRANCH"},       {"pr", "WISPEN_RUN_PR"},
      {"pr_number", "WISPEN_RUN_PR_NUMBER"}, {"actor", "WISPEN_RUN_ACTOR"}};
  for (const RunVar& r : kRun) {
    std::string v = Env(r.var);
    if (v.empty() && std::string_view(r.key) == "run_id") {
      // A run hosted by a runtime (a cloud session) is named by its variable.
      runtimes::catalog::ForEachCName(runtimes::catalog::RunIDEnvNames(), [&](const char* name) {
        if (v.empty()) v = Env(name);
      });
    }
    if (!v.empty()) AppendNewMember(run, r.key, json::Value::String(v));
  }
  {
    // The words a boolean parser accepts; "yes" is not one of them.
    const std::string raw = Env("WISPEN_RUN_EPHEMERAL");
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (std::string_view w : kTrue) {
      if (raw == w) AppendNewMember(run, "ephemeral", json::Value::Bool(true));
    }
    for (std::string_view w : kFalse) {
      if (raw == w) AppendNewMember(run, "ephemeral", json::Value::Bool(false));
    }
  }
  if (run.size() > 0) AppendNewMember(ev, "run", std::move(run));

  if (!logger.session_id().empty()) {
    json::Value session = json::Value::Object();
    AppendNewMember(session, "id", json::Value::String(logger.session_id()));
    AppendNewMember(ev, "session", std::move(session));
  }
  auto ua = mo::OrcaUserAgent([](const char* n) { return sys::GetenvOr(n); });
  if (ua) {
    json::Value u = json::Value::Object();
    AppendNewMember(u, "name", json::Value::String(ua->name));
    if (!ua->version.empty()) AppendNewMember(u, "version", json::Value::String(ua->version));
    AppendNewMember(ev, "user_agent", std::move(u));
  }
  return ev;
}

}  // namespace detail

std::string EndpointLogPath() {
  for (const char* var :
       {"WISPEN_ENDPOINT_LOG", "WISPEN_CLOUD_LOG_PATH", "WISPEN_LOG_PATH", "WISPEN_RUNTIME_LOG"}) {
    std::string v = Env(var);
    if (!v.empty()) return v;
  }
  if (sys::GetenvOr("WISPEN_ENDPOINT_MODE").empty()) return "";
  std::string home = logging::HomeDir();
  if (home.empty()) return "";
  return sys::JoinPathText(std::move(home), ".wispen/endpoint/logs/runtime.jsonl");
}

namespace {

// The id of `event` set in its event section, sanitised as a single member
// unless the section is kept as cleaned, as sanitising the event whole would.
void SetEventID(json::Value& event, std::string id) {
  json::Value& section = detail::ObjectAt(event, "event");
  json::Value value = json::Value::String(std::move(id));
  if (!mo::IsCleanedValue(section)) {
    json::Value one = mo::SanitizeMap(json::Value::Object({json::Member{"id", std::move(value)}}),
                                      true, kTextCap);
    value = std::move(*one.Find("id"));
  }
  section.Set("id", std::move(value));
}

// The line of `encoded`, which fits the cap and notes where `sanitized`'s
// event section lies in it, stamped with the id of its bytes: the section's
// new encoding replaces the old one in the line's own storage. A stamped
// line that no longer fits the cap is left unstamped.
std::string StampInPlace(json::Value& sanitized, EncodedEvent&& encoded) {
  std::string line = std::move(encoded.line);
  SetEventID(sanitized, mo::EventIDForLine(line));
  const std::string middle = json::Encode(detail::ObjectAt(sanitized, "event"));
  const size_t old_size = encoded.end - encoded.begin;
  const size_t stamped = line.size() - old_size + middle.size();
  if (static_cast<int64_t>(stamped) > kLineCap) return line;
  // With room for the newline the write adds.
  line.reserve(stamped + 1);
  line.replace(encoded.begin, old_size, middle);
  return line;
}

// EncodeEndpointLine over the event's own storage, which it leaves excerpted
// and sanitised (and stamped with its id).
Result<std::string> EncodeEndpointLineInPlace(json::Value& event, bool restaged) {
  json::Value& excerpted = event;
  mo::Excerpter* excerpter = mo::ExcerptsFor(ExcerptPlanPath(), kExcerptBudget);
  if (restaged) {
    excerpter->ExcerptWrittenEventMap(&excerpted);
  } else {
    excerpter->ExcerptEventMap(&excerpted);
  }
  // Sanitised in place: texts that come back as they were are not copied.
  json::Value& sanitized = excerpted;
  mo::SanitizeMapInPlace(sanitized, true, kTextCap);
  EncodedEvent encoded = EncodeNotingSection(sanitized);
  const bool unstamped = detail::TextAt(sanitized, {"event", "id"}).empty();
  if (static_cast<int64_t>(encoded.line.size()) <= kLineCap) {
    // A line that fits is kept in its own storage: with an id already, as it
    // is; without, its event section is stamped where it lies, so that no
    // second copy of a long line is made.
    if (!unstamped) return std::move(encoded.line);
    if (encoded.has_section) return StampInPlace(sanitized, std::move(encoded));
  }
  const std::string& line = encoded.line;
  mo::StampFunc stamp;
  if (unstamped) {
    // The map is sanitised member by member, so the stamped event is the
    // sanitised one with only its id sanitised and set: no second copy and
    // sanitising of the whole event. An event section kept as cleaned keeps
    // its id as given, as sanitising it whole would.
    stamp = [&sanitized, &encoded](std::string_view id) -> Result<std::string> {
      json::Value& section = detail::ObjectAt(sanitized, "event");
      json::Value value = json::Value::String(std::string(id));
      if (!mo::IsCleanedValue(section)) {
        json::Value one = mo::SanitizeMap(
            json::Value::Object({json::Member{"id", std::move(value)}}), true, kTextCap);
        value = std::move(*one.Find("id"));
      }
      section.Set("id", std::move(value));
      if (!encoded.has_section) return json::Encode(sanitized);
      // Only the event section changed: its new encoding replaces the old
      // one in the line, which stays as it was around it.
      const std::string_view before(encoded.line.data(), encoded.begin);
      const std::string_view after(encoded.line.data() + encoded.end,
                                   encoded.line.size() - encoded.end);
      const std::string middle = json::Encode(section);
      // With room for the newline the write adds.
      std::string out;
      out.reserve(before.size() + middle.size() + after.size() + 1);
      out.append(before).append(middle).append(after);
      return out;
    };
  }
  return mo::FitEventLine(line, kLineCap, stamp);
}

// DefaultWriteEndpointJSONFile over the event's own storage (left as
// EncodeEndpointLineInPlace leaves it); `*encoded` is the line, or the
// error, once the write got as far as encoding the event.
Status WriteEndpointEventInPlace(const std::string& path, json::Value& event,
                                 std::optional<Result<std::string>>* encoded) {
  const fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (Status s = sys::MkdirAll(dir, mo::RuntimeLogModes(path).dir_mode); !s) return s;
    }
  }
  encoded->emplace(EncodeEndpointLineInPlace(event, false));
  if (!**encoded) return (*encoded)->error();
  // The line encodes the event as its encoding left it, and a line cut to
  // fit keeps the event section whole: the action is the one the line
  // holds, which spares the duplicate check a skim of the line for it.
  std::optional<std::string_view> action;
  if (const json::Value* section = event.Find("event"); section != nullptr && section->is_object()) {
    if (const json::Value* a = section->Find("action"); a != nullptr && a->is_string()) {
      action = a->text();
    }
  }
  return DeliverEndpointLine(path, ***encoded, action);
}

// Whether the write is the built-in one, which may then be handed the event
// to excerpt and sanitise in place rather than a copy of it.
bool WriterIsDefault() {
  using Write = Status (*)(const std::string&, const json::Value&);
  const Write* write = writeEndpointJSONFile.target<Write>();
  return write != nullptr && *write == &DefaultWriteEndpointJSONFile;
}

}  // namespace

Result<std::string> EncodeEndpointLine(const json::Value& event, bool restaged) {
  json::Value copy = event;
  return EncodeEndpointLineInPlace(copy, restaged);
}

Status DefaultWriteEndpointJSONFile(const std::string& path, const json::Value& event) {
  json::Value copy = event;
  std::optional<Result<std::string>> encoded;
  return WriteEndpointEventInPlace(path, copy, &encoded);
}

Status EndpointEventWithFidelity(const logging::Logger& logger, std::string_view action,
                                 std::string_view category, std::string_view severity,
                                 std::string_view message, std::string_view fidelity,
                                 json::Value fields) {
  if (Run().suppress_recording) return {};
  const std::string path = EndpointLogPath();
  if (path.empty()) return {};
  json::Value event = detail::BaseEndpointEvent(logger, action, category, severity, message,
                                                fidelity);
  if (fields.is_object()) {
    for (json::Member& m : fields.mutable_members()) {
      if (!m.value.is_null()) event.Set(std::move(m.key), std::move(m.value));
    }
  }
  if (const json::Value* model = event.Find("model");
      model != nullptr && model->is_string() && !sys::TrimSpace(model->text()).empty()) {
    mo::ModelProvider split = mo::SplitModelProvider(model->text());
    event.Set("model", json::Value::String(split.model));
    if (!split.provider.empty() && detail::TextAt(event, {"gen_ai", "provider", "name"}).empty()) {
      detail::ObjectAt(detail::ObjectAt(event, "gen_ai"), "provider")
          .Set("name", json::Value::String(split.provider));
    }
  }
  if (const std::string sid = detail::TextAt(event, {"session", "id"}); !sid.empty()) {
    json::Value trace = json::Value::Object();
    if (const json::Value* t = event.Find("trace"); t != nullptr && t->is_object()) trace = *t;
    if (detail::TextAt(trace, {"id"}).empty()) {
      const std::string id = mo::DerivedTraceIDForSession(
          detail::TextAt(event, {"harness", "name"}), sid);
      if (!id.empty()) trace.Set("id", json::Value::String(id));
    }
    const std::string call = detail::TextAt(event, {"gen_ai", "tool", "call", "id"});
    if (detail::TextAt(trace, {"span_id"}).empty() && !call.empty()) {
      trace.Set("span_id", json::Value::String(call));
    }
    if (trace.size() > 0) event.Set("trace", std::move(trace));
  }
  // The steps after the write read these; the built-in write then excerpts
  // and sanitises the event itself rather than a copy.
  const WrittenFacts facts = FactsOf(event);
  std::optional<Result<std::string>> encoded;
  Status written = WriterIsDefault() ? WriteEndpointEventInPlace(path, event, &encoded)
                                     : writeEndpointJSONFile(path, event);
  if (!written) {
    // The line the write encoded, else the event, which then no write has
    // changed, encoded now.
    auto line_of = [&]() -> Result<std::string> {
      if (encoded) return *encoded;
      return EncodeEndpointLine(event, false);
    };
    if (StageInWorkspaceSpool(logger, facts, line_of, path)) return {};
    std::fprintf(stderr, "logging: failed to write endpoint event to %s: %s\n", path.c_str(),
                 written.error().Message().c_str());
    ReportEndpointWriteFailure(logger.platform(), path, written.error());
    return written;
  }
  DrainOwnWorkspaceSpool(logger, path, facts);
  RecordActiveSession(facts.keys);
  RequestShareOnce(logger, facts);
  return {};
}

// The replaceable entry points declared in hookhandler.h, defined once here
// rather than in every file that includes it.
std::function<Status(const std::string&, const json::Value&)> writeEndpointJSONFile =
    DefaultWriteEndpointJSONFile;
std::function<std::string()> ShareSettingsPath = DefaultShareSettingsPath;

}  // namespace wispen::hookhandler
