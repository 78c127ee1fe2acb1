#include "runtimes/claude/store/store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>

#include "internal/sessionfs/order.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/linechunks/linechunks.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/activesession/activesession.h"
#include "pkg/morvellanobserve/capture/runtime_helpers.h"
#include "runtimes/claude/store/mapping.h"

namespace wispen::claudesession {
namespace {

bool HasJsonlExt(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return path.compare(dot, std::string::npos, ".jsonl") == 0;
}

std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string StripJsonl(const std::string& s) {
  if (s.size() >= 6 && s.compare(s.size() - 6, 6, ".jsonl") == 0) return s.substr(0, s.size() - 6);
  return s;
}

// Reads a whole small file through `open`; more than 4 MiB is refused.
Result<std::string> ReadSmall(const OpenFunc& open, const std::string& path) {
  auto f = open(path);
  if (!f) return f.error();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f->fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > kSmallFileBytes) {
      return errors::Errorf("{} exceeds {} bytes", path, kSmallFileBytes);
    }
  }
  return out;
}

std::map<std::string, IndexEntry> LoadIndex(const std::string& project_dir) {
  std::map<std::string, IndexEntry> out;
  auto bytes = sessionfs::ReadFile(Join(project_dir, "sessions-index.json"));
  if (!bytes) return out;
  auto parsed = json::Parse(*bytes);
  if (!parsed || !parsed->is_object()) return out;
  std::vector<IndexEntry> entries;
  const json::Value* e = parsed->Find("entries");
  if (e == nullptr) return out;
  if (!json::DecodeFrom(*e, entries)) return out;
  for (auto& row : entries) {
    if (!row.fullPath.empty()) out[row.fullPath] = row;
  }
  return out;
}

SessionRef BuildRef(const std::string& path, const std::string& project_dir,
                    const std::string& project_path, const sessionfs::FileInfo& info,
                    const IndexEntry* index, const OpenFunc& open) {
  SessionRef ref;
  ref.ID = StripJsonl(Base(path));
  ref.Path = path;
  ref.ProjectDir = project_dir;
  ref.ProjectPath = project_path;
  ref.ModTimeUnixMS = info.ModTimeUnixMS();
  ref.SizeBytes = info.size;
  if (index != nullptr) {
    ref.Index = *index;
    if (!index->projectPath.empty()) ref.ProjectPath = index->projectPath;
    if (!index->sessionId.empty()) ref.ID = index->sessionId;
    ref.IsSidechain = index->isSidechain;
  }
  if (index == nullptr || index->projectPath.empty()) {
    ref.Head = ReadHeadWith(open, path);
    if (!ref.Head->CWD.empty()) ref.ProjectPath = ref.Head->CWD;
  }
  std::string parent = Dir(path);
  if (Base(parent) == "subagents") {
    ref.IsSidechain = true;
    ref.ParentSessionID = Base(Dir(parent));
    if (auto bytes = ReadSmall(open, StripJsonl(path) + ".meta.json")) {
      SubagentMeta meta;
      if (json::Unmarshal(*bytes, meta)) ref.Meta = meta;
    }
  }
  return ref;
}

// Reads of a walked file's bytes take only a regular file, so a planted
// device or FIFO neither hangs nor feeds a read without end.
Result<sessionfs::File> ConfinedOpen(const std::string& p) { return sessionfs::OpenRegular(p); }
Result<sessionfs::File> OwnedOpen(const std::string& p) { return sessionfs::OpenOwned(p); }

// The transcripts the live hooks saw Claude Code write outside the store (a
// session resumed from a transcript elsewhere writes its own beside it).
// Every failure means fewer or no such transcripts, never an error.
void ListRecorded(const std::string& projects_dir, const std::string& registry,
                  std::vector<SessionRef>& refs) {
  const OpenFunc open = OwnedOpen;
  auto bytes = ReadSmall(open, registry);
  if (!bytes) return;
  for (const auto& t :
       morvellanobserve::activesession::Transcripts(*bytes, "claude_code", sys::Now())) {
    if (!HasJsonlExt(t.path)) continue;
    if (morvellanobserve::TranscriptInStore(projects_dir, t.path)) continue;
    auto f = open(t.path);
    if (!f) continue;
    auto info = f->Stat();
    if (!info || info->IsDir()) continue;
    f->fd = sys::Fd();
    std::string project = Dir(t.path);
    if (Base(project) == "subagents") project = Dir(Dir(project));
    SessionRef ref = BuildRef(t.path, project, "", *info, nullptr, open);
    ref.Recorded = true;
    refs.push_back(std::move(ref));
  }
}

