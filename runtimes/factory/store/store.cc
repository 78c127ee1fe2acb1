#include "runtimes/factory/store/store.h"

#include <errno.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/sessionfs/lines.h"
#include "internal/sessionfs/order.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsync/decoded_lines.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/factory/store/store_json.h"

namespace wispen::factorysession {
namespace {

bool Blank(std::string_view s) { return sys::TrimSpace(s).empty(); }

std::string Join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

// The first line of `fd` (up to its line feed, or to the end of the file
// when it has none), without "\n" and one "\r"; nullopt when it is longer
// than kMaxLineBytes.
Result<std::optional<std::string>> FirstLine(int fd) {
  std::string cur;
  std::string buf(kReadBufferBytes, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read");
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    const size_t nl = chunk.find('\n');
    cur.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl));
    const int64_t held = static_cast<int64_t>(cur.size()) + (nl == std::string_view::npos ? 0 : 1);
    if (held > kMaxLineBytes) return std::optional<std::string>();
    if (nl != std::string_view::npos) break;
  }
  if (!cur.empty() && cur.back() == '\r') cur.pop_back();
  return std::optional<std::string>(std::move(cur));
}

// Reads at most `limit` + 1 bytes, so a file that grew past the limit after
// it was examined is still refused.
Result<std::string> ReadCapped(int fd, int64_t limit) {
  std::string out;
  std::string buf(kReadBufferBytes, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read");
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > limit) break;
  }
  return out;
}

}  // namespace

namespace detail {

Status ValidateSessionID(std::string_view id) {
  bool ok = !id.empty() && id != "." && id != ".." && id.size() <= 255;
  for (char c : id) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
  }
  if (ok) return {};
  std::string quoted;
  json::AppendQuoted(quoted, id);
  return errors::Errorf("invalid Factory session id {}", quoted);
}

std::string DecodeProjectDirName(std::string_view name) {
  if (name.empty() || name[0] != '-') return std::string(name);
  std::string out = "/";
  for (char c : name.substr(1)) out.push_back(c == '-' ? '/' : c);
  return out;
}

Status ScanLines(int fd, int64_t max, const std::function<bool(int64_t, std::string*)>& line,
                 ReadStats* stats) {
  const sessionfs::LineScanOptions options{.max_line_bytes = max};
  Status s = sessionfs::ScanLines(fd, options, line, &stats->Lines, &stats->Partial);
  if (!s) stats->Partial = true;
  return s;
}

}  // namespace detail

Result<std::string> DefaultSessionsDir() {
  auto home = sys::Getenv("HOME");
  if (!home) return errors::Errorf("resolve home directory: $HOME is not defined");
  if (Blank(*home)) return errors::New("home directory is empty");
  return Join(*home, ".factory/sessions");
}

Result<Store> NewStore(const std::string& dir) {
  Store s;
  if (!Blank(dir)) {
    s.Dir = dir;
    return s;
  }
  auto def = DefaultSessionsDir();
  if (!def) return def.error();
  s.Dir = *def;
  return s;
}

bool Store::Exists() const {
  auto st = sessionfs::Stat(Dir);
  return st && st->IsDir();
}

Result<std::optional<Record>> ReadHeader(const std::string& path) {
  auto f = sessionfs::OpenRegular(path);
  if (!f) return f.error();
  auto line = FirstLine(f->fd.get());
  if (!line) return line.error();
  if (!*line) return std::optional<Record>();
  const std::string_view text = sys::TrimSpace(**line);
  if (text.empty()) return std::optional<Record>();
  Record rec;
  if (auto s = json::Unmarshal(text, rec); !s) return s.error();
  if (rec.type != "session_start") return std::optional<Record>();
  return std::optional<Record>(std::move(rec));
}

Result<std::pair<Settings, int64_t>> ReadSettings(const std::string& path) {
  auto info = sessionfs::Stat(path);
  if (!info) return info.error();
  auto over = [&](int64_t size) {
    return errors::Errorf("Factory settings {} is {} bytes, over the {}-byte limit", path, size,
                          kMaxSettingsBytes);
  };
  if (info->size > kMaxSettingsBytes) return over(info->size);
  auto f = sessionfs::OpenRegular(path);
  if (!f) return f.error();
  auto opened = f->Stat();
  if (!opened) return opened.error();
  auto bytes = ReadCapped(f->fd.get(), kMaxSettingsBytes);
  if (!bytes) return errors::Wrap(bytes.error(), "read {}", path);
  if (static_cast<int64_t>(bytes->size()) > kMaxSettingsBytes) {
    return over(static_cast<int64_t>(bytes->size()));
  }
  auto generic = json::Parse(*bytes);
  if (!generic) return generic.error();
  if (!generic->is_object()) {
    return errors::Errorf("Factory settings {} is not a JSON object", path);
  }
  Settings settings;
  if (auto s = json::DecodeFrom(*generic, settings); !s) return s.error();
  settings.Raw = std::move(*generic);
  return std::pair<Settings, int64_t>{std::move(settings), opened->ModTimeUnixMS()};
}

