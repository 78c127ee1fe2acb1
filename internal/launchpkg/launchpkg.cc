#include "internal/launchpkg/launchpkg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <utility>

#include "lib/sys/sys.h"

namespace wispen::launchpkg {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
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

// The program's name as the launcher tables know it: last path element,
// lower-cased, one ".exe" and then one ".cmd" removed.
std::string LauncherBase(std::string_view program) {
  std::string p(sys::TrimSpace(program));
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (auto slash = p.rfind('/'); slash != std::string::npos) p = p.substr(slash + 1);
  p = Lower(p);
  if (EndsWith(p, ".exe")) p.resize(p.size() - 4);
  if (EndsWith(p, ".cmd")) p.resize(p.size() - 4);
  return p;
}

// Splits a whole command line given as the command, and looks through
// cmd /c and cmd /k wrappers.
std::pair<std::string, std::vector<std::string>> Launcher(std::string command,
                                                          std::vector<std::string> args) {
  for (int guard = 0; guard < 64; ++guard) {
    std::string_view trimmed = sys::TrimSpace(command);
    if (args.empty() && trimmed.find_first_of(" \t") != std::string_view::npos) {
      std::vector<std::string> f = Fields(trimmed);
      command = f[0];
      args.assign(f.begin() + 1, f.end());
    }
    if (LauncherBase(command) == "cmd" && args.size() >= 2 &&
        (sys::EqualFold(args[0], "/c") || sys::EqualFold(args[0], "/k"))) {
      command = args[1];
      args.erase(args.begin(), args.begin() + 2);
      continue;
    }
    break;
  }
  return {std::move(command), std::move(args)};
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

// Scans launcher arguments for the package spec; nullopt when the command
// line holds something the tables do not know.
std::optional<Spec> PackageArg(const std::vector<std::string>& args, const Tables& t, bool exec) {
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
    if (StartsWith(a, "-") && a.find('=') != std::string::npos) {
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
    if (StartsWith(a, "-")) return std::nullopt;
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
  for (auto suffix : kArchiveSuffixes) {
    if (EndsWith(s, suffix)) return true;
  }
  return false;
}

bool NpmNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '~' ||
         c == '-';
}
bool AlnumLower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool NpmPart(std::string_view s) {
  if (s.empty() || !AlnumLower(s[0])) return false;
  return std::all_of(s.begin(), s.end(), NpmNameChar);
}

bool ValidNpmName(std::string_view name) {
  if (name.size() > 214) return false;
  if (StartsWith(name, "@")) {
    auto slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    return NpmPart(name.substr(1, slash - 1)) && NpmPart(name.substr(slash + 1));
  }
  return NpmPart(name);
}

std::optional<Package> NpmPackage(std::string_view raw) {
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
  if (!ValidNpmName(name)) return std::nullopt;
  return Package{"npm:" + name, version, false};
}

std::string RequirementVersion(std::string_view text) {
  if (StartsWith(text, "[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return "";
    text = text.substr(close + 1);
  }
  if (auto semi = text.find(';'); semi != std::string_view::npos) text = text.substr(0, semi);
  return std::string(sys::TrimSpace(text));
}

bool ValidPypiName(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  if (!AlnumLower(name.front()) || !AlnumLower(name.back())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return AlnumLower(c) || c == '.' || c == '_' || c == '-'; });
}

std::optional<Package> PypiPackage(std::string_view raw) {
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
  if (name.find_first_of("/\\") != std::string::npos || StartsWith(name, "git+") ||
      HasArchiveSuffix(name)) {
    return std::nullopt;
  }
  if (auto cut = name.find_first_of("[=<>!~; "); cut != std::string::npos) {
    std::string rest = name.substr(cut);
    name.resize(cut);
    if (!at_version) version = RequirementVersion(rest);
  }
  if (!ValidPypiName(name)) return std::nullopt;
  return Package{"pypi:" + name, version, false};
}

// Registry verdicts gathered from files and variables.
struct Registries {
  bool npm = false;
  std::set<std::string> npm_scopes;
  bool pypi = false;

  bool Private(std::string_view ref) const {
    if (StartsWith(ref, "npm:")) {
      if (npm) return true;
      std::string_view name = ref.substr(4);
      if (StartsWith(name, "@")) {
        auto slash = name.find('/');
        if (slash != std::string_view::npos && npm_scopes.contains(std::string(name.substr(0, slash)))) {
          return true;
        }
      }
      return false;
    }
    if (StartsWith(ref, "pypi:")) return pypi;
    return false;
  }
};

std::string Unquote(std::string_view v) {
  v = sys::TrimSpace(v);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(sys::TrimSpace(v));
}

bool PublicRegistry(std::string_view value) {
  std::string v = Lower(Unquote(value));
  while (!v.empty() && v.back() == '/') v.pop_back();
  for (const std::string& p : PublicRegistries) {
    std::string q = Lower(Unquote(p));
    while (!q.empty() && q.back() == '/') q.pop_back();
    if (!q.empty() && q == v) return true;
  }
  return false;
}

// The trimmed lines of a configuration file, without blanks and comments;
// at most the first 1 MiB is read. nullopt for a missing file; `unreadable`
// for any other failure (a FIFO or directory included).
struct Lines {
  bool missing = false;
  bool unreadable = false;
  std::vector<std::string> lines;
};

Lines ReadConfigLines(const std::string& path) {
  Lines out;
  if (path.empty()) {
    out.missing = true;
    return out;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      out.missing = true;
    } else {
      out.unreadable = true;
    }
    return out;
  }
  sys::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.unreadable = true;
    return out;
  }
  std::string data;
  constexpr size_t kMax = 1 << 20;
  data.resize(kMax);
  size_t got = 0;
  while (got < kMax) {
    ssize_t n = ::read(fd, data.data() + got, kMax - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.unreadable = true;
      return out;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  size_t start = 0;
  while (start <= data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) nl = data.size();
    std::string_view line = sys::TrimSpace(std::string_view(data).substr(start, nl - start));
    if (!line.empty() && line[0] != '#' && line[0] != ';') out.lines.emplace_back(line);
    start = nl + 1;
  }
  return out;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

void ReadNpmrc(Registries& r, const std::string& path, std::set<std::string>& read) {
  if (path.empty() || !read.insert(path).second) return;
  Lines l = ReadConfigLines(path);
  if (l.unreadable) {
    r.npm = true;
    return;
  }
  for (const std::string& line : l.lines) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Lower(sys::TrimSpace(std::string_view(line).substr(0, eq)));
    std::string value = Unquote(std::string_view(line).substr(eq + 1));
    if (key == "registry") {
      if (!PublicRegistry(value)) r.npm = true;
    } else if (StartsWith(key, "@") && EndsWith(key, ":registry")) {
      if (!PublicRegistry(value)) r.npm_scopes.insert(key.substr(0, key.size() - 9));
    }
  }
}

void ReadPipConf(Registries& r, const std::string& path) {
  Lines l = ReadConfigLines(path);
  if (l.unreadable) {
    r.pypi = true;
    return;
  }
  for (const std::string& line : l.lines) {
    auto cut = line.find_first_of("=:");
    if (cut == std::string::npos || cut == 0) continue;
    std::string key = Lower(sys::TrimSpace(std::string_view(line).substr(0, cut)));
    std::replace(key.begin(), key.end(), '_', '-');
    std::string value(sys::TrimSpace(std::string_view(line).substr(cut + 1)));
    if (key == "find-links") {
      r.pypi = true;
    } else if ((key == "index" || key == "index-url" || key == "default-index" ||
                key == "extra-index-url") &&
               !PublicRegistry(value)) {
      r.pypi = true;
    }
  }
}

struct Env {
  std::vector<std::pair<std::string, std::string>> entries;
  // Exact name first, then the name in any case.
  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& [k, v] : entries) {
      if (k == name) return v;
    }
    for (const auto& [k, v] : entries) {
      if (sys::EqualFold(k, name)) return v;
    }
    return std::nullopt;
  }
};

