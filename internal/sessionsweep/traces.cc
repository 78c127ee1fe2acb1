// Session telemetry read from the runtime log: the sessions a sweep wrote, and
// on every heartbeat the sessions any writer added since the last one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/morvellan/morvellan.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "internal/telemetry/telemetry.h"
#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::sessionsweep {

namespace mo = morvellanobserve;

namespace {

constexpr size_t kBuffer = 65536;
constexpr int64_t kMaxHeartbeatBytes = 67108864;
constexpr auto kMaxPositionAge = std::chrono::hours(72);

std::string Text(const json::Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return "";
  const json::Value* v = obj->Find(key);
  return v != nullptr && v->is_string() ? v->text() : "";
}

}  // namespace

TimePoint DefaultLiveTraceNow() { return sys::Now(); }
bool DefaultConnected(bool user_mode) { return morvellan::Connected(user_mode); }

int64_t LogSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

std::pair<std::vector<SweptSession>, int64_t> SessionsInLog(const std::string& path,
                                                            int64_t offset,
                                                            std::string_view source,
                                                            std::optional<TimePoint> limit) {
  std::vector<SweptSession> out;
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {out, offset};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size < offset) return {out, offset};
  if (::lseek(fd.get(), offset, SEEK_SET) < 0) return {out, offset};
  std::string needle = source.empty() ? "" : fmt::format("\"{}\"", source);
  std::set<std::pair<std::string, std::string>> seen;
  int64_t pos = offset;
  std::string pending;
  char buf[kBuffer];
  auto handle = [&](std::string_view line) {
    if (!needle.empty() && line.find(needle) == std::string_view::npos) return;
    auto v = json::Parse(line);
    if (!v || !v->is_object()) return;
    const json::Value* session = v->Find("session");
    if (session == nullptr || !session->is_object()) return;
    std::string id = Text(session, "id");
    const json::Value* harness = v->Find("harness");
    std::string name = Text(harness, "name");
    std::string method = Text(harness, "collection_method");
    if (id.empty() || name.empty() || method.empty()) return;
    if (!source.empty() && method != source) return;
    if (limit && method == "poll") {
      auto t = mo::DefaultParseTimestamp(Text(&*v, "timestamp"));
      if (!t || t->ToTimePoint() < *limit) return;
    }
    if (seen.insert({name, id}).second) out.push_back({name, id});
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      handle(std::string_view(pending).substr(start, nl - start));
      pos += static_cast<int64_t>(nl - start + 1);
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  return {out, pos};
}

std::string RuntimeLogID(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return "";
  std::string head;
  char buf[kBuffer];
  while (head.size() < kBuffer) {
    ssize_t n = ::read(fd.get(), buf, kBuffer - head.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
    if (head.find('\n') != std::string::npos) break;
  }
  auto nl = head.find('\n');
  if (nl == std::string::npos) return "";
  return crypto::Sha256Hex(std::string_view(head).substr(0, nl + 1)).substr(0, 32);
}

std::vector<LiveTracePart> LiveTraceParts(const std::string& log_path, int64_t offset,
                                          const std::string& log_id, TimePoint saved,
                                          int64_t size, const std::string& current_id) {
  (void)saved;
  bool live = log_id.empty() || log_id == current_id;
  if (live && size >= offset) {
    if (size - offset > kMaxHeartbeatBytes) return {};
    return {{log_path, offset}};
  }
  if (log_id.empty()) return {{log_path, 0}};
  std::vector<LiveTracePart> before;  // archives looked at before the match, newest first
  std::optional<LiveTracePart> found;
  for (int i = 1; i <= 5; ++i) {
    std::string archive = log_path + "." + std::to_string(i);
    struct stat st;
    if (::stat(archive.c_str(), &st) != 0) continue;
    if (RuntimeLogID(archive) == log_id) {
      found = LiveTracePart{archive, offset};
      break;
    }
    before.push_back({archive, 0});
  }
  std::vector<LiveTracePart> parts;
  if (found) parts.push_back(*found);
  for (auto it = before.rbegin(); it != before.rend(); ++it) parts.push_back(*it);
  parts.push_back({log_path, 0});
  int64_t total = 0;
  for (const auto& p : parts) {
    int64_t s = p.path == log_path ? size : LogSize(p.path);
    total += std::max<int64_t>(0, s - p.offset);
  }
  if (total > kMaxHeartbeatBytes) return {};
  return parts;
}

void RecordLocalTraces(std::string_view source, bool user_mode, const BackfillResult& r) {
  if (r.Sessions.empty()) return;
  if (Connected(user_mode)) return;
  std::vector<telemetry::Trace> traces;
  for (const auto& s : r.Sessions) traces.push_back({s.Harness, s.ID});
  (void)telemetry::RecordTraces(source, traces);
}

void RecordLiveTraces(const std::string& log_path, bool user_mode) {
  if (!AnalyticsEnabled()) return;
  TimePoint now = LiveTraceNow();
  int64_t size = LogSize(log_path);
  std::string id = RuntimeLogID(log_path);
  auto pos = telemetry::LiveTrace();
  telemetry::LiveTracePosition next{size, id, now};
  if (pos && pos->saved_at != TimePoint{} && now - pos->saved_at <= kMaxPositionAge) {
    auto parts = LiveTraceParts(log_path, pos->offset, pos->log_id, pos->saved_at, size, id);
    if (!parts.empty()) {
      TimePoint limit = pos->saved_at - kMaxPositionAge;
      BackfillResult found;
      std::set<std::pair<std::string, std::string>> seen;
      int64_t new_offset = size;
      for (const auto& part : parts) {
        auto [sessions, end] = SessionsInLog(part.path, part.offset, "", limit);
        if (part.path == log_path) new_offset = end;
        for (auto& s : sessions) {
          if (seen.insert({s.Harness, s.ID}).second) found.Sessions.push_back(std::move(s));
        }
      }
      next.offset = new_offset;
      (void)telemetry::SetLiveTrace(next);
      RecordLocalTraces("live", user_mode, found);
      return;
    }
  }
  (void)telemetry::SetLiveTrace(next);
}

}  // namespace wispen::sessionsweep
