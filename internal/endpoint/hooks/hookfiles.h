// The hook files frame: the status record of the runtimes whose hooks live
// in JSON hook files, and the entry those files hold. Each runtime's
// installer (under runtimes/<name>/install/) installs, reports and removes
// its own entries through the installer frame and keeps every foreign entry,
// member and file. Part of internal/endpoint/hooks.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/hooks.h"

namespace wispen::endpoint::hooks {

// The status record every runtime reports: `installed` always, then the
// extras, the handler path, the runtime file under the runtime's own key and
// the message (the texts left out when empty, `needs_reinstall` when false).
struct HookFileStatus {
  bool installed = false;
  bool needs_reinstall = false;
  std::string binary_path;
  std::string path;
  std::string message;
};
// The status as one JSON object with the given key for the runtime file.
std::string EncodeHookFileStatus(const HookFileStatus& status, std::string_view path_key);

// One entry of a hooks file: command, matcher (left out when empty)
// and timeout in seconds (left out when 0), in that order.
struct HookRef {
  std::string Command;
  std::string Matcher;
  int64_t Timeout = 0;
};

// The frame operations on `record` (installRuntimeHooks,
// uninstallRuntimeHooks, runtimeHookStatus), each result as a status record.
Result<HookFileStatus> installHookFile(const runtimeHooks& record, const Level& level,
                                       const std::string& log_path, bool user_mode);
Result<HookFileStatus> uninstallHookFile(const runtimeHooks& record, const Level& level,
                                         const std::string& log_path, bool user_mode);
HookFileStatus hookFileStatus(const runtimeHooks& record, const Level& level,
                              const std::string& log_path, bool user_mode);

// The three frame operations over the record `Record` returns, as the entry
// points of a runtime whose hooks are one file of the frame: its callers and
// its target row take them as `HookFileOps<XRuntime>::Install` and so on.
template <const runtimeHooks& (*Record)()>
struct HookFileOps {
  static Result<HookFileStatus> Install(const Level& level, const std::string& log_path,
                                        bool user_mode) {
    return installHookFile(Record(), level, log_path, user_mode);
  }
  static Result<HookFileStatus> Uninstall(const Level& level, const std::string& log_path,
                                          bool user_mode) {
    return uninstallHookFile(Record(), level, log_path, user_mode);
  }
  static HookFileStatus Status(const Level& level, const std::string& log_path, bool user_mode) {
    return hookFileStatus(Record(), level, log_path, user_mode);
  }
};

namespace detail {

// The frame result as a status record.
HookFileStatus statusFromResult(const runtimeHookResult& r);

// The frame result as a runtime's own status record: Installed, BinaryPath,
// the runtime file in the member `Path` and Message; its other members as
// they start.
template <class Record, std::string Record::*Path>
Record ownStatusFromResult(const runtimeHookResult& r) {
  Record s;
  s.Installed = r.Installed;
  s.BinaryPath = r.BinaryPath;
  s.*Path = r.SettingsPath;
  s.Message = r.Message;
  return s;
}
}  // namespace detail

}  // namespace wispen::endpoint::hooks
