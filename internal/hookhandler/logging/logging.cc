#include "internal/hookhandler/logging/logging.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/core.h>

#include "lib/civil/civil.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler::logging {

namespace {

bool IsDir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status HomeExists() {
  std::string home = HomeDir();
  if (home.empty()) return errors::New("home directory is unknown");
  struct stat st;
  if (::stat(home.c_str(), &st) != 0) return sys::ErrnoError(errno, "stat", home);
  if (!S_ISDIR(st.st_mode)) return errors::Errorf("home directory {} is not a directory", home);
  return {};
}

Status MakeDir(const fs::path& dir) {
  if (IsDir(dir)) return {};
  if (Status home = HomeExists(); !home) return home;
  return sys::MkdirAll(dir, 0755);
}

}  // namespace

std::string HomeDir() { return sys::AccountHome(); }

namespace {

std::string HookHomeText() {
  std::string home = HomeDir();
  if (home.empty()) return ".wispen";
  return sys::JoinPathText(std::move(home), ".wispen");
}

std::string StateDirText(std::string_view platform) {
  return sys::JoinPathText(HookHomeText(), StateDirName(platform));
}

std::string SessionLogDirText(std::string_view platform) {
  return sys::JoinPathText(StateDirText(platform), "logs");
}

}  // namespace

fs::path HookHome() { return fs::path(HookHomeText()); }

std::string StateDirName(std::string_view platform) {
  namespace catalog = runtimes::catalog;
  const std::optional<catalog::Runtime> runtime = catalog::FindPlatform(platform);
  return std::string(catalog::HookStateDir(runtime.value_or(catalog::FrameRuntime())));
}

fs::path GetStateDir(std::string_view platform) { return fs::path(StateDirText(platform)); }
fs::path GetLogFile(std::string_view platform) {
  return fs::path(sys::JoinPathText(StateDirText(platform), "hooks.log"));
}
fs::path GetSessionLogDir(std::string_view platform) {
  return fs::path(SessionLogDirText(platform));
}

bool SafeSessionID(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

fs::path GetSessionLogFile(std::string_view platform, std::string_view session_id) {
  if (!SafeSessionID(session_id)) return {};
  std::string file = sys::JoinPathText(SessionLogDirText(platform), session_id);
  file += ".log";
  return fs::path(std::move(file));
}

Status EnsureStateDir(std::string_view platform) { return MakeDir(GetStateDir(platform)); }
Status EnsureSessionLogDir(std::string_view platform) {
  return MakeDir(GetSessionLogDir(platform));
}

Status RotateLog(const fs::path& path, int keep) {
  if (keep <= 0) keep = kKeepArchives;
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string base = path.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '.') {
      continue;
    }
    std::string_view digits = std::string_view(name).substr(base.size() + 1);
    uint64_t n = 0;
    auto [ptr, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (perr != std::errc() || ptr != digits.data() + digits.size()) continue;
    if (n < static_cast<uint64_t>(keep)) continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      return sys::ErrnoError(errno, "remove", it->path());
    }
  }
  for (int i = keep - 1; i >= 1; --i) {
    fs::path from = path.string() + "." + std::to_string(i);
    fs::path to = path.string() + "." + std::to_string(i + 1);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return sys::ErrnoError(errno, "rename", from);
    }
  }
  if (::rename(path.c_str(), (path.string() + ".1").c_str()) != 0) {
    return sys::ErrnoError(errno, "rename", path);
  }
  return {};
}

Result<bool> RotateLogIfNeededForPlatform(std::string_view platform) {
  const fs::path log = GetLogFile(platform);
  struct stat st;
  if (::stat(log.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return sys::ErrnoError(errno, "stat", log);
  }
  if (st.st_size <= kMaxLogBytes) return false;
  if (Status s = RotateLog(log, kKeepArchives); !s) return s.error();
  return true;
}

std::string FormatSeconds(std::chrono::system_clock::time_point t) {
  // The date from the day count rather than gmtime_r, whose first call sets
  // up the C library's time zone state: it reads /etc/localtime into fresh
  // buffers on every hook start, for a UTC stamp that needs none of it.
  return civil::RFC3339(std::chrono::system_clock::to_time_t(t), 0, civil::Fraction::kNone);
}

std::string Logger::EntryLine(std::string_view level, std::string_view message,
                              const Pairs& pairs) const {
  // The object of the fixed members and the pairs, a pair replacing a member
  // of its key, written as json::Encode writes it (keys in byte order)
  // straight from the texts and values given: no copy of them is built.
  const std::string timestamp = FormatSeconds(sys::Now());
  struct Member {
    std::string_view key;
    std::string_view text;
    const json::Value* value = nullptr;  // the text when null
  };
  std::vector<Member> members;
  members.reserve(5 + pairs.size());
  members.push_back({"timestamp", timestamp});
  members.push_back({"hook", hook_name_});
  members.push_back({"level", level});
  members.push_back({"message", message});
  if (!session_id_.empty()) members.push_back({"session_id", session_id_});
  for (const auto& [key, value] : pairs) {
    auto same = std::find_if(members.begin(), members.end(),
                             [&key](const Member& m) { return m.key == key; });
    if (same != members.end()) {
      same->value = &value;
    } else {
      members.push_back({key, {}, &value});
    }
  }
  // The keys are distinct: a plain sort gives the writer's order. A
  // string_view compares bytes as unsigned values, as std::string does.
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.key < b.key; });
  json::Writer w;
  w.BeginObject();
  for (const Member& m : members) {
    w.Key(m.key);
    if (m.value != nullptr) {
      w.Write(*m.value);
    } else {
      w.String(m.text);
    }
  }
  w.EndObject();
  return w.Take();
}

void Logger::Write(std::string_view level, std::string_view message, const Pairs& pairs) const {
  if (log_file_.empty()) return;
  int fd = ::open(log_file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  // One append per entry: the JSON and its line feed together.
  std::string whole = EntryLine(level, message, pairs);
  whole += '\n';
  ssize_t n = ::write(fd, whole.data(), whole.size());
  if (n < 0) {
    std::fprintf(stderr, "logging: failed to write log entry to %s: %s\n", log_file_.c_str(),
                 std::strerror(errno));
  }
  if (::close(fd) != 0) {
    std::fprintf(stderr, "logging: failed to close log file %s: %s\n", log_file_.c_str(),
                 std::strerror(errno));
  }
}

void Logger::Debug(std::string_view m, const Pairs& p) const { Write("debug", m, p); }
void Logger::Info(std::string_view m, const Pairs& p) const { Write("info", m, p); }
void Logger::Warn(std::string_view m, const Pairs& p) const { Write("warn", m, p); }
void Logger::Error(std::string_view m, const Pairs& p) const {
  Write("error", m, p);
  std::fprintf(stderr, "[%s] ERROR: %.*s\n", hook_name_.c_str(), static_cast<int>(m.size()),
               m.data());
}

Logger NewLoggerForPlatform(std::string_view hook_name, std::string_view platform) {
  (void)EnsureStateDir(platform);
  return Logger(std::string(hook_name), GetLogFile(platform), "", std::string(platform));
}

Logger NewSessionLogger(std::string_view hook_name, std::string_view platform,
                        std::string_view session_id) {
  fs::path file = GetSessionLogFile(platform, session_id);
  if (file.empty()) {
    (void)EnsureStateDir(platform);
    file = GetLogFile(platform);
  } else {
    (void)EnsureSessionLogDir(platform);
  }
  return Logger(std::string(hook_name), file, std::string(session_id), std::string(platform));
}

}  // namespace wispen::hookhandler::logging