std::string PromptText(const json::Value* content) {
  if (content == nullptr) return "";
  std::string text;
  if (content->is_string()) {
    text = content->text();
  } else if (content->is_array()) {
    for (const auto& item : content->items()) {
      if (!item.is_object()) continue;
      const json::Value* t = item.Find("type");
      const json::Value* x = item.Find("text");
      if (t == nullptr || !t->is_string() || t->text() != "text") continue;
      if (x == nullptr || !x->is_string() || sys::TrimSpace(x->text()).empty()) continue;
      text = x->text();
      break;
    }
  }
  std::string trimmed(sys::TrimSpace(text));
  if (!trimmed.empty() && trimmed[0] == '<') return "";
  return trimmed;
}

}  // namespace

namespace detail {

void FoldHeadByDecoding(Head& head, std::string_view line) {
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return;
  auto str = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* m = v->Find(key);
    if (m == nullptr || m->is_null()) return std::string();
    if (!m->is_string()) return std::nullopt;
    return m->text();
  };
  auto type = str("type");
  auto cwd = str("cwd");
  auto branch = str("gitBranch");
  const json::Value* meta = v->Find("isMeta");
  const json::Value* msg = v->Find("message");
  if (!type || !cwd || !branch) return;
  if (meta != nullptr && !meta->is_null() && !meta->is_bool()) return;
  if (msg != nullptr && !msg->is_null() && !msg->is_object()) return;
  if (head.CWD.empty() && !sys::TrimSpace(*cwd).empty()) head.CWD = *cwd;
  if (head.GitBranch.empty()) head.GitBranch = *branch;
  if (head.FirstPrompt.empty() && *type == "user" && !(meta != nullptr && meta->AsBool()) &&
      msg != nullptr && msg->is_object()) {
    const json::Value* role = msg->Find("role");
    if (role != nullptr && role->is_string() && role->text() == "user") {
      head.FirstPrompt = PromptText(msg->Find("content"));
    }
  }
}

namespace {

// Whether `line` can change `head` at all. A line changes only members
// still empty, and each needs its key (or, for the first prompt, the type
// "user") in the decoded line; without a backslash the decoded keys and
// texts are the bytes between their quotes (invalid bytes decode to U+FFFD,
// never to ASCII), so a line holding none of the needed quoted words cannot
// change the head and need not be decoded. Past the first lines of a
// transcript only the branch is usually missing, and most lines lack it.
bool MayChangeHead(const Head& head, std::string_view line) {
  if (line.find('\\') != std::string_view::npos) return true;
  if (head.CWD.empty() && line.find("\"cwd\"") != std::string_view::npos) return true;
  if (head.GitBranch.empty() && line.find("\"gitBranch\"") != std::string_view::npos) return true;
  return head.FirstPrompt.empty() && line.find("\"user\"") != std::string_view::npos;
}

}  // namespace

void FoldHead(Head& head, std::string_view line) {
  if (MayChangeHead(head, line)) FoldHeadByDecoding(head, line);
}

LineScan ScanLines(int fd, int64_t max_line, int64_t max_total, int64_t max_lines,
                   const std::function<bool(int64_t, const std::string*)>& line,
                   int64_t* consumed) {
  LineScan out;
  std::string cur;
  bool too_long = false;
  int64_t total = 0;
  char buf[65536];
  // Ends the line `cur` holds (with its line feed); the line is handed over
  // in place, so its bytes are not copied again.
  auto finish = [&]() -> bool {
    ++out.last_line;
    if (too_long) {
      too_long = false;
      cur.clear();
      return line(out.last_line, nullptr);
    }
    cur.pop_back();
    if (!cur.empty() && cur.back() == '\r') cur.pop_back();
    bool go = line(out.last_line, &cur);
    cur.clear();
    return go;
  };
  for (;;) {
    size_t want = sizeof buf;
    if (max_total > 0) {
      if (total >= max_total) break;
      want = static_cast<size_t>(std::min<int64_t>(want, max_total - total));
    }
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = sys::ErrnoError(errno, "read transcript", "");
      return out;
    }
    if (n == 0) break;
    total += n;
    if (consumed != nullptr) *consumed = total;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = nl == std::string_view::npos ? chunk : chunk.substr(0, nl + 1);
      chunk.remove_prefix(piece.size());
      if (!too_long) {
        if (static_cast<int64_t>(cur.size() + piece.size()) > max_line) {
          too_long = true;
          cur.clear();
          cur.shrink_to_fit();
        } else {
          cur.append(piece);
        }
      }
      if (nl != std::string_view::npos) {
        bool go = finish();
        if (!go || (max_lines > 0 && out.last_line >= max_lines)) return out;
      }
    }
  }
  if (too_long) {
    too_long = true;
    ++out.last_line;
    line(out.last_line, nullptr);
  } else if (!cur.empty()) {
    out.partial = true;
    out.tail = std::move(cur);
  }
  return out;
}

