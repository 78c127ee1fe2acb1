#include "internal/telemetry/telemetry.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string_view>

#include "internal/atomicfile/atomicfile.h"
#include "internal/telemetry/telemetry_detail.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "runtimes/catalog/catalog.h"

#ifndef WISPEN_ANALYTICS_DOCS_URL
#define WISPEN_ANALYTICS_DOCS_URL ""
#endif

extern char** environ;

namespace wispen::telemetry {
namespace {

namespace fs = std::filesystem;
using detail::FormatRFC3339;

constexpr auto kStateLockWait = std::chrono::milliseconds(1000);
constexpr auto kShutdownWait = std::chrono::milliseconds(1500);
constexpr size_t kLedgerKeep = 5000;
constexpr size_t kMaxTraceEvents = 50;

// Constant tables: nothing for a start to build before main.
constexpr std::string_view kFreeMailDomains[] = {
    "gmail.com",  "googlemail.com", "outlook.com", "hotmail.com",    "live.com",
    "msn.com",    "hotmail.co.uk",  "hotmail.fr",  "live.co.uk",     "yahoo.com",
    "ymail.com",  "rocketmail.com", "yahoo.co.uk", "yahoo.fr",       "icloud.com",
    "me.com",     "mac.com",        "proton.me",   "protonmail.com", "pm.me",
    "yandex.com", "yandex.ru",      "163.com",     "126.com",        "aol.com",
    "zoho.com",   "qq.com",         "hey.com",     "fastmail.com",   "tutanota.com",
    "duck.com",   "t-online.de",    "web.de",      "mail.com",
};


bool TableHas(std::span<const std::string_view> table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// Whether `h` is a harness name analytics report as itself: a runtime's
// harness or the harness of its cloud agents.
bool ReportedHarness(std::string_view h) {
  bool found = false;
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    if (d.harness == h || (!d.cloud_harness.empty() && d.cloud_harness == h)) found = true;
  });
  return found;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string NormEmail(std::string_view email) { return Lower(sys::TrimSpace(email)); }

std::string Sha256Hex(std::string_view text, size_t bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

std::optional<std::string> ProcessLookup(std::string_view name) {
  return sys::Getenv(std::string(name).c_str());
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// State files.
struct LiveTraceState {
  int64_t offset = 0;
  std::string log_id;
  std::string saved_at;
};
constexpr auto JsonFields(json::Tag<LiveTraceState>) {
  return json::List{json::Field{"offset", &LiveTraceState::offset},
                    json::Field{"log_id", &LiveTraceState::log_id, json::kOmitEmpty},
                    json::Field{"saved_at", &LiveTraceState::saved_at}};
}
struct State {
  std::string notice_shown_at;
  std::string ph_distinct_id;
  std::string company;
  std::string installed_at;
  std::optional<LiveTraceState> live_trace;
};
constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"notice_shown_at", &State::notice_shown_at, json::kOmitEmpty},
                    json::Field{"ph_distinct_id", &State::ph_distinct_id, json::kOmitEmpty},
                    json::Field{"company", &State::company, json::kOmitEmpty},
                    json::Field{"installed_at", &State::installed_at, json::kOmitEmpty},
                    json::Field{"live_trace", &State::live_trace, json::kOmitEmpty}};
}
struct Ledger {
  std::vector<std::string> seen;
};
constexpr auto JsonFields(json::Tag<Ledger>) {
  return json::List{json::Field{"seen", &Ledger::seen}};
}

fs::path StateDir(const std::string& home) { return fs::path(home) / ".wispen"; }

State ReadState(const std::string& home) {
  State s;
  auto bytes = sys::ReadRegularFile(StateDir(home) / "telemetry.json", 1 << 20);
  if (bytes) {
    State parsed;
    if (json::Unmarshal(*bytes, parsed)) s = std::move(parsed);
  }
  return s;
}

// Runs `change` on a fresh read of the state under telemetry.lock (waiting
// at most 1 second); writes when it reports a change. True when written.
bool UpdateState(const std::string& home, const std::function<bool(State&)>& change) {
  fs::path dir = StateDir(home);
  if (!sys::MkdirAll(dir, 0755)) return false;
  int fd = detail::LockWithin(dir / "telemetry.lock", kStateLockWait);
  if (fd < 0) return false;
  State s = ReadState(home);
  bool wrote = false;
  if (change(s)) {
    std::string data = json::Marshal(s, json::WriteOptions{.indent = true}) + "\n";
    wrote = static_cast<bool>(atomicfile::Write(dir / "telemetry.json", data, 0600));
  }
  detail::Unlock(fd);
  return wrote;
}

class Recorder {
 public:
  std::mutex mu;
  std::string home;
  std::string install_id;
  std::string distinct_id;
  bool identified = false;
  std::string company;
  json::Value supers = json::Value::Object();
  std::unique_ptr<detail::Sender> client;
  bool client_failed = false;
  std::string sent_set;
  sys::Clock clock;
  EnvLookup lookup;