Result<std::vector<SessionRef>> Store::List() const {
  std::vector<SessionRef> refs;
  auto projects = sessionfs::ReadDir(Dir);
  if (!projects) {
    if (errors::Is(projects.error(), sys::ErrNotExist)) return refs;
    return errors::Wrap(projects.error(), "read Factory sessions directory");
  }
  for (const sessionfs::DirEntry& project : *projects) {
    // A link is not a folder here: the store never leaves the sessions folder.
    if (!project.IsDir()) continue;
    const std::string folder = Join(Dir, project.name);
    auto entries = sessionfs::ReadDir(folder);
    if (!entries) continue;
    for (const sessionfs::DirEntry& e : *entries) {
      if (!S_ISREG(e.type)) continue;
      const std::string_view name = e.name;
      if (!name.ends_with(".jsonl")) continue;
      const std::string id(name.substr(0, name.size() - 6));
      if (!detail::ValidateSessionID(id)) continue;
      SessionRef ref;
      ref.ID = id;
      ref.ProjectDirName = project.name;
      ref.Path = Join(folder, name);
      ref.SettingsPath = Join(folder, id + ".settings.json");
      auto info = sessionfs::Stat(ref.Path);
      if (!info || info->IsDir()) continue;
      ref.CWD = detail::DecodeProjectDirName(project.name);
      ref.ModTimeUnixMS = info->ModTimeUnixMS();
      ref.SizeBytes = info->size;
      if (auto header = ReadHeader(ref.Path); header && *header) {
        if (!(*header)->cwd.empty()) ref.CWD = (*header)->cwd;
        ref.Title = (*header)->title;
      }
      if (auto settings = ReadSettings(ref.SettingsPath)) {
        ref.Model = settings->first.model;
        ref.SettingsUnixMS = settings->second;
        ref.settings = std::move(settings->first);
      }
      refs.push_back(std::move(ref));
    }
  }
  sessionfs::SortOldestFirst(refs, &SessionRef::ModTimeUnixMS, &SessionRef::ID);
  return refs;
}

Status Store::Scan(const SessionRef& ref, const RecordSink& sink, ReadStats* stats) const {
  auto f = sessionfs::OpenRegular(ref.Path);
  if (!f) return f.error();
  // A line's record, decoded on any of the read's threads (see
  // sessionsync::ReadJobs); none for a blank line, an error for a malformed
  // one.
  struct Decoded {
    bool blank = false;
    std::optional<Record> rec;
  };
  const sessionfs::LineScanOptions options{.max_line_bytes = kMaxLineBytes};
  Status s = sessionsync::ScanDecodedLines<Decoded>(
      f->fd.get(), options,
      [](int64_t n, std::string_view text) {
        Decoded d;
        const std::string_view t = sys::TrimSpace(text);
        d.blank = t.empty();
        if (d.blank) return d;
        Record rec;
        if (!json::Unmarshal(t, rec)) return d;
        rec.Line = n;
        rec.Raw = std::string(t);
        d.rec = std::move(rec);
        return d;
      },
      [&](int64_t, Decoded* d) {
        if (d == nullptr) {
          ++stats->Malformed;
          return true;
        }
        if (d->blank) return true;
        if (!d->rec) {
          ++stats->Malformed;
          return true;
        }
        return sink(std::move(*d->rec));
      },
      &stats->Lines, &stats->Partial);
  if (!s) {
    stats->Partial = true;
    return errors::Wrap(s.error(), "read {}", ref.Path);
  }
  return {};
}

Result<std::vector<Record>> Store::Read(const SessionRef& ref, ReadStats* stats) const {
  return sessionfs::Gather<Record>([&](const auto& sink) { return Scan(ref, sink, stats); });
}

}  // namespace wispen::factorysession
