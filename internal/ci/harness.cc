#include "internal/ci/harness.h"

#include <fmt/core.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>

#include "internal/ci/ci_detail.h"
#include "internal/ci/ci_row.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/unicode/unicode.h"
#include "runtimes/catalog/catalog.h"

extern char** environ;

namespace wispen::ci {
namespace {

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

using runtimes::catalog::Runtime;

// The runtimes a CI run records, by their OTLP export, in list order.
std::vector<Runtime> ciRuntimes() {
  std::vector<Runtime> out;
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    if (d.ci_otlp) out.push_back(d.runtime);
  });
  return out;
}

// The CI runtime whose OTLP target word is `target`.
std::optional<Runtime> ciRuntimeOfTarget(std::string_view target) {
  for (const Runtime r : ciRuntimes()) {
    if (runtimes::catalog::OtlpTarget(r) == target) return r;
  }
  return std::nullopt;
}

// The first line of a descriptor's name list.
std::string_view firstName(std::string_view list) { return list.substr(0, list.find('\n')); }

// The key of HarnessConfig::paths that holds the configuration folder named
// by `env`: the variable's name lower-cased.
std::string configDirKey(std::string_view env) { return unicode::ToLower(env); }

}  // namespace

std::string_view DefaultHarness() {
  const std::vector<Runtime> all = ciRuntimes();
  return all.empty() ? std::string_view() : runtimes::catalog::OtlpTarget(all.front());
}

std::string DefaultHarnessList() {
  std::string out;
  for (const Runtime r : ciRuntimes()) {
    if (!out.empty()) out += ',';
    out += runtimes::catalog::OtlpTarget(r);
  }
  return out;
}

std::vector<ConfigDir> ConfigDirs(const EnvMap& paths) {
  std::vector<ConfigDir> out;
  for (const Runtime r : ciRuntimes()) {
    const std::string_view env = firstName(runtimes::catalog::Describe(r).config_dir_env);
    if (env.empty()) continue;
    auto it = paths.find(configDirKey(env));
    if (it != paths.end() && !it->second.empty()) out.push_back({std::string(env), it->second});
  }
  return out;
}

bool IsConfigDirVariable(std::string_view name) {
  if (name.empty()) return false;
  for (const Runtime r : ciRuntimes()) {
    if (firstName(runtimes::catalog::Describe(r).config_dir_env) == name) return true;
  }
  return false;
}

Result<std::string> NormalizeHarness(std::string_view name) {
  std::string key = unicode::ToLower(sys::TrimSpace(name));
  if (key.empty()) return std::string();
  // A CI harness is named by its OTLP target word or its id.
  const std::vector<Runtime> all = ciRuntimes();
  for (const auto r : all) {
    if (key == runtimes::catalog::OtlpTarget(r) || key == runtimes::catalog::Id(r)) {
      return std::string(runtimes::catalog::OtlpTarget(r));
    }
  }
  // "a", "a and b", "a, b and c".
  std::string supported;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) supported += i + 1 == all.size() ? " and " : ", ";
    supported += runtimes::catalog::OtlpTarget(all[i]);
  }
  return Error(fmt::format("unsupported CI harness {}; supported values are {}",
                           textquote::Quote(name), supported));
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

void SetConfigDir(Runtime r, const std::string& dir, const CISettings& out) {
  const std::string_view env = firstName(runtimes::catalog::Describe(r).config_dir_env);
  out.env[std::string(env)] = dir;
  out.paths[configDirKey(env)] = dir;
}

bool CapturesModelContext() {
  for (const Runtime r : ciRuntimes()) {
    const CIRow* row = CIRowOf(r);
    if (row && row->captures_model_context && row->captures_model_context()) return true;
  }
  return false;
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
    const std::optional<Runtime> runtime = ciRuntimeOfTarget(name);
    if (!runtime) continue;
    const CIRow* row = CIRowOf(*runtime);
    if (!row || !row->configure) continue;
    if (Status done = row->configure({endpoint, base_dir, inherited}, {out, paths}); !done) {
      return done.error();
    }
  }
  EnvMap env = EnvListToMap(WithCIResourceAttributes(EnvMapToList(out), run));
  env["WISPEN_CI_BASE_DIR"] = base_dir;
  return HarnessConfig{std::move(*names), std::move(env), std::move(paths)};
}

}  // namespace wispen::ci
