// Naming the package a launcher command runs.
#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "internal/launchpkg/launchpkg.h"
#include "internal/launchpkg/launchpkg_detail.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"

namespace wispen::launchpkg {
namespace detail {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

struct Tables {
  std::set<std::string_view> package;
  std::set<std::string_view> with_value;
  std::set<std::string_view> without_value;
  std::set<std::string_view> registry;
};

const Tables& NpmTables() {
  static const Tables t{
      {"-p", "--package"},
      {"--registry", "--cache", "--userconfig", "-w", "--workspace", "--node-options", "--loglevel",
       "--allow-build"},
      {"-y", "--yes", "--no", "--no-install", "-q", "--quiet", "-s", "--silent", "--prefer-offline",
       "--prefer-online", "--offline", "--ignore-existing", "--bun"},
      {"--registry", "--userconfig"}};
  return t;
}

const Tables& PypiTables() {
  static const Tables t{
      {"--from", "--spec"},
      {"-p", "--python", "--with", "--with-editable", "--with-requirements", "--index",
       "--index-url", "--extra-index-url", "--default-index", "-f", "--find-links",
       "--refresh-package", "-P", "--upgrade-package", "--reinstall-package", "--prerelease",
       "--resolution", "-c", "--constraints", "--overrides", "--env-file", "--directory",
       "--project", "--cache-dir", "--color", "--python-preference", "--exclude-newer",
       "--link-mode", "--keyring-provider", "--index-strategy", "--config-file", "--pip-args"},
      {"-q", "--quiet", "-v", "--verbose", "--offline", "-n", "--no-cache", "--isolated",
       "--refresh", "--system", "--native-tls", "--no-progress", "-U", "--upgrade", "--reinstall",
       "--no-build", "--system-site-packages"},
      {"--index", "--index-url", "--extra-index-url", "--default-index", "-f", "--find-links",
       "--config-file", "--pip-args"}};
  return t;
}

struct Spec {
  std::string spec;
  bool registry = false;
};

// Scans launcher arguments for the package spec; nothing when the command
// line holds something the tables do not know.
std::optional<Spec> packageArg(const std::vector<std::string>& args, const Tables& t, bool exec) {
  Spec out;
  bool package_seen = false;
  bool positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (exec && a == "--") {
      if (!package_seen && !positional && i + 1 < args.size()) {
        out.spec = args[i + 1];
        return out;
      }
      break;
    }
    std::string_view name = a;
    if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    if (t.registry.contains(name)) out.registry = true;
    if (a == "--") continue;
    if (t.package.contains(a)) {
      if (i + 1 >= args.size()) return std::nullopt;
      if (!package_seen) out.spec = args[i + 1];
      package_seen = true;
      ++i;
      continue;
    }
    if (a.starts_with("-") && a.find('=') != std::string::npos) {
      if (t.package.contains(name)) {
        if (!package_seen) out.spec = a.substr(name.size() + 1);
        package_seen = true;
        continue;
      }
      if (t.with_value.contains(name) || t.without_value.contains(name)) continue;
      return std::nullopt;
    }
    if (t.with_value.contains(a)) {
      ++i;
      continue;
    }
    if (t.without_value.contains(a)) continue;
    if (a.starts_with("-")) return std::nullopt;
    if (!positional && !package_seen) out.spec = a;
    positional = true;
    if (!exec) return out;
  }
  if (package_seen || positional) return out;
  return std::nullopt;
}

constexpr std::array<std::string_view, 7> kArchiveSuffixes = {".tgz", ".tar.gz", ".tar.bz2",
                                                              ".tar.xz", ".zip", ".whl", ".egg"};

bool HasArchiveSuffix(std::string_view s) {
  return std::any_of(kArchiveSuffixes.begin(), kArchiveSuffixes.end(),
                     [&](std::string_view suffix) { return s.ends_with(suffix); });
}

// The patterns are anchored at both ends, so a match is a whole-text match.
bool MatchWhole(const regex::Regex& re, std::string_view text) {
  return re.MatchString(text);
}

const regex::Regex& NpmNamePattern() {
  static const regex::Regex re =
      *regex::Regex::Compile("^(@[a-z0-9][a-z0-9._~-]*/)?[a-z0-9][a-z0-9._~-]*$");
  return re;
}
const regex::Regex& PypiNamePattern() {
  static const regex::Regex re = *regex::Regex::Compile("^[a-z0-9]([a-z0-9._-]*[a-z0-9])?$");
  return re;
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string launcherBase(std::string_view program) {
  std::string p(sys::TrimSpace(program));
  std::replace(p.begin(), p.end(), '\\', '/');
  if (auto slash = p.rfind('/'); slash != std::string::npos) p = p.substr(slash + 1);
  p = Lower(p);
  if (p.ends_with(".exe")) p.resize(p.size() - 4);
  if (p.ends_with(".cmd")) p.resize(p.size() - 4);
  return p;
}

std::pair<std::string, std::vector<std::string>> launcher(std::string command,
                                                          std::vector<std::string> args) {
  // Each unwrap consumes two arguments or splits a line into fields, so the
  // loop ends; the bound only guards against a pathological input.
  for (int guard = 0; guard < 4096; ++guard) {
    std::string_view trimmed = sys::TrimSpace(command);
    if (args.empty() && trimmed.find_first_of(" \t") != std::string_view::npos) {
      std::vector<std::string> f = Fields(trimmed);
      command = f[0];
      args.assign(f.begin() + 1, f.end());
    }
    if (launcherBase(command) == "cmd" && args.size() >= 2 &&
        (sys::EqualFold(args[0], "/c") || sys::EqualFold(args[0], "/k"))) {
      command = args[1];
      args.erase(args.begin(), args.begin() + 2);
      continue;
    }
    break;
  }
  return {std::move(command), std::move(args)};
}

std::pair<std::string, std::vector<std::string>> ReadLaunch(const json::Value& launch) {
  std::string command;
  std::vector<std::string> args;
  if (!launch.is_object()) return {command, args};
  if (const json::Value* c = launch.Find("command"); c && c->is_string()) command = c->text();
  if (const json::Value* list = launch.Find("args"); list && list->is_array()) {
    for (const json::Value& item : list->items()) {
      if (item.is_string()) args.push_back(item.text());
    }
  }
  return {std::move(command), std::move(args)};
}

std::optional<Package> npmPackage(std::string_view raw) {
  std::string spec(sys::TrimSpace(raw));
  std::string name = spec, version;
  if (spec.size() > 1) {
    if (auto at = spec.find('@', 1); at != std::string::npos) {
      name = spec.substr(0, at);
      version = spec.substr(at + 1);
    }
  }
  name = Lower(name);
  if (version.find_first_of(":/\\") != std::string::npos) return std::nullopt;
  if (HasArchiveSuffix(name) || HasArchiveSuffix(Lower(version))) return std::nullopt;
  if (name.size() > 214 || !MatchWhole(NpmNamePattern(), name)) return std::nullopt;
  return Package{"npm:" + name, version, false};
}

std::string requirementVersion(std::string_view text) {
  if (text.starts_with("[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return "";
    text = text.substr(close + 1);
  }
  if (auto semi = text.find(';'); semi != std::string_view::npos) text = text.substr(0, semi);
  return std::string(sys::TrimSpace(text));
}

std::optional<Package> pypiPackage(std::string_view raw) {
  std::string spec = Lower(sys::TrimSpace(raw));
  std::string name = spec, version;
  bool at_version = false;
  if (auto at = spec.find('@'); at != std::string::npos) {
    name = spec.substr(0, at);
    version = spec.substr(at + 1);
    if (version.empty() || name.find_first_of(" \t") != std::string::npos ||
        version.find_first_of(":/\\ \t@") != std::string::npos) {
      return std::nullopt;
    }
    at_version = true;
  }
  if (name.find_first_of("/\\") != std::string::npos || name.starts_with("git+") ||
      HasArchiveSuffix(name)) {
    return std::nullopt;
  }
  if (auto cut = name.find_first_of("[=<>!~; "); cut != std::string::npos) {
    std::string rest = name.substr(cut);
    name.resize(cut);
    if (!at_version) version = requirementVersion(rest);
  }
  if (name.size() > 100 || !MatchWhole(PypiNamePattern(), name)) return std::nullopt;
  return Package{"pypi:" + name, version, false};
}

bool registryFromEnv(const json::Value& launch) {
  if (!launch.is_object()) return false;
  if (launch.Find("envFile") || launch.Find("env_file")) return true;
  const json::Value* env = launch.Find("env");
  if (!env || !env->is_object()) return false;
  for (const json::Member& m : env->members()) {
    auto [npm, pypi] = registryEnvKey(m.key);
    if (npm || pypi) return true;
  }
  return false;
}

}  // namespace detail

std::optional<Package> DefaultFromCommand(std::string_view command,
                                          const std::vector<std::string>& args) {
  auto [program, rest] = detail::launcher(std::string(command), args);
  const std::string base = detail::launcherBase(program);
  bool npm = false;
  bool exec = false;
  size_t skip = 0;
  if (base == "npx" || base == "bunx" || base == "pnpx") {
    npm = true;
  } else if (base == "bun" || base == "pnpm" || base == "yarn") {
    if (rest.empty() || (rest[0] != "dlx" && rest[0] != "x")) return std::nullopt;
    npm = true;
    skip = 1;
  } else if (base == "npm") {
    if (rest.empty() || (rest[0] != "exec" && rest[0] != "x")) return std::nullopt;
    npm = exec = true;
    skip = 1;
  } else if (base == "uvx") {
  } else if (base == "pipx") {
    if (rest.empty() || rest[0] != "run") return std::nullopt;
    skip = 1;
  } else if (base == "uv") {
    if (rest.size() < 2 || rest[0] != "tool" || rest[1] != "run") return std::nullopt;
    skip = 2;
  } else {
    return std::nullopt;
  }
  std::vector<std::string> scanned(rest.begin() + static_cast<std::ptrdiff_t>(skip), rest.end());
  auto spec =
      detail::packageArg(scanned, npm ? detail::NpmTables() : detail::PypiTables(), exec);
  if (!spec) return std::nullopt;
  auto pkg = npm ? detail::npmPackage(spec->spec) : detail::pypiPackage(spec->spec);
  if (!pkg) return std::nullopt;
  pkg->Private = spec->registry;
  return pkg;
}

std::optional<Package> Resolve(const json::Value& launch,
                               const std::vector<std::string>& project_dirs,
                               const Registries& registries) {
  auto [command, args] = detail::ReadLaunch(launch);
  auto pkg = FromCommand(command, args);
  if (!pkg) return std::nullopt;
  auto [program, rest] = detail::launcher(command, args);
  bool from_settings = detail::registryFromEnv(launch) ||
                       registries.forServer(program, rest, launch, project_dirs).Private(pkg->Ref);
  pkg->Private = pkg->Private || from_settings;
  return pkg;
}

std::vector<Answer> DefaultResolveAll(const RegistryEnv& env, const std::vector<Query>& queries) {
  std::vector<Answer> answers;
  if (queries.empty()) return answers;
  const Registries machine = LocalRegistries(env.Home, env.WorkingDir, env.Environ, env.System);
  answers.reserve(queries.size());
  for (const Query& q : queries) {
    Answer a;
    if (auto pkg = Resolve(q.Launch, q.ProjectDirs, machine)) {
      a.package = std::move(*pkg);
      a.OK = true;
    }
    answers.push_back(std::move(a));
  }
  return answers;
}

std::string Program(const json::Value& launch) {
  auto [command, args] = detail::ReadLaunch(launch);
  if (command.empty()) return "";
  auto [program, rest] = detail::launcher(std::move(command), std::move(args));
  return detail::launcherBase(program);
}

// The replaceable entry points declared in launchpkg.h, defined once here
// rather than in every file that includes it.
std::function<std::optional<Package>(std::string_view, const std::vector<std::string>&)>
    FromCommand = DefaultFromCommand;
std::function<std::vector<Answer>(const RegistryEnv&, const std::vector<Query>&)> ResolveAll =
    DefaultResolveAll;

}  // namespace wispen::launchpkg
