#include "pkg/morvellanobserve/activesession/activesession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <tuple>

#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::morvellanobserve::activesession {

namespace {

// The document as it is written, with times as texts; converted after decoding.
struct RawEntry {
  std::string harness;
  std::string session_id;
  std::string working_directory;
  std::string last_seen;
};
struct RawRequested {
  std::string harness;
  std::string session_id;
  std::string at;
};
struct RawTranscript {
  std::string harness;
  std::string path;
  std::string last_seen;
};
struct RawDocument {
  std::string schema_version;
  std::vector<RawEntry> sessions;
  std::vector<RawRequested> share_requested;
  std::vector<RawTranscript> transcripts;
};

constexpr auto JsonFields(json::Tag<RawEntry>) {
  return json::List{json::Field{"harness", &RawEntry::harness},
                    json::Field{"session_id", &RawEntry::session_id},
                    json::Field{"working_directory", &RawEntry::working_directory},
                    json::Field{"last_seen", &RawEntry::last_seen}};
}
constexpr auto JsonFields(json::Tag<RawRequested>) {
  return json::List{json::Field{"harness", &RawRequested::harness},
                    json::Field{"session_id", &RawRequested::session_id},
                    json::Field{"at", &RawRequested::at}};
}
constexpr auto JsonFields(json::Tag<RawTranscript>) {
  return json::List{json::Field{"harness", &RawTranscript::harness},
                    json::Field{"path", &RawTranscript::path},
                    json::Field{"last_seen", &RawTranscript::last_seen}};
}
constexpr auto JsonFields(json::Tag<RawDocument>) {
  return json::List{json::Field{"schema_version", &RawDocument::schema_version},
                    json::Field{"sessions", &RawDocument::sessions},
                    json::Field{"share_requested", &RawDocument::share_requested, json::kOmitEmpty},
                    json::Field{"transcripts", &RawDocument::transcripts, json::kOmitEmpty}};
}

// A missing time member is the zero time; a present one must be RFC 3339.
Result<TimePoint> ParseTime(const std::string& text) {
  if (text.empty()) return TimePoint{};
  auto t = DefaultParseTimestamp(text);
  if (!t) return t.error();
  return t->ToTimePoint();
}

constexpr auto kTranscriptMaxAge = std::chrono::seconds(1'209'600);
constexpr size_t kMaxTranscripts = 64;

}  // namespace

Result<Document> DecodeDocument(std::string_view bytes) {
  Document doc;
  if (bytes.empty()) return doc;
  RawDocument raw;
  if (auto s = json::Unmarshal(bytes, raw); !s) return s.error();
  for (auto& r : raw.sessions) {
    auto t = ParseTime(r.last_seen);
    if (!t) return t.error();
    doc.sessions.push_back(
        {std::move(r.harness), std::move(r.session_id), std::move(r.working_directory), *t});
  }
  for (auto& r : raw.share_requested) {
    auto t = ParseTime(r.at);
    if (!t) return t.error();
    doc.share_requested.push_back({std::move(r.harness), std::move(r.session_id), *t});
  }
  for (auto& r : raw.transcripts) {
    auto t = ParseTime(r.last_seen);
    if (!t) return t.error();
    doc.transcripts.push_back({std::move(r.harness), std::move(r.path), *t});
  }
  return doc;
}

std::string DefaultPath() {
  std::string env{sys::TrimSpace(sys::GetenvOr("WISPEN_ACTIVE_SESSIONS_FILE"))};
  if (!env.empty()) return env;
  std::string home = sys::GetenvOr("HOME");
  if (home.empty()) return "";
  return sys::JoinPathText(std::move(home), ".wispen/endpoint/active-sessions.json");
}

Result<std::vector<Entry>> Read(const std::string& path) {
  if (path.empty()) return std::vector<Entry>{};
  auto bytes = sys::ReadFile(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return std::vector<Entry>{};
    return bytes.error();
  }
  auto doc = DecodeDocument(*bytes);
  if (!doc) return std::vector<Entry>{};  // a damaged registry reads as empty
  std::vector<Entry> out = std::move(doc->sessions);
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.last_seen > b.last_seen; });
  return out;
}

