#include "internal/ci/harness.h"

#include <fmt/core.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "internal/ci/ci_detail.h"
#include "runtimes/claude/install/otelenv/claudeotel.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/unicode/unicode.h"
#include "runtimes/catalog/catalog.h"

extern char** environ;

namespace wispen::ci {
namespace {

namespace fs = std::filesystem;

using detail::Blank;
using detail::Trimmed;

std::string PercentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The export intervals Claude Code gets unless the job sets its own.
constexpr std::pair<std::string_view, std::string_view> kExportIntervals[] = {
    {"OTEL_METRIC_EXPORT_INTERVAL", "5000"},
    {"OTEL_BLRP_SCHEDULE_DELAY", "1000"},
    {"OTEL_BSP_SCHEDULE_DELAY", "1000"},
};

using runtimes::catalog::Runtime;

// The runtimes a CI run records, by their OTLP export.
constexpr Runtime kCIRuntimes[] = {Runtime::kClaudeCode, Runtime::kCodexCli};

}  // namespace

std::string_view DefaultHarness() {
  return runtimes::catalog::OtlpTarget(runtimes::catalog::Runtime::kClaudeCode);
}

Result<std::string> NormalizeHarness(std::string_view name) {
  std::string key = unicode::ToLower(sys::TrimSpace(name));
  if (key.empty()) return std::string();
  // A CI harness is named by its OTLP target word or its id.
  for (const auto r : kCIRuntimes) {
    if (key == runtimes::catalog::OtlpTarget(r) || key == runtimes::catalog::Id(r)) {
      return std::string(runtimes::catalog::OtlpTarget(r));
    }
  }
  return Error(fmt::format("unsupported CI harness {}; supported values are {} and {}",
                           textquote::Quote(name), DefaultHarness(),
                           runtimes::catalog::OtlpTarget(Runtime::kCodexCli)));
}

Result<std::vector<std::string>> NormalizeHarnesses(std::string_view list,
                                                    std::string_view fallback) {
  if (Blank(list)) list = fallback;
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view item =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto name = NormalizeHarness(item);
    if (!name) return name.error();
    if (!name->empty() && seen.insert(*name).second) out.push_back(*name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return Error("at least one CI harness is required");
  return out;
}

EnvMap EnvListToMap(const std::vector<std::string>& env) {
  EnvMap out;
  for (const auto& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> EnvMapToList(const EnvMap& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string RunResourceAttributes(const std::optional<morvellanobserve::RunInfo>& run) {
  if (!run) return "";
  std::string out = "wispen.origin=ci";
  const std::pair<std::string_view, const std::string*> pairs[] = {
      {"provider", &run->provider},     {"run_id", &run->run_id},
      {"run_attempt", &run->run_attempt}, {"workflow", &run->workflow},
      {"job", &run->job},               {"event_name", &run->event_name},
      {"commit", &run->commit},         {"repository", &run->repository},
      {"branch", &run->branch},         {"pr", &run->pr},
      {"pr_number", &run->pr_number},   {"actor", &run->actor},
  };
  for (const auto& [key, value] : pairs) {
    if (Blank(*value)) continue;
    out += fmt::format(",wispen.run.{}={}", key, PercentEncode(*value));
  }
  if (run->ephemeral) out += ",wispen.run.ephemeral=true";
  return out;
}

std::vector<std::string> WithCIResourceAttributes(
    std::vector<std::string> env, const std::optional<morvellanobserve::RunInfo>& run) {
  std::string attrs = RunResourceAttributes(run);
  if (attrs.empty()) return env;
  EnvMap m = EnvListToMap(env);
  auto it = m.find("OTEL_RESOURCE_ATTRIBUTES");
  if (it != m.end() && !Blank(it->second)) {
    m["OTEL_RESOURCE_ATTRIBUTES"] = Trimmed(it->second) + "," + attrs;
  } else {
    m["OTEL_RESOURCE_ATTRIBUTES"] = attrs;
  }
  return EnvMapToList(m);
}

std::string CodexConfigTOML(std::string_view endpoint) {
  return "[otel]\nenvironment = \"ci\"\nlog_user_prompt = true\n\n[otel.exporter.\"otlp-grpc\"]\n"
         "endpoint = " +
         textquote::Quote(endpoint) + "\n";
}

Result<HarnessConfig> BuildHarnessConfig(const std::vector<std::string>& process_env,
                                         std::string_view harness, std::string_view endpoint,
                                         const std::string& base_dir,
                                         const std::optional<morvellanobserve::RunInfo>& run) {
  auto names = NormalizeHarnesses(harness, DefaultHarness());
  if (!names) return names.error();
  EnvMap inherited = EnvListToMap(process_env);
  EnvMap out;
  EnvMap paths;
  if (auto it = inherited.find("OTEL_RESOURCE_ATTRIBUTES");
      it != inherited.end() && !Blank(it->second)) {
    out["OTEL_RESOURCE_ATTRIBUTES"] = Trimmed(it->second);
  }
  for (const auto& name : *names) {
    if (name == runtimes::catalog::OtlpTarget(Runtime::kCodexCli)) {
      fs::path home = fs::path(base_dir) / "codex-home";
      if (auto st = sys::MkdirAll(home, 0755); !st) return st.error();
      if (auto st = sys::WriteFile(home / "config.toml", CodexConfigTOML(endpoint), 0600); !st) {
        return st.error();
      }
      out["CODEX_HOME"] = home.string();
      paths["codex_home"] = home.string();
    } else if (name == DefaultHarness()) {
      for (auto& [k, v] : claudeotel::OTLPEnv(endpoint, inherited)) out[k] = v;
      for (const auto& [k, fallback] : kExportIntervals) {
        auto it = inherited.find(std::string(k));
        out[std::string(k)] =
            it != inherited.end() && !Blank(it->second) ? it->second : std::string(fallback);
      }
    }
  }
  EnvMap env = EnvListToMap(WithCIResourceAttributes(EnvMapToList(out), run));
  env["WISPEN_CI_BASE_DIR"] = base_dir;
  return HarnessConfig{std::move(*names), std::move(env), std::move(paths)};
}

}  // namespace wispen::ci