  // Queues one message; the client is made on the first one.
  void Send(json::Value message) {
    if (!client && !client_failed) {
      auto endpoint = IngestEndpoint(lookup);
      std::string key = ProjectKey();
      if (!endpoint || key.empty()) {
        client_failed = true;
      } else {
        client = detail::Sender::Make(*endpoint, key);
      }
    }
    if (client) client->Enqueue(std::move(message));
  }

  json::Value Properties(const json::Value& own) {
    json::Value props = json::Value::Object();
    for (const auto& m : supers.members()) props.Set(m.key, m.value);
    props.Set("$geoip_disable", json::Value::Bool(true));
    for (const auto& m : own.members()) props.Set(m.key, m.value);
    return props;
  }

  void CaptureLocked(std::string_view event, const json::Value& own) {
    json::Value props = Properties(own);
    if (identified && !company.empty()) {
      json::Value groups = json::Value::Object();
      groups.Set("company", json::Value::String(company));
      props.Set("$groups", groups);
    }
    if (!identified) props.Set("$process_person_profile", json::Value::Bool(false));
    json::Value msg = json::Value::Object();
    msg.Set("type", json::Value::String("capture"));
    msg.Set("event", json::Value::String(std::string(event)));
    msg.Set("distinct_id", json::Value::String(distinct_id));
    msg.Set("properties", std::move(props));
    msg.Set("timestamp", json::Value::String(FormatRFC3339(clock())));
    Send(std::move(msg));
  }

  void IdentifyLocked(const std::string& email, std::string_view user_id) {
    std::string id = DistinctIDForEmail(email);
    std::string uid(sys::TrimSpace(user_id));
    std::string sent = email + std::string(1, '\0') + uid;
    if (id == distinct_id && sent_set == sent) return;
    if (id != distinct_id) {
      json::Value props = json::Value::Object();
      props.Set("distinct_id", json::Value::String(id));
      props.Set("alias", json::Value::String(install_id));
      json::Value msg = json::Value::Object();
      msg.Set("type", json::Value::String("alias"));
      msg.Set("event", json::Value::String("$create_alias"));
      msg.Set("distinct_id", json::Value::String(id));
      msg.Set("properties", std::move(props));
      msg.Set("timestamp", json::Value::String(FormatRFC3339(clock())));
      Send(std::move(msg));
    }
    identified = true;
    distinct_id = id;
    company = CompanyDomain(email);
    json::Value set = json::Value::Object();
    set.Set("email", json::Value::String(email));
    set.Set("has_wispen", json::Value::Bool(true));
    if (!uid.empty()) set.Set("wispen_user_id", json::Value::String(uid));
    json::Value once = json::Value::Object();
    once.Set("first_product", json::Value::String("wispen"));
    once.Set("first_surface", json::Value::String("cli"));
    json::Value own = json::Value::Object();
    own.Set("$set", std::move(set));
    own.Set("$set_once", std::move(once));
    CaptureLocked("$set", own);
    sent_set = sent;
    std::string c = company;
    UpdateState(home, [&](State& s) {
      s.ph_distinct_id = id;
      s.company = c;
      return true;
    });
  }

