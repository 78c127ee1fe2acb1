#include "runtimes/antigravity/store/store.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "internal/sessionfs/order.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsqlite/sessionsqlite.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "runtimes/antigravity/store/antigravitysession_detail.h"

namespace wispen::antigravitysession {
namespace {

using detail::kPragma;

std::string Trim(std::string_view s) { return std::string(sys::TrimSpace(s)); }

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

std::string Parent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string Home() {
  std::string home = Trim(sys::GetenvOr("HOME"));
  return home.empty() ? "." : home;
}

// True when the path exists and is not a folder.
bool IsFile(const std::string& path, int64_t* mod_ms = nullptr) {
  auto info = sessionfs::Stat(path);
  if (!info || info->IsDir()) return false;
  if (mod_ms != nullptr) *mod_ms = info->ModTimeUnixMS();
  return true;
}

bool IsDir(const std::string& path) {
  auto info = sessionfs::Stat(path);
  return info && info->IsDir();
}


void SortRefs(std::vector<SessionRef>& refs) {
  sessionfs::SortOldestFirst(refs, &SessionRef::ModTimeUnixMS, &SessionRef::ID);
}

Result<std::optional<std::map<std::string, Summary>>> ReadSummaries(const Store& store) {
  std::optional<std::map<std::string, Summary>> none;
  if (!IsFile(store.DBPath)) return none;
  if (auto s = sessionsqlite::CheckRegularStore(store.DBPath); !s) {
    return errors::Wrap(s.error(), "open Antigravity conversation summaries");
  }
  auto db = sessionsqlite::OpenSQLite(store.DBPath, {std::string(kPragma)});
  if (!db) return errors::Wrap(db.error(), "open Antigravity conversation summaries");
  auto cols = sessionsqlite::TableColumns(*db, "conversation_summaries");
  if (!cols) {
    (void)db->Close();
    return errors::Wrap(cols.error(), "read Antigravity conversation summaries");
  }
  if (cols->count("conversation_id") == 0) {
    (void)db->Close();
    return none;
  }
  std::string sql = "SELECT conversation_id";
  for (const char* c :
       {"title", "workspace_uris", "project_id", "parent_conversation_id", "nesting_depth"}) {
    sql += ", ";
    sql += cols->count(c) != 0 ? c : "NULL";
  }
  sql += " FROM conversation_summaries";
  std::map<std::string, Summary> out;
  auto s = db->Query(sql, {}, [&](const sqlite::Statement& st) -> Status {
    auto text = [&](int c) { return st.IsNull(c) ? std::string() : st.Text(c); };
    const std::string id = text(0);
    if (Trim(id).empty()) return {};
    Summary sum;
    sum.Title = Trim(text(1));
    sum.WorkingDirectory = detail::firstWorkspacePath(text(2));
    sum.ProjectID = Trim(text(3));
    sum.ParentConversationID = Trim(text(4));
    sum.NestingDepth = st.IsNull(5) ? 0 : st.Int(5);
    out[id] = std::move(sum);
    return {};
  });
  (void)db->Close();
  if (!s) return errors::Wrap(s.error(), "read Antigravity conversation summaries");
  return std::optional(std::move(out));
}

// The Orca launcher's slot brain folders below `home`.
std::vector<std::string> OrcaBrainDirs(const std::string& home) {
  std::string user_data = Trim(sys::GetenvOr("APPDATA"));
  user_data = user_data.empty() ? Join(Join(Join(home, "AppData"), "Roaming"), "orca")
                                : Join(user_data, "orca");
  std::vector<std::string> out;
  for (const std::string& root : {Join(user_data, "agy-sessions"), Join(Join(home, ".gemini"), "sessions")}) {
    auto entries = sessionfs::ReadDir(root);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!e.IsDir()) continue;
      std::string brain = Join(Join(root, e.name), "brain");
      if (IsDir(brain)) out.push_back(std::move(brain));
    }
  }
  return out;
}

