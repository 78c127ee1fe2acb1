// Managed extensions: the generic record, its rendering, refusal, removal
// and reachability rules, and the helpers the runtimes' installers share.
#include "internal/endpoint/hooks/extensions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/hooks_detail.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/homepath/homepath.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

// The templates, assembled into this library from the runtimes' install
// folders and extension_templates/; CMakeLists.txt lists their names in
// extension_templates.def.
#define WISPEN_EXTENSION_BLOB(name)                  \
  extern "C" const char wispen_ext_##name##_start[]; \
  extern "C" const char wispen_ext_##name##_end[];
#include "extension_templates.def"
#undef WISPEN_EXTENSION_BLOB

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace catalog = runtimes::catalog;

namespace {

constexpr std::string_view kPlaceholderPrefix = "__WISPEN_";

struct blob {
  std::string_view name;
  const char* start;
  const char* end;
};

#define WISPEN_EXTENSION_BLOB(n) blob{#n, wispen_ext_##n##_start, wispen_ext_##n##_end},
const blob kBlobs[] = {
#include "extension_templates.def"
};
#undef WISPEN_EXTENSION_BLOB

std::string_view TextOf(const blob& b) {
  return std::string_view(b.start, static_cast<size_t>(b.end - b.start));
}

std::string_view BlobText(std::string_view name) {
  for (const blob& b : kBlobs) {
    if (b.name == name) return TextOf(b);
  }
  return {};
}

// A piece shared by several templates stands in each as one line,
// "// __WISPEN_INCLUDE_<NAME>__", NAME the piece's name in capitals.
constexpr std::string_view kIncludePrefix = "// __WISPEN_INCLUDE_";
constexpr std::string_view kIncludeSuffix = "__\n";

// The piece an include line at `at` of `text` names, in lower case; empty
// when the line is not complete.
std::string IncludedPiece(std::string_view text, size_t at) {
  const size_t from = at + kIncludePrefix.size();
  const size_t end = text.find(kIncludeSuffix, from);
  if (end == std::string_view::npos) return {};
  std::string name(text.substr(from, end - from));
  if (name.find('\n') != std::string::npos) return {};
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name;
}

// The names of every piece some template includes; a piece is not a
// template of its own.
bool IsPiece(std::string_view name) {
  static const std::vector<std::string>* pieces = [] {
    auto* out = new std::vector<std::string>;
    for (const blob& b : kBlobs) {
      const std::string_view text = TextOf(b);
      for (size_t at = text.find(kIncludePrefix); at != std::string_view::npos;
           at = text.find(kIncludePrefix, at + 1)) {
        std::string piece = IncludedPiece(text, at);
        if (!piece.empty()) out->push_back(std::move(piece));
      }
    }
    return out;
  }();
  for (const std::string& p : *pieces) {
    if (p == name) return true;
  }
  return false;
}

void ReplaceAllInPlace(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

bool IsProject(const Level& level) { return level == kLevelProject; }

// The home lookup the path functions start with: a failed lookup only
// matters outside the project level.
Result<std::string> HomeForLevel(const Level& level) {
  auto home = UserHomeDir();
  if (home) return *home;
  if (IsProject(level)) return std::string();
  return home.error();
}

}  // namespace

std::string ExtensionTemplate(std::string_view name) {
  std::string text(BlobText(name));
  if (text.empty() || IsPiece(name)) return {};
  // Each include line becomes its piece, so every rendered file is complete
  // on its own; a piece may include another, to a small depth. An unknown
  // piece's line stays, and rendering then refuses its placeholder.
  for (int depth = 0; depth < 4; ++depth) {
    bool replaced = false;
    for (size_t at = text.find(kIncludePrefix); at != std::string::npos;
         at = text.find(kIncludePrefix, at)) {
      const std::string piece = IncludedPiece(text, at);
      const std::string_view piece_text = piece.empty() ? std::string_view() : BlobText(piece);
      if (piece_text.empty()) {
        at += kIncludePrefix.size();
        continue;
      }
      const size_t line_end = text.find(kIncludeSuffix, at) + kIncludeSuffix.size();
      text.replace(at, line_end - at, piece_text);
      at += piece_text.size();
      replaced = true;
    }
    if (!replaced) break;
  }
  return text;
}

std::vector<std::string> extensionArgv(std::string_view platform, std::string_view handler,
                                       std::string_view log_path, std::string_view config_path) {
  std::vector<std::string> argv = {std::string(handler), "--platform", std::string(platform)};
  if (!log_path.empty()) {
    argv.emplace_back("--log");
    argv.emplace_back(log_path);
  }
  if (!config_path.empty()) {
    argv.emplace_back("--config");
    argv.emplace_back(config_path);
  }
  argv.push_back(std::string(platform) + "-event");
  return argv;
}

Result<std::string> managedExtension::render(const fs::path& handler, const std::string& log_path,
                                             const fs::path& config_path) const {
  json::Writer w;
  w.BeginArray();
  for (const std::string& arg :
       extensionArgv(platform, handler.string(), log_path, config_path.string())) {
    w.String(arg);
  }
  w.EndArray();
  std::string text = templateText ? *templateText : ExtensionTemplate(platform);
  ReplaceAllInPlace(text, kManagedMarkerPlaceholder, marker);
  if (!Contains(text, kArgvPlaceholder)) {
    return errors::Errorf("{} extension template is missing the {} placeholder", platform,
                          kArgvPlaceholder);
  }
  ReplaceAllInPlace(text, kArgvPlaceholder, w.str());
  if (Contains(text, kPlaceholderPrefix)) {
    return errors::Errorf("{} extension template contains unresolved Wispen placeholders",
                          platform);
  }
  return text;
}

Status managedExtension::install(const fs::path& path, const fs::path& handler,
                                 const std::string& log_path, const fs::path& config_path) const {
  auto existing = detail::readHookFile(path);
  if (!existing) return existing.error();
  if (*existing && !Contains(**existing, marker)) {
    return errors::Errorf("refusing to overwrite unmanaged {} extension at {}", displayName,
                          path.string());
  }
  auto text = render(handler, log_path, config_path);
  if (!text) return text.error();
  if (auto st = foreignfile::Write(path, *text, 0644); !st) return st.error();
  // A reinstall over an own file written with other bits still ends 0644.
  auto target = foreignfile::WriteTarget(path);
  if (target && ::chmod(target->c_str(), 0644) != 0) {
    return sys::ErrnoError(errno, "chmod", *target);
  }
  return {};
}

Result<bool> managedExtension::remove(const fs::path& path) const {
  auto existing = detail::readHookFile(path);
  if (!existing) return existing.error();
  if (!*existing || !Contains(**existing, marker)) return false;
  if (auto st = detail::deleteHookFile(path); !st) return st.error();
  return true;
}

bool managedExtension::installedAt(const fs::path& path) const {
  auto existing = detail::readHookFile(path);
  return existing && *existing && Contains(**existing, marker);
}

bool extensionReferencesBinary(std::string_view text, std::string_view handler) {
  if (handler.empty()) return false;
  json::Writer w;
  w.String(handler);
  const std::string& encoded = w.str();
  if (encoded.size() < 2) return false;
  return Contains(text, std::string_view(encoded).substr(1, encoded.size() - 2));
}

HookFileStatus managedExtension::reachableStatus(HookFileStatus status) const {
  if (!status.installed || status.binary_path.empty()) return status;
  struct stat st;
  if (::stat(status.binary_path.c_str(), &st) != 0) {
    status.installed = false;
    status.message = fmt::format("{} extension is installed, but Wispen hook binary is missing at {}",
                                 displayName, status.binary_path);
    return status;
  }
  auto text = detail::readHookFile(status.path);
  if (!text || !*text || !extensionReferencesBinary(**text, status.binary_path) ||
      Contains(**text, kPlaceholderPrefix)) {
    status.installed = false;
    status.message = fmt::format("{} extension at {} does not reference the active Wispen hook "
                                 "binary",
                                 displayName, status.path);
  }
  return status;
}

runtimeHooks managedExtension::runtime() const {
  runtimeHooks r;
  r.displayName = displayName;
  r.settingsPath = configPath;
  r.write = [this](const fs::path& path, const fs::path& handler, const std::string& log,
                   const fs::path& config) { return install(path, handler, log, config); };
  r.remove = [this](const fs::path& path) { return remove(path); };
  r.installed = [this](const fs::path& path) { return installedAt(path); };
  return r;
}

managedExtension managedExtensionOf(catalog::Runtime runtime,
                                    std::function<Result<fs::path>(const Level&)> path) {
  const catalog::Descriptor& d = catalog::Describe(runtime);
  managedExtension e;
  e.platform = std::string(catalog::Platform(runtime));
  e.displayName = std::string(d.display_name);
  e.marker = std::string(d.install_marker);
  e.configPath = std::move(path);
  return e;
}

Result<HookFileStatus> InstallExtension(const managedExtension& ext, const Level& level,
                                        const std::string& log_path, bool user_mode) {
  auto r = installRuntimeHooks(ext.runtime(), level, log_path, user_mode);
  if (!r) return r.error();
  return ext.reachableStatus(detail::statusFromResult(*r));
}

Result<HookFileStatus> UninstallExtension(const managedExtension& ext, const Level& level,
                                          const std::string& log_path, bool user_mode) {
  auto r = uninstallRuntimeHooks(ext.runtime(), level, log_path, user_mode);
  if (!r) return r.error();
  return ext.reachableStatus(detail::statusFromResult(*r));
}

HookFileStatus ExtensionHookStatus(const managedExtension& ext, const Level& level,
                                   const std::string& log_path, bool user_mode) {
  return ext.reachableStatus(
      detail::statusFromResult(runtimeHookStatus(ext.runtime(), level, log_path, user_mode)));
}

fs::path ExtensionProjectPath(std::initializer_list<std::string_view> parts) {
  fs::path p;
  for (std::string_view part : parts) p /= fs::path(part);
  return p.make_preferred();
}

Result<fs::path> ExtensionFileIn(Result<fs::path> dir) {
  if (!dir) return dir.error();
  return *dir / kExtensionFileName;
}

Result<fs::path> ExtensionPathWithHome(const Level& level,
                                       Result<fs::path> (*for_home)(const std::string&,
                                                                    const Level&)) {
  auto home = HomeForLevel(level);
  if (!home) return home.error();
  return for_home(*home, level);
}

Result<std::optional<fs::path>> ExtensionConfigDirFromEnv(catalog::Runtime runtime,
                                                          const std::string& home) {
  std::optional<std::string> value;
  catalog::ForEachName(catalog::ConfigDirEnv(runtime), [&](std::string_view name) {
    if (value || name.empty()) return;
    const std::string var(name);
    // The first variable that is set decides, even when it is empty.
    if (const char* v = std::getenv(var.c_str())) value = std::string(v);
  });
  if (!value || value->empty()) return std::optional<fs::path>();
  auto expanded = homepath::ExpandTilde(*value, home);
  if (!expanded) return expanded.error();
  return std::optional<fs::path>(fs::path(*expanded));
}

}  // namespace wispen::endpoint::hooks