  void Close() {
    std::unique_ptr<detail::Sender> taken;
    {
      std::lock_guard lock(mu);
      taken = std::move(client);
    }
    if (taken) taken->Shutdown(kShutdownWait);
  }
};

std::mutex active_mu;
std::shared_ptr<Recorder> active;

std::shared_ptr<Recorder> Active() {
  std::lock_guard lock(active_mu);
  return active;
}

std::shared_ptr<Recorder> NewRecorder(const InitOptions& o) {
  EnvLookup lookup = o.lookup ? o.lookup : EnvLookup(ProcessLookup);
  if (!CanCheckVersion(o.version)) return nullptr;
  bool system = o.install_mode == "system";
  if (OptedOut(lookup)) return nullptr;
  if (system && !OptedIn(lookup)) return nullptr;
  std::string home = sys::GetenvOr("HOME");
  if (sys::TrimSpace(home).empty()) return nullptr;
  auto install_id = StoredInstallID(true);
  if (!install_id || install_id->empty()) return nullptr;
  sys::Clock clock = o.clock ? o.clock : sys::Clock(sys::Now);
  State state = ReadState(home);

  if (state.notice_shown_at.empty() && o.notice && o.show_notice) {
    std::string now = FormatRFC3339(clock());
    bool wrote = UpdateState(home, [&](State& s) {
      if (!s.notice_shown_at.empty()) return false;
      s.notice_shown_at = now;
      return true;
    });
    if (wrote) {
      o.notice(
          "Wispen sends CLI usage data (never prompts, code or file paths). Turn it off with "
          "WISPEN_TELEMETRY=0. Learn more: " WISPEN_ANALYTICS_DOCS_URL "\n");
    }
  }

  auto r = std::make_shared<Recorder>();
  r->home = home;
  r->install_id = *install_id;
  r->distinct_id = *install_id;
  r->clock = clock;
  r->lookup = lookup;
  std::vector<std::string> env = o.environment ? *o.environment : ProcessEnvironment();
  auto str = [](std::string s) { return json::Value::String(std::move(s)); };
  r->supers.Set("product", str("wispen"));
  r->supers.Set("surface", str("cli"));
  r->supers.Set("wispen_version", str(o.version));
  r->supers.Set("os", str("linux"));
#if defined(__x86_64__)
  r->supers.Set("arch", str("amd64"));
#elif defined(__aarch64__)
  r->supers.Set("arch", str("arm64"));
#else
  r->supers.Set("arch", str("other"));
#endif
  r->supers.Set("install_mode", str(system ? "system" : "user"));
  r->supers.Set("install_method", str(InstallMethod()));
  r->supers.Set("is_ci", json::Value::Bool(IsCIEnvironment(lookup)));
  r->supers.Set("invoking_agent", str(InvokingAgent(env)));
  if (!state.ph_distinct_id.empty()) {
    r->distinct_id = state.ph_distinct_id;
    r->identified = true;
    r->company = state.company;
  }
  return r;
}

}  // namespace

void Init(const InitOptions& options) {
  auto r = NewRecorder(options);
  std::shared_ptr<Recorder> old;
  {
    std::lock_guard lock(active_mu);
    old = std::move(active);
    active = std::move(r);
  }
  if (old) old->Close();
}

bool Enabled() { return Active() != nullptr; }

void Capture(std::string_view event, json::Value properties) {
  auto r = Active();
  if (!r) return;
  std::lock_guard lock(r->mu);
  r->CaptureLocked(event, properties.is_object() ? properties : json::Value::Object());
}

void Identify(std::string_view email, std::string_view user_id) {
  auto r = Active();
  if (!r) return;
  std::string e = NormEmail(email);
  if (e.find('@') == std::string::npos) return;
  std::lock_guard lock(r->mu);
  r->IdentifyLocked(e, user_id);
}

