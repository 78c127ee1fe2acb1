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
#include "pkg/morvellanobserve/fold/channel_fold.h"
#include "pkg/morvellanobserve/logfile/logfile.h"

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

// A single-pass reader of the few members session listing needs. It checks
// the whole line's JSON form as it goes (so a line the event decoder would
// refuse as malformed is refused here too) but decodes only the wanted
// strings and builds no tree, which keeps a scan of a large log fast.
class Skimmer {
 public:
  explicit Skimmer(std::string_view text) : s_(text) {}

  bool Line(LineFacts* f) {
    Ws();
    if (!Object([&](std::string_view key) -> int {
          if (key == "timestamp") return StringInto(&f->timestamp);
          if (key == "branch") return StringInto(&f->branch);
          if (key == "event")
            return Sub([&](std::string_view k) -> int {
              return k == "action" ? StringInto(&f->action) : -1;
            });
          if (key == "harness")
            return Sub([&](std::string_view k) -> int {
              return k == "name" ? StringInto(&f->harness) : -1;
            });
          if (key == "session") {
            return Sub(
                [&](std::string_view k) -> int {
                  if (k == "id") return StringInto(&f->session_id);
                  if (k == "working_directory") return StringInto(&f->working_directory);
                  return -1;
                },
                &f->has_session);
          }
          if (key == "prompt") {
            return Sub(
                [&](std::string_view k) -> int {
                  return k == "text" ? StringInto(&f->prompt) : -1;
                },
                &f->has_prompt);
          }
          return -1;
        })) {
      return false;
    }
    Ws();
    return i_ == s_.size();
  }

 private:
  // A member handler returns 1 when it read the value, 0 on a failure and -1
  // to have the value skipped.
  template <class F>
  bool Object(F&& member) {
    if (!Eat('{')) return false;
    Ws();
    if (Eat('}')) return true;
    while (true) {
      Ws();
      std::string key;
      if (!String(&key)) return false;
      Ws();
      if (!Eat(':')) return false;
      Ws();
      int r = member(key);
      if (r == 0) return false;
      if (r < 0 && !Skip(0)) return false;
      Ws();
      if (Eat(',')) continue;
      return Eat('}');
    }
  }

  // An object member of interest: null leaves it absent; anything but an
  // object or null fails the line, as the decoder's type check does.
  template <class F>
  int Sub(F&& member, bool* present = nullptr) {
    if (Literal("null")) return 1;
    if (i_ >= s_.size() || s_[i_] != '{') return 0;
    if (present) *present = true;
    return Object(member) ? 1 : 0;
  }