std::string ProjectPathFromDir(const std::string& project_dir) {
  std::string name = Base(project_dir);
  if (name.empty() || name[0] != '-') return "";
  std::string out = "/";
  for (size_t i = 1; i < name.size(); ++i) out += name[i] == '-' ? '/' : name[i];
  return out;
}

}  // namespace detail

namespace {

// DecodeEntry into a default-constructed `e`, which a walk decodes each line
// into in place (an entry is large to move); on failure `e` is left partly
// filled.
Status DecodeEntryInto(std::string_view line, Entry& e) {
  auto v = json::Parse(line);
  if (!v) return v.error();
  if (!v->is_object()) return errors::Errorf("transcript line is not a JSON object");
  if (auto s = json::DecodeFrom(std::move(*v), e); !s) return s.error();
  if (!e.Message.is_null() && !e.Message.is_object()) {
    return errors::Errorf("transcript line: message is not an object");
  }
  if (!e.Attachment.is_null() && !e.Attachment.is_object()) {
    return errors::Errorf("transcript line: attachment is not an object");
  }
  if (e.Type.empty()) return errors::Errorf("transcript line has no type");
  return {};
}

}  // namespace

Result<Entry> DecodeEntry(std::string_view line) {
  Entry e;
  if (auto s = DecodeEntryInto(line, e); !s) return s.error();
  return e;
}

std::string ConfigDir(const std::string& home) {
  std::string env(sys::TrimSpace(sys::GetenvOr("CLAUDE_CONFIG_DIR")));
  if (!env.empty()) return env;
  if (sys::TrimSpace(home).empty()) return "";
  return Join(home, ".claude");
}

Result<std::string> DefaultProjectsDir() {
  if (!sys::TrimSpace(sys::GetenvOr("CLAUDE_CONFIG_DIR")).empty()) {
    return Join(ConfigDir(""), "projects");
  }
  std::string home = sys::GetenvOr("HOME");
  if (sys::TrimSpace(home).empty()) return errors::Errorf("home directory is empty");
  return Join(ConfigDir(home), "projects");
}

Result<Store> NewStore(const std::string& folder) {
  Store s;
  if (!sys::TrimSpace(folder).empty()) {
    s.ProjectsDir = folder;
    return s;
  }
  auto dir = DefaultProjectsDir();
  if (!dir) return dir.error();
  s.ProjectsDir = *dir;
  s.RecordPath = morvellanobserve::activesession::DefaultPath();
  return s;
}

bool Store::Exists() const {
  auto st = sessionfs::Stat(ProjectsDir);
  return st && st->IsDir();
}

