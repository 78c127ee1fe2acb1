#include "internal/handoff/logsessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>

#include "internal/handoff/text.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/logfile.h"

namespace wispen::handoff {

namespace morv = morvellanobserve;

Error LogReadError::ToError() const { return errors::Wrap(Err, "runtime log {}", Path); }

namespace {

constexpr size_t kMaxLogLine = 4 * 1024 * 1024;
constexpr int kArchives = 5;

// Reads one file line by line; a missing file reads nothing.
Status StreamFile(const std::string& path, const std::function<void(std::string_view)>& line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return sys::ErrnoError(errno, "open", path);
  }
  sys::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys::ErrnoError(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return errors::Errorf("{} is not a regular file", path);
  constexpr size_t kChunk = 1 << 20;
  std::string buf;
  buf.reserve(kChunk * 2);
  bool skipping = false;  // inside a line longer than the cap
  auto emit = [&](std::string_view l) {
    std::string_view t = sys::TrimSpace(l);
    if (!t.empty()) line(t);
  };
  std::vector<char> chunk(kChunk);
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", path);
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (!skipping) {
          buf.append(data);
          if (buf.size() > kMaxLogLine) {
            skipping = true;
            buf.clear();
          }
        }
        break;
      }
      if (!skipping) {
        if (buf.empty()) {
          if (nl <= kMaxLogLine) emit(data.substr(0, nl));
        } else {
          buf.append(data.substr(0, nl));
          if (buf.size() <= kMaxLogLine) emit(buf);
          buf.clear();
        }
      }
      skipping = false;
      data.remove_prefix(nl + 1);
    }
  }
  if (!skipping && !buf.empty()) emit(buf);
  return {};
}

// The members of a log line that session listing reads.
struct LineFacts {
  std::string timestamp, action, harness, session_id, working_directory, prompt, branch;
  bool has_session = false;
  bool has_prompt = false;
};

const std::string* StringAt(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m && m->is_string() ? &m->text() : nullptr;
}

std::optional<LineFacts> ReadFacts(std::string_view line) {
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  LineFacts f;
  if (const auto* s = StringAt(*v, "timestamp")) f.timestamp = *s;
  if (const auto* e = v->Find("event"); e && e->is_object()) {
    if (const auto* s = StringAt(*e, "action")) f.action = *s;
  }
  if (const auto* h = v->Find("harness"); h && h->is_object()) {
    if (const auto* s = StringAt(*h, "name")) f.harness = *s;
  }
  if (const auto* s = v->Find("session"); s && s->is_object()) {
    f.has_session = true;
    if (const auto* t = StringAt(*s, "id")) f.session_id = *t;
    if (const auto* t = StringAt(*s, "working_directory")) f.working_directory = *t;
  }
  if (const auto* p = v->Find("prompt"); p && p->is_object()) {
    f.has_prompt = true;
    if (const auto* t = StringAt(*p, "text")) f.prompt = *t;
  }
  if (const auto* s = StringAt(*v, "branch")) f.branch = *s;
  return f;
}

bool Bookkeeping(std::string_view action) {
  return action == "session.shared" || action == "session.share_requested" ||
         action == "session.commit_linked";
}

std::string KeyOf(const std::string& harness, const std::string& id) {
  std::string k = harness;
  k.push_back('\0');
  k += id;
  return k;
}

std::optional<Time> ParsedTime(const std::string& text) {
  auto t = morv::ParseTimestamp(text);
  if (!t) return std::nullopt;
  Time out = *t;
  out.offset_seconds = 0;
  return out;
}

}  // namespace

Status StreamLogLines(const std::string& log_path,
                      const std::function<void(std::string_view)>& line) {
  for (int n = kArchives; n >= 1; --n) {
    std::string archive = morv::RuntimeLogArchivePath(log_path, n).string();
    if (auto s = StreamFile(archive, line); !s) return s;
  }
  return StreamFile(log_path, line);
}

Status StreamEvents(const std::string& log_path,
                    const std::function<void(morv::Event&&)>& each) {
  return StreamLogLines(log_path, [&](std::string_view line) {
    auto e = morv::UnmarshalEvent(line);
    if (e) each(std::move(*e));
  });
}

Result<std::vector<Session>> LogSessions(const std::string& log_path, const ListOptions& opts) {
  std::vector<Session> sessions;
  std::unordered_map<std::string, size_t> index;
  std::unordered_map<std::string, std::string> canonical;  // memo of harness names
  auto status = StreamLogLines(log_path, [&](std::string_view line) {
    auto f = ReadFacts(line);
    if (!f || !f->has_session) return;
    std::string id(f->session_id);
    if (TrimSpaceU(id).empty()) return;
    if (Bookkeeping(f->action)) return;
    auto cit = canonical.find(f->harness);
    if (cit == canonical.end()) cit = canonical.emplace(f->harness, canonicalHarness(f->harness)).first;
    const std::string& harness = cit->second;
    if (harness.empty()) return;
    if (!opts.Harness.empty() && harness != opts.Harness) return;
    std::string key = KeyOf(harness, id);
    auto it = index.find(key);
    if (it == index.end()) {
      Session s;
      s.Harness = harness;
      s.ID = id;
      s.FromLog = true;
      sessions.push_back(std::move(s));
      it = index.emplace(std::move(key), sessions.size() - 1).first;
    }
    Session& s = sessions[it->second];
    if (s.Directory.empty()) s.Directory = f->working_directory;
    if (s.Branch.empty()) s.Branch = std::string(sys::TrimSpace(f->branch));
    if (s.Title.empty() && f->has_prompt && !TrimSpaceU(f->prompt).empty()) {
      s.Title = oneLine(f->prompt);
    }
    if (auto t = ParsedTime(f->timestamp); t && Before(s.UpdatedAt, *t)) s.UpdatedAt = *t;
  });
  if (!status) return status.error();
  return filterSessions(std::move(sessions), opts);
}