bool NpmRegistryVar(std::string_view lower) {
  return StartsWith(lower, "npm_config_") && EndsWith(lower, "registry");
}
bool PypiRegistryVar(std::string_view lower) {
  return lower == "pip_index_url" || lower == "pip_extra_index_url";
}

Registries LocalRegistries(const RegistryEnv& re, const Env& env) {
  Registries r;
  for (const auto& [name, value] : env.entries) {
    std::string lower = Lower(sys::TrimSpace(name));
    if (NpmRegistryVar(lower)) {
      if (PublicRegistry(value)) continue;
      std::string rest = lower.substr(11);
      if (EndsWith(rest, ":registry")) rest.resize(rest.size() - 9);
      if (StartsWith(rest, "@")) {
        r.npm_scopes.insert(rest);
      } else {
        r.npm = true;
      }
    } else if (PypiRegistryVar(lower)) {
      if (!PublicRegistry(value)) r.pypi = true;
    }
  }
  std::set<std::string> read;
  if (!re.Home.empty()) ReadNpmrc(r, JoinPath(re.Home, ".npmrc"), read);
  if (!re.WorkingDir.empty()) ReadNpmrc(r, JoinPath(re.WorkingDir, ".npmrc"), read);
  std::string config_home;
  if (auto x = env.Get("XDG_CONFIG_HOME"); x && !x->empty()) {
    config_home = *x;
  } else if (!re.Home.empty()) {
    config_home = JoinPath(re.Home, ".config");
  }
  if (!re.Home.empty()) ReadPipConf(r, JoinPath(re.Home, ".pip/pip.conf"));
  if (!config_home.empty()) ReadPipConf(r, JoinPath(config_home, "pip/pip.conf"));
  return r;
}