Result<std::vector<SessionRef>> Store::List() const {
  std::vector<SessionRef> refs;
  auto entries = sessionfs::ReadDir(ProjectsDir);
  if (!entries) {
    // A missing projects folder lists no walked transcripts, but the
    // registry's are still read: a session resumed elsewhere writes there
    // before Claude Code ever creates the projects folder.
    if (!errors::Is(entries.error(), sys::ErrNotExist)) {
      return errors::Wrap(entries.error(), "read Claude projects directory");
    }
    entries = std::vector<sessionfs::DirEntry>{};
  }
  const OpenFunc open = ConfinedOpen;
  for (const auto& entry : *entries) {
    if (!entry.IsDir()) continue;
    std::string project = Join(ProjectsDir, entry.name);
    auto index = LoadIndex(project);
    std::string project_path = detail::ProjectPathFromDir(project);
    (void)sessionfs::WalkDir(
        project,
        [&](const std::string& path, const sessionfs::DirEntry* de, const Error* err) -> Status {
          if (err != nullptr || de == nullptr) return {};
          if (de->IsDir()) return {};
          if (!HasJsonlExt(path)) return {};
          // Status without opening: opening a socket fails and a FIFO must
          // not be opened just to be listed.
          auto info = sessionfs::Stat(path);
          if (!info) return {};
          auto it = index.find(path);
          // The walk descends into real folders; what is left and not a
          // regular file is a link to a folder, a device, FIFO or socket.
          if (!info->IsRegular()) {
            // Listed so that the pass reports it; nothing of it is read.
            SessionRef ref;
            ref.ID = StripJsonl(Base(path));
            ref.Path = path;
            ref.ProjectDir = project;
            ref.ProjectPath = project_path;
            ref.ModTimeUnixMS = info->ModTimeUnixMS();
            ref.SizeBytes = info->size;
            refs.push_back(std::move(ref));
            return {};
          }
          refs.push_back(BuildRef(path, project, project_path, *info,
                                  it == index.end() ? nullptr : &it->second, open));
          return {};
        });
  }
  if (!RecordPath.empty()) ListRecorded(ProjectsDir, RecordPath, refs);
  sessionfs::SortOldestFirst(refs, &SessionRef::ModTimeUnixMS, &SessionRef::Path);
  return refs;
}

Result<Transcript> Store::Open(const SessionRef& ref) const {
  auto f = ref.Recorded ? sessionfs::OpenOwned(ref.Path) : sessionfs::OpenRegular(ref.Path);
  if (!f) return f.error();
  Transcript t;
  t.file_ = std::move(*f);
  t.path_ = ref.Path;
  return t;
}

template <class T, class Decode, class Each>
WalkResult Transcript::WalkChunked(int jobs, const Decode& decode, const Each& each) {
  WalkResult out;
  if (bytes_ >= 0 && ::lseek(file_.fd.get(), 0, SEEK_SET) < 0) {
    out.error = sys::ErrnoError(errno, "seek", path_);
    return out;
  }
  if (bytes_ == 0) return out;
  // What one chunk's lines decoded to: each line that is not blank, as its
  // number and its value, or as malformed; and the chunk's last line.
  struct Decoded {
    std::vector<std::pair<int64_t, std::optional<T>>> lines;
    int64_t last = 0;
  };
  linechunks::ChunkOptions options;
  options.run.jobs = jobs;
  // A line of the cap or more, line feed included, is too long.
  options.max_line = static_cast<size_t>(kMaxLineBytes);
  options.hold_unfinished = true;
  // Session files are a few megabytes: smaller chunks keep every thread busy.
  options.chunk_bytes = size_t{256} << 10;
  int64_t consumed = 0;
  bool stopped = false;
  Status st = linechunks::ForEachChunk<Decoded>(
      // Named as the plain walk names a failed read, which the wrap below
      // puts after the path.
      {{file_.fd.get(), "transcript", bytes_ < 0 ? -1 : bytes_, &consumed}}, options,
      [&](const linechunks::Chunk& chunk, Decoded& d) {
        d.last = chunk.first_line - 1;
        linechunks::ForEachLine(chunk, [&](const linechunks::ChunkLine& line) {
          d.last = line.number;
          if (sys::TrimSpace(line.text).empty()) return;
          auto& [number, value] = d.lines.emplace_back(line.number, std::nullopt);
          T v{};
          if (decode(line.text, v)) value = std::move(v);
        });
      },
      [&](linechunks::Chunk& chunk, Decoded& d) -> Status {
        if (chunk.unfinished) {
          out.partial = true;
          return {};
        }
        if (chunk.too_long) {
          ++out.malformed;
          out.last_line = chunk.first_line;
          return {};
        }
        for (auto& [number, value] : d.lines) {
          if (!value) {
            ++out.malformed;
            continue;
          }
          if (!each(number, *value)) {
            out.last_line = number;
            stopped = true;
            return errors::New("stopped");
          }
        }
        out.last_line = d.last;
        return {};
      });
  if (bytes_ < 0) bytes_ = consumed;
  if (!st && !stopped) out.error = errors::Wrap(st.error(), "read {}", path_);
  return out;
}

