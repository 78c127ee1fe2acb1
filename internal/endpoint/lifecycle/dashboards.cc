#include "internal/endpoint/lifecycle/dashboards.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/atomicfile/atomicfile.h"
#include "internal/runtimelog/config/config.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::lifecycle {

namespace fs = std::filesystem;

constexpr auto JsonFields(json::Tag<DashboardRecord>) {
  return json::List{json::Field{"version", &DashboardRecord::Version},
                    json::Field{"pid", &DashboardRecord::PID},
                    json::Field{"start_ticks", &DashboardRecord::StartTicks},
                    json::Field{"addr", &DashboardRecord::Addr},
                    json::Field{"user_mode", &DashboardRecord::UserMode}};
}

fs::path DashboardRecordsDir() { return runtimelog::config::UserBaseDir() / "dashboards"; }

DashboardRun::~DashboardRun() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  fs::remove(path_.parent_path(), ec);  // only when empty
}

std::optional<int64_t> OwnProcessStartTicks(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  const std::string proc = fmt::format("/proc/{}", pid);
  struct stat st;
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  auto stat = sys::ReadFile(proc + "/stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold anything; the fields after its
  // closing parenthesis are the state (3rd field) and the rest.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // fields[0] is the 3rd field (state), so the 22nd (start time) is fields[19].
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  int64_t ticks = 0;
  const std::string_view text = fields[19];
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), ticks);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return ticks;
}

Result<DashboardRun> RecordDashboard(const std::string& addr, bool user_mode) {
  DashboardRecord record;
  record.PID = ::getpid();
  auto ticks = OwnProcessStartTicks(record.PID);
  if (!ticks) return errors::New("cannot read this process's start time");
  record.StartTicks = *ticks;
  record.Addr = addr;
  record.UserMode = user_mode;
  const fs::path dir = DashboardRecordsDir();
  // Without a home the endpoint folder would be relative to wherever the
  // dashboard was started.
  if (!dir.is_absolute()) return errors::New("no home folder is known to record it in");
  if (Status made = sys::MkdirAll(dir, 0700); !made) return made.error();
  const fs::path path = dir / fmt::format("{}.json", record.PID);
  if (Status written = atomicfile::Write(path, json::Marshal(record, json::WriteOptions{.indent = true}) + "\n", 0600);
      !written) {
    return written.error();
  }
  return DashboardRun(path);
}

namespace {

// The record in `path` when it is a regular file of this account's.
std::optional<DashboardRecord> ReadOwnRecord(const fs::path& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  auto bytes = sys::ReadFd(fd.get(), path, 64 * 1024);
  if (!bytes) return std::nullopt;
  DashboardRecord record;
  if (!json::Unmarshal(*bytes, record)) return std::nullopt;
  return record;
}

// Whether the recorded process is still the one that wrote the record.
bool StillRuns(const DashboardRecord& r) {
  auto ticks = OwnProcessStartTicks(r.PID);
  return ticks && *ticks == r.StartTicks;
}

// Waits up to `grace` for the recorded process to end.
bool EndsWithin(const DashboardRecord& r, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (StillRuns(r)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The record files of the folder, in name order.
std::vector<fs::path> RecordFiles() {
  if (!DashboardRecordsDir().is_absolute()) return {};
  std::error_code ec;
  std::vector<fs::path> records;
  for (fs::directory_iterator it(DashboardRecordsDir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".json") records.push_back(it->path());
  }
  std::sort(records.begin(), records.end());
  return records;
}

}  // namespace

std::vector<DashboardRecord> DashboardsToStop(bool user_mode) {
  std::vector<DashboardRecord> out;
  for (const fs::path& path : RecordFiles()) {
    std::optional<DashboardRecord> r = ReadOwnRecord(path);
    if (r && StillRuns(*r) && (user_mode || !r->UserMode)) out.push_back(std::move(*r));
  }
  return out;
}

void StopDashboards(bool user_mode, UninstallReport& report) {
  for (const fs::path& path : RecordFiles()) {
    std::error_code rm_ec;
    const std::optional<DashboardRecord> r = ReadOwnRecord(path);
    if (!r || !StillRuns(*r)) {
      fs::remove(path, rm_ec);
      continue;
    }
    // A system uninstall leaves a dashboard of the user's own log running.
    if (!user_mode && r->UserMode) continue;
    const std::string what = fmt::format("the dashboard at http://{} (process {})", r->Addr, r->PID);
    const pid_t pid = static_cast<pid_t>(r->PID);
    bool ended = ::kill(pid, SIGTERM) == 0 && EndsWithin(*r, std::chrono::seconds(5));
    if (!ended && StillRuns(*r) && ::kill(pid, SIGKILL) == 0) {
      ended = EndsWithin(*r, std::chrono::seconds(2));
    }
    if (!ended && StillRuns(*r)) {
      report.Kept.push_back(what + ": it did not stop; end it with `kill " +
                            std::to_string(r->PID) + "`");
      continue;
    }
    fs::remove(path, rm_ec);
    report.Done.push_back("Stopped " + what + ": it served the endpoint this removes.");
  }
  std::error_code ec;
  if (DashboardRecordsDir().is_absolute()) fs::remove(DashboardRecordsDir(), ec);  // when empty
}

}  // namespace wispen::endpoint::lifecycle
