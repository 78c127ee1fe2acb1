// What the hook-file runtimes share: the status record and file helpers.
#include "internal/endpoint/hooks/hookfiles.h"

#include <unistd.h>

#include <cerrno>

#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/status_writer.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;

std::string EncodeHookFileStatus(const HookFileStatus& status, std::string_view path_key) {
  return detail::StatusWriter()
      .Bool("installed", status.installed)
      .Flag("needs_reinstall", status.needs_reinstall)
      .Text("binary_path", status.binary_path)
      .Text(path_key, status.path)
      .Text("message", status.message)
      .Take();
}

Result<HookFileStatus> installHookFile(const runtimeHooks& record, const Level& level,
                                       const std::string& log_path, bool user_mode) {
  auto r = installRuntimeHooks(record, level, log_path, user_mode);
  if (!r) return r.error();
  return detail::statusFromResult(*r);
}

Result<HookFileStatus> uninstallHookFile(const runtimeHooks& record, const Level& level,
                                         const std::string& log_path, bool user_mode) {
  auto r = uninstallRuntimeHooks(record, level, log_path, user_mode);
  if (!r) return r.error();
  return detail::statusFromResult(*r);
}

HookFileStatus hookFileStatus(const runtimeHooks& record, const Level& level,
                              const std::string& log_path, bool user_mode) {
  return detail::statusFromResult(runtimeHookStatus(record, level, log_path, user_mode));
}

namespace detail {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

bool sameFilePath(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && cleanPath(a) == cleanPath(b);
}

Error foreignOwnedFileError(const fs::path& path, std::string_view event, std::string_view command,
                            std::string_view way_out) {
  return errors::Errorf(
      "{} already defines a {} hook Wispen did not write ({}); Wispen owns that filename, so it "
      "will not overwrite it. {} and run the install again",
      path.string(), event, textquote::Quote(command), way_out);
}

Error foreignHookError(const fs::path& path, std::string_view hook, std::string_view runtime) {
  return errors::Errorf(
      "{} already defines a hook Wispen did not write ({}); Wispen owns that filename, so it "
      "will not overwrite it. Move that hook to another file in the same directory -- {} "
      "merges every hook file it finds -- and run the install again",
      path.string(), textquote::Quote(hook), runtime);
}

namespace {

struct CommandWire {
  std::string command;
};
constexpr auto JsonFields(json::Tag<CommandWire>) {
  return json::List{json::Field{"command", &CommandWire::command}};
}

}  // namespace

HookFileStatus statusFromResult(const runtimeHookResult& r) {
  HookFileStatus s;
  s.installed = r.Installed;
  s.binary_path = r.BinaryPath;
  s.path = r.SettingsPath;
  s.message = r.Message;
  return s;
}

Result<std::optional<std::string>> readHookFile(const fs::path& path) {
  return foreignfile::ReadIfExists(path);
}

Status deleteHookFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return sys::ErrnoError(errno, "remove", path);
  return {};
}

Result<rawHooksFile> parseRawHooksFile(std::string_view text, std::string_view what) {
  auto doc = parseKeepRaw(text);
  if (!doc) return doc.error();
  rawHooksFile file;
  auto hooks = hooksObjectOf(*doc, what, file.values);
  if (!hooks) return hooks.error();
  if (*hooks == nullptr) return file;
  for (const json::Member& event : (*hooks)->members()) {
    rawHookList list;
    if (event.value.is_null()) {
      list.null = true;
    } else if (!event.value.is_array()) {
      return errors::Wrap(typeMismatch(event.value.kind(), "a list"), "hooks.{}", event.key);
    } else {
      for (const json::Value& entry : event.value.items()) list.entries.push_back(entry.raw());
    }
    file.hooks[event.key] = std::move(list);
  }
  return file;
}

Result<rawHooksFile> readRawHooksFile(const fs::path& path, std::string_view what) {
  auto bytes = readHookFile(path);
  if (!bytes) return bytes.error();
  if (!*bytes) return rawHooksFile{};
  return parseRawHooksFile(**bytes, what);
}

std::string encodeRawHookLists(const std::map<std::string, rawHookList>& hooks, bool keep_null) {
  std::string out = "{";
  bool first = true;
  for (const auto& [event, list] : hooks) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, event);
    out += ':';
    if (keep_null && list.null && list.entries.empty()) {
      out += "null";
      continue;
    }
    out += '[';
    for (size_t i = 0; i < list.entries.size(); ++i) {
      if (i > 0) out += ',';
      out += list.entries[i];
    }
    out += ']';
  }
  out += '}';
  return out;
}

Status settleHooksFile(const fs::path& path, const std::map<std::string, std::string>& values,
                       bool no_events, const std::function<Status()>& write) {
  bool only_own_members = true;
  for (const auto& [key, raw] : values) {
    if (key != "version" && key != "hooks") only_own_members = false;
  }
  if (only_own_members && no_events) return deleteHookFile(path);
  return write();
}

Result<json::Value> parseKeepRaw(std::string_view text) {
  json::ParseOptions options;
  options.keep_raw = true;
  options.keep_duplicate_keys = true;
  return json::Parse(text, options);
}

Error typeMismatch(json::Kind kind, std::string_view what) {
  return errors::Wrap(json::ErrType, "cannot read a JSON {} as {}", json::KindName(kind), what);
}

Result<const json::Value*> hooksObjectOf(const json::Value& doc, std::string_view what,
                                         std::map<std::string, std::string>& values) {
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) return typeMismatch(doc.kind(), what);
  const json::Value* hooks = nullptr;
  for (const json::Member& m : doc.members()) {
    values[m.key] = m.value.raw();
    if (m.key == "hooks") hooks = &m.value;
  }
  if (hooks == nullptr || hooks->is_null()) return nullptr;
  if (!hooks->is_object()) return typeMismatch(hooks->kind(), "\"hooks\" (an object)");
  return hooks;
}

std::string entryCommand(const json::Value& entry) {
  if (!entry.is_object()) return "";
  CommandWire wire;
  if (auto st = json::DecodeFrom(entry, wire); !st) return "";
  return wire.command;
}

}  // namespace detail

}  // namespace wispen::endpoint::hooks
