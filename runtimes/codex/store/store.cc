#include "runtimes/codex/store/store.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "internal/sessionfs/lines.h"
#include "internal/sessionfs/order.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsync/decoded_lines.h"
#include "lib/json/writer.h"
#include "lib/textquote/textquote.h"
#include "runtimes/codex/store/codexsession_detail.h"

namespace wispen::codexsession {
namespace {

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

using detail::Blank;

// ".jsonl" or ".json" exactly, taken from the last "." of the final element.
bool IsRolloutName(const std::string& path) {
  std::string base = Base(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(base).substr(dot);
  return ext == ".jsonl" || ext == ".json";
}

template <class T>
Status DecodePayload(json::Value&& payload, std::optional<T>& out, std::string_view type) {
  T record{};
  if (auto s = json::DecodeFrom(std::move(payload), record); !s) {
    return errors::Wrap(s.error(), "codex {}", type);
  }
  out = std::move(record);
  return {};
}

struct Envelope {
  std::string type;
  std::string timestamp;
};
constexpr auto JsonFields(json::Tag<Envelope>) {
  return json::List{json::Field{"type", &Envelope::type},
                    json::Field{"timestamp", &Envelope::timestamp}};
}

// Reads lines of `fd` up to `limit` bytes (to the end when negative; see
// sessionfs::ScanLines), holding at most `max_line` bytes of one line. The
// count starts at 0. A last piece without a line feed is left in `tail` when
// one is given; a too-long last line without a line feed still counts as one
// malformed line, but is not consumed.
Status ScanFd(int fd, int64_t limit, int64_t max_line,
              const std::function<bool(int64_t, const std::string*)>& line, ReadStats* stats,
              std::string* tail = nullptr) {
  const sessionfs::LineScanOptions options{.max_line_bytes = max_line,
                                           .limit = limit,
                                           .overlong_tail = sessionfs::OverlongTail::kMalformed,
                                           .rest = tail};
  int64_t lines = 0;
  Status s = sessionfs::ScanLines(
      fd, options, [&](int64_t n, std::string* text) { return line(n, text); }, &lines,
      &stats->Partial);
  if (lines > 0) stats->Lines = lines;
  return s;
}

std::map<std::string, IndexEntry> LoadIndex(const std::string& codex_dir) {
  std::map<std::string, IndexEntry> out;
  auto bytes = sessionfs::ReadFile(Join(codex_dir, "session_index.jsonl"));
  if (!bytes) return out;
  std::string_view rest(*bytes);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    piece = sys::TrimSpace(piece);
    if (piece.empty()) continue;
    IndexEntry row;
    if (!json::Unmarshal(piece, row) || row.id.empty()) continue;
    out[row.id] = std::move(row);
  }
  return out;
}

}  // namespace

namespace detail {

std::string IDFromFileName(const std::string& path) {
  std::string name = Base(path);
  auto strip = [&](std::string_view ext) {
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
      name.erase(name.size() - ext.size());
    }
  };
  strip(".jsonl");
  strip(".json");
  if (name.rfind("rollout-", 0) != 0) return name;
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t dash = name.find('-', start);
    pieces.push_back(
        name.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (pieces.size() < 7) return name;
  std::string id;
  for (size_t i = pieces.size() - 5; i < pieces.size(); ++i) {
    if (!id.empty()) id += "-";
    id += pieces[i];
  }
  return id;
}

std::optional<std::pair<std::string, std::string>> ReadMetadata(int fd) {
  std::optional<std::pair<std::string, std::string>> out;
  bool found = false;
  auto first = [&](const std::string& text) {
    found = true;
    auto entry = DecodeEntry(text);
    if (!entry || !entry->SessionMeta) return;
    const SessionMeta& m = *entry->SessionMeta;
    std::string id;
    if (!Blank(m.id)) {
      id = m.id;
    } else if (!Blank(m.session_id)) {
      id = m.session_id;
    }
    out.emplace(std::move(id), m.cwd);
  };
  ReadStats stats;
  std::string tail;
  Status s = ScanFd(
      fd, -1, kMaxLineBytes,
      [&](int64_t, const std::string* text) {
        if (text == nullptr) {  // a first line over the limit
          found = true;
          return false;
        }
        if (Blank(*text)) return true;
        first(*text);
        return false;
      },
      &stats, &tail);
  // The last line of a file read to its end counts without a line feed.
  if (s && !found && !Blank(tail)) first(tail);
  return out;
}

}  // namespace detail

Result<Entry> DecodeEntry(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed) return errors::Wrap(parsed.error(), "codex session entry");
  if (!parsed->is_object()) {
    return errors::Wrap(json::detail::TypeError(parsed->kind(), "object"), "codex session entry");
  }
  Envelope env;
  if (auto s = json::DecodeFrom(*parsed, env); !s) {
    return errors::Wrap(s.error(), "codex session entry");
  }
  if (env.type.empty()) return errors::Errorf("codex session entry: missing type");
  Entry e;
  e.Type = std::move(env.type);
  e.Timestamp = std::move(env.timestamp);
  json::Value* payload = parsed->Find("payload");
  auto typed = [&](auto& slot) -> Status {
    if (payload == nullptr) {
      return errors::Errorf("codex {}: unexpected end of JSON input", e.Type);
    }
    return DecodePayload(std::move(*payload), slot, e.Type);
  };
  Status s;
  if (e.Type == "session_meta") {
    s = typed(e.SessionMeta);
  } else if (e.Type == "turn_context") {
    s = typed(e.TurnContext);
  } else if (e.Type == "response_item") {
    s = typed(e.ResponseItem);
    if (s) e.ResponseItem->Arguments = ArgumentsText(e.ResponseItem->arguments);
  } else if (e.Type == "event_msg") {
    s = typed(e.EventMessage);
  } else if (e.Type == "token_usage_record") {
    s = typed(e.TokenUsageRecord);
  } else if (e.Type == "compacted") {
    s = typed(e.Compacted);
  } else if (payload != nullptr) {
    e.Payload = std::move(*payload);
  }
  if (!s) return s.error();
  return e;
}

