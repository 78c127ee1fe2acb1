// Package sources and private registries: whether something configured may
// serve an install from elsewhere than its public registry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/supplychain/purl.h"
#include "internal/supplychain/supplychain.h"
#include "internal/supplychain/supplychain_detail.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::supplychain {

namespace detail {
namespace {

namespace shellcmd = morvellanobserve::shellcmd;

constexpr size_t kMaxConfigBytes = size_t{1} << 20;

bool ValidName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

// A word's text as the line sets it: resolved when known, else unquoted,
// else as written.
std::string AssignedText(const shellcmd::Word& w) {
  if (w.Known) return w.Text;
  if (!w.Unquoted.empty()) return w.Unquoted;
  return w.Raw;
}

bool InList(std::string_view name, std::initializer_list<std::string_view> list) {
  for (std::string_view s : list) {
    if (s == name) return true;
  }
  return false;
}

using detail::Lower;

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// One bracketed class at `p` (just past "["): whether `c` is in it, and the
// position past the closing "]"; nullopt when it never closes.
std::optional<std::pair<bool, size_t>> MatchClass(std::string_view pattern, size_t p, char c) {
  bool negate = false;
  if (p < pattern.size() && (pattern[p] == '^' || pattern[p] == '!')) {
    negate = true;
    ++p;
  }
  bool matched = false;
  bool first = true;
  while (true) {
    if (p >= pattern.size()) return std::nullopt;
    if (pattern[p] == ']' && !first) {
      ++p;
      break;
    }
    first = false;
    char lo = pattern[p];
    if (lo == '\\') {
      if (++p >= pattern.size()) return std::nullopt;
      lo = pattern[p];
    }
    ++p;
    char hi = lo;
    if (p + 1 < pattern.size() && pattern[p] == '-' && pattern[p + 1] != ']') {
      ++p;
      hi = pattern[p];
      if (hi == '\\') {
        if (++p >= pattern.size()) return std::nullopt;
        hi = pattern[p];
      }
      ++p;
      if (hi < lo) return std::nullopt;
    }
    if (lo <= c && c <= hi) matched = true;
  }
  return std::pair{matched != negate, p};
}

// Every class closed and well-formed, no trailing backslash.
bool WellFormed(std::string_view pattern, size_t p) {
  while (p < pattern.size()) {
    if (pattern[p] == '\\') {
      if (p + 1 >= pattern.size()) return false;
      p += 2;
    } else if (pattern[p] == '[') {
      auto r = MatchClass(pattern, p + 1, 'a');
      if (!r) return false;
      p = r->second;
    } else {
      ++p;
    }
  }
  return true;
}

// Backtracking match over a well-formed pattern; "*" and "?" never match
// "/", so each star only tries the rest of one path element.
bool Glob(std::string_view pattern, size_t p, std::string_view text, size_t t) {
  while (p < pattern.size()) {
    const char pc = pattern[p];
    if (pc == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      for (size_t k = t;; ++k) {
        if (Glob(pattern, p, text, k)) return true;
        if (k >= text.size() || text[k] == '/') return false;
      }
    }
    if (t >= text.size()) return false;
    if (pc == '?') {
      if (text[t] == '/') return false;
    } else if (pc == '[') {
      if (text[t] == '/') return false;
      auto r = MatchClass(pattern, p + 1, text[t]);
      if (!r || !r->first) return false;
      p = r->second;
      ++t;
      continue;
    } else {
      char want = pc;
      if (pc == '\\') want = pattern[++p];
      if (text[t] != want) return false;
    }
    ++p;
    ++t;
  }
  return t == text.size();
}

std::string CleanDir(const std::string& dir) {
  std::string out = std::filesystem::path(dir).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? std::string(".") : out;
}

std::string ParentDir(const std::string& dir) {
  if (dir == "/") return dir;
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return dir;
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

}  // namespace

std::map<std::string, std::string> environMap(const std::vector<std::string>& list) {
  std::map<std::string, std::string> out;
  for (const std::string& entry : list) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::optional<bool> globMatch(std::string_view pattern, std::string_view text) {
  if (!WellFormed(pattern, 0)) return std::nullopt;
  return Glob(pattern, 0, text, 0);
}

errors::Result<std::vector<std::string>> readLines(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return sys::ErrnoError(errno, "open", path);
  sys::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (S_ISDIR(st.st_mode)) return std::vector<std::string>{};
  if (!S_ISREG(st.st_mode)) return errors::Error(sys::ErrNotRegular);
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
    return errors::New("config file too large");
  }
  std::string data;
  data.resize(kMaxConfigBytes);
  size_t got = 0;
  std::optional<errors::Error> failure;
  while (got < kMaxConfigBytes) {
    ssize_t n = ::read(fd, data.data() + got, kMaxConfigBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = sys::ErrnoError(errno, "read", path);
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  if (failure) return *failure;
  return lines;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isCargoRegistryLine(std::string_view line) {
  std::string_view t = sys::TrimSpace(line);
  if (t.starts_with("[source") || t.starts_with("[registries") || t.starts_with("registries.") ||
      t.starts_with("source.")) {
    return true;
  }
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = sys::TrimSpace(t.substr(0, eq));
  return key == "replace-with" || key == "default" || key == "registry.default";
}

bool commandSetsSource(std::string_view ecosystem, const shellcmd::Command& command) {
  static const std::initializer_list<std::string_view> kNpm = {
      "--userconfig", "--globalconfig", "--prefix", "-C",  "--config",
      "-c",           "--use-yarnrc",   "--cwd",    "--dir", "--workspace-dir"};
  static const std::initializer_list<std::string_view> kPyPI = {
      "--extra-index-url", "--find-links", "-f", "--pip-args", "--config-file", "--directory",
      "--project"};
  static const std::initializer_list<std::string_view> kCargo = {"--config", "--manifest-path"};
  std::vector<shellcmd::Word> words = command.Unwrapped();
  if (words.empty()) words = command.Argv;
  for (size_t i = 1; i < words.size(); ++i) {
    const shellcmd::Word& w = words[i];
    const std::string& text = w.Known ? w.Text : w.Raw;
    if (!text.starts_with('-') || text == "-" || text == "--") continue;
    std::string name;
    if (text.starts_with("--")) {
      name = text.substr(0, text.find('='));
    } else {
      name = text.substr(0, 2);
    }
    if (ecosystem == "npm") {
      if (InList(name, kNpm)) return true;
      if (name.starts_with("--") && name != "--registry" &&
          (Lower(name).find("registry") != std::string::npos || name.starts_with("--config."))) {
        return true;
      }
    } else if (ecosystem == "pypi") {
      if (InList(name, kPyPI)) return true;
    } else if (ecosystem == "cargo") {
      if (InList(name, kCargo)) return true;
    }
  }
  return false;
}

bool matchesGoPatterns(const std::vector<std::string>& lists, std::string_view module) {
  for (const std::string& list : lists) {
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      std::string_view entry = sys::TrimSpace(std::string_view(list).substr(start, end - start));
      start = end + 1;
      if (entry.ends_with('/')) entry.remove_suffix(1);
      if (entry.empty()) continue;
      const size_t slashes = static_cast<size_t>(std::count(entry.begin(), entry.end(), '/'));
      // The module path cut before its (slashes+1)-th "/".
      std::string_view prefix = module;
      size_t seen = 0;
      bool enough = true;
      size_t pos = 0;
      for (; seen < slashes; ++seen) {
        pos = prefix.find('/', pos);
        if (pos == std::string_view::npos) {
          enough = false;
          break;
        }
        ++pos;
      }
      if (!enough) {
        // Too few elements can never match, but a malformed entry still counts.
        if (!globMatch(entry, "")) return true;
        continue;
      }
      const size_t cut = prefix.find('/', pos);
      if (cut != std::string_view::npos) prefix = prefix.substr(0, cut);
      auto m = globMatch(entry, prefix);
      if (!m || *m) return true;
    }
  }
  return false;
}

namespace {
std::string RegistriesKey(const Environment& env, const std::string& dir,
                          const std::vector<std::string>& environ) {
  std::string key = env.Registries.Home + '\0' + dir + '\0' + (env.Registries.System ? "1" : "0");
  for (const std::string& e : environ) key += '\0' + e;
  return key;
}

launchpkg::Registries Local(SourceCache* cache, const Environment& env, const std::string& dir,
                            const std::vector<std::string>& environ) {
  if (cache == nullptr) {
    return launchpkg::LocalRegistries(env.Registries.Home, dir, environ, env.Registries.System);
  }
  std::string key = RegistriesKey(env, dir, environ);
  auto it = cache->registries.find(key);
  if (it == cache->registries.end()) {
    it = cache->registries
             .emplace(std::move(key), launchpkg::LocalRegistries(env.Registries.Home, dir, environ,
                                                                 env.Registries.System))
             .first;
  }
  return it->second;
}
}  // namespace

const launchpkg::Registries& sources::registries(const std::string& dir) {
  if (dir == env.Registries.WorkingDir) return base;
  auto it = byDir.find(dir);
  if (it != byDir.end()) return it->second;
  return byDir.emplace(dir, Local(cache, env, dir, environ)).first->second;
}

bool sources::cargoConfigured(const std::string& dir) {
  auto cached = cargoDir.find(dir);
  if (cached != cargoDir.end()) return cached->second;
  const auto vars = environMap(environ);
  std::string home;
  if (auto it = vars.find("CARGO_HOME"); it != vars.end()) {
    home = it->second;
  } else if (!env.Registries.Home.empty()) {
    home = env.Registries.Home + "/.cargo";
  }
  const std::string cache_key = dir + '\0' + home;
  if (cache != nullptr) {
    if (auto hit = cache->cargo.find(cache_key); hit != cache->cargo.end()) {
      cargoDir[dir] = hit->second;
      return hit->second;
    }
  }
  std::vector<std::string> files;
  if (!home.empty()) {
    files.push_back(home + "/config.toml");
    files.push_back(home + "/config");
  }
  for (std::string d = CleanDir(dir);; d = ParentDir(d)) {
    const std::string base_dir = d == "/" ? "" : d;
    files.push_back(base_dir + "/.cargo/config.toml");
    files.push_back(base_dir + "/.cargo/config");
    if (ParentDir(d) == d) break;
  }
  bool configured = false;
  for (const std::string& f : files) {
    auto lines = readLines(f);
    if (!lines) {
      if (!errors::Is(lines.error(), sys::ErrNotExist)) configured = true;
      continue;
    }
    for (const std::string& line : *lines) {
      if (isCargoRegistryLine(line)) configured = true;
    }
  }
  cargoDir[dir] = configured;
  if (cache != nullptr) cache->cargo[cache_key] = configured;
  return configured;
}

bool sources::Private(const shellcmd::Command& command, const shellcmd::PackageInstall& install) {
  if (commandSetsSource(install.Ecosystem, command)) return true;
  std::string dir = env.Registries.WorkingDir;
  bool known = !env.DirUnknown;
  if (command.AfterCD) {
    dir = command.Dir;
    known = !dir.empty() && isDir(dir);
  }
  const std::string& eco = install.Ecosystem;
  if (eco == "npm" || eco == "pypi") {
    if (!known) return true;
    return registries(dir).Private(eco + ":" + install.Name);
  }
  if (eco == "cargo") {
    if (cargoAll || !known) return true;
    return cargoConfigured(dir);
  }
  if (eco == "golang") {
    if (goAll) return true;
    return matchesGoPatterns(goPatterns, install.Name);
  }
  return true;
}

sources newSources(const Environment& env, const std::vector<shellcmd::Command>& commands,
                   SourceCache* cache) {
  sources s;
  s.cache = cache;
  s.env = env;
  s.environ = env.Registries.Environ;
  for (const shellcmd::Command& c : commands) {
    for (const shellcmd::Assign& a : c.Env) {
      s.environ.push_back(a.Name + "=" + AssignedText(a.Value));
      if (!a.Value.Known) s.unresolved.insert(a.Name);
    }
    for (const shellcmd::Word& w : c.Argv) {
      const std::string& text = w.Known ? w.Text : w.Unquoted;
      const size_t eq = text.find('=');
      if (eq == std::string::npos || !ValidName(std::string_view(text).substr(0, eq))) continue;
      s.environ.push_back(text);
      if (!w.Known) s.unresolved.insert(text.substr(0, eq));
    }
  }
  s.base = Local(cache, env, env.Registries.WorkingDir, s.environ);

  std::map<std::string, std::string> settings;
  if (!env.GoEnvFile.empty()) {
    auto read = [&] {
      std::pair<bool, std::map<std::string, std::string>> file;
      auto lines = readLines(env.GoEnvFile);
      if (!lines && !errors::Is(lines.error(), sys::ErrNotExist)) file.first = true;
      if (lines) {
        for (const std::string& line : *lines) {
          const size_t eq = line.find('=');
          if (eq == std::string::npos) continue;
          file.second[std::string(sys::TrimSpace(std::string_view(line).substr(0, eq)))] =
              std::string(sys::TrimSpace(std::string_view(line).substr(eq + 1)));
        }
      }
      return file;
    };
    std::pair<bool, std::map<std::string, std::string>> file;
    if (cache == nullptr) {
      file = read();
    } else {
      auto it = cache->goenv.find(env.GoEnvFile);
      if (it == cache->goenv.end()) it = cache->goenv.emplace(env.GoEnvFile, read()).first;
      file = it->second;
    }
    if (file.first) s.goAll = true;
    settings = std::move(file.second);
  }
  const auto vars = environMap(s.environ);
  for (const auto& [k, v] : vars) settings[k] = v;
  for (const std::string& name : s.unresolved) {
    if (name.starts_with("GO")) s.goAll = true;
  }
  if (auto it = settings.find("GOENV"); it != settings.end()) {
    if (it->second != "off" && it->second != env.GoEnvFile) s.goAll = true;
  }
  if (auto it = settings.find("GOPROXY"); it != settings.end() && !it->second.empty()) {
    std::vector<std::string> entries;
    size_t start = 0;
    const std::string& v = it->second;
    while (start <= v.size()) {
      size_t end = v.find_first_of(",|", start);
      if (end == std::string::npos) end = v.size();
      if (end > start) entries.push_back(v.substr(start, end - start));
      start = end + 1;
    }
    const std::string public_proxy = TrimTrailingSlashes(sys::TrimSpace(Public.GoProxy));
    if (entries.empty() || public_proxy.empty() ||
        TrimTrailingSlashes(sys::TrimSpace(entries[0])) != public_proxy) {
      s.goAll = true;
    }
  }
  for (const char* name : {"GOPRIVATE", "GONOPROXY", "GONOSUMDB", "GOINSECURE"}) {
    if (auto it = settings.find(name); it != settings.end() && !it->second.empty()) {
      s.goPatterns.push_back(it->second);
    }
  }
  for (const auto& [name, value] : vars) {
    if (name == "CARGO_REGISTRY_DEFAULT" || name.starts_with("CARGO_REGISTRIES_") ||
        name.starts_with("CARGO_SOURCE_") ||
        (name == "CARGO_HOME" && s.unresolved.contains(name))) {
      s.cargoAll = true;
    }
  }
  return s;
}

}  // namespace detail

Environment CurrentEnvironment() {
  Environment env;
  env.Registries = launchpkg::CurrentRegistryEnv();
  const char* goenv = std::getenv("GOENV");
  if (goenv != nullptr && std::string_view(goenv) == "off") {
    env.GoEnvFile.clear();
  } else if (goenv != nullptr && *goenv != '\0') {
    env.GoEnvFile = goenv;
  } else {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg == '/') {
      env.GoEnvFile = std::string(xdg) + "/go/env";
    } else if (!env.Registries.Home.empty()) {
      env.GoEnvFile = env.Registries.Home + "/.config/go/env";
    }
  }
  return env;
}

}  // namespace wispen::supplychain