std::vector<Transcript> Transcripts(std::string_view bytes, std::string_view harness,
                                    TimePoint now) {
  auto doc = DecodeDocument(bytes);
  if (!doc) return {};
  std::vector<Transcript> kept;
  for (auto& t : doc->transcripts) {
    if (t.harness != harness) continue;
    if (t.path.empty() || t.path.front() != '/') continue;
    if (t.last_seen < now - kTranscriptMaxAge) continue;
    kept.push_back(std::move(t));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Transcript& a, const Transcript& b) {
    return a.last_seen > b.last_seen;
  });
  if (kept.size() > kMaxTranscripts) kept.resize(kMaxTranscripts);
  return kept;
}

namespace {

namespace fs = std::filesystem;

constexpr auto kSessionMaxAge = std::chrono::hours(24 * 14);
constexpr auto kShareMaxAge = std::chrono::hours(24 * 56);
constexpr size_t kMaxSessions = 256;
constexpr size_t kMaxShares = 1024;
constexpr auto kRefresh = std::chrono::seconds(60);

std::string FormatTime(TimePoint t) { return DefaultFormatTimestamp(t); }

// Drops entries older than `max_age` and keeps the newest `keep`; whether
// anything went.
template <class T, class F>
bool Prune(std::vector<T>& items, TimePoint now, std::chrono::hours max_age, size_t keep,
           F time_of) {
  const size_t before = items.size();
  std::erase_if(items, [&](const T& item) { return time_of(item) < now - max_age; });
  if (items.size() > keep) {
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return time_of(items[a]) > time_of(items[b]);
    });
    std::vector<bool> kept(items.size(), false);
    for (size_t i = 0; i < keep; ++i) kept[order[i]] = true;
    std::vector<T> out;
    for (size_t i = 0; i < items.size(); ++i) {
      if (kept[i]) out.push_back(std::move(items[i]));
    }
    items = std::move(out);
  }
  return items.size() != before;
}

Status WriteAtomically(const fs::path& target, const std::string& bytes) {
  std::string tmpl = (target.parent_path() / ".active-sessions.json.XXXXXX.tmp").string();
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return sys::ErrnoError(errno, "create", target.parent_path());
  auto fail = [&](int err, std::string_view op) -> Status {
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
  if (::fchmod(fd, 0600) != 0) return fail(errno, "chmod");
  // No fsync: the rename keeps readers from a half-written file, and the
  // registry is a hint that the next hook writes again (a file a crash left
  // empty or torn reads as an empty registry). Waiting for the disk cost a
  // hook call up to a few hundred milliseconds on a busy machine, twice.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return sys::ErrnoError(err, "close", tmpl);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return sys::ErrnoError(err, "rename", tmpl);
  }
  return {};
}

// Applies `change` and the pruning to `doc`; whether either altered it.
template <class F>
bool ChangeAndPrune(Document& doc, TimePoint now, F& change) {
  bool changed = change(doc);
  changed |= Prune(doc.sessions, now, kSessionMaxAge, kMaxSessions,
                   [](const Entry& e) { return e.last_seen; });
  changed |= Prune(doc.share_requested, now, kShareMaxAge, kMaxShares,
                   [](const Requested& r) { return r.at; });
  changed |= Prune(doc.transcripts, now, kSessionMaxAge, kMaxTranscripts,
                   [](const Transcript& t) { return t.last_seen; });
  return changed;
}

// Whether the registry as it stands needs nothing of `change` nor of the
// pruning, judged without the lock. The file is only ever replaced whole
// (written aside, then renamed), so the read sees one complete version,
// the latest at that moment; an update that version does not need is one
// the locked cycle would have skipped had it run then. A registry missing
// or unreadable is left to the locked cycle.
template <class F>
bool AlreadyCurrent(const fs::path& path, TimePoint now, F& change) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return false;
  auto decoded = DecodeDocument(*bytes);
  if (!decoded) return false;
  return !ChangeAndPrune(*decoded, now, change);
}