std::string ArgumentsText(const json::Value& arguments) {
  if (arguments.is_string()) return arguments.text();
  if (arguments.is_null()) return "";
  return json::Encode(arguments, json::WriteOptions{.keep_value_order = true});
}

std::optional<std::string> CustomBaseInstructions(const SessionMeta& meta) {
  const json::Value& b = meta.base_instructions;
  if (!b.is_object()) return std::nullopt;
  const json::Value* text = b.Find("text");
  const json::Value* prov = b.Find("provenance");
  if (text != nullptr && !text->is_null() && !text->is_string()) return std::nullopt;
  if (prov != nullptr && !prov->is_null() && !prov->is_object()) return std::nullopt;
  const json::Value* type = prov != nullptr ? prov->Find("type") : nullptr;
  if (type != nullptr && !type->is_null() && !type->is_string()) return std::nullopt;
  if (type == nullptr || !type->is_string() || type->text() != "custom") return std::nullopt;
  if (text == nullptr || !text->is_string() || text->text().empty()) return std::nullopt;
  return text->text();
}

std::vector<SearchTool> SearchTools(const json::Value& tools) {
  std::vector<SearchTool> out;
  if (!tools.is_array()) return out;
  for (const auto& item : tools.items()) {
    if (!item.is_object()) continue;
    SearchTool t;
    if (!json::DecodeFrom(item, t)) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> ContentItemKinds(const ResponseItem& item) {
  const json::Value& p = item.internal_chat_message_metadata_passthrough;
  if (!p.is_object()) return {};
  const json::Value* kinds = p.Find("content_item_kinds");
  std::vector<std::string> out;
  if (kinds == nullptr) return out;
  if (!json::DecodeFrom(*kinds, out)) return {};
  return out;
}

Result<std::string> HomeDir(const std::string& home) {
  std::string env = sys::GetenvOr("CODEX_HOME");
  if (!env.empty()) {
    auto st = sessionfs::Stat(env);
    if (!st) return errors::Wrap(st.error(), "read CODEX_HOME {}", textquote::Quote(env));
    if (!st->IsDir())
      return errors::Errorf("CODEX_HOME {} is not a directory", textquote::Quote(env));
    char* real = ::realpath(env.c_str(), nullptr);
    if (real == nullptr) {
      return errors::Wrap(sys::ErrnoError(errno, "realpath", env), "resolve CODEX_HOME {}",
                          textquote::Quote(env));
    }
    std::string out(real);
    ::free(real);
    return out;
  }
  return Join(home, ".codex");
}

Result<InstallHome> InstallHomeDir(const std::string& home) {
  std::string codex = sys::GetenvOr("CODEX_HOME");
  std::string orca = sys::GetenvOr("ORCA_CODEX_HOME");
  if (!codex.empty() && !orca.empty() &&
      sessionfs::detail::Clean(codex) == sessionfs::detail::Clean(orca)) {
    return InstallHome{Join(home, ".codex"), true};
  }
  auto dir = HomeDir(home);
  if (!dir) return dir.error();
  return InstallHome{*dir, false};
}

Result<std::string> DefaultCodexDir() {
  if (!sys::GetenvOr("CODEX_HOME").empty()) return HomeDir("");
  auto home = sys::Getenv("HOME");
  if (!home) return errors::Errorf("resolve home directory: $HOME is not defined");
  if (Blank(*home)) return errors::Errorf("home directory is empty");
  return HomeDir(*home);
}

Result<Store> NewStore(const std::string& dir) {
  std::string d(sys::TrimSpace(dir));
  if (d.empty()) {
    auto def = DefaultCodexDir();
    if (!def) return def.error();
    d = *def;
  }
  Store s;
  s.CodexDir = d;
  s.SessionsDir = Join(d, "sessions");
  return s;
}

bool Store::Exists() const {
  auto st = sessionfs::Stat(SessionsDir);
  return st && st->IsDir();
}

Result<std::vector<SessionRef>> Store::List() const {
  std::vector<SessionRef> refs;
  auto index = LoadIndex(CodexDir);
  // The walk starts at the Codex home and descends only into "sessions", so
  // a sessions folder that is itself a link is reported as a link and not
  // followed.
  const std::string sessions_name = Base(SessionsDir);
  (void)sessionfs::WalkDir(
      CodexDir,
      [&](const std::string& path, const sessionfs::DirEntry* de, const Error* err) -> Status {
        if (err != nullptr || de == nullptr) {
          return path == CodexDir ? Status(Error(sessionfs::ErrSkipAll)) : Status();
        }
        if (path == CodexDir) return {};
        if (path == Join(CodexDir, de->name)) {
          if (de->IsDir() && de->name == sessions_name) return {};
          if (de->IsDir()) return Error(sessionfs::ErrSkipDir);
          return {};
        }
        if (de->IsDir() || !IsRolloutName(path)) return {};
        // What is not a regular file (a link to a folder, a device, FIFO or
        // socket) is listed unread, and reading it fails with its kind.
        auto info = sessionfs::Stat(path);
        if (!info) return {};
        SessionRef ref;
        ref.ID = detail::IDFromFileName(path);
        ref.Path = path;
        ref.CodexDir = CodexDir;
        ref.ModTimeUnixMS = info->ModTimeUnixMS();
        ref.SizeBytes = info->size;
        if (info->IsRegular()) {
          auto f = sessionfs::OpenRegular(path);
          if (!f) return {};
          if (auto meta = detail::ReadMetadata(f->fd.get())) {
            if (!meta->first.empty()) ref.ID = meta->first;
            ref.Workspace = meta->second;
          }
        }
        if (auto it = index.find(ref.ID); it != index.end()) ref.Index = it->second;
        refs.push_back(std::move(ref));
        return {};
      });
  sessionfs::SortOldestFirst(refs, &SessionRef::ModTimeUnixMS, &SessionRef::Path);
  return refs;
}

Result<Rollout> Rollout::Open(const std::string& path) {
  // A FIFO or device would block or never end.
  auto f = sessionfs::OpenRegular(path);
  if (!f) return f.error();
  auto info = f->Stat();
  if (!info) return info.error();
  Rollout r;
  r.fd_ = std::move(f->fd);
  r.path_ = path;
  r.size_ = info->size;
  return r;
}

template <class T>
Status Rollout::ScanDecoded(const std::function<T(int64_t, std::string_view)>& decode,
                            const std::function<bool(int64_t, T*)>& line, ReadStats* stats) const {
  const sessionfs::LineScanOptions options{.max_line_bytes = kMaxLineBytes,
                                           .limit = size_,
                                           .overlong_tail = sessionfs::OverlongTail::kMalformed};
  int64_t lines = 0;
  Status s = sessionsync::ScanDecodedLines<T>(fd_.get(), options, decode, line, &lines, &stats->Partial);
  if (lines > 0) stats->Lines = lines;
  if (!s) return errors::Wrap(s.error(), "read {}", path_);
  return {};
}

Status Rollout::ScanLines(const std::function<bool(int64_t, const std::string*)>& line,
                          ReadStats* stats) const {
  if (auto s = ScanFd(fd_.get(), size_, kMaxLineBytes, line, stats); !s) {
    return errors::Wrap(s.error(), "read {}", path_);
  }
  return {};
}

Status Rollout::ScanRecords(const RecordSink& sink, ReadStats* stats) const {
  // A line's record, decoded on any of the read's threads; no record for a
  // blank or a malformed line.
  struct Decoded {
    bool blank = false;
    std::optional<Entry> entry;
  };
  return ScanDecoded<Decoded>(
      [](int64_t, std::string_view text) {
        Decoded d;
        d.blank = Blank(text);
        if (d.blank) return d;
        if (auto e = DecodeEntry(text)) d.entry = std::move(*e);
        return d;
      },
      [&](int64_t n, Decoded* d) {
        if (d == nullptr) {
          ++stats->Malformed;
          return true;
        }
        if (d->blank) return true;
        if (!d->entry) {
          ++stats->Malformed;
          return true;
        }
        return sink(Record{n, std::move(*d->entry)});
      },
      stats);
}

Result<std::vector<std::string>> Rollout::UsageRecordTurns() const {
  std::vector<std::string> turns;
  ReadStats stats;
  Status s = ScanDecoded<std::string>(
      [](int64_t, std::string_view text) {
        // Only lines that can be usage records are decoded.
        if (text.find("token_usage_record") == std::string_view::npos) return std::string();
        auto e = DecodeEntry(text);
        if (e && e->TokenUsageRecord) return std::move(e->TokenUsageRecord->turn_id);
        return std::string();
      },
      [&](int64_t, std::string* turn) {
        if (turn != nullptr && !turn->empty()) turns.push_back(std::move(*turn));
        return true;
      },
      &stats);
  if (!s) return s.error();
  return turns;
}

ReadResult Store::Read(const SessionRef& ref) const {
  ReadResult out;
  auto r = Rollout::Open(ref.Path);
  if (!r) {
    out.error = r.error();
    return out;
  }
  Status s = r->ScanRecords(
      [&](Record&& rec) {
        out.records.push_back(std::move(rec));
        return true;
      },
      &out.stats);
  if (!s) out.error = s.error();
  return out;
}

}  // namespace wispen::codexsession
