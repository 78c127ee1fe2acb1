#include "cmd/endpoint_sync.h"

#include <time.h>

#include <thread>

#include "internal/endpoint/config/config.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

bool syncUserMode(const cli::Command& c) {
  return c.LookupFlag("user")->Bool() && !c.LookupFlag("system")->Bool();
}

std::string syncLogPath(const std::string& flag, bool user_mode) {
  if (!sys::TrimSpace(flag).empty()) return flag;
  if (auto cfg = endpoint::config::Load(user_mode); cfg && !cfg->log_path.empty()) {
    return cfg->log_path;
  }
  if (user_mode) return (endpoint::config::UserBaseDir() / "logs" / "runtime.jsonl").string();
  return endpoint::config::SystemLogPath().string();
}

Status checkRotateFloor(int64_t rotate) {
  if (rotate != 0 && rotate < kSyncRotateFloor) {
    return errors::Errorf(
        "--rotate-bytes must be at least {}, the size every Wispen writer rotates the runtime log "
        "at",
        kSyncRotateFloor);
  }
  return {};
}

void addSyncModeFlags(cli::Command& c) {
  c.Flags().Bool("json", 0, false, "Print the result as JSON");
  c.Flags().Bool("user", 0, true, "Use per-user endpoint paths");
  c.Flags().Bool("system", 0, false, "Use system endpoint paths");
}

void addSyncRunFlags(cli::Command& c) {
  c.Flags().String("log-path", 0, "", "Runtime JSONL log path (default resolved endpoint log)");
  c.Flags().Bool(
      "print", 0, false,
      "Print mapped events as JSON without writing them or advancing the cursor (dry run)");
  c.Flags().Bool("watch", 0, false,
                 "Sweep continuously on --interval (default: one sweep then exit)");
  c.Flags().Duration("interval", 0, std::chrono::minutes(1), "Sweep interval for --watch");
  c.Flags().Int("rotate-bytes", 0, 0,
                "Rotate the runtime log at this many bytes while this sync writes it (default "
                "10485760, the size every Wispen writer uses; must not be smaller)");
}

std::string syncLocalTime(int64_t unix_ms) {
  time_t secs = static_cast<time_t>(unix_ms / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

bool defaultWatchSleep(std::chrono::nanoseconds d) {
  std::this_thread::sleep_for(d);
  return true;
}

}  // namespace wispen::cmd
