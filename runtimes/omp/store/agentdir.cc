#include "runtimes/omp/store/agentdir.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::ompsession {

namespace fs = std::filesystem;
namespace catalog = runtimes::catalog;

namespace {

// The first name of a descriptor's variable list.
std::string ompFirstVariable(std::string_view list) {
  return std::string(list.substr(0, list.find('\n')));
}

std::optional<std::string> ompEnvIfSet(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Cleaned, absolute, without a trailing separator.
std::string ompAbsoluteClean(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) abs = fs::path(path);
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string ompCleanPath(const fs::path& path) {
  std::string s = path.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

namespace detail {

Result<std::string> ProfileName(std::string_view raw) {
  const std::string name(sys::TrimSpace(raw));
  if (name.empty() || name == "default") return std::string();
  auto refuse = [&] {
    return errors::Errorf("Oh My Pi profile {} is not a valid profile name",
                          textquote::Quote(raw));
  };
  if (name == "." || name == ".." || name.back() == '.' || name.size() > 64) return refuse();
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name[0])) return refuse();
  for (char c : name) {
    if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return refuse();
  }
  // Windows reserves these device names with any extension.
  std::string stem = name.substr(0, name.find('.'));
  for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return refuse();
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
      stem[3] >= '0' && stem[3] <= '9') {
    return refuse();
  }
  return name;
}

}  // namespace detail

Result<std::string> AgentDir(const std::string& home) {
  const catalog::Descriptor& omp = catalog::Describe(catalog::Runtime::kOhMyPi);
  const catalog::Descriptor& pi = catalog::Describe(omp.flavour_of);
  const std::string config_dir_env = sys::GetenvOr(ompFirstVariable(omp.config_dir_env));
  const std::string config_name = config_dir_env.empty() ? ".omp" : config_dir_env;
  const fs::path root = fs::path(home) / config_name;
  const std::string pi_profile = sys::GetenvOr(ompFirstVariable(pi.profile_env));
  auto omp_profile = ompEnvIfSet(ompFirstVariable(omp.profile_env));
  auto profile = detail::ProfileName(omp_profile ? *omp_profile : pi_profile);
  if (!profile) return profile.error();
  const std::string agent_env = sys::GetenvOr(ompFirstVariable(pi.config_dir_env));
  if (profile->empty() && !agent_env.empty()) {
    auto pi_name = detail::ProfileName(pi_profile);
    if (!pi_name || pi_name->empty() || home.empty()) return ompAbsoluteClean(agent_env);
    // Pi's agent folder variable that only reflects the Pi profile which
    // Oh My Pi's own profile overrode is not a choice of its own.
    const std::string reflected = ompCleanPath(root / "profiles" / *pi_name / "agent");
    if (ompAbsoluteClean(agent_env) != ompAbsoluteClean(reflected)) {
      return ompAbsoluteClean(agent_env);
    }
  }
  if (home.empty()) {
    return errors::New("home directory is required to resolve the Oh My Pi agent directory");
  }
  if (!profile->empty()) return (root / "profiles" / *profile / "agent").string();
  return (root / "agent").string();
}

Result<std::string> SessionsDir() {
  auto home = sys::Getenv("HOME");
  if (!home) return errors::Errorf("resolve home directory: $HOME is not defined");
  auto agent = AgentDir(*home);
  if (!agent) return agent.error();
  return (fs::path(*agent) / "sessions").string();
}

}  // namespace wispen::ompsession
