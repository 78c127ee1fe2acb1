// Listing and reading of the pre-2.0 Grok Build session store.
#include "runtimes/grok/store/legacy_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "runtimes/grok/store/legacy_store_json.h"
#include "runtimes/grok/store/store.h"
#include "runtimes/grok/store/store_detail.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/sys/sys.h"

namespace wispen::groksession {

namespace fs = std::filesystem;

namespace detail {

Status scanLines(const std::string& path, int64_t cap,
                 const std::function<void(int64_t line, const std::string* text)>& each,
                 LineCounts* counts) {
  auto f = sessionfs::OpenRegular(path);
  if (!f) {
    if (errors::Is(f.error(), sys::ErrNotExist)) return {};
    // OpenRegular already names the read and the path for what it refuses.
    if (errors::Is(f.error(), sys::ErrNotRegular) ||
        f.error().Message().starts_with("read " + path)) {
      return f.error();
    }
    return errors::Wrap(f.error(), "read {}", path);
  }
  constexpr size_t kBuffer = 64 * 1024;
  std::string buf(kBuffer, '\0');
  std::string cur;
  bool too_long = false;
  bool pending = false;  // a line has begun and not ended
  auto finish = [&] {
    ++counts->lines;
    if (too_long) {
      each(counts->lines, nullptr);
    } else {
      // The line feed is gone; drop one carriage return before it (or the
      // one the file ends with).
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      each(counts->lines, &cur);
    }
    cur.clear();
    too_long = false;
    pending = false;
  };
  for (;;) {
    const ssize_t n = ::read(f->fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Wrap(sys::ErrnoError(errno, "read"), "read {}", path);
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
      chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
      pending = true;
      if (!too_long) {
        if (static_cast<int64_t>(cur.size() + piece.size()) > cap) {
          too_long = true;
          std::string().swap(cur);
        } else {
          cur.append(piece);
        }
      }
      if (nl != std::string_view::npos) finish();
    }
  }
  if (pending) finish();
  return {};
}

}  // namespace detail

namespace {

// Fills what UpdateBody decodes by its own rules: the exit code of rawOutput
// and the model and tool name of the body's _meta.
void finishUpdate(Update& u);

}  // namespace

namespace detail {

UpdateHead updateHead(const Update& u) {
  const UpdateBody& b = u.Params.Update;
  UpdateHead h;
  h.Kind = b.SessionUpdate;
  h.PromptID = b.PromptID;
  h.MetaPromptID = u.Params.Meta.PromptID;
  h.ModelID = b.Meta.ModelID;
  h.EventName = b.EventName;
  if (b.SessionUpdate == "tool_call_update" && sys::EqualFold(b.Status, "failed")) {
    h.FailedCallID = b.ToolCallID;
  }
  // A time too far out to count in microseconds stands at the last one.
  auto micros = [](int64_t v, int64_t per) {
    return v > std::numeric_limits<int64_t>::max() / per ? std::numeric_limits<int64_t>::max()
                                                         : v * per;
  };
  if (u.TimestampUS > 0) {
    h.AtUS = u.TimestampUS;
  } else if (u.Params.Meta.AgentTimestampMS > 0) {
    h.AtUS = micros(u.Params.Meta.AgentTimestampMS, 1000);
  } else if (u.Timestamp > 0) {
    h.AtUS = micros(u.Timestamp, 1000000);
  }
  h.Index = u.Index;
  return h;
}

bool decodeChat(std::string_view line, int64_t index, ChatMessage* out) {
  *out = ChatMessage{};
  if (!json::Unmarshal(line, *out)) return false;
  out->Index = index;
  return true;
}

bool decodeUpdate(std::string_view line, int64_t index, Update* out) {
  *out = Update{};
  if (!json::Unmarshal(line, *out)) return false;
  out->Index = index;
  finishUpdate(*out);
  return true;
}

}  // namespace detail

namespace {

void finishUpdate(Update& u) {
  UpdateBody& b = u.Params.Update;
  if (b.RawOutputJSON.is_object()) {
    if (const json::Value* code = b.RawOutputJSON.Find("exit_code")) {
      if (code->is_number()) b.RawOutput.ExitCode = code->AsInt64();
    }
  }
  if (b.MetaJSON.is_object()) {
    if (const json::Value* model = b.MetaJSON.Find("modelId"); model && model->is_string()) {
      b.Meta.ModelID = model->text();
    }
    // The tool object sits under the vendor's namespaced key, "<its web
    // domain>/tool"; the first such member that is an object with a name.
    for (const json::Member& m : b.MetaJSON.members()) {
      if (!m.key.ends_with("/tool") || !m.value.is_object()) continue;
      const json::Value* name = m.value.Find("name");
      if (name == nullptr || !name->is_string()) continue;
      b.Meta.ToolName = name->text();
      break;
    }
  }
}

// The records of a JSON Lines file read lean: each line decoded once into
// `record` by `decode` (blank lines skipped, over-long and undecodable ones
// counted as malformed), its head made by `head` and placed with the line's
// bytes appended to `bytes`. Errors as detail::scanLines.
template <class Record, class Head, class Decode, class MakeHead>
Status readLeanLines(const std::string& path, int64_t cap, Decode decode, MakeHead head,
                     std::vector<Head>* heads, std::string* bytes, detail::LineCounts* counts) {
  if (auto info = sessionfs::Stat(path); info && info->IsRegular()) {
    bytes->reserve(static_cast<size_t>(info->size));
  }
  Record record;
  return detail::scanRecordLines(
      path, cap,
      [&](int64_t line, const std::string& text) {
        if (!decode(text, line, &record)) return false;
        Head h = head(record);
        h.Offset = bytes->size();
        h.Length = text.size();
        bytes->append(text);
        heads->push_back(std::move(h));
        return true;
      },
      counts);
}

// The key of terminal/<name>: the name without ".log", cut at its last "-"
// when that stands after the sixth character.
std::string terminalKey(std::string_view name) {
  std::string_view stem = name.substr(0, name.size() - 4);
  const size_t dash = stem.rfind('-');
  if (dash != std::string_view::npos && dash > 5) stem = stem.substr(0, dash);
  return std::string(stem);
}

std::string Join(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

// The reference of the session folder `dir`, or nullopt when it is not a
// session: summary.json must be a file, and chat_history.jsonl or
// updates.jsonl too.
std::optional<SessionRef> makeRef(const std::string& dir, const std::string& id,
                                  const std::string& workspace) {
  const std::string summary_path = Join(dir, "summary.json");
  const std::string chat = Join(dir, "chat_history.jsonl");
  const std::string updates = Join(dir, "updates.jsonl");
  if (!detail::IsFile(summary_path)) return std::nullopt;
  if (!detail::IsFile(chat) && !detail::IsFile(updates)) return std::nullopt;
  SessionRef ref;
  ref.ID = id;
  ref.Workspace = workspace;
  ref.SourcePath = dir;
  if (auto info = sessionfs::Stat(dir)) ref.ModTimeUnixMS = info->ModTimeUnixMS();
  // Appending to a stream does not touch the folder's time: the streams'
  // own times tell a growing session.
  for (const std::string& file : {updates, chat, Join(dir, "events.jsonl")}) {
    if (auto info = sessionfs::Stat(file)) {
      ref.ModTimeUnixMS = std::max(ref.ModTimeUnixMS, info->ModTimeUnixMS());
    }
  }
  if (auto summary = detail::readJSONFile<Summary>(summary_path)) {
    ref.ModTimeUnixMS = std::max(ref.ModTimeUnixMS, parseMillis(summary->UpdatedAt));
    const bool says_something = !summary->CurrentModelID.empty() ||
                                !summary->SessionSummary.empty() ||
                                !summary->GeneratedTitle.empty() || !summary->HeadBranch.empty() ||
                                !summary->SessionKind.empty();
    if (says_something) ref.Summary = std::move(*summary);
  }
  return ref;
}

}  // namespace

Result<SessionRef> sessionRefAt(const std::string& dir) {
  const fs::path p = fs::path(dir).lexically_normal();
  const fs::path clean = p.has_filename() ? p : p.parent_path();
  const std::string workspace_name = clean.parent_path().filename().string();
  const std::string workspace = detail::pathUnescape(workspace_name).value_or(workspace_name);
  auto ref = makeRef(clean.string(), clean.filename().string(), workspace);
  if (!ref) {
    return errors::Errorf(
        "{} is not a Grok session folder (it needs summary.json and chat_history.jsonl or "
        "updates.jsonl)",
        dir);
  }
  return std::move(*ref);
}

ReadResult readSession(const SessionRef& ref, bool lean) {
  ReadResult r;
  SessionData& d = r.data;
  d.Ref = ref;
  const std::string& dir = ref.SourcePath;
  if (auto prompt = detail::readJSONFile<PromptContext>(Join(dir, "prompt_context.json"))) {
    if (!prompt->WorkingDirectory.empty()) d.Ref.Workspace = prompt->WorkingDirectory;
    d.Prompt = std::move(*prompt);
  }
  detail::LineCounts chat, lifecycle, updates;
  auto done = [&](std::optional<Error> err) {
    d.ChatLines = chat.lines;
    d.LifecycleLines = lifecycle.lines;
    d.UpdatesLines = updates.lines;
    r.malformed = chat.malformed + lifecycle.malformed + updates.malformed;
    r.error = std::move(err);
    return std::move(r);
  };
  Status chat_read;
  if (lean) {
    chat_read = readLeanLines<ChatMessage>(
        Join(dir, "chat_history.jsonl"), kChatLineCap, detail::decodeChat,
        [](const ChatMessage& m) { return ChatHead{m.Type == "assistant", m.Index}; },
        &d.ChatHeads, &d.ChatBytes, &chat);
  } else {
    chat_read = detail::readJSONLines(Join(dir, "chat_history.jsonl"), kChatLineCap, &d.Chat, &chat);
  }
  if (!chat_read) return done(chat_read.error());
  if (auto s =
          detail::readJSONLines(Join(dir, "events.jsonl"), kChatLineCap, &d.Lifecycle, &lifecycle);
      !s) {
    return done(s.error());
  }
  Status updates_read;
  if (lean) {
    updates_read = readLeanLines<Update>(Join(dir, "updates.jsonl"), kUpdatesLineCap,
                                         detail::decodeUpdate, detail::updateHead,
                                         &d.UpdateHeads, &d.UpdateBytes, &updates);
  } else {
    updates_read =
        detail::readJSONLines(Join(dir, "updates.jsonl"), kUpdatesLineCap, &d.Updates, &updates);
    for (Update& u : d.Updates) finishUpdate(u);
  }
  if (!updates_read) return done(updates_read.error());
  if (!d.Ref.Summary) {
    if (auto summary = detail::readJSONFile<Summary>(Join(dir, "summary.json"))) {
      d.Ref.Summary = std::move(*summary);
    }
  }
  const std::string terminal = Join(dir, "terminal");
  auto entries = sessionfs::ReadDir(terminal);
  if (!entries) {
    if (errors::Is(entries.error(), sys::ErrNotExist)) return done(std::nullopt);
    return done(entries.error());
  }
  for (const sessionfs::DirEntry& e : *entries) {  // in name order
    if (e.IsDir() || e.name.size() < 4 || !e.name.ends_with(".log")) continue;
    auto bytes = sessionfs::ReadFile(Join(terminal, e.name));
    if (!bytes) continue;
    d.TerminalLogs[terminalKey(e.name)] = std::move(*bytes);
  }
  return done(std::nullopt);
}

Store NewStore(const std::string& dir) {
  if (sys::TrimSpace(dir).empty()) return Store{DefaultSessionsDir()};
  return Store{dir};
}

bool Store::Exists() const {
  auto info = sessionfs::Stat(Dir);
  return info && info->IsDir();
}

Result<std::vector<SessionRef>> Store::List() const {
  auto workspaces = sessionfs::ReadDir(Dir);
  if (!workspaces) {
    if (errors::Is(workspaces.error(), sys::ErrNotExist)) return std::vector<SessionRef>{};
    return workspaces.error();
  }
  std::vector<SessionRef> out;
  for (const sessionfs::DirEntry& w : *workspaces) {
    if (!w.IsDir()) continue;
    const std::string workspace_dir = Join(Dir, w.name);
    auto sessions = sessionfs::ReadDir(workspace_dir);
    if (!sessions) continue;
    const std::string workspace = detail::pathUnescape(w.name).value_or(w.name);
    for (const sessionfs::DirEntry& s : *sessions) {
      if (!s.IsDir()) continue;
      if (auto ref = makeRef(Join(workspace_dir, s.name), s.name, workspace)) {
        out.push_back(std::move(*ref));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionRef& a, const SessionRef& b) {
    if (a.ModTimeUnixMS != b.ModTimeUnixMS) return a.ModTimeUnixMS < b.ModTimeUnixMS;
    return a.ID < b.ID;
  });
  return out;
}

}  // namespace wispen::groksession
