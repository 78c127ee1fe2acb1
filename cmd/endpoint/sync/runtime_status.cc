#include "cmd/endpoint/sync/runtime_status.h"

#include <time.h>

namespace wispen::cmd {

std::string statusUTCSeconds(int64_t unix_ms) {
  if (unix_ms <= 0) return "";
  const time_t secs = static_cast<time_t>(unix_ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace wispen::cmd
