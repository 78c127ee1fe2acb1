#include "internal/ci/validate.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "internal/ci/ci_detail.h"
#include "internal/ci/ci_row.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::ci {
namespace {

constexpr size_t kMaxLine = 4 << 20;
constexpr size_t kInitialBuffer = 64 << 10;

using detail::Blank;

std::vector<std::string> WantedHarnesses(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : comma - start);
    if (!Blank(item)) out.emplace_back(sys::TrimSpace(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// `n` names `r` by its OTLP target word or its id.
bool Names(std::string_view n, runtimes::catalog::Runtime r) {
  return n == runtimes::catalog::OtlpTarget(r) || n == runtimes::catalog::Id(r);
}

// One harness the validation asks for: a CI runtime (one with a row of the
// CI harness table) is named by its OTLP target word or its id, and its
// events by either; any other name is compared as it is.
struct WantedHarness {
  std::string name;
  std::optional<runtimes::catalog::Runtime> ci_runtime;
};

std::vector<WantedHarness> ResolveWanted(const std::vector<std::string>& names) {
  std::vector<WantedHarness> out;
  for (const std::string& n : names) {
    WantedHarness w{n, std::nullopt};
    runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
      if (!w.ci_runtime && HasCIRow(d) && Names(n, d.runtime)) w.ci_runtime = d.runtime;
    });
    out.push_back(std::move(w));
  }
  return out;
}

bool HarnessMatches(const std::vector<WantedHarness>& wanted, std::string_view event_harness) {
  if (wanted.empty()) return true;
  std::string_view got = sys::TrimSpace(event_harness);
  for (const auto& w : wanted) {
    if (w.ci_runtime ? Names(got, *w.ci_runtime) : w.name == got) return true;
  }
  return false;
}

struct ReadOutcome {
  std::vector<std::string> malformed;
  int64_t matched = 0;
};

// Calls `line` for each line (without its line feed) with its number; stops
// with an error text for an unreadable file or an over-long line.
template <class F>
std::string ForEachLine(const std::string& path, F&& line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sys::ErrnoError(errno, "open", path).Message();
  sys::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys::ErrnoError(errno, "stat", path).Message();
  if (!S_ISREG(st.st_mode)) return fmt::format("open {}: not a regular file", path);
  std::string buf;
  buf.resize(kInitialBuffer);
  size_t have = 0;
  int64_t number = 0;
  bool eof = false;
  while (true) {
    size_t scan_from = 0;
    while (true) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + scan_from, '\n',
                                                            have - scan_from));
      if (nl == nullptr) break;
      size_t len = static_cast<size_t>(nl - (buf.data() + scan_from));
      if (len > kMaxLine) {
        return fmt::format("line {}: longer than the {}-byte line limit", number + 1, kMaxLine);
      }
      line(++number, std::string_view(buf.data() + scan_from, len));
      scan_from += len + 1;
    }
    if (scan_from > 0) {
      std::memmove(buf.data(), buf.data() + scan_from, have - scan_from);
      have -= scan_from;
    }
    if (eof) {
      if (have > kMaxLine) {
        return fmt::format("line {}: longer than the {}-byte line limit", number + 1, kMaxLine);
      }
      if (have > 0) line(++number, std::string_view(buf.data(), have));
      return "";
    }
    if (have > kMaxLine) {
      return fmt::format("line {}: longer than the {}-byte line limit", number + 1, kMaxLine);
    }
    if (have == buf.size()) buf.resize(std::min(buf.size() * 2, kMaxLine + 2));
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", path).Message();
    }
    if (n == 0) {
      eof = true;
    } else {
      have += static_cast<size_t>(n);
    }
  }
}

ReadOutcome ReadEvents(const std::string& path, const std::vector<WantedHarness>& wanted,
                       std::chrono::system_clock::time_point since) {
  ReadOutcome out;
  const bool filtered = since != std::chrono::system_clock::time_point{};
  const auto since_time = morvellanobserve::Time::FromTimePoint(since);
  std::string err = ForEachLine(path, [&](int64_t number, std::string_view text) {
    if (Blank(text)) return;
    auto event = morvellanobserve::UnmarshalEvent(text);
    if (!event) {
      if (!filtered) out.malformed.push_back(fmt::format("line {}: {}", number, event.error()));
      return;
    }
    if (filtered) {
      auto ts = morvellanobserve::ParseTimestamp(event->timestamp);
      if (!ts) return;
      if (ts->unix_seconds < since_time.unix_seconds ||
          (ts->unix_seconds == since_time.unix_seconds && ts->nanos < since_time.nanos)) {
        return;
      }
    }
    if (auto st = morvellanobserve::Validate(*event); !st) {
      out.malformed.push_back(fmt::format("line {}: {}", number, st.error()));
      return;
    }
    if (HarnessMatches(wanted, event->harness.name)) ++out.matched;
  });
  if (!err.empty()) out.malformed.push_back(err);
  return out;
}

ValidationStage Stage(std::string name, std::string target, bool ok, std::string message,
                      std::string evidence) {
  return ValidationStage{std::move(name),     std::move(target),  ok ? "ok" : "fail",
                         ok ? "info" : "high", std::move(message), std::move(evidence)};
}

}  // namespace

ValidationResult Validate(const std::string& log_path, int64_t min_events, std::string_view harness,
                          std::chrono::system_clock::time_point since) {
  if (min_events < 1) min_events = 1;
  ValidationResult r;
  r.LogPath = log_path;
  std::string stamp = morvellanobserve::FormatTimestamp(sys::Now());
  r.GeneratedAt = stamp.size() >= 19 ? stamp.substr(0, 19) + "Z" : stamp;
  auto finish = [&]() -> ValidationResult {
    r.Status = "ok";
    for (const auto& s : r.Stages) {
      if (s.Status == "fail") r.Status = "fail";
    }
    return r;
  };

  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0) {
    r.Stages.push_back(Stage("runtime_log_exists", log_path, false,
                             sys::ErrnoError(errno, "stat", log_path).Message(), "stat_failed"));
    return finish();
  }
  if (S_ISDIR(st.st_mode)) {
    r.Stages.push_back(Stage("runtime_log_exists", log_path, false,
                             "runtime log path is a directory", "path_is_directory"));
    return finish();
  }
  r.Stages.push_back(Stage("runtime_log_exists", log_path, true, "", "file_exists"));

  std::vector<std::string> wanted = WantedHarnesses(harness);
  ReadOutcome read = ReadEvents(log_path, ResolveWanted(wanted), since);
  if (!read.malformed.empty()) {
    r.Stages.push_back(Stage("runtime_log_parseable", log_path, false, read.malformed.front(),
                             fmt::format("malformed_lines={}", read.malformed.size())));
    return finish();
  }
  r.Stages.push_back(Stage("runtime_log_parseable", log_path, true, "", "jsonl_parse_succeeded"));

  r.EventCount = read.matched;
  std::string evidence = fmt::format("events={}", read.matched);
  if (read.matched < min_events) {
    r.Stages.push_back(Stage("event_count", Blank(harness) ? log_path : std::string(harness), false,
                             fmt::format("observed {} events, want at least {}", read.matched,
                                         min_events),
                             evidence));
    return finish();
  }
  r.Stages.push_back(Stage("event_count", log_path, true,
                           fmt::format("observed {} events", read.matched), evidence));
  if (!Blank(harness)) {
    r.Stages.push_back(Stage("harness_events", std::string(harness), true,
                             wanted.size() == 1 ? "required harness events observed"
                                                : "required harness events observed for at "
                                                  "least one configured harness",
                             ""));
  }
  return finish();
}

}  // namespace wispen::ci
