// The one-file plug-in scaffold: rendering checks, refusal, removal and the
// reachability rules every one-file plug-in runtime shares.
#include "internal/endpoint/hooks/plugins.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "internal/endpoint/hooks/extensions.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/hooks_detail.h"
#include "internal/endpoint/hooks/plugins_detail.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
using detail::IsUser;

fs::path PluginProjectPath(std::initializer_list<std::string_view> parts) {
  fs::path p;
  for (std::string_view part : parts) p /= fs::path(part);
  return p.make_preferred();
}

std::string AbsoluteCleanPath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) abs = fs::path(path);
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string PluginHome() {
  auto home = UserHomeDir();
  return home ? *home : std::string();
}

std::string PluginHookLine(std::string_view platform, const std::string& handler,
                           const std::string& log_path, const std::string& config_path) {
  return endpointCommandPrefix(platform, handler, log_path, config_path) + " " +
         std::string(platform) + "-event";
}

bool OwnPluginAt(std::string_view marker, const fs::path& path) {
  auto existing = detail::readHookFile(path);
  return existing && *existing && detail::containsText(**existing, marker);
}

namespace {

bool SameFolder(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (!S_ISDIR(sa.st_mode) || !S_ISDIR(sb.st_mode)) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Status WritePlugin(const PluginRuntime& p, const fs::path& path, const fs::path& handler,
                   const std::string& log_path, const fs::path& config_path) {
  auto existing = detail::readHookFile(path);
  if (!existing) return existing.error();
  if (*existing && !detail::containsText(**existing, p.marker)) {
    return errors::Errorf("refusing to overwrite unmanaged {} plugin at {}", p.word, path.string());
  }
  auto text = p.render(handler.string(), log_path, config_path.string());
  if (!text) return text.error();
  return detail::writeWholeFile(path, *text);
}

Result<bool> RemoveOwn(std::string_view marker, const fs::path& path) {
  auto existing = detail::readHookFile(path);
  if (!existing) return existing.error();
  if (!*existing || !detail::containsText(**existing, marker)) return false;
  if (auto st = detail::deleteHookFile(path); !st) return st.error();
  return true;
}

// Whether the plug-in text names the handler: as a JSON string of an
// argument vector, or as the quoted path inside the command literal.
bool NamesHandler(const PluginRuntime& p, std::string_view text, const std::string& handler) {
  if (p.argv_handler) return extensionReferencesBinary(text, handler);
  std::string literal = detail::jsStringLiteral(detail::posixQuote(handler));
  return detail::containsText(text, std::string_view(literal).substr(1, literal.size() - 2));
}

// Reachability steps shared by the runtimes (the disabled test first).
PluginStatus Reachable(const PluginRuntime& p, PluginStatus s) {
  if (!s.installed) return s;
  if (p.disabled != nullptr && p.disabled()) {
    s.installed = false;
    s.message = std::string(p.disabled_message);
    return s;
  }
  if (s.binary_path.empty()) return s;
  struct stat st;
  if (::stat(s.binary_path.c_str(), &st) != 0) {
    s.installed = false;
    s.message = fmt::format("{} plugin is installed, but Wispen hook binary is missing at {}",
                            p.word, s.binary_path);
    return s;
  }
  auto text = detail::readHookFile(s.plugin_path);
  if (!text || !*text || !NamesHandler(p, **text, s.binary_path) ||
      detail::containsText(**text, kPluginPlaceholderPrefix)) {
    s.installed = false;
    s.message = fmt::format("{} plugin at {} does not reference the active Wispen hook binary",
                            p.word, s.plugin_path);
  }
  return s;
}

}  // namespace

std::optional<fs::path> StaleDefaultPlugin(std::string_view marker, const char* config_env,
                                           const Result<fs::path>& candidate, const Level& level,
                                           Result<fs::path> (*current_path)(const Level&)) {
  if (!IsUser(level)) return std::nullopt;
  if (sys::GetenvOr(config_env).empty()) return std::nullopt;
  if (!candidate) return std::nullopt;
  auto current = current_path(level);
  if (!current || candidate->string() == current->string()) return std::nullopt;
  if (SameFolder(candidate->parent_path(), current->parent_path())) return std::nullopt;
  if (!OwnPluginAt(marker, *candidate)) return std::nullopt;
  return *candidate;
}

PluginStatus PluginStatusOf(const PluginRuntime& p, const runtimeHookResult& r,
                            const Level& level) {
  PluginStatus s;
  s.installed = r.Installed;
  s.binary_path = r.BinaryPath;
  s.plugin_path = r.SettingsPath;
  s.message = r.Message;
  s = Reachable(p, std::move(s));
  if (!s.installed || p.installed_rule == nullptr) return s;
  return p.installed_rule(std::move(s), level);
}

runtimeHooks PluginRuntimeHooks(const PluginRuntime& p) {
  runtimeHooks r;
  r.displayName = std::string(p.display);
  r.settingsPath = p.path;
  r.write = [&p](const fs::path& file, const fs::path& handler, const std::string& log,
                 const fs::path& config) { return WritePlugin(p, file, handler, log, config); };
  r.remove = [&p](const fs::path& file) { return RemoveOwn(p.marker, file); };
  r.installed = [&p](const fs::path& file) { return OwnPluginAt(p.marker, file); };
  return r;
}

namespace detail {

bool containsText(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

void replaceAllText(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

Status writeWholeFile(const fs::path& path, std::string_view text) {
  if (auto st = foreignfile::Write(path, text, 0644); !st) return st.error();
  // A rewrite of an own file written with other bits still ends 0644.
  auto target = foreignfile::WriteTarget(path);
  if (target && ::chmod(target->c_str(), 0644) != 0) {
    return sys::ErrnoError(errno, "chmod", *target);
  }
  return {};
}

Result<std::string> renderArgvTemplate(std::string_view templ, std::string_view platform,
                                       std::string_view marker, const std::string& handler,
                                       const std::string& log_path, const std::string& config_path,
                                       std::string_view what) {
  json::Writer w;
  w.BeginArray();
  for (const std::string& arg : extensionArgv(platform, handler, log_path, config_path)) {
    w.String(arg);
  }
  w.EndArray();
  std::string text(templ);
  replaceAllText(text, kManagedMarkerPlaceholder, marker);
  if (!containsText(text, kArgvPlaceholder)) {
    return errors::Errorf("{} template is missing the {} placeholder", what, kArgvPlaceholder);
  }
  replaceAllText(text, kArgvPlaceholder, w.str());
  if (containsText(text, kPluginPlaceholderPrefix)) {
    return errors::Errorf("{} template contains unresolved Wispen placeholders", what);
  }
  return text;
}

std::string jsStringLiteral(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace detail

std::string EncodePluginStatus(const PluginStatus& status) {
  json::Writer w;
  w.BeginObject();
  w.Key("installed");
  w.Bool(status.installed);
  auto text = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  auto list = [&](std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    w.Key(key);
    w.BeginArray();
    for (const std::string& v : values) w.String(v);
    w.EndArray();
  };
  text("binary_path", status.binary_path);
  text("plugin_path", status.plugin_path);
  text("message", status.message);
  list("ignored_plugin_paths", status.ignored_plugin_paths);
  text("default_plugin_path", status.default_plugin_path);
  list("config_advice", status.config_advice);
  w.EndObject();
  return w.Take();
}

}  // namespace wispen::endpoint::hooks
