// The hook handler's own diagnostic logs: one "hooks.log" per platform folder
// under ~/.wispen and one file per session in its "logs" folder, each entry a
// JSON object on one line. Never writes under the CLI's base directory and
// never fails towards the caller. Depends on lib/ layers only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::hookhandler::logging {

namespace fs = std::filesystem;

// "hooks.log" is rotated once it grows past this many bytes.
inline constexpr int64_t kMaxLogBytes = 10 * 1024 * 1024;
inline constexpr int kKeepArchives = 5;

// The user's home folder: HOME when set, else the password database's entry
// of the current user; "" when neither is known.
std::string HomeDir();
// ".wispen" in the home folder, or ".wispen" relative to the current folder
// when no home is known.
fs::path HookHome();
// The folder name of a platform word: the words that have a folder of their
// own keep it, the three Devin words share Devin's, and every other word
// (an unknown one too) is Claude Code's.
std::string StateDirName(std::string_view platform);
fs::path GetStateDir(std::string_view platform);
fs::path GetLogFile(std::string_view platform);
fs::path GetSessionLogDir(std::string_view platform);
// Whether a session id may name a file: ^[A-Za-z0-9][A-Za-z0-9._:-]{0,199}$.
// Any other id (a path, "..", an empty text) never names a file.
bool SafeSessionID(std::string_view session_id);
// "<logs>/<id>.log"; empty for an id that may not name a file.
fs::path GetSessionLogFile(std::string_view platform, std::string_view session_id);

// Create the platform folder or its "logs" folder (0755), only when the
// home folder exists; otherwise the home folder's error.
Status EnsureStateDir(std::string_view platform);
Status EnsureSessionLogDir(std::string_view platform);

// Renames `path` to numbered archives, keeping `keep` (5 when 0 or less):
// archives numbered keep and above are removed first, the others shift up by
// one, and the log becomes ".1". A missing archive is skipped.
Status RotateLog(const fs::path& path, int keep);
// Rotates "hooks.log" of the platform when it is larger than 10 MiB.
Result<bool> RotateLogIfNeededForPlatform(std::string_view platform);

// One key-value pair of an entry.
using Pair = std::pair<std::string, json::Value>;
using Pairs = std::vector<Pair>;

// Whether a session id is safe or not, the entries keep it unchanged.
class Logger {
 public:
  Logger() = default;
  Logger(std::string hook_name, fs::path log_file, std::string session_id, std::string platform)
      : hook_name_(std::move(hook_name)),
        log_file_(std::move(log_file)),
        session_id_(std::move(session_id)),
        platform_(std::move(platform)) {}

  const std::string& hook_name() const { return hook_name_; }
  const fs::path& log_file() const { return log_file_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& platform() const { return platform_; }

  // Each appends one entry; failures print a "logging: ..." line on
  // standard error and are otherwise ignored. Error also prints
  // "[hook] ERROR: message" on standard error.
  void Debug(std::string_view message, const Pairs& pairs = {}) const;
  void Info(std::string_view message, const Pairs& pairs = {}) const;
  void Warn(std::string_view message, const Pairs& pairs = {}) const;
  void Error(std::string_view message, const Pairs& pairs = {}) const;

  // The entry line the logger would write (without its line feed).
  std::string EntryLine(std::string_view level, std::string_view message,
                        const Pairs& pairs) const;

 private:
  void Write(std::string_view level, std::string_view message, const Pairs& pairs) const;
  std::string hook_name_;
  fs::path log_file_;
  std::string session_id_;
  std::string platform_;
};

// The platform logger: entries go to "hooks.log".
Logger NewLoggerForPlatform(std::string_view hook_name, std::string_view platform);
// The session logger: entries go to the session's own file, or to "hooks.log"
// when the id may not name a file.
Logger NewSessionLogger(std::string_view hook_name, std::string_view platform,
                        std::string_view session_id);

// UTC, seconds precision, RFC 3339 ("2026-01-02T03:04:05Z").
std::string FormatSeconds(std::chrono::system_clock::time_point t);

}  // namespace wispen::hookhandler::logging
