#include "internal/runtimelog/logscan/logscan.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/civil/civil.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimelog::logscan {

namespace {

constexpr size_t kFirstEventLines = 100;

// Reads lines of one descriptor into a buffer that starts at
// kInitialLineBuffer and doubles up to kMaxLineBytes.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) { buf_.resize(kInitialLineBuffer); }

  // The next line, or nullopt at the end, on a read error or at a line that
  // does not fit.
  std::optional<std::string_view> Next() {
    while (true) {
      if (start_ < end_) {
        const char* base = buf_.data() + start_;
        const void* nl = std::memchr(base, '\n', end_ - start_);
        if (nl != nullptr) {
          size_t len = static_cast<const char*>(nl) - base;
          start_ += len + 1;
          return Trim(std::string_view(base, len));
        }
      }
      if (eof_) {
        if (start_ >= end_) return std::nullopt;
        std::string_view last(buf_.data() + start_, end_ - start_);
        start_ = end_;
        return Trim(last);
      }
      if (!Fill()) return std::nullopt;
    }
  }

 private:
  static std::string_view Trim(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // Makes room and reads more; false when the pending line cannot grow.
  bool Fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxLineBytes) return false;
      buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes));
    }
    while (true) {
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// A member as a struct decoder finds it: the exact name, else the first
// whose name matches ignoring ASCII case.
const json::Value* Member(const json::Value& object, std::string_view key) {
  if (const json::Value* exact = object.Find(key)) return exact;
  for (const auto& m : object.members()) {
    if (sys::EqualFold(m.key, key)) return &m.value;
  }
  return nullptr;
}

// Decoding a member into a text field: absent and null give "", a string its
// text, any other kind fails the line.
bool TextField(const json::Value& object, std::string_view key, std::string_view& out) {
  out = {};
  const json::Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->text();
  return true;
}

// Decoding a member into a nested record: absent and null give none, an
// object itself, any other kind fails the line.
bool ObjectField(const json::Value& object, std::string_view key, const json::Value*& out) {
  out = nullptr;
  const json::Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  out = v;
  return true;
}

// A text member of a nested record (""), failing like the decoder does.
bool NestedText(const json::Value& object, std::string_view record, std::string_view key,
                std::string_view& out) {
  out = {};
  const json::Value* inner = nullptr;
  if (!ObjectField(object, record, inner)) return false;
  return inner == nullptr || TextField(*inner, key, out);
}

std::optional<json::Value> ParseObject(std::string_view line) {
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::optional<Time> ParseTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = morvellanobserve::DefaultParseTimestamp(text);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

void ForEachLine(const std::string& path, const std::function<bool(std::string_view)>& on_line) {
  if (path.empty()) return;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  LineReader reader(fd);
  while (auto line = reader.Next()) {
    if (!on_line(*line)) break;
  }
  ::close(fd);
}

bool Before(const Time& a, const Time& b) {
  if (a.unix_seconds != b.unix_seconds) return a.unix_seconds < b.unix_seconds;
  return a.nanos < b.nanos;
}

HookCoverageResult HookCoverage(const std::string& log_path, std::string_view needle,
                                const std::vector<std::string>& names) {
  std::map<std::string, Time> from;
  std::map<std::string, std::set<std::string>> prompts;
  if (!log_path.empty()) {
    std::vector<std::string> paths{log_path};
    for (int i = 1; i <= 5; ++i) paths.push_back(log_path + "." + std::to_string(i));
    for (const std::string& path : paths) {
      ForEachLine(path, [&](std::string_view line) {
        // The cheap filter first: most lines never reach the decoder.
        if (line.find(needle) == std::string_view::npos) return true;
        auto object = ParseObject(line);
        if (!object) return true;
        std::string_view ts, action, name, method, session, hash;
        if (!TextField(*object, "timestamp", ts) || !NestedText(*object, "event", "action", action) ||
            !NestedText(*object, "harness", "name", name) ||
            !NestedText(*object, "harness", "collection_method", method) ||
            !NestedText(*object, "session", "id", session) ||
            !NestedText(*object, "content", "hash", hash)) {
          return true;
        }
        const std::string normalized = morvellanobserve::NormalizeHarnessName(name);
        if (std::find(names.begin(), names.end(), normalized) == names.end()) return true;
        if (method != "hook") return true;
        const std::string id(sys::TrimSpace(session));
        if (id.empty()) return true;
        auto at = ParseTime(ts);
        if (!at) return true;
        auto [it, fresh] = from.emplace(id, *at);
        if (!fresh && Before(*at, it->second)) it->second = *at;
        if (action == "prompt.submitted" && !hash.empty()) prompts[id].emplace(hash);
        return true;
      });
    }
  }
  HookCoverageResult out;
  if (!from.empty()) out.From = std::move(from);
  if (!prompts.empty()) out.Prompts = std::move(prompts);
  return out;
}

TurnUsageSignals ScanTurnUsageSignals(const std::string& log_path,
                                      runtimes::catalog::Runtime runtime) {
  TurnUsageSignals out;
  const runtimes::catalog::Descriptor& names =
      runtimes::catalog::Describe(runtimes::catalog::Describe(runtime).flavour_of);
  const std::string_view harness = runtimes::catalog::Harness(runtime);
  // An empty name is never counted: it would match a missing member.
  auto is = [](std::string_view got, std::string_view want) { return !want.empty() && got == want; };
  ForEachLine(log_path, [&](std::string_view line) {
    auto object = ParseObject(line);
    if (!object) return true;
    std::string_view action, name;
    const json::Value* raw = nullptr;
    if (!NestedText(*object, "event", "action", action) ||
        !NestedText(*object, "harness", "name", name) || !ObjectField(*object, "raw", raw)) {
      return true;
    }
    if (morvellanobserve::NormalizeHarnessName(name) != harness) return true;
    // The free-form record is a map: its keys match exactly, and a value
    // that is not a string counts nowhere.
    auto raw_text = [&](std::string_view key) -> std::string_view {
      if (raw == nullptr) return {};
      const json::Value* v = raw->Find(key);
      return v != nullptr && v->is_string() ? std::string_view(v->text()) : std::string_view();
    };
    if (action == "session.context" && is(raw_text("source"), names.session_start_source)) {
      ++out.SessionStartContexts;
    }
    if (is(raw_text("source"), names.turn_span_source)) ++out.TurnSpans;
    const bool aggregate = is(raw_text("metric_name"), names.turn_usage_metric);
    if (aggregate) ++out.LegacyTokenUsageMetrics;
    std::string_view session;
    if (action == "token.usage" && !aggregate && NestedText(*object, "session", "id", session) &&
        !session.empty()) {
      ++out.SessionUsageEvents;
    }
    return true;
  });
  return out;
}

LastEvent lastHarnessEvent(const std::string& log_path, std::string_view harness,
                           std::string_view collection_method) {
  LastEvent out;
  if (log_path.empty() || sys::TrimSpace(harness).empty()) return out;
  const std::string want = morvellanobserve::NormalizeHarnessName(harness);
  ForEachLine(log_path, [&](std::string_view line) {
    // Decoded as a free-form map: member names match exactly.
    auto object = ParseObject(line);
    if (!object) return true;
    const json::Value* h = object->Find("harness");
    if (h == nullptr || !h->is_object()) return true;
    const json::Value* name = h->Find("name");
    std::string_view name_text =
        name != nullptr && name->is_string() ? std::string_view(name->text()) : std::string_view();
    if (morvellanobserve::NormalizeHarnessName(name_text) != want) return true;
    if (!collection_method.empty()) {
      const json::Value* method = h->Find("collection_method");
      if (method == nullptr || !method->is_string() || method->text() != collection_method) {
        return true;
      }
    }
    out.Found = true;
    const json::Value* ts = object->Find("timestamp");
    if (ts != nullptr && ts->is_string()) {
      if (auto at = ParseTime(ts->text()); at && Before(out.At, *at)) out.At = *at;
    }
    return true;
  });
  return out;
}

std::set<std::string> HarnessNamesWithEvents(const std::string& log_path) {
  std::set<std::string> names;
  ForEachLine(log_path, [&](std::string_view line) {
    auto object = ParseObject(line);
    if (!object) return true;
    const json::Value* h = object->Find("harness");
    if (h == nullptr || !h->is_object()) return true;
    const json::Value* name = h->Find("name");
    std::string_view name_text =
        name != nullptr && name->is_string() ? std::string_view(name->text()) : std::string_view();
    names.insert(morvellanobserve::NormalizeHarnessName(name_text));
    return true;
  });
  return names;
}

bool HasRecentHarnessEvent(const std::string& log_path, std::string_view harness) {
  return lastHarnessEvent(log_path, harness, "").Found;
}

bool HasHarnessEventSince(const std::string& log_path, std::string_view harness,
                          const Time& since) {
  LastEvent last = lastHarnessEvent(log_path, harness, "");
  return last.Found && !last.At.IsZero() && !Before(last.At, since);
}

LastEvent LastHarnessEventByCollectionMethod(const std::string& log_path, std::string_view harness,
                                             std::string_view collection_method) {
  if (sys::TrimSpace(collection_method).empty()) return {};
  return lastHarnessEvent(log_path, harness, collection_method);
}

LastEvent FirstEventTime(const std::string& log_path) {
  LastEvent out;
  size_t lines = 0;
  ForEachLine(log_path, [&](std::string_view line) {
    if (++lines > kFirstEventLines) return false;
    auto object = ParseObject(line);
    if (!object) return true;
    std::string_view ts;
    if (!TextField(*object, "timestamp", ts)) return true;
    if (auto at = ParseTime(ts)) {
      out.At = *at;
      out.Found = true;
      return false;
    }
    return true;
  });
  return out;
}

namespace {

std::string FormatUTC(const Time& t, bool nanos) {
  return civil::RFC3339(t.unix_seconds, t.nanos,
                        nanos ? civil::Fraction::kNanos : civil::Fraction::kNone);
}

}  // namespace

std::string FormatNanos(const Time& t) { return FormatUTC(t, true); }
std::string FormatSeconds(const Time& t) { return FormatUTC(t, false); }

}  // namespace wispen::runtimelog::logscan