void IdentifyIfAnonymous(std::string_view email, std::string_view user_id) {
  auto r = Active();
  if (!r) return;
  std::string e = NormEmail(email);
  if (e.find('@') == std::string::npos) return;
  std::lock_guard lock(r->mu);
  if (r->identified) return;
  std::string id = DistinctIDForEmail(e);
  std::string company = CompanyDomain(e);
  bool wrote = UpdateState(r->home, [&](State& s) {
    if (!s.ph_distinct_id.empty()) return false;
    s.ph_distinct_id = id;
    s.company = company;
    return true;
  });
  if (wrote) r->IdentifyLocked(e, user_id);
}

void Close() {
  std::shared_ptr<Recorder> r;
  {
    std::lock_guard lock(active_mu);
    r = std::move(active);
  }
  if (r) r->Close();
}

int RecordTraces(std::string_view source, const std::vector<Trace>& traces) {
  auto r = Active();
  if (!r || traces.empty()) return 0;
  fs::path dir = StateDir(r->home);
  if (!sys::MkdirAll(dir, 0755)) return 0;
  int fd = detail::LockWithin(dir / "telemetry-sessions.lock", kStateLockWait);
  if (fd < 0) return 0;
  Ledger ledger;
  if (auto bytes = sys::ReadRegularFile(dir / "telemetry-sessions.json", 64 << 20)) {
    Ledger parsed;
    if (json::Unmarshal(*bytes, parsed)) ledger = std::move(parsed);
  }
  bool was_empty = ledger.seen.empty();
  std::set<std::string> known(ledger.seen.begin(), ledger.seen.end());
  std::vector<Trace> fresh;
  for (const auto& t : traces) {
    if (t.harness.empty() || t.id.empty()) continue;
    std::string key = Sha256Hex(t.harness + std::string(1, '\0') + t.id, 16);
    if (!known.insert(key).second) continue;
    ledger.seen.push_back(key);
    fresh.push_back(t);
  }
  if (fresh.empty()) {
    detail::Unlock(fd);
    return 0;
  }
  if (ledger.seen.size() > kLedgerKeep) {
    ledger.seen.erase(
        ledger.seen.begin(),
        ledger.seen.begin() + static_cast<ptrdiff_t>(ledger.seen.size() - kLedgerKeep));
  }
  (void)atomicfile::Write(dir / "telemetry-sessions.json", json::Marshal(ledger) + "\n", 0600);
  detail::Unlock(fd);

  int sent = 0;
  for (size_t i = 0; i < fresh.size() && i < kMaxTraceEvents; ++i) {
    json::Value props = json::Value::Object();
    const std::string& h = fresh[i].harness;
    props.Set("harness", json::Value::String(ReportedHarness(h) ? h : "other"));
    props.Set("source", json::Value::String(std::string(source)));
    props.Set("is_first_for_device", json::Value::Bool(was_empty && i == 0));
    Capture("cli_trace_recorded", std::move(props));
    ++sent;
  }
  return sent;
}

std::optional<LiveTracePosition> LiveTrace() {
  auto r = Active();
  if (!r) return std::nullopt;
  State s = ReadState(r->home);
  if (!s.live_trace) return std::nullopt;
  LiveTracePosition p;
  p.offset = s.live_trace->offset;
  p.log_id = s.live_trace->log_id;
  if (auto t = detail::ParseRFC3339(s.live_trace->saved_at)) p.saved_at = *t;
  return p;
}

bool SetLiveTrace(const LiveTracePosition& position) {
  auto r = Active();
  if (!r) return false;
  return UpdateState(r->home, [&](State& s) {
    s.live_trace =
        LiveTraceState{position.offset, position.log_id, FormatRFC3339(position.saved_at)};
    return true;
  });
}

bool InstalledBefore() {
  auto r = Active();
  if (!r) return false;
  return !ReadState(r->home).installed_at.empty();
}

bool RecordInstalled(std::chrono::system_clock::time_point at) {
  auto r = Active();
  if (!r) return false;
  return UpdateState(r->home, [&](State& s) {
    if (!s.installed_at.empty()) return false;
    s.installed_at = FormatRFC3339(at);
    return true;
  });
}