ListResult ListWithLog(const SourceList& sources, const std::string& log_path,
                       const ListOptions& opts) {
  ListOptions reduced;
  reduced.Harness = opts.Harness;
  reduced.Subagents = true;
  ListResult stores = List(sources, reduced);
  ListResult out;
  if (log_path.empty()) {
    out.sessions = filterSessions(std::move(stores.sessions), opts);
    out.error = stores.error;
    return out;
  }
  std::set<std::string> seen;
  for (const auto& s : stores.sessions) seen.insert(KeyOf(s.Harness, s.ID));
  std::vector<Session> all = std::move(stores.sessions);
  std::vector<Error> errs;
  if (stores.error) errs.push_back(*stores.error);
  auto logged = LogSessions(log_path, reduced);
  if (!logged) {
    errs.push_back(LogReadError{log_path, logged.error()}.ToError());
  } else {
    for (auto& s : *logged) {
      if (!seen.insert(KeyOf(s.Harness, s.ID)).second) continue;
      s.FromLog = true;
      if (opts.UntitledLogAsSubagent) s.Subagent = TrimSpaceU(s.Title).empty();
      all.push_back(std::move(s));
    }
  }
  out.sessions = filterSessions(std::move(all), opts);
  out.error = joinErrors(std::move(errs));
  return out;
}

namespace {

// One harness's records of a session id, with the summary built from them.
struct Group {
  Session session;
  EventList events;
};

// Reads every record whose session id is exactly `id`, grouped by canonical
// harness in order of first sight.
Result<std::vector<Group>> ReadDetail(const std::string& log_path, const std::string& id) {
  std::vector<Group> groups;
  std::map<std::string, size_t> index;
  // An id the writer writes without escapes appears verbatim in every line
  // of its session, so lines without it need not be decoded.
  bool plain = true;
  for (unsigned char c : id) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80) {
      plain = false;
    }
  }
  auto status = StreamLogLines(log_path, [&](std::string_view line) {
    if (plain && line.find(id) == std::string_view::npos) return;
    auto decoded = morv::UnmarshalEvent(line);
    if (!decoded) return;
    morv::Event& e = *decoded;
    if (!e.session || e.session->id != id) return;
    std::string harness = canonicalHarness(e.harness.name);
    auto it = index.find(harness);
    if (it == index.end()) {
      Group g;
      g.session.Harness = harness;
      g.session.ID = id;
      groups.push_back(std::move(g));
      it = index.emplace(harness, groups.size() - 1).first;
    }
    Group& g = groups[it->second];
    if (g.session.Directory.empty()) g.session.Directory = e.session->working_directory;
    if (!e.branch.empty()) g.session.Branch = e.branch;
    if (auto t = ParsedTime(e.timestamp); t && Before(g.session.UpdatedAt, *t)) {
      g.session.UpdatedAt = *t;
    }
    g.events.push_back(std::move(e));
  });
  if (!status) return status.error();
  return groups;
}

}  // namespace

LogSessionResult LogSession(const std::string& log_path, std::string_view id_in,
                            std::string_view harness_in) {
  LogSessionResult out;
  const std::string id(id_in);
  const std::string harness(harness_in);
  auto pick = [&](std::vector<Group>& groups) -> bool {
    if (groups.empty()) return false;
    Group* chosen = nullptr;
    if (!harness.empty()) {
      for (auto& g : groups) {
        if (g.session.Harness == harness) chosen = &g;
      }
    }
    if (!chosen) {
      if (groups.size() > 1 && harness.empty()) {
        AmbiguousError a{id, {}};
        for (const auto& g : groups) a.Candidates.push_back(Session{.Harness = g.session.Harness, .ID = id});
        out.ambiguous = std::move(a);
        return true;
      }
      chosen = &groups.front();
    }
    out.session = std::move(chosen->session);
    out.events = std::move(chosen->events);
    out.found = true;
    return true;
  };
  auto exact = ReadDetail(log_path, id);
  if (!exact) {
    out.error = exact.error();
    return out;
  }
  if (pick(*exact)) return out;
  if (id.size() < 6) return out;
  // A prefix: the distinct sessions (harness and id) whose id starts with it.
  std::vector<Session> candidates;
  std::set<std::string> seen;
  std::unordered_map<std::string, std::string> canonical;
  auto status = StreamLogLines(log_path, [&](std::string_view line) {
    auto f = ReadFacts(line);
    if (!f || !f->has_session || !f->session_id.starts_with(id)) return;
    auto cit = canonical.find(f->harness);
    if (cit == canonical.end()) cit = canonical.emplace(f->harness, canonicalHarness(f->harness)).first;
    const std::string& h = cit->second;
    if (!harness.empty() && h != harness) return;
    if (!seen.insert(KeyOf(h, f->session_id)).second) return;
    candidates.push_back(Session{.Harness = h, .ID = f->session_id});
  });
  if (!status) {
    out.error = status.error();
    return out;
  }
  if (candidates.empty()) return out;
  if (candidates.size() > 1) {
    out.ambiguous = AmbiguousError{id, std::move(candidates)};
    return out;
  }
  auto detail = ReadDetail(log_path, candidates.front().ID);
  if (!detail) {
    out.error = detail.error();
    return out;
  }
  for (auto& g : *detail) {
    if (g.session.Harness != candidates.front().Harness) continue;
    out.session = std::move(g.session);
    out.events = std::move(g.events);
    out.found = true;
    break;
  }
  return out;
}

}  // namespace wispen::handoff