  int StringInto(std::string* out) {
    if (Literal("null")) return 1;
    out->clear();
    return String(out) ? 1 : 0;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  void Ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Hex4(uint32_t* v) {
    if (i_ + 4 > s_.size()) return false;
    uint32_t out = 0;
    for (int k = 0; k < 4; ++k) {
      int h = Hex(s_[i_ + k]);
      if (h < 0) return false;
      out = out * 16 + static_cast<uint32_t>(h);
    }
    i_ += 4;
    *v = out;
    return true;
  }

  // Reads a string; `out` null only checks it. Invalid UTF-8 and unpaired
  // surrogates become U+FFFD, as the parser reads them.
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      size_t run = i_;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (out) AppendChecked(out, s_.substr(run, i_ - run));
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return false;  // a raw control character
      if (++i_ >= s_.size()) return false;
      char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            size_t save = i_;
            i_ += 2;
            uint32_t lo = 0;
            if (Hex4(&lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
              cp = unicode::kReplacement;
            }
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = unicode::kReplacement;
          }
          if (out) unicode::AppendRune(*out, static_cast<char32_t>(cp));
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(plain);
    }
    return false;
  }

  static void AppendChecked(std::string* out, std::string_view bytes) {
    bool ascii = true;
    for (unsigned char c : bytes) {
      if (c >= 0x80) {
        ascii = false;
        break;
      }
    }
    if (ascii) {
      out->append(bytes);
      return;
    }
    size_t k = 0;
    while (k < bytes.size()) {
      auto d = unicode::DecodeRune(bytes, k);
      if (d.rune == unicode::kReplacement && d.width == 1) {
        unicode::AppendRune(*out, unicode::kReplacement);
      } else {
        out->append(bytes.substr(k, static_cast<size_t>(d.width)));
      }
      k += static_cast<size_t>(d.width);
    }
  }

  bool Number() {
    size_t start = i_;
    Eat('-');
    size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == digits) return false;
    if (s_[digits] == '0' && i_ - digits > 1) return false;
    if (Eat('.')) {
      size_t f = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == f) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      size_t x = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == x) return false;
    }
    return i_ > start;
  }

  // Skips any value, checking its form.
  bool Skip(int depth) {
    if (depth > 1000 || i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return String(nullptr);
    if (c == '{') {
      return Object([&](std::string_view) -> int { return Skip(depth + 1) ? 1 : 0; });
    }
    if (c == '[') {
      ++i_;
      Ws();
      if (Eat(']')) return true;
      while (true) {
        Ws();
        if (!Skip(depth + 1)) return false;
        Ws();
        if (Eat(',')) continue;
        return Eat(']');
      }
    }
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Number();
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::optional<LineFacts> ReadFacts(std::string_view line) {
  LineFacts f;
  if (!Skimmer(line).Line(&f)) return std::nullopt;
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

Status StreamEvents(const std::string& log_path, const std::function<void(morv::Event&&)>& each) {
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
    if (cit == canonical.end())
      cit = canonical.emplace(f->harness, canonicalHarness(f->harness)).first;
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
  std::vector<std::string> lines;  // with keep_lines: each event's line, "" once changed
};

// Folds a group's channels; with its lines, the line of every event the
// fold changes is dropped. The fold runs over positions, so the events are
// not held twice: a kept position is never before its place in the result
// (the fold keeps first records in order, or a later record of one in its
// stead), so they are compacted in place.
void FoldGroup(Group& g) {
  if (g.lines.size() != g.events.size()) {
    g.lines.clear();
    morv::FoldEventChannels(g.events);
    return;
  }
  std::vector<size_t> kept(g.events.size());
  for (size_t i = 0; i < kept.size(); ++i) kept[i] = i;
  // The times FoldEventChannels folds by.
  morv::FoldChannelsOf(
      kept, [&g](size_t i) -> morv::Event& { return g.events[i]; },
      [&g](size_t i) {
        morv::Time at;
        if (auto t = morv::ParseTimestamp(g.events[i].timestamp)) at = *t;
        return at;
      },
      [&g](size_t i) { g.lines[i].clear(); });
  for (size_t k = 0; k < kept.size(); ++k) {
    if (kept[k] == k) continue;
    g.events[k] = std::move(g.events[kept[k]]);
    g.lines[k] = std::move(g.lines[kept[k]]);
  }
  g.events.resize(kept.size());
  g.lines.resize(kept.size());
}

// Reads every record whose session id is exactly `id`, grouped by canonical
// harness in order of first sight.
Result<std::vector<Group>> ReadDetail(const std::string& log_path, const std::string& id,
                                      bool keep_lines) {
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
  std::string last_harness_name, last_harness;
  bool have_last_harness = false;
  auto status = StreamLogLines(log_path, [&](std::string_view line) {
    if (plain && line.find(id) == std::string_view::npos) return;
    auto decoded = morv::UnmarshalEvent(line);
    if (!decoded) return;
    morv::Event& e = *decoded;
    if (!e.session || e.session->id != id) return;
    // The canonical name is a function of the text, and a session's lines
    // nearly always name one harness: the last one's is kept.
    if (!have_last_harness || e.harness.name != last_harness_name) {
      last_harness = canonicalHarness(e.harness.name);
      last_harness_name = e.harness.name;
      have_last_harness = true;
    }
    const std::string& harness = last_harness;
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
    if (keep_lines) g.lines.emplace_back(line);
  });
  if (!status) return status.error();
  // A brief tells each step once, however many channels recorded it.
  for (Group& g : groups) FoldGroup(g);
  return groups;
}

}  // namespace

LogSessionResult LogSession(const std::string& log_path, std::string_view id_in,
                            std::string_view harness_in, bool keep_lines) {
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
        for (const auto& g : groups)
          a.Candidates.push_back(Session{.Harness = g.session.Harness, .ID = id});
        out.ambiguous = std::move(a);
        return true;
      }
      chosen = &groups.front();
    }
    out.session = std::move(chosen->session);
    out.events = std::move(chosen->events);
    out.lines = std::move(chosen->lines);
    out.found = true;
    return true;
  };
  auto exact = ReadDetail(log_path, id, keep_lines);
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
    if (cit == canonical.end())
      cit = canonical.emplace(f->harness, canonicalHarness(f->harness)).first;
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
  auto detail = ReadDetail(log_path, candidates.front().ID, keep_lines);
  if (!detail) {
    out.error = detail.error();
    return out;
  }
  for (auto& g : *detail) {
    if (g.session.Harness != candidates.front().Harness) continue;
    out.session = std::move(g.session);
    out.events = std::move(g.events);
    out.lines = std::move(g.lines);
    out.found = true;
    break;
  }
  return out;
}

}  // namespace wispen::handoff
