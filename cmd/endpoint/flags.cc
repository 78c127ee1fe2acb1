#include "cmd/endpoint/flags.h"

#include <algorithm>
#include <map>
#include <utility>

#include "cmd/endpoint/hooks/hooks.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

namespace {

struct storedValue {
  bool b = false;
  std::string s;
  int64_t i = 0;
  std::vector<std::string> list;
};

// Built on first use, never at static initialisation.
std::map<std::string, storedValue, std::less<>>& Store() {
  static auto* store = new std::map<std::string, storedValue, std::less<>>;
  return *store;
}

storedValue& Slot(std::string_view key) {
  auto& store = Store();
  auto it = store.find(key);
  if (it == store.end()) it = store.emplace(std::string(key), storedValue{}).first;
  return it->second;
}

const storedValue& Peek(std::string_view key) {
  static const storedValue* empty = new storedValue;
  auto& store = Store();
  auto it = store.find(key);
  return it == store.end() ? *empty : it->second;
}

}  // namespace

cli::Flag& bindStoredFlag(cli::Flag& f, std::string_view key) {
  std::string k(key);
  auto copy = [k](const cli::Flag& flag) {
    storedValue& v = Slot(k);
    switch (flag.kind()) {
      case cli::FlagKind::kBool:
        v.b = flag.Bool();
        break;
      case cli::FlagKind::kString:
        v.s = flag.String();
        break;
      case cli::FlagKind::kInt:
        v.i = flag.Int();
        break;
      case cli::FlagKind::kStringSlice:
        v.list = flag.StringSlice();
        break;
      case cli::FlagKind::kDuration:
        break;
    }
  };
  copy(f);
  f.on_set = copy;
  return f;
}

namespace {

std::string FromFlagOrEnv(std::string_view key, const char* env) {
  const std::string& flag = storedString(key);
  if (!flag.empty()) return flag;
  return sys::GetenvOr(env);
}

runtimelog::config::HECDestination HECOptions(std::string_view prefix, const char* token_env) {
  auto key = [&](std::string_view name) { return std::string(prefix) + std::string(name); };
  runtimelog::config::HECDestination d;
  d.endpoint = storedString(key("hec-endpoint"));
  d.enabled = !sys::TrimSpace(d.endpoint).empty();
  d.token = FromFlagOrEnv(key("hec-token"), token_env);
  d.index = storedString(key("index"));
  d.source = storedString(key("source"));
  d.sourcetype = storedString(key("sourcetype"));
  d.insecure_skip_verify = storedBool(key("insecure-skip-verify"));
  d.ca_file = storedString(key("ca-file"));
  return d;
}

void AddUnique(std::vector<std::string>& out, const std::string& name) {
  if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
}

}  // namespace

bool storedBool(std::string_view key) { return Peek(key).b; }
const std::string& storedString(std::string_view key) { return Peek(key).s; }
int64_t storedInt(std::string_view key) { return Peek(key).i; }
const std::vector<std::string>& storedList(std::string_view key) { return Peek(key).list; }

cli::Flag& addStoredBool(cli::Command& c, std::string_view key, std::string name, bool value,
                         std::string help) {
  return bindStoredFlag(c.Flags().Bool(std::move(name), 0, value, std::move(help)), key);
}

cli::Flag& addStoredString(cli::Command& c, std::string_view key, std::string name,
                           std::string value, std::string help, char shorthand) {
  return bindStoredFlag(c.Flags().String(std::move(name), shorthand, std::move(value), std::move(help)),
              key);
}

cli::Flag& addStoredInt(cli::Command& c, std::string_view key, std::string name, int64_t value,
                        std::string help) {
  return bindStoredFlag(c.Flags().Int(std::move(name), 0, value, std::move(help)), key);
}

cli::Flag& addStoredList(cli::Command& c, std::string_view key, std::string name,
                         std::string help) {
  return bindStoredFlag(c.Flags().StringSlice(std::move(name), 0, {}, std::move(help)), key);
}

cli::Flag& addStoredRepeatable(cli::Command& c, std::string_view key, std::string name,
                               std::string help) {
  cli::Flag& f = c.Flags().String(std::move(name), 0, "", std::move(help));
  std::string k(key);
  Slot(k).list.clear();
  f.on_set = [k](const cli::Flag& flag) { Slot(k).list.push_back(flag.String()); };
  return f;
}

void registerEndpointModeFlags(cli::Command& c, bool log_path) {
  addStoredBool(c, "user", "user", true, "Use per-user endpoint paths");
  addStoredBool(c, "system", "system", false,
                "Use system endpoint paths and the system collector service");
  if (log_path) addStoredString(c, "log-path", "log-path", "", "Runtime JSONL log path");
}

