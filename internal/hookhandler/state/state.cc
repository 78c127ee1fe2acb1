#include "internal/hookhandler/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "internal/hookhandler/logging/logging.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/statefile/statefile.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::hookhandler::state {

namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

constexpr auto kStaleAfter = std::chrono::hours(2);
constexpr auto kMarkerMaxAge = std::chrono::hours(24 * 14);

std::mutex& Mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Holds the process mutex and, when it can be had, the file lock.
class Guard {
 public:
  explicit Guard(const std::string& state_path) : lock_(Mutex()) {
    fd_ = ::open((state_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return;
    auto held = morvellanobserve::filelock::Exclusive(fd_);
    if (held) held_ = *held;
  }
  ~Guard() {
    if (held_) (void)held_->Release();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  std::lock_guard<std::mutex> lock_;
  int fd_ = -1;
  std::optional<morvellanobserve::filelock::Lock> held_;
};

std::string NowText() { return logging::FormatSeconds(sys::Now()); }

std::optional<TimePoint> ParseTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto t = morvellanobserve::DefaultParseTimestamp(text);
  if (!t) return std::nullopt;
  return t->ToTimePoint();
}

std::string TextMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

std::string StatePath(std::string_view platform) {
  return (logging::GetStateDir(platform) / "state.json").string();
}

// Applies `change` to the session's entry (created now when missing) and
// writes the file when `change` reports a change.
template <class F>
Result<bool> Update(const std::string& platform, const std::string& path,
                    const std::string& session_id, F change) {
  (void)logging::EnsureStateDir(platform);
  Guard guard(path);
  // A link or another account's file in the state file's place is refused
  // rather than read as empty and replaced.
  if (auto safe = statefile::Check(path); !safe) return safe.error();
  StateMap sessions = LoadStateFile(path);
  bool created = false;
  auto it = sessions.find(session_id);
  if (it == sessions.end()) {
    SessionData data;
    data.created_at = NowText();
    it = sessions.emplace(session_id, std::move(data)).first;
    created = true;
  }
  bool changed = change(it->second);
  if (!changed && !created) return false;
  if (Status s = SaveStateFile(path, sessions); !s) return s.error();
  return changed;
}

}  // namespace

StateMap LoadStateFile(const std::string& path) {
  StateMap out;
  auto bytes = statefile::Read(path);
  if (!bytes) return out;
  auto doc = json::Parse(*bytes);
  if (!doc || !doc->is_object()) return out;
  for (const json::Member& m : doc->members()) {
    if (!m.value.is_object()) continue;
    SessionData d;
    const json::Value* flag = m.value.Find("prompt_emitted");
    d.prompt_emitted = flag != nullptr && flag->AsBool();
    d.prompt_emitted_at = TextMember(m.value, "prompt_emitted_at");
    d.last_reply_id = TextMember(m.value, "last_reply_id");
    d.last_reply_at = TextMember(m.value, "last_reply_at");
    d.created_at = TextMember(m.value, "created_at");
    out[m.key] = std::move(d);
  }
  return out;
}

Status SaveStateFile(const std::string& path, const StateMap& sessions) {
  json::Value doc = json::Value::Object();
  for (const auto& [id, d] : sessions) {
    json::Value v = json::Value::Object();
    if (d.prompt_emitted) v.Set("prompt_emitted", json::Value::Bool(true));
    if (!d.prompt_emitted_at.empty())
      v.Set("prompt_emitted_at", json::Value::String(d.prompt_emitted_at));
    if (!d.last_reply_id.empty()) v.Set("last_reply_id", json::Value::String(d.last_reply_id));
    if (!d.last_reply_at.empty()) v.Set("last_reply_at", json::Value::String(d.last_reply_at));
    if (!d.created_at.empty()) v.Set("created_at", json::Value::String(d.created_at));
    doc.Set(id, std::move(v));
  }
  json::WriteOptions opts;
  opts.indent = true;
  const std::string bytes = json::Encode(doc, opts);
  const fs::path target(path);
  std::string tmpl = (target.parent_path() / "state.json.XXXXXX.tmp").string();
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return sys::ErrnoError(errno, "create temporary state file", target.parent_path());
  auto fail = [&](int err, std::string_view op) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return sys::ErrnoError(err, op, tmpl);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0) return fail(errno, "chmod");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return sys::ErrnoError(err, "close", tmpl);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return sys::ErrnoError(err, "rename", tmpl);
  }
  return {};
}

SessionState::SessionState(std::string session_id, std::string platform)
    : session_id_(std::move(session_id)),
      path_(StatePath(platform)),
      platform_(std::move(platform)) {}

SessionState NewSessionState(std::string_view session_id, std::string_view platform) {
  return SessionState(std::string(session_id), std::string(platform));
}

Status SessionState::Register() {
  auto r = Update(platform_, path_, session_id_, [](SessionData&) { return false; });
  if (!r) return r.error();
  return {};
}

bool SessionState::HasPromptEmitted() {
  Guard guard(path_);
  StateMap sessions = LoadStateFile(path_);
  auto it = sessions.find(session_id_);
  return it != sessions.end() && it->second.prompt_emitted;
}

Status SessionState::SetPromptEmitted() {
  auto r = Update(platform_, path_, session_id_, [](SessionData& d) {
    d.prompt_emitted = true;
    d.prompt_emitted_at = NowText();
    return true;
  });
  if (!r) return r.error();
  return {};
}

Result<bool> SessionState::MarkPromptEmittedIfNeeded() {
  return Update(platform_, path_, session_id_, [](SessionData& d) {
    if (d.prompt_emitted) return false;
    d.prompt_emitted = true;
    d.prompt_emitted_at = NowText();
    return true;
  });
}

Result<bool> SessionState::MarkReplyRecorded(std::string_view reply_id) {
  const std::string id(reply_id);
  return Update(platform_, path_, session_id_, [&id](SessionData& d) {
    if (d.last_reply_id == id) return false;
    d.last_reply_id = id;
    d.last_reply_at = NowText();
    return true;
  });
}

Result<int> CleanupStaleForPlatform(std::string_view platform) {
  const std::string path = StatePath(platform);
  (void)logging::EnsureStateDir(platform);
  Guard guard(path);
  auto bytes = statefile::Read(path);
  if (!bytes) return 0;
  auto doc = json::Parse(*bytes);
  if (!doc || !doc->is_object()) return 0;
  StateMap sessions = LoadStateFile(path);
  const TimePoint now = sys::Now();
  const TimePoint cutoff = now - kStaleAfter;
  auto recent = [&](const std::string& text) {
    auto t = ParseTime(text);
    return t && now - *t < kMarkerMaxAge;
  };
  int removed = 0;
  for (auto it = sessions.begin(); it != sessions.end();) {
    const SessionData& d = it->second;
    bool keep = recent(d.last_reply_at) || (d.prompt_emitted && recent(d.prompt_emitted_at));
    if (!keep) {
      auto created = ParseTime(d.created_at);
      if (!created || *created < cutoff) {
        const fs::path log = logging::GetSessionLogFile(platform, it->first);
        if (!log.empty()) ::unlink(log.c_str());
        it = sessions.erase(it);
        ++removed;
        continue;
      }
    }
    ++it;
  }
  if (removed > 0) {
    if (Status s = SaveStateFile(path, sessions); !s) return s.error();
  }
  return removed;
}

}  // namespace wispen::hookhandler::state