// The locked read-change-prune-write cycle; `change` returns whether it
// altered the document. With `look_first`, a registry that needs no change
// is seen so without taking the lock (a hook records its session on every
// call, and all but the first few find it there); `change` then runs once
// more under the lock when a change is due, so it must have no effect
// beyond the document it is given.
template <class F>
Status Update(const std::string& registry, TimePoint now, F change, bool look_first = false) {
  const fs::path path = registry.empty() ? fs::path(DefaultPath()) : fs::path(registry);
  if (path.empty()) return errors::New("no active-session registry path (no home directory)");
  if (look_first && AlreadyCurrent(path, now, change)) return {};
  const std::string lock_path = path.string() + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    // The folder is made only when the lock could not be made for want of
    // it: one that exists, the usual case, costs no look of its own.
    if (const fs::path dir = path.parent_path(); !dir.empty()) {
      if (Status s = sys::MkdirAll(dir, 0700); !s) return s;
    }
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) return sys::ErrnoError(errno, "open", lock_path);
  auto lock = filelock::Exclusive(fd);
  if (!lock) {
    ::close(fd);
    return lock.error();
  }
  Status result = [&]() -> Status {
    Document doc;
    auto bytes = sys::ReadFile(path);
    if (!bytes) {
      if (!errors::Is(bytes.error(), sys::ErrNotExist)) return bytes.error();
    } else if (auto decoded = DecodeDocument(*bytes)) {
      doc = std::move(*decoded);
    }
    if (!ChangeAndPrune(doc, now, change)) return {};
    return WriteAtomically(path, EncodeDocument(doc));
  }();
  (void)lock->Release();
  ::close(fd);
  return result;
}

std::string CleanPath(std::string_view p) {
  std::string cleaned = fs::path(std::string(p)).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

}  // namespace

std::string EncodeDocument(const Document& doc) {
  RawDocument raw;
  raw.schema_version = std::string(kSchemaVersion);
  for (const Entry& e : doc.sessions) {
    raw.sessions.push_back({e.harness, e.session_id, e.working_directory, FormatTime(e.last_seen)});
  }
  for (const Requested& r : doc.share_requested) {
    raw.share_requested.push_back({r.harness, r.session_id, FormatTime(r.at)});
  }
  for (const Transcript& t : doc.transcripts) {
    raw.transcripts.push_back({t.harness, t.path, FormatTime(t.last_seen)});
  }
  json::WriteOptions opts;
  opts.indent = true;
  return json::Marshal(raw, opts) + "\n";
}

Status Record(const std::string& path, std::string_view harness, std::string_view session_id,
              std::string_view working_directory, TimePoint at) {
  const std::string h(sys::TrimSpace(harness));
  const std::string id(sys::TrimSpace(session_id));
  std::string dir(sys::TrimSpace(working_directory));
  if (h.empty() || id.empty() || dir.empty()) return {};
  dir = CleanPath(dir);
  return Update(path, at, [&](Document& doc) {
    for (Entry& e : doc.sessions) {
      if (e.harness != h || e.session_id != id) continue;
      if (e.working_directory == dir && at - e.last_seen < kRefresh && at >= e.last_seen) {
        return false;
      }
      e.working_directory = dir;
      e.last_seen = at;
      return true;
    }
    doc.sessions.push_back({h, id, dir, at});
    return true;
  }, /*look_first=*/true);
}

Status RecordTranscript(const std::string& path, std::string_view harness,
                        std::string_view transcript, TimePoint at) {
  const std::string h(sys::TrimSpace(harness));
  std::string p(sys::TrimSpace(transcript));
  if (h.empty() || p.empty() || p.front() != '/') return {};
  p = CleanPath(p);
  return Update(path, at, [&](Document& doc) {
    for (Transcript& t : doc.transcripts) {
      if (t.harness != h || t.path != p) continue;
      if (at - t.last_seen < kRefresh && at >= t.last_seen) return false;
      t.last_seen = at;
      return true;
    }
    doc.transcripts.push_back({h, p, at});
    return true;
  }, /*look_first=*/true);
}

Result<bool> MarkShareRequested(const std::string& path, std::string_view harness,
                                std::string_view session_id, TimePoint at) {
  bool added = false;
  Status s = Update(path, at, [&](Document& doc) {
    for (const Requested& r : doc.share_requested) {
      if (r.harness == harness && r.session_id == session_id) return false;
    }
    doc.share_requested.push_back({std::string(harness), std::string(session_id), at});
    added = true;
    return true;
  });
  if (!s) return s.error();
  return added;
}

Status UnmarkShareRequested(const std::string& path, std::string_view harness,
                            std::string_view session_id, TimePoint at) {
  return Update(path, sys::Now(), [&](Document& doc) {
    return std::erase_if(doc.share_requested, [&](const Requested& r) {
             return r.harness == harness && r.session_id == session_id && r.at == at;
           }) > 0;
  });
}

}  // namespace wispen::morvellanobserve::activesession