// Reads one line of at most `limit` bytes from `fd` through `buf`. Returns
// false at the end of the data (with nothing gathered). `too_long` tells that
// the line was read past and dropped.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(kReadBuffer) {}

  // 1: a line (or a too-long one), 0: end of data, -1: a read error.
  int Next(std::string& line, bool& too_long, std::optional<Error>& err) {
    line.clear();
    too_long = false;
    bool any = false;
    while (true) {
      if (pos_ == end_) {
        ssize_t n;
        do {
          n = ::read(fd_, buf_.data(), buf_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          err = sys::ErrnoError(errno, "read");
          return -1;
        }
        if (n == 0) {
          if (!any) return 0;
          StripCR(line);
          return 1;
        }
        pos_ = 0;
        end_ = static_cast<size_t>(n);
      }
      any = true;
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      const size_t piece = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start)
                                         : end_ - pos_;
      if (!too_long) {
        if (line.size() + piece > kMaxLineBytes) {
          too_long = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(start, piece);
        }
      }
      pos_ += piece;
      if (nl != nullptr) {
        ++pos_;
        StripCR(line);
        return 1;
      }
    }
  }

 private:
  static void StripCR(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// A member of a step: absent or null gives nullopt; otherwise the value must
// be of the expected kind, else the line does not decode.
bool TextMember(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->text();
  return true;
}

bool IntMember(const json::Value& obj, std::string_view key, std::optional<int64_t>& out) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number()) return false;
  auto i = v->AsInt64();
  if (!i) return false;
  out = *i;
  return true;
}

}  // namespace

namespace detail {

std::string firstWorkspacePath(std::string_view workspace_uris) {
  auto v = json::Parse(workspace_uris);
  if (!v || !v->is_array() || v->items().empty()) return "";
  for (const auto& item : v->items()) {
    if (!item.is_string()) return "";
  }
  return morvellanobserve::FilePathFromURI(Trim(v->items()[0].text()));
}

std::optional<json::Value> decodeArgs(std::string_view args, bool decode_texts) {
  if (args.empty()) return std::nullopt;
  auto v = json::Parse(args);
  if (!v || !v->is_object()) return std::nullopt;
  if (decode_texts) {
    for (auto& m : v->mutable_members()) {
      if (!m.value.is_string()) continue;
      if (auto inner = json::Parse(m.value.text())) m.value = std::move(*inner);
    }
  }
  return std::move(*v);
}

std::optional<Step> decodeStep(std::string_view line) {
  json::ParseOptions opts;
  opts.keep_raw = true;
  auto v = json::Parse(line, opts);
  if (!v || !v->is_object()) return std::nullopt;
  Step s;
  if (!IntMember(*v, "step_index", s.StepIndex) || !TextMember(*v, "source", s.Source) ||
      !TextMember(*v, "type", s.Type) || !TextMember(*v, "status", s.Status) ||
      !TextMember(*v, "created_at", s.CreatedAt) || !TextMember(*v, "content", s.Content) ||
      !TextMember(*v, "thinking", s.Thinking) ||
      !IntMember(*v, "input_tokens", s.InputTokens) ||
      !IntMember(*v, "cache_read_tokens", s.CacheReadTokens) ||
      !IntMember(*v, "output_tokens", s.OutputTokens)) {
    return std::nullopt;
  }
  if (const json::Value* calls = v->Find("tool_calls"); calls != nullptr && !calls->is_null()) {
    if (!calls->is_array()) return std::nullopt;
    for (const json::Value& c : calls->items()) {
      if (c.is_null()) {
        s.ToolCalls.emplace_back();
        continue;
      }
      if (!c.is_object()) return std::nullopt;
      ToolCall call;
      if (!TextMember(c, "name", call.Name)) return std::nullopt;
      if (const json::Value* a = c.Find("args"); a != nullptr) {
        call.Args = a->raw().empty() ? json::Encode(*a) : a->raw();
      }
      s.ToolCalls.push_back(std::move(call));
    }
  }
  return s;
}

}  // namespace detail

std::vector<std::string> DefaultBrainDirs() {
  const std::string home = Home();
  std::vector<std::string> out = {Join(Join(Join(home, ".gemini"), "antigravity-cli"), "brain"),
                                  Join(Join(Join(home, ".gemini"), "antigravity"), "brain")};
  for (auto& d : OrcaBrainDirs(home)) out.push_back(std::move(d));
  return out;
}

std::string DefaultBrainDir() { return Join(Join(Join(Home(), ".gemini"), "antigravity-cli"), "brain"); }

Store NewStore(const std::string& brain_dir) {
  Store s;
  s.BrainDir = Trim(brain_dir).empty() ? DefaultBrainDir() : brain_dir;
  s.DBPath = Join(Parent(s.BrainDir), "conversation_summaries.db");
  return s;
}