bool selectedUserMode() { return storedBool("user") && !storedBool("system"); }

const std::string& selectedLogPath() { return storedString("log-path"); }

runtimelog::config::Config loadOrDefaultConfig() {
  return loadConfigForMode(selectedUserMode(), selectedLogPath());
}

void registerSplunkFlags(cli::Command& c) {
  addStoredString(c, "splunk-hec-endpoint", "splunk-hec-endpoint", "", "Splunk HEC endpoint URL");
  addStoredString(c, "splunk-hec-token", "splunk-hec-token", "",
                  "Splunk HEC token (or set WISPEN_SPLUNK_HEC_TOKEN, which keeps it off the "
                  "command line; the flag wins)");
  addStoredString(c, "splunk-index", "splunk-index", "", "Optional Splunk index");
  addStoredString(c, "splunk-source", "splunk-source", "wispen-endpoint-agent",
                  "Optional Splunk source");
  addStoredString(c, "splunk-sourcetype", "splunk-sourcetype", "wispen:endpoint",
                  "Optional Splunk sourcetype");
  addStoredBool(c, "splunk-insecure-skip-verify", "splunk-insecure-skip-verify", false,
                "Skip Splunk HEC TLS certificate verification");
  addStoredString(c, "splunk-ca-file", "splunk-ca-file", "",
                  "Optional CA certificate path for Splunk HEC TLS verification");
}

void registerFalconFlags(cli::Command& c) {
  addStoredString(c, "falcon-hec-endpoint", "falcon-hec-endpoint", "",
                  "Falcon LogScale HEC endpoint URL");
  addStoredString(c, "falcon-hec-token", "falcon-hec-token", "",
                  "Falcon LogScale ingest token (or set WISPEN_FALCON_HEC_TOKEN, which keeps it "
                  "off the command line; the flag wins)");
  addStoredString(c, "falcon-index", "falcon-index", "",
                  "Optional Falcon LogScale repository for multi-repository tokens");
  addStoredString(c, "falcon-source", "falcon-source", "wispen-endpoint-agent",
                  "Optional Falcon LogScale source");
  addStoredString(c, "falcon-sourcetype", "falcon-sourcetype", "json",
                  "Optional Falcon LogScale parser or sourcetype");
  addStoredBool(c, "falcon-insecure-skip-verify", "falcon-insecure-skip-verify", false,
                "Skip Falcon LogScale HEC TLS certificate verification");
  addStoredString(c, "falcon-ca-file", "falcon-ca-file", "",
                  "Optional CA certificate path for Falcon LogScale HEC TLS verification");
}

void registerOTLPForwardFlags(cli::Command& c) {
  addStoredString(c, "otlp-forward-endpoint", "otlp-forward-endpoint", "",
                  "Also forward Claude Code and Codex OTLP the local collector receives, with "
                  "secrets redacted, to this OTLP endpoint (host:port or URL for grpc, base URL "
                  "for http/protobuf)");
  addStoredString(c, "otlp-forward-protocol", "otlp-forward-protocol", "grpc",
                  "OTLP forward protocol: grpc or http/protobuf");
  // The default named by the runtimes' OTLP target words.
  std::string forward_default;
  for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<runtimes::catalog::Runtime>(i);
    const std::string_view target = runtimes::catalog::OtlpTarget(r);
    if (!runtimes::catalog::OtlpForwardDefault(r) || target.empty()) continue;
    if (!forward_default.empty()) forward_default += ',';
    forward_default += target;
  }
  addStoredString(c, "otlp-forward-harness", "otlp-forward-harness", "",
                  "Runtimes whose OTLP the forward carries, comma-separated (default " +
                      forward_default +
                      "); other sources, such as the browser extension, stay local");
  addStoredRepeatable(c, "otlp-forward-header", "otlp-forward-header",
                "Header sent with every OTLP forward export, as name=value (repeatable; or set "
                "WISPEN_OTLP_FORWARD_HEADERS, one name=value a line, which keeps them off the "
                "command line; the flag wins)");
  addStoredBool(c, "otlp-forward-insecure", "otlp-forward-insecure", false,
                "Send the OTLP forward without TLS (gRPC plaintext)");
  addStoredBool(c, "otlp-forward-insecure-skip-verify", "otlp-forward-insecure-skip-verify", false,
                "Skip TLS certificate verification for the OTLP forward");
  addStoredString(c, "otlp-forward-ca-file", "otlp-forward-ca-file", "",
                  "Optional CA certificate path for OTLP forward TLS verification");
  addStoredBool(c, "no-otlp-forward", "no-otlp-forward", false,
                "Remove a configured OTLP forward");
}

