// Package registry discovery: whether npm packages (all, or one scope's) and
// PyPI packages come from somewhere other than the public registries, read
// from the variables and files the package managers themselves read.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "internal/launchpkg/launchpkg.h"
#include "internal/launchpkg/launchpkg_detail.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::launchpkg {

// An empty build setting matches nothing.
std::vector<std::string> PublicRegistries = {WISPEN_PUBLIC_NPM_REGISTRY, WISPEN_PUBLIC_YARN_REGISTRY,
                                             WISPEN_PUBLIC_PYPI_INDEX,
                                             WISPEN_PUBLIC_PYPI_FORMER_INDEX};

namespace detail {
namespace {

std::string Unquote(std::string_view v) {
  v = sys::TrimSpace(v);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(sys::TrimSpace(v));
}

std::string NormalRegistry(std::string_view value) {
  std::string v = Lower(Unquote(value));
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// The trimmed lines of a configuration file without blanks and comments.
struct Lines {
  bool missing = false;
  bool unreadable = false;
  std::vector<std::string> lines;
};

// Opens without blocking on a FIFO or device, insists on a regular file
// after links are followed, and reads at most the first 1 MiB.
Lines readConfigLines(const std::string& path) {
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
  constexpr size_t kMax = size_t{1} << 20;
  std::string data;
  data.resize(std::min<size_t>(kMax, st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096));
  size_t got = 0;
  while (got < kMax) {
    if (got == data.size()) data.resize(std::min(kMax, data.size() * 2));
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.unreadable = true;
      return out;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  std::string_view all(data);
  size_t start = 0;
  while (start <= all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string_view::npos) nl = all.size();
    std::string_view line = sys::TrimSpace(all.substr(start, nl - start));
    if (!line.empty() && line[0] != '#' && line[0] != ';') out.lines.emplace_back(line);
    start = nl + 1;
  }
  return out;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return "";
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Lexical cleaning of a slash-separated path: repeated slashes, "." and
// ".." elements resolved as far as the text allows.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string ParentDir(const std::string& cleaned) {
  auto slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

// The key and value of a line split at its first "=" or ":".
std::optional<std::pair<std::string, std::string>> cutKeyValue(std::string_view line) {
  size_t cut = line.find_first_of("=:");
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  return std::pair{std::string(sys::TrimSpace(line.substr(0, cut))),
                   std::string(sys::TrimSpace(line.substr(cut + 1)))};
}

// Yarn's and Bun's registry settings.
bool isNPMRegistryLine(std::string_view line) {
  if (line.starts_with("[install.scopes")) return true;
  auto kv = cutKeyValue(line);
  if (!kv) return false;
  std::string key = Lower(kv->first);
  if (key == "npmscopes") return true;
  if (key == "registry" || key == "npmregistryserver") return !publicRegistry(kv->second);
  return false;
}

// pip's, uv's and pyproject's index settings.
bool isPyPIIndexLine(std::string_view line) {
  if (line == "[[index]]" || line == "[[tool.uv.index]]") return true;
  auto kv = cutKeyValue(line);
  if (!kv) return false;
  std::string key = Lower(kv->first);
  std::replace(key.begin(), key.end(), '_', '-');
  if (key == "find-links") return true;
  if (key == "index" || key == "index-url" || key == "default-index" || key == "extra-index-url") {
    return !publicRegistry(kv->second);
  }
  return false;
}

// A file that cannot be read counts as holding a registry line; a missing
// one does not.
bool registryLine(const std::string& path, bool (*test)(std::string_view)) {
  Lines l = readConfigLines(path);
  if (l.unreadable) return true;
  return std::any_of(l.lines.begin(), l.lines.end(),
                     [&](const std::string& line) { return test(line); });
}

// An environment entry list indexed for lookups by exact name, then by the
// name in any case.
struct Env {
  std::vector<std::pair<std::string, std::string>> entries;
  std::map<std::string, std::string> exact;
  std::map<std::string, std::string> lower;

  explicit Env(const std::vector<std::string>& environ) {
    for (const std::string& entry : environ) {
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
      exact.emplace(name, value);
      lower.emplace(Lower(name), value);
      entries.emplace_back(std::move(name), std::move(value));
    }
  }
  std::string Get(const std::string& name) const {
    if (auto it = exact.find(name); it != exact.end()) return it->second;
    if (auto it = lower.find(Lower(name)); it != lower.end()) return it->second;
    return "";
  }
};

bool IsFileLocationVar(std::string_view lower) {
  return lower == "uv_config_file" || lower == "pip_config_file" || lower == "yarn_rc_filename" ||
         lower == "npm_config_prefix" || lower == "npm_config_userconfig" ||
         lower == "npm_config_globalconfig";
}

void addEnv(Registries& r, std::string_view name, std::string_view value) {
  std::string lower = Lower(sys::TrimSpace(name));
  if (IsFileLocationVar(lower)) return;
  auto [npm, pypi] = registryEnvKey(name);
  if (npm && !publicRegistry(value)) {
    std::string rest = lower;
    if (rest.starts_with("npm_config_")) rest = rest.substr(11);
    if (rest.ends_with(":registry")) rest.resize(rest.size() - 9);
    if (rest.starts_with("@")) {
      r.NPMScopes.insert(rest);
    } else {
      r.NPM = true;
    }
  }
  if (pypi && !publicRegistry(value)) r.PyPI = true;
}

void readNpmrc(Registries& r, const std::string& path) {
  if (path.empty() || !r.read.insert(path).second) return;
  Lines l = readConfigLines(path);
  if (l.unreadable) {
    r.NPM = true;
    return;
  }
  if (l.missing) return;
  for (const std::string& line : l.lines) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Lower(sys::TrimSpace(std::string_view(line).substr(0, eq)));
    std::string value = Unquote(std::string_view(line).substr(eq + 1));
    if (key == "registry") {
      if (!publicRegistry(value)) r.NPM = true;
    } else if (key.starts_with("@") && key.ends_with(":registry")) {
      if (!publicRegistry(value)) r.NPMScopes.insert(key.substr(0, key.size() - 9));
    } else if (key == "userconfig" || key == "globalconfig" || key == "prefix") {
      auto target = expandPath(r, value);
      if (!target) {
        r.NPM = true;
      } else {
        readNpmrc(r, key == "prefix" ? JoinPath(*target, "etc/npmrc") : *target);
      }
    }
  }
}

// The directories from `dir` (cleaned) up to the root.
std::vector<std::string> projectDirs(std::string_view dir) {
  std::vector<std::string> out;
  std::string d = CleanPath(dir);
  while (true) {
    out.push_back(d);
    std::string parent = ParentDir(d);
    if (parent == d || d == ".") break;
    d = std::move(parent);
  }
  return out;
}

void readProject(Registries& r, std::string_view dir) {
  for (const std::string& d : projectDirs(dir)) {
    readNpmrc(r, JoinPath(d, ".npmrc"));
    if (registryLine(JoinPath(d, r.yarnrc), isNPMRegistryLine) ||
        registryLine(JoinPath(d, "bunfig.toml"), isNPMRegistryLine)) {
      r.NPM = true;
    }
    if (registryLine(JoinPath(d, "uv.toml"), isPyPIIndexLine) ||
        registryLine(JoinPath(d, "pyproject.toml"), isPyPIIndexLine)) {
      r.PyPI = true;
    }
  }
}

const regex::Regex& VarReference() {
  static const regex::Regex re = *regex::Regex::Compile(R"(\$\{([^${}]+)\})");
  return re;
}

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(':', i);
    if (j == std::string_view::npos) j = list.size();
    out.emplace_back(list.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

bool publicRegistry(std::string_view value) {
  const std::string v = NormalRegistry(value);
  if (v.empty()) return false;
  return std::any_of(PublicRegistries.begin(), PublicRegistries.end(),
                     [&](const std::string& p) { return NormalRegistry(p) == v; });
}

std::optional<std::string> expandPath(const Registries& r, std::string_view path) {
  std::string out;
  const regex::Regex& re = VarReference();
  size_t pos = 0;
  regex::Match m;
  while (pos <= path.size() && re.FindAt(path, pos, &m)) {
    out.append(path.substr(pos, static_cast<size_t>(m[0]) - pos));
    std::string name =
        Lower(path.substr(static_cast<size_t>(m[2]), static_cast<size_t>(m[3] - m[2])));
    auto it = r.vars.find(name);
    if (it == r.vars.end() || it->second.empty()) return std::nullopt;
    out += it->second;
    pos = static_cast<size_t>(m[1]);
  }
  if (pos < path.size()) out.append(path.substr(pos));
  if (out.find('$') != std::string::npos) return std::nullopt;
  if (out == "~" || out.starts_with("~/") || out.starts_with("~\\")) {
    if (r.home.empty()) return std::nullopt;
    return r.home + out.substr(1);
  }
  if (!out.starts_with("/")) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> nodeNpmrcs(const std::vector<std::string>& dirs) {
  std::vector<std::string> files;
  for (const std::string& raw : dirs) {
    if (raw.empty()) continue;
    const std::string dir = CleanPath(raw);
    for (std::string_view entry : {"node", "node.exe"}) {
      const std::string path = JoinPath(dir, entry);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return std::nullopt;
      }
      if (S_ISDIR(st.st_mode)) continue;
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
      std::vector<std::string> bases = {ParentDir(dir), dir};
      const std::string real(resolved);
      if (real != path) {
        const std::string real_dir = ParentDir(real);
        bases.push_back(ParentDir(real_dir));
        bases.push_back(real_dir);
      }
      for (const std::string& base : bases) {
        for (std::string_view candidate :
             {"etc/npmrc", "lib/node_modules/npm/npmrc", "node_modules/npm/npmrc"}) {
          files.push_back(JoinPath(base, candidate));
        }
      }
      return files;
    }
  }
  return files;
}

}  // namespace detail

using detail::JoinPath;

std::pair<bool, bool> registryEnvKey(std::string_view name) {
  const std::string n = detail::Lower(sys::TrimSpace(name));
  static constexpr std::array<std::string_view, 6> kNpm = {
      "npm_config_userconfig", "npm_config_globalconfig", "npm_config_prefix",
      "yarn_npm_registry_server", "yarn_rc_filename", "bun_config_registry"};
  static constexpr std::array<std::string_view, 11> kPyPI = {
      "uv_index", "uv_index_url", "uv_default_index", "uv_extra_index_url",
      "uv_find_links", "uv_config_file", "pip_index_url", "pip_extra_index_url",
      "pip_find_links", "pip_config_file", "pipx_default_index_url"};
  bool npm = (n.starts_with("npm_config_") && n.ends_with("registry")) ||
             std::find(kNpm.begin(), kNpm.end(), n) != kNpm.end();
  bool pypi = std::find(kPyPI.begin(), kPyPI.end(), n) != kPyPI.end();
  return {npm, pypi};
}

RegistryEnv CurrentRegistryEnv() {
  RegistryEnv env;
  env.Home = sys::AccountHome();
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) env.WorkingDir = cwd;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.Environ.emplace_back(*e);
  env.System = true;
  return env;
}

Registries LocalRegistries(const std::string& home, const std::string& working_dir,
                           const std::vector<std::string>& environ_list, bool system) {
  using detail::isNPMRegistryLine;
  using detail::isPyPIIndexLine;
  using detail::registryLine;
  Registries r;
  r.home = home;
  const detail::Env env(environ_list);
  for (const auto& [name, value] : env.entries) {
    r.vars.emplace(detail::Lower(name), value);
    detail::addEnv(r, name, value);
  }

  auto dir_or = [&](const char* var, std::string_view under_home) -> std::string {
    std::string v = env.Get(var);
    if (!v.empty()) return v;
    return home.empty() ? "" : JoinPath(home, under_home);
  };
  const std::string config_home = dir_or("XDG_CONFIG_HOME", ".config");
  const std::string roaming = dir_or("APPDATA", "AppData/Roaming");
  const std::string local = dir_or("LOCALAPPDATA", "AppData/Local");
  std::string program_data = env.Get("ProgramData");
  if (program_data.empty() && system) program_data = sys::GetenvOr("ProgramData");

  // A file named by a variable: nothing when unset, private when it cannot
  // be expanded.
  auto named_file = [&](const char* var, bool& family) -> std::string {
    std::string v = env.Get(var);
    if (v.empty()) return "";
    auto path = detail::expandPath(r, v);
    if (!path) {
      family = true;
      return "";
    }
    return *path;
  };

  // npm, pnpm and the Node installations.
  {
    std::string user = env.Get("npm_config_userconfig");
    if (!user.empty()) {
      detail::readNpmrc(r, named_file("npm_config_userconfig", r.NPM));
    } else if (!home.empty()) {
      detail::readNpmrc(r, JoinPath(home, ".npmrc"));
    }
    detail::readNpmrc(r, named_file("npm_config_globalconfig", r.NPM));
    if (std::string prefix = named_file("npm_config_prefix", r.NPM); !prefix.empty()) {
      detail::readNpmrc(r, JoinPath(prefix, "etc/npmrc"));
    }
    auto node = detail::nodeNpmrcs(detail::SplitList(env.Get("PATH")));
    if (!node) {
      r.NPM = true;
    } else {
      for (const std::string& f : *node) detail::readNpmrc(r, f);
    }
    if (system) detail::readNpmrc(r, "/etc/npmrc");
    detail::readNpmrc(r, JoinPath(config_home, "pnpm/rc"));
    detail::readNpmrc(r, JoinPath(home, "Library/Preferences/pnpm/rc"));
    detail::readNpmrc(r, JoinPath(local, "pnpm/config/rc"));
    if (system) {
      detail::readNpmrc(r, "/usr/local/etc/npmrc");
      detail::readNpmrc(r, "/opt/homebrew/etc/npmrc");
    }
    detail::readNpmrc(r, JoinPath(roaming, "npm/etc/npmrc"));
  }

  // Yarn and Bun.
  {
    std::string yarn = env.Get("YARN_RC_FILENAME");
    if (!yarn.empty() && yarn.find_first_of("/\\") == std::string::npos) r.yarnrc = yarn;
    for (const std::string& f : {JoinPath(home, r.yarnrc), JoinPath(home, ".bunfig.toml"),
                                 JoinPath(config_home, ".bunfig.toml")}) {
      if (!f.empty() && registryLine(f, isNPMRegistryLine)) r.NPM = true;
    }
  }

  // pip.
  {
    std::vector<std::string> files = {named_file("PIP_CONFIG_FILE", r.PyPI),
                                      JoinPath(home, ".pip/pip.conf"),
                                      JoinPath(config_home, "pip/pip.conf"),
                                      JoinPath(home, "Library/Application Support/pip/pip.conf"),
                                      JoinPath(roaming, "pip/pip.ini"),
                                      JoinPath(home, "pip/pip.ini")};
    if (system) {
      files.insert(files.end(), {"/etc/pip.conf", "/etc/xdg/pip/pip.conf",
                                 "/Library/Application Support/pip/pip.conf"});
    }
    files.push_back(JoinPath(program_data, "pip/pip.ini"));
    files.push_back(JoinPath(env.Get("VIRTUAL_ENV"), "pip.conf"));
    for (const std::string& f : files) {
      if (!f.empty() && registryLine(f, isPyPIIndexLine)) r.PyPI = true;
    }
  }

  // uv.
  {
    std::vector<std::string> files = {named_file("UV_CONFIG_FILE", r.PyPI),
                                      JoinPath(config_home, "uv/uv.toml"),
                                      JoinPath(roaming, "uv/uv.toml")};
    if (system) files.insert(files.end(), {"/etc/uv/uv.toml", "/etc/xdg/uv/uv.toml"});
    files.push_back(JoinPath(program_data, "uv/uv.toml"));
    for (const std::string& f : files) {
      if (!f.empty() && registryLine(f, isPyPIIndexLine)) r.PyPI = true;
    }
  }

  if (!working_dir.empty()) detail::readProject(r, working_dir);

  for (const std::string& dir : detail::SplitList(env.Get("XDG_CONFIG_DIRS"))) {
    if (dir.empty()) continue;
    if (registryLine(JoinPath(dir, "pip/pip.conf"), isPyPIIndexLine) ||
        registryLine(JoinPath(dir, "uv/uv.toml"), isPyPIIndexLine)) {
      r.PyPI = true;
    }
  }
  return r;
}

Registries Registries::forServer(std::string_view program, const std::vector<std::string>& args,
                                 const json::Value& launch,
                                 const std::vector<std::string>& project_dirs) const {
  // Where the server's own Node installation may be.
  std::vector<std::string> search;
  std::string prog(sys::TrimSpace(program));
  if (prog.find_first_of("/\\") != std::string::npos) {
    std::replace(prog.begin(), prog.end(), '\\', '/');
    std::string dir = prog.substr(0, prog.rfind('/'));
    search.push_back(dir.empty() ? "/" : dir);
  }
  const json::Value* env = launch.is_object() ? launch.Find("env") : nullptr;
  if (env && env->is_object()) {
    for (const json::Member& m : env->members()) {
      if (!sys::EqualFold(m.key, "PATH") || !m.value.is_string()) continue;
      for (std::string& d : detail::SplitList(m.value.text())) search.push_back(std::move(d));
    }
  }

  // The directories it works in.
  std::vector<std::string> raw_dirs;
  if (launch.is_object()) {
    for (const char* key : {"cwd", "workingDirectory", "working_directory"}) {
      const json::Value* v = launch.Find(key);
      if (v && v->is_string()) {
        std::string t(sys::TrimSpace(v->text()));
        if (!t.empty()) raw_dirs.push_back(std::move(t));
      }
    }
  }
  const std::string base = detail::launcherBase(program);
  if (base == "uvx" || base == "uv") {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--directory" || a == "--project") {
        raw_dirs.push_back(i + 1 < args.size() ? args[i + 1] : "");
        ++i;
      } else if (a.starts_with("--directory=") || a.starts_with("--project=")) {
        raw_dirs.push_back(a.substr(a.find('=') + 1));
      }
    }
  }
  bool expansion_failed = false;
  std::vector<std::string> dirs = project_dirs;
  for (const std::string& d : raw_dirs) {
    auto e = detail::expandPath(*this, d);
    if (!e) {
      expansion_failed = true;
    } else {
      dirs.push_back(std::move(*e));
    }
  }

  auto node = detail::nodeNpmrcs(search);
  const bool node_failed = !node.has_value();
  const bool node_found = node && !node->empty();
  if (!node_found && !node_failed && dirs.empty() && !expansion_failed) return *this;

  Registries view = *this;
  view.NPM = NPM || expansion_failed || node_failed;
  view.PyPI = PyPI || expansion_failed;
  if (node) {
    for (const std::string& f : *node) detail::readNpmrc(view, f);
  }
  for (const std::string& d : dirs) detail::readProject(view, d);
  return view;
}

bool Registries::Private(std::string_view ref) const {
  if (ref.starts_with("npm:")) {
    if (NPM) return true;
    std::string_view name = ref.substr(4);
    if (name.starts_with("@")) {
      auto slash = name.find('/');
      std::string scope(name.substr(0, slash));
      if (NPMScopes.contains(detail::Lower(scope))) return true;
    }
    return false;
  }
  if (ref.starts_with("pypi:")) return PyPI;
  return false;
}

}  // namespace wispen::launchpkg
