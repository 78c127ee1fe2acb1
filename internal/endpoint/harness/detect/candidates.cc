#include "internal/endpoint/harness/detect/candidates.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "internal/endpoint/hooks/hooks.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/homepath/homepath.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::harness {

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  // Lexical cleaning: repeated slashes, "." and ".." elements.
  const bool rooted = joined[0] == '/';
  std::vector<std::string_view> out;
  std::string_view rest = joined;
  size_t dotdot_floor = 0;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot_floor) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        dotdot_floor = out.size();
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (result.empty()) return ".";
  return result;
}

void AddCandidate(ConfigCandidates& rows, std::string_view runtime, std::string path,
                  std::string_view scope, std::string_view format, std::string_view kind,
                  bool vol) {
  rows.push_back({std::string(runtime), std::move(path), std::string(scope), std::string(format),
                  std::string(kind), vol});
}

std::string CandidateEnv(const char* name) {
  return std::string(sys::TrimSpace(sys::GetenvOr(name)));
}

bool IsAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string AbsolutePath(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : JoinPath({abs.string()});
}

std::optional<std::string> ExpandedDir(const std::string& value, const std::string& home) {
  auto e = homepath::ExpandTilde(value, home);
  if (!e) return std::nullopt;
  return *e;
}

std::string DirOr(const char* var, const std::string& home, std::string_view fallback) {
  std::string v = CandidateEnv(var);
  return v.empty() ? JoinPath({home, fallback}) : v;
}

std::string CandidateShellProfile(const std::string& home) {
  std::string shell = sys::GetenvOr("SHELL");
  while (!shell.empty() && shell.back() == '/') shell.pop_back();
  if (auto slash = shell.rfind('/'); slash != std::string::npos) shell = shell.substr(slash + 1);
  if (shell == "zsh") return JoinPath({home, ".zshrc"});
  if (shell == "bash") return JoinPath({home, ".bash_profile"});
  return JoinPath({home, ".profile"});
}

std::optional<bool> CandidateIsDir(const std::string& path) {
  if (sessionfs::Confined(path)) {
    auto info = sessionfs::Stat(path);
    if (!info) return std::nullopt;
    return info->IsDir();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode);
}

std::optional<std::vector<std::string>> CandidateDirNames(const std::string& path) {
  std::vector<std::string> names;
  if (sessionfs::Confined(path)) {
    auto entries = sessionfs::ReadDir(path);
    if (!entries) return std::nullopt;
    for (const sessionfs::DirEntry& e : *entries) names.push_back(e.name);
    return names;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(it->path().filename().string());
  }
  // In name order, as the confined listing gives them.
  std::sort(names.begin(), names.end());
  return names;
}

bool HoldsAny(std::string_view bytes, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty() && bytes.find(t) != std::string_view::npos) return true;
  }
  return false;
}

void AddPluginCandidates(const PluginFiles& f, ConfigCandidates& rows, const std::string& home,
                         const std::string& working_dir) {
  const std::string_view id = runtimes::catalog::Describe(f.runtime).id;
  if (std::optional<std::string> dir = f.user_dir(home)) {
    AddCandidate(rows, id, JoinPath({*dir, f.user}), "user", "metadata_only", "plugin");
  }
  AddCandidate(rows, id, JoinPath({working_dir, f.project}), "project", "metadata_only", "plugin");
}

bool InstallMarkerHeld(runtimes::catalog::Runtime r, std::string_view bytes) {
  return HoldsAny(bytes, {runtimes::catalog::Describe(r).install_marker});
}

bool PlatformFlagHeld(std::string_view bytes, std::string_view word) {
  if (word.empty()) return false;
  const std::string spaced = "--platform " + std::string(word);
  const std::string joined = "--platform=" + std::string(word);
  return HoldsAny(bytes, {spaced, joined});
}

bool HookCommandManaged(std::string_view bytes) {
  if (bytes.find("WISPEN_ENDPOINT_MODE=1") != std::string_view::npos) return true;
  auto hook = hooks::ConfigHasEndpointHook(bytes, "");
  return hook && *hook;
}

bool LocalEndpointText(std::string_view text) {
  return text.find("127.0.0.1") != std::string_view::npos ||
         text.find("localhost") != std::string_view::npos;
}

bool TruthyText(std::string_view text) {
  std::string v(sys::TrimSpace(text));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true" || v == "1";
}

std::string ProfileExportValue(std::string_view text, std::string_view name) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = sys::TrimSpace(text.substr(start, nl - start));
    start = nl + 1;
    if (line.starts_with("#")) continue;
    if (line.size() > 6 && line.starts_with("export ")) line.remove_prefix(7);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      std::string_view v = sys::TrimSpace(line.substr(name.size() + 1));
      while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
      return std::string(v);
    }
    if (nl == text.size()) break;
  }
  return "";
}

}  // namespace wispen::endpoint::harness