void registerInstallSessionSyncFlags(cli::Command& c) {
  addStoredBool(c, "session-sync", "session-sync", false,
                "Turn on the scheduled session sync: every 15 minutes, read new records from the "
                "agent runtimes' local session stores into the runtime log (kept by repair and "
                "upgrades)");
  addStoredBool(c, "no-session-sync", "no-session-sync", false,
                "Turn off the scheduled session sync");
}

Result<std::optional<bool>> storedSessionSyncOption() {
  bool on = storedBool("session-sync");
  bool off = storedBool("no-session-sync");
  if (on && off) return Error("--session-sync and --no-session-sync cannot be combined");
  if (on) return std::optional<bool>(true);
  if (off) return std::optional<bool>(false);
  return std::optional<bool>();
}

runtimelog::config::HECDestination splunkHECOptions() {
  return HECOptions("splunk-", kSplunkTokenEnv);
}

runtimelog::config::HECDestination falconHECOptions() {
  return HECOptions("falcon-", kFalconTokenEnv);
}

Result<std::optional<runtimelog::config::OTLPForward>> otlpForwardOptions() {
  using runtimelog::config::OTLPForward;
  const std::string& endpoint = storedString("otlp-forward-endpoint");
  const std::string& protocol = storedString("otlp-forward-protocol");
  const std::string& harness = storedString("otlp-forward-harness");
  const std::vector<std::string>& headers = storedList("otlp-forward-header");
  const bool insecure = storedBool("otlp-forward-insecure");
  const bool skip_verify = storedBool("otlp-forward-insecure-skip-verify");
  const std::string& ca_file = storedString("otlp-forward-ca-file");
  if (storedBool("no-otlp-forward")) {
    if (!endpoint.empty()) {
      return Error("--no-otlp-forward cannot be combined with --otlp-forward-endpoint");
    }
    return std::optional<OTLPForward>(OTLPForward{});
  }
  if (endpoint.empty() && headers.empty() && harness.empty() &&
      (protocol.empty() || protocol == "grpc") && !insecure && !skip_verify && ca_file.empty()) {
    return std::optional<OTLPForward>();
  }
  if (sys::TrimSpace(endpoint).empty()) {
    return Error("--otlp-forward-endpoint is required with the other --otlp-forward flags");
  }
  // The variable serves only a forward that is being configured, and only
  // when no header flag is given.
  std::vector<std::string> given = headers;
  if (given.empty()) {
    std::string env = sys::GetenvOr(kOTLPForwardHeadersEnv);
    size_t start = 0;
    while (start <= env.size()) {
      size_t end = env.find('\n', start);
      if (end == std::string::npos) end = env.size();
      std::string line = env.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!sys::TrimSpace(line).empty()) given.push_back(line);
      start = end + 1;
    }
  }
  std::map<std::string, std::string> parsed;
  for (const std::string& h : given) {
    size_t eq = h.find('=');
    std::string name = eq == std::string::npos ? "" : std::string(sys::TrimSpace(h.substr(0, eq)));
    if (eq == std::string::npos || name.empty()) {
      return errors::Errorf("--otlp-forward-header {} must be name=value", textquote::Quote(h));
    }
    parsed[name] = h.substr(eq + 1);
  }
  auto harnesses = otlpForwardHarnesses(harness);
  if (!harnesses) return harnesses.error();
  OTLPForward out;
  out.harnesses = std::move(*harnesses);
  out.endpoint = endpoint;
  out.protocol = protocol;
  out.headers = std::move(parsed);
  out.insecure = insecure;
  out.insecure_skip_verify = skip_verify;
  out.ca_file = ca_file;
  return std::optional<OTLPForward>(std::move(out));
}

Result<std::vector<std::string>> otlpForwardHarnesses(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& item : splitHarnessCSV(text)) {
    std::string trimmed(sys::TrimSpace(item));
    std::string name = morvellanobserve::NormalizeHarnessName(trimmed);
    if (name.empty()) {
      return errors::Errorf("--otlp-forward-harness: unknown runtime {}", textquote::Quote(item));
    }
    AddUnique(out, name);
    // A runtime whose sessions are shared with flavours brings them all
    // (Codex CLI and Codex Desktop).
    namespace catalog = runtimes::catalog;
    if (auto r = catalog::Find(name); r && catalog::Harness(*r) == name) {
      const catalog::Runtime base = catalog::SessionsOf(*r);
      std::vector<std::string> group;
      catalog::ForEach([&](const catalog::Descriptor& d) {
        if (catalog::SessionsOf(d.runtime) == base) group.emplace_back(d.harness);
      });
      if (group.size() > 1) {
        for (const auto& h : group) AddUnique(out, h);
      }
    }
  }
  return out;
}

}  // namespace wispen::cmd