Stores NewStores(const std::string& brain_dir) {
  Stores out;
  if (!Trim(brain_dir).empty()) {
    out.items.push_back(NewStore(brain_dir));
    return out;
  }
  for (const auto& d : DefaultBrainDirs()) out.items.push_back(NewStore(d));
  return out;
}

std::vector<SessionRef> Store::List(std::optional<Error>* error) const {
  std::vector<SessionRef> refs;
  auto entries = sessionfs::ReadDir(BrainDir);
  if (!entries) {
    if (!errors::Is(entries.error(), sys::ErrNotExist) && error != nullptr) {
      *error = entries.error();
    }
    return refs;
  }
  const std::string parent = Parent(BrainDir);
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;
    SessionRef r;
    r.ID = e.name;
    r.SourcePath = Join(BrainDir, e.name);
    const std::string logs = Join(Join(r.SourcePath, ".system_generated"), "logs");
    const std::string full = Join(logs, "transcript_full.jsonl");
    const std::string shortened = Join(logs, "transcript.jsonl");
    if (IsFile(full, &r.ModTimeUnixMS)) {
      r.TranscriptPath = full;
      r.Full = true;
    } else if (IsFile(shortened, &r.ModTimeUnixMS)) {
      r.TranscriptPath = shortened;
    } else {
      continue;
    }
    const std::string gen = Join(Join(parent, "conversations"), e.name + ".db");
    if (IsFile(gen)) r.GenerationsPath = gen;
    refs.push_back(std::move(r));
  }
  if (refs.empty()) return refs;
  auto sums = ReadSummaries(*this);
  if (!sums) {
    if (error != nullptr) *error = sums.error();
  } else if (*sums) {
    for (auto& r : refs) {
      auto it = (*sums)->find(r.ID);
      if (it != (*sums)->end()) r.Summary = it->second;
    }
  }
  SortRefs(refs);
  return refs;
}

std::vector<SessionRef> Stores::List(std::optional<Error>* error) const {
  std::vector<SessionRef> merged;
  std::map<std::string, size_t> at;
  std::vector<Error> errs;
  for (const Store& store : items) {
    std::optional<Error> err;
    std::vector<SessionRef> refs = store.List(&err);
    if (err) errs.push_back(errors::Wrap(*err, "{}", store.BrainDir));
    for (auto& r : refs) {
      auto it = at.find(r.ID);
      if (it == at.end()) {
        at.emplace(r.ID, merged.size());
        merged.push_back(std::move(r));
        continue;
      }
      SessionRef& kept = merged[it->second];
      if (!kept.Summary && r.Summary) kept.Summary = r.Summary;
      if (kept.GenerationsPath.empty()) kept.GenerationsPath = r.GenerationsPath;
    }
  }
  SortRefs(merged);
  if (!errs.empty() && error != nullptr) {
    *error = errs.size() == 1 ? errs[0] : errors::Join(errs);
  }
  return merged;
}

Result<Transcript> readTranscript(const std::string& path, bool full, Transcript* partial) {
  Transcript out;
  // A FIFO or device in the transcript's place is never opened for reading.
  auto info = sessionfs::Stat(path);
  if (!info) {
    if (errors::Is(info.error(), sys::ErrNotExist)) return out;
    return errors::Wrap(info.error(), "read {}", path);
  }
  if (!info->IsRegular()) return errors::Wrap(Error(sys::ErrNotRegular), "read {}", path);
  auto file = sessionfs::OpenRegular(path);
  if (!file) {
    if (errors::Is(file.error(), sys::ErrNotExist)) return out;
    return errors::Wrap(file.error(), "read {}", path);
  }
  LineReader reader(file->fd.get());
  std::string line;
  bool too_long = false;
  std::optional<Error> err;
  while (true) {
    const int got = reader.Next(line, too_long, err);
    if (got == 0) break;
    if (got < 0) {
      if (partial != nullptr) *partial = std::move(out);
      return errors::Wrap(*err, "read {}", path);
    }
    ++out.lines;
    if (too_long) {
      ++out.malformed;
      continue;
    }
    std::string_view text = sys::TrimSpace(line);
    if (text.empty()) continue;
    auto step = detail::decodeStep(text);
    if (!step) {
      ++out.malformed;
      continue;
    }
    step->Line = out.lines;
    for (auto& c : step->ToolCalls) c.Arguments = detail::decodeArgs(c.Args, !full);
    out.steps.push_back(std::move(*step));
  }
  return out;
}

}  // namespace wispen::antigravitysession