// A launch definition that brings its own registry settings.
bool RegistryFromEnv(const json::Value& launch) {
  if (launch.Find("envFile") || launch.Find("env_file")) return true;
  const json::Value* env = launch.Find("env");
  if (!env || !env->is_object()) return false;
  for (const json::Member& m : env->members()) {
    std::string lower = Lower(sys::TrimSpace(m.key));
    if (NpmRegistryVar(lower) || PypiRegistryVar(lower)) return true;
  }
  return false;
}

}  // namespace

std::optional<Package> DefaultFromCommand(std::string_view command,
                                          const std::vector<std::string>& args) {
  auto [program, rest] = Launcher(std::string(command), args);
  const std::string base = LauncherBase(program);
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
  auto spec = PackageArg(scanned, npm ? NpmTables() : PypiTables(), exec);
  if (!spec) return std::nullopt;
  auto pkg = npm ? NpmPackage(spec->spec) : PypiPackage(spec->spec);
  if (!pkg) return std::nullopt;
  pkg->Private = spec->registry;
  return pkg;
}

std::vector<Answer> DefaultResolveAll(const RegistryEnv& env, const std::vector<Query>& queries) {
  std::vector<Answer> answers;
  if (queries.empty()) return answers;
  Env vars;
  for (const std::string& entry : env.Environ) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars.entries.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  const Registries machine = LocalRegistries(env, vars);
  answers.reserve(queries.size());
  for (const Query& q : queries) {
    Answer a;
    std::string command;
    if (const json::Value* c = q.Launch.Find("command"); c && c->is_string()) command = c->text();
    std::vector<std::string> args;
    if (const json::Value* list = q.Launch.Find("args"); list && list->is_array()) {
      for (const json::Value& item : list->items()) {
        if (item.is_string()) args.push_back(item.text());
      }
    }
    auto pkg = FromCommand(command, args);
    if (!pkg) {
      answers.push_back(std::move(a));
      continue;
    }
    bool priv = pkg->Private || RegistryFromEnv(q.Launch);
    if (!priv) {
      Registries view = machine;
      std::set<std::string> read;
      if (!env.Home.empty()) read.insert(JoinPath(env.Home, ".npmrc"));
      if (!env.WorkingDir.empty()) read.insert(JoinPath(env.WorkingDir, ".npmrc"));
      for (const std::string& dir : q.ProjectDirs) {
        if (!dir.empty()) ReadNpmrc(view, JoinPath(dir, ".npmrc"), read);
      }
      priv = view.Private(pkg->Ref);
    }
    pkg->Private = priv;
    a.package = std::move(*pkg);
    a.OK = true;
    answers.push_back(std::move(a));
  }
  return answers;
}

// The replaceable entry points declared in launchpkg.h, defined once here
// rather than in every file that includes it.
std::function<std::optional<Package>(std::string_view, const std::vector<std::string>&)>
    FromCommand = DefaultFromCommand;
std::function<std::vector<Answer>(const RegistryEnv&, const std::vector<Query>&)> ResolveAll =
    DefaultResolveAll;

}  // namespace wispen::launchpkg