WalkResult Transcript::WalkPlan(const std::function<void(int64_t, const PlanFacts&)>& each) {
  return WalkPlan(each, linechunks::ResolveJobs(sessionsync::ReadJobs()));
}

WalkResult Transcript::WalkPlan(const std::function<void(int64_t, const PlanFacts&)>& each,
                                int jobs) {
  if (jobs > 1) {
    return WalkChunked<PlanFacts>(
        jobs, [](std::string_view text, PlanFacts& f) { return detail::DecodePlanFacts(text, f); },
        [&](int64_t n, const PlanFacts& f) {
          each(n, f);
          return true;
        });
  }
  PlanFacts facts;  // reused line after line
  return WalkText([&](int64_t line, std::string_view text) -> std::optional<bool> {
    if (!detail::DecodePlanFacts(text, facts)) return std::nullopt;
    each(line, facts);
    return true;
  });
}

WalkResult Transcript::Walk(const std::function<bool(Record&)>& each) {
  return Walk(each, linechunks::ResolveJobs(sessionsync::ReadJobs()));
}

WalkResult Transcript::Walk(const std::function<bool(Record&)>& each, int jobs) {
  if (jobs > 1) {
    return WalkChunked<Entry>(
        jobs, [](std::string_view text, Entry& e) { return detail::DecodeEntryText(text, e); },
        [&](int64_t n, Entry& e) {
          Record r;
          r.Line = n;
          r.Entry = std::move(e);
          const bool go = each(r);
          // What the mapping left of the entry goes back to its chunk, to be
          // freed by the thread that decoded it.
          e = std::move(r.Entry);
          return go;
        });
  }
  return WalkText([&](int64_t n, std::string_view text) -> std::optional<bool> {
    Record r;
    r.Line = n;
    if (!detail::DecodeEntryText(text, r.Entry)) return std::nullopt;
    return each(r);
  });
}

WalkResult Transcript::WalkText(
    const std::function<std::optional<bool>(int64_t, std::string_view)>& each) {
  WalkResult out;
  if (bytes_ >= 0 && ::lseek(file_.fd.get(), 0, SEEK_SET) < 0) {
    out.error = sys::ErrnoError(errno, "seek", path_);
    return out;
  }
  // A later walk reads the bytes of the first one and no more (0 would
  // mean "no bound", so an empty first walk reads nothing again).
  if (bytes_ == 0) return out;
  int64_t consumed = 0;
  auto scan = detail::ScanLines(
      file_.fd.get(), kMaxLineBytes, bytes_ < 0 ? 0 : bytes_, 0,
      [&](int64_t n, const std::string* text) {
        if (text == nullptr) {
          ++out.malformed;
          return true;
        }
        if (sys::TrimSpace(*text).empty()) return true;
        std::optional<bool> go = each(n, *text);
        if (!go) {
          ++out.malformed;
          return true;
        }
        return *go;
      },
      &consumed);
  if (bytes_ < 0) bytes_ = consumed;
  out.last_line = scan.last_line;
  out.partial = scan.partial;
  if (scan.error) out.error = errors::Wrap(*scan.error, "read {}", path_);
  return out;
}

ReadResult Store::Read(const SessionRef& ref) const {
  ReadResult out;
  auto t = Open(ref);
  if (!t) {
    out.error = t.error();
    return out;
  }
  std::deque<Record> records;  // moved into the result once its size is known
  WalkResult walk = t->Walk([&](Record& r) {
    records.push_back(std::move(r));
    return true;
  });
  out.records.reserve(records.size());
  for (auto& r : records) out.records.push_back(std::move(r));
  out.last_line = walk.last_line;
  out.malformed = walk.malformed;
  out.partial = walk.partial;
  out.error = std::move(walk.error);
  return out;
}

Head ReadHeadWith(const OpenFunc& open, const std::string& path) {
  Head head;
  auto f = open(path);
  if (!f) return head;
  auto scan = detail::ScanLines(
      f->fd.get(), 1024 * 1024, kSmallFileBytes, 64, [&](int64_t, const std::string* text) {
        if (text != nullptr) detail::FoldHead(head, *text);
        return head.CWD.empty() || head.GitBranch.empty() || head.FirstPrompt.empty();
      });
  if (scan.partial) detail::FoldHead(head, scan.tail);
  return head;
}

Head ReadHead(const std::string& path) { return ReadHeadWith(ConfinedOpen, path); }

}  // namespace wispen::claudesession
