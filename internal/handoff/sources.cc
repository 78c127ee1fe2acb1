#include "internal/handoff/sources.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "runtimes/claude/store/mapping.h"
#include "runtimes/claude/store/store.h"
#include "runtimes/cline/store/mapping.h"
#include "runtimes/cline/store/store.h"
#include "runtimes/codex/store/mapping.h"
#include "runtimes/codex/store/store.h"
#include "internal/handoff/text.h"
#include "runtimes/hermes/store/homes.h"
#include "runtimes/hermes/store/mapping.h"
#include "runtimes/hermes/store/store.h"
#include "lib/sys/sys.h"

namespace wispen::handoff {

// ---- dispatch ----

namespace {
const Source* FirstOf(const SourceList& sources, const std::string& harness) {
  for (const auto& s : sources) {
    if (s->Harness() == harness) return s.get();
  }
  return nullptr;
}
}  // namespace

Result<EventList> ReadEvents(const SourceList& sources, const Session& s) {
  const Source* src = FirstOf(sources, s.Harness);
  if (!src) return errors::Errorf("no session store for {}", s.Harness);
  const auto* es = dynamic_cast<const EventSource*>(src);
  if (!es) return errors::Errorf("{} sessions cannot be read back", s.Harness);
  return es->Events(s);
}

Result<EventList> BriefEvents(const SourceList& sources, const Session& s) {
  if (const auto* b = dynamic_cast<const BriefEventSource*>(FirstOf(sources, s.Harness))) {
    return b->BriefEvents(s);
  }
  return ReadEvents(sources, s);
}

Result<AlternateEventSource::Alternate> AlternateEvents(const SourceList& sources,
                                                        const Session& s) {
  if (const auto* a = dynamic_cast<const AlternateEventSource*>(FirstOf(sources, s.Harness))) {
    return a->AlternateEvents(s);
  }
  return AlternateEventSource::Alternate{};
}

Error errSessionGone(const Session& s) {
  return Error::FromErrno(0,
                          fmt::format("{}: {} session {} is no longer in its store",
                                      ErrSessionNotFound.text, s.Harness, s.ID),
                          &ErrSessionNotFound);
}

Time unixMS(int64_t ms) {
  if (ms <= 0) return Time{};
  Time t;
  t.unix_seconds = ms / 1000;
  t.nanos = static_cast<int32_t>(ms % 1000) * 1000000;
  t.offset_seconds = 0;
  return t;
}

// ---- bounded head scanning ----

bool BoundedReader::Fill() {
  if (eof || failed) return false;
  if (pos >= buf.size()) {
    buf.clear();
    pos = 0;
  }
  if (limit <= 0) {
    eof = true;
    return false;
  }
  constexpr size_t kChunk = 65536;
  size_t want = static_cast<size_t>(std::min<int64_t>(limit, kChunk));
  size_t old = buf.size();
  buf.resize(old + want);
  ssize_t n;
  do {
    n = ::read(fd, buf.data() + old, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    buf.resize(old);
    failed = true;
    return false;
  }
  buf.resize(old + static_cast<size_t>(n));
  limit -= n;
  if (n == 0) {
    eof = true;
    return false;
  }
  return true;
}

std::string readBoundedLine(BoundedReader& r, int64_t bound, bool* ended) {
  std::string line;
  bool over = false;
  *ended = false;
  while (true) {
    if (r.pos >= r.buf.size() && !r.Fill()) {
      *ended = true;  // end of input or a read failure
      break;
    }
    size_t nl = r.buf.find('\n', r.pos);
    size_t stop = nl == std::string::npos ? r.buf.size() : nl + 1;
    if (!over) {
      line.append(r.buf, r.pos, stop - r.pos);
      if (static_cast<int64_t>(line.size()) > bound) {
        over = true;
        line.clear();
        line.shrink_to_fit();
      }
    }
    r.pos = stop;
    if (nl != std::string::npos) break;
  }
  if (over) return "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

void scanHeadLines(const std::string& path, int64_t bound,
                   const std::function<bool(const std::string&)>& visit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  sys::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  constexpr int64_t kHeadLimit = 4 * 1024 * 1024;
  BoundedReader r;
  r.fd = fd;
  r.limit = bound > kHeadLimit ? bound + kHeadLimit : kHeadLimit;
  for (int i = 0; i < 64; ++i) {
    bool ended = false;
    std::string line = readBoundedLine(r, bound, &ended);
    if (!line.empty() && visit(line)) return;
    if (ended) return;
  }
}

void scanHead(const std::string& path, const std::function<bool(const std::string&)>& visit) {
  scanHeadLines(path, 1024 * 1024, visit);
}

// ---- Claude Code ----

namespace {

template <class Mapped>
EventList EventsOf(std::vector<Mapped>&& mapped) {
  EventList out;
  out.reserve(mapped.size());
  for (auto& m : mapped) out.push_back(std::move(m.Event));
  return out;
}

}  // namespace

Source::Listing claudeSource::List() const {
  Listing out;
  auto store = claudesession::NewStore(dir_);
  if (!store) {
    out.error = store.error();
    return out;
  }
  if (!store->Exists()) return out;
  auto refs = store->List();
  if (!refs) {
    out.error = refs.error();
    return out;
  }
  for (const auto& ref : *refs) {
    Session s;
    s.Harness = Harness();
    s.ID = ref.ID;
    s.Directory = ref.ProjectPath;
    s.SourcePath = ref.Path;
    s.UpdatedAt = unixMS(ref.ModTimeUnixMS);
    s.Subagent = ref.IsSidechain;
    s.ParentID = ref.ParentSessionID;
    if (ref.Recorded) s.Store = "recorded";
    if (ref.Index) {
      s.Title = oneLine(firstNonEmpty({ref.Index->summary, ref.Index->firstPrompt}));
      s.Branch = ref.Index->gitBranch;
    }
    if (TrimSpaceU(s.Title).empty() || TrimSpaceU(s.Branch).empty()) {
      claudesession::Head head = ref.Head ? *ref.Head : claudesession::ReadHead(ref.Path);
      s.Title = firstNonEmpty({s.Title, oneLine(head.FirstPrompt)});
      s.Branch = firstNonEmpty({s.Branch, head.GitBranch});
    }
    out.sessions.push_back(std::move(s));
  }
  return out;
}

Result<EventList> claudeSource::Events(const Session& s) const {
  auto store = claudesession::NewStore(dir_);
  if (!store) return store.error();
  auto refs = store->List();
  if (!refs) return refs.error();
  for (const auto& ref : *refs) {
    if (ref.ID != s.ID || ref.Path != s.SourcePath) continue;
    claudesession::ReadResult read = store->Read(ref);
    if (read.error) return *read.error;
    return EventsOf(claudesession::MapSession(read.records, 0, false, nullptr, ref));
  }
  return errSessionGone(s);
}

// ---- Codex CLI ----

Source::Listing codexSource::List() const {
  Listing out;
  auto store = codexsession::NewStore(dir_);
  if (!store) {
    out.error = store.error();
    return out;
  }
  if (!store->Exists()) return out;
  auto refs = store->List();
  if (!refs) {
    out.error = refs.error();
    return out;
  }
  std::map<std::string, const codexsession::SessionRef*> kept;
  for (const auto& ref : *refs) {
    auto it = kept.find(ref.ID);
    if (it == kept.end()) {
      kept.emplace(ref.ID, &ref);
    } else if (ref.ModTimeUnixMS >= it->second->ModTimeUnixMS) {
      it->second = &ref;
    }
  }
  // The map is ordered by id, which is the order of the result.
  for (const auto& [id, ref] : kept) {
    Session s;
    s.Harness = Harness();
    s.ID = id;
    s.Directory = ref->Workspace;
    s.SourcePath = ref->Path;
    s.UpdatedAt = unixMS(ref->ModTimeUnixMS);
    if (ref->Index) s.Title = oneLine(ref->Index->thread_name);
    out.sessions.push_back(std::move(s));
  }
  return out;
}

Result<EventList> codexSource::Events(const Session& s) const {
  auto store = codexsession::NewStore(dir_);
  if (!store) return store.error();
  auto refs = store->List();
  if (!refs) return refs.error();
  std::vector<const codexsession::SessionRef*> mine;
  for (const auto& ref : *refs) {
    if (ref.ID == s.ID) mine.push_back(&ref);
  }
  if (mine.empty()) return errSessionGone(s);
  std::stable_sort(mine.begin(), mine.end(), [](const auto* a, const auto* b) {
    return a->ModTimeUnixMS < b->ModTimeUnixMS;
  });
  EventList all;
  for (const auto* ref : mine) {
    codexsession::ReadResult read = store->Read(*ref);
    if (read.error) return *read.error;
    EventList part = EventsOf(codexsession::MapSession(read.records, 0, false, *ref));
    for (auto& e : part) all.push_back(std::move(e));
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
  EventList out;
  out.reserve(all.size());
  bool started = false;
  for (auto& e : all) {
    if (e.event.action == "session.started") {
      if (started) continue;
      started = true;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// ---- Cline ----

namespace {

std::string relatedParent(const std::string& type, const std::string& related) {
  if (type != "subagent") return "";
  size_t hash = related.find('#');
  return hash == std::string::npos ? related : related.substr(0, hash);
}

}  // namespace

Source::Listing clineSource::List() const {
  Listing out;
  auto store = clinesession::NewStore(dir_);
  if (!store) {
    out.error = store.error();
    return out;
  }
  if (!store->Exists()) return out;
  auto refs = store->List();
  if (!refs) {
    out.error = refs.error();
    return out;
  }
  std::map<std::string, Session> kept;
  for (const auto& ref : *refs) {
    if (ref.Kind == "kanban") continue;
    Session s;
    s.Harness = Harness();
    s.ID = ref.ID;
    s.Title = oneLine(firstNonEmpty({ref.Title, ref.Preview}));
    s.Subagent = ref.RelationshipType == "subagent";
    s.ParentID = relatedParent(ref.RelationshipType, ref.RelatedTo);
    s.Directory = ref.Directory;
    s.SourcePath = ref.SourcePath;
    s.UpdatedAt = unixMS(ref.UpdatedAtUnixMS);
    s.Store = ref.Kind;
    auto it = kept.find(s.ID);
    if (it == kept.end()) {
      kept.emplace(s.ID, std::move(s));
    } else if (it->second.Store != "messages") {
      it->second = std::move(s);
    }
  }
  for (auto& [id, s] : kept) out.sessions.push_back(std::move(s));
  return out;
}

Result<EventList> clineSource::Events(const Session& s) const {
  auto store = clinesession::NewStore(dir_);
  if (!store) return store.error();
  auto refs = store->List();
  if (!refs) return refs.error();
  for (const auto& ref : *refs) {
    if (ref.ID != s.ID || ref.Kind != s.Store) continue;
    auto records = store->Read(ref);
    if (!records) return records.error();
    return EventsOf(clinesession::MapTrace(*records, 0, false, ref));
  }
  return errSessionGone(s);
}

// ---- Hermes Agent ----

namespace {

// The open database, none when the file does not exist, or the error.
Result<std::optional<hermessession::Store>> OpenHermes(const std::string& path_in) {
  std::string path = path_in.empty() ? hermessession::DefaultDBPath() : path_in;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<hermessession::Store>();
    return sys::ErrnoError(errno, "stat", path);
  }
  auto store = hermessession::OpenStore(path);
  if (!store) return store.error();
  return std::optional<hermessession::Store>(std::move(*store));
}

}  // namespace

Source::Listing hermesSource::List() const {
  Listing out;
  auto opened = OpenHermes(path_);
  if (!opened) {
    out.error = opened.error();
    return out;
  }
  if (!*opened) return out;
  hermessession::Store& store = **opened;
  auto rows = store.ListSessions();
  if (!rows) {
    (void)store.Close();
    out.error = rows.error();
    return out;
  }
  auto details = store.SessionDetails();
  if (!details) {
    (void)store.Close();
    out.error = details.error();
    return out;
  }
  for (const auto& row : *rows) {
    hermessession::SessionDetail d;
    if (auto it = details->find(row.ID); it != details->end()) d = it->second;
    Session s;
    s.Harness = Harness();
    s.ID = row.ID;
    s.Title = oneLine(!row.Title.empty() ? row.Title : d.FirstPrompt);
    s.Directory = row.CWD;
    s.Branch = d.Branch;
    s.SourcePath = store.path();
    s.UpdatedAt = unixMS(std::max({row.StartedAtMS, row.EndedAtMS, d.LastMessageAtMS}));
    s.Subagent = !d.DelegateFrom.empty();
    if (s.Subagent) {
      if (!row.ParentSessionID.empty()) {
        s.ParentID = row.ParentSessionID;
      } else if (d.DelegateFrom != "__orphaned__") {
        s.ParentID = d.DelegateFrom;
      }
    }
    out.sessions.push_back(std::move(s));
  }
  (void)store.Close();
  return out;
}

Result<EventList> hermesSource::Events(const Session& s) const {
  auto opened = OpenHermes(path_);
  if (!opened) return opened.error();
  if (!*opened) return errSessionGone(s);
  hermessession::Store& store = **opened;
  auto rows = store.ListSessions();
  if (!rows) {
    (void)store.Close();
    return rows.error();
  }
  for (const auto& row : *rows) {
    if (row.ID != s.ID) continue;
    auto messages = store.ReadMessages(row.ID, 0);
    (void)store.Close();
    if (!messages) return messages.error();
    hermessession::Mapped mapped =
        hermessession::mapSession(*messages, hermessession::Cursor{}, "", row);
    return EventsOf(std::move(mapped.events));
  }
  (void)store.Close();
  return errSessionGone(s);
}

}  // namespace wispen::handoff