bool OptedOut(const EnvLookup& lookup) {
  if (auto t = lookup("WISPEN_TELEMETRY")) {
    std::string v = Lower(sys::TrimSpace(*t));
    if (v == "0" || v == "no" || v == "off" || v == "false") return true;
  }
  if (auto d = lookup("DO_NOT_TRACK")) {
    std::string v = Lower(sys::TrimSpace(*d));
    if (!v.empty() && v != "0" && v != "false") return true;
  }
  return false;
}

bool OptedIn(const EnvLookup& lookup) {
  if (OptedOut(lookup)) return false;
  auto t = lookup("WISPEN_TELEMETRY");
  if (!t) return false;
  std::string v = Lower(sys::TrimSpace(*t));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::vector<std::string> OptOutEnv() {
  bool on = Enabled();
  std::vector<std::string> out;
  if (auto t = sys::Getenv("WISPEN_TELEMETRY"); t && on) out.push_back("WISPEN_TELEMETRY=" + *t);
  if (auto d = sys::Getenv("DO_NOT_TRACK")) out.push_back("DO_NOT_TRACK=" + *d);
  if (!on) out.push_back("WISPEN_TELEMETRY=0");
  return out;
}

std::string InvokingAgent(const std::vector<std::string>& environment) {
  std::vector<std::pair<std::string_view, std::string_view>> vars;
  for (const auto& e : environment) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    vars.emplace_back(std::string_view(e).substr(0, eq), std::string_view(e).substr(eq + 1));
  }
  auto set = [](std::string_view v) { return !sys::TrimSpace(v).empty(); };
  // The first runtime in list order whose marker variables the environment
  // sets names the agent.
  for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
    const auto& d = runtimes::catalog::Describe(static_cast<runtimes::catalog::Runtime>(i));
    if (d.agent_env.empty() && d.agent_env_prefixes.empty()) continue;
    for (const auto& [name, value] : vars) {
      if (!set(value)) continue;
      bool hit = false;
      runtimes::catalog::ForEachName(d.agent_env, [&](std::string_view v) { hit |= name == v; });
      runtimes::catalog::ForEachName(d.agent_env_prefixes,
                                     [&](std::string_view p) { hit |= name.starts_with(p); });
      if (hit) return std::string(d.agent_name.empty() ? d.id : d.agent_name);
    }
  }
  std::optional<std::string_view> ai;
  for (const auto& [name, value] : vars) {
    if (name == "AI_AGENT") ai = value;
  }
  if (!ai) return "none";
  std::string kept;
  for (char c : Lower(sys::TrimSpace(*ai))) {
    if (kept.size() >= 32) break;
    if (c == ' ' || c == '.') c = '_';
    if (c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) kept += c;
  }
  size_t b = kept.find_first_not_of("_-");
  if (b == std::string::npos) return "none";
  size_t e = kept.find_last_not_of("_-");
  kept = kept.substr(b, e - b + 1);
  if (kept.empty() || kept == "none") return "none";
  return kept;
}

std::string DistinctIDForEmail(std::string_view email) { return Sha256Hex(NormEmail(email), 32); }

namespace {
std::string DomainOf(std::string_view email) {
  std::string e = NormEmail(email);
  size_t at = e.find('@');
  if (at == std::string::npos) return "";
  return e.substr(at + 1);
}
}  // namespace

bool IsFreeEmailDomain(std::string_view email) {
  std::string d = DomainOf(email);
  return TableHas(kFreeMailDomains, d) || d.starts_with("gmx.");
}

std::string CompanyDomain(std::string_view email) {
  std::string d = DomainOf(email);
  if (d.empty() || IsFreeEmailDomain(email)) return "";
  return d;
}

// The replaceable entry points declared in telemetry.h, defined once here
// rather than in every file that includes it.
std::function<std::string()> ProjectKey = DefaultProjectKey;
std::function<Result<std::string>(bool)> StoredInstallID = DefaultStoredInstallID;

}  // namespace wispen::telemetry
