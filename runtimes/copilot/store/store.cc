#include "runtimes/copilot/store/store.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "internal/sessionfs/lines.h"
#include "internal/sessionfs/order.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsync/decoded_lines.h"
#include "internal/sessionsync/state_file.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/yaml/decode.h"
#include "lib/yaml/tree.h"
#include "runtimes/copilot/store/copilotsession_detail.h"
#include "runtimes/copilot/store/store_json.h"

namespace wispen::copilotsession {
namespace {

constexpr auto kStateFile = sessionsync::VersionOneStateFile<State, &State::files>(
    "GitHub Copilot CLI");

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

using detail::Blank;

// The members of a line the store keeps; other keys are ignored.
struct Envelope {
  std::string id;
  std::string parentId;
  json::Value timestamp;
  std::string type;
  json::Value data;
};
constexpr auto JsonFields(json::Tag<Envelope>) {
  return json::List{json::Field{"id", &Envelope::id},
                    json::Field{"parentId", &Envelope::parentId},
                    json::Field{"timestamp", &Envelope::timestamp},
                    json::Field{"type", &Envelope::type}, json::Field{"data", &Envelope::data}};
}

Status DecodeText(const yaml::YamlNode* n, std::string& out) {
  if (n == nullptr) return {};
  return yaml::DecodeText(*n, out);
}

}  // namespace

namespace detail {

std::optional<WorkspaceMeta> ParseWorkspaceMeta(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > kMaxWorkspaceBytes) return std::nullopt;
  auto tree = yaml::ParseYaml(bytes);
  if (!tree) return std::nullopt;
  if (tree->kind == yaml::YamlNode::Kind::kNull) return std::nullopt;
  if (tree->kind != yaml::YamlNode::Kind::kMap) return std::nullopt;
  WorkspaceMeta m;
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &m.ID},           {"cwd", &m.CWD},       {"git_root", &m.GitRoot},
      {"repository", &m.Repository}, {"branch", &m.Branch}, {"name", &m.Name},
      {"created_at", &m.CreatedAt},  {"updated_at", &m.UpdatedAt},
  };
  for (const auto& [key, field] : texts) {
    if (!DecodeText(tree->Find(key), *field)) return std::nullopt;
  }
  if (const yaml::YamlNode* n = tree->Find("summary_count");
      n != nullptr && n->kind != yaml::YamlNode::Kind::kNull) {
    if (!yaml::DecodeInt(*n, m.SummaryCount)) return std::nullopt;
  }
  if (m.ID.empty() && m.CWD.empty() && m.GitRoot.empty() && m.Repository.empty() &&
      m.Branch.empty() && m.Name.empty()) {
    return std::nullopt;
  }
  return m;
}

}  // namespace detail

namespace {

// The workspace facts of a session folder; nothing for a missing, unreadable,
// oversized or broken file. The size is checked before and after reading so
// a file that grows while it is read cannot pass the cap.
std::optional<WorkspaceMeta> ReadWorkspaceMeta(const std::string& path) {
  auto f = sessionfs::OpenRegular(path);
  if (!f) return std::nullopt;
  auto info = f->Stat();
  if (!info || info->size > kMaxWorkspaceBytes) return std::nullopt;
  std::string bytes;
  std::string buf(kReadBufferBytes, '\0');
  for (;;) {
    ssize_t n = ::read(f->fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<size_t>(n));
    if (static_cast<int64_t>(bytes.size()) > kMaxWorkspaceBytes) return std::nullopt;
  }
  return detail::ParseWorkspaceMeta(bytes);
}

}  // namespace

Result<Record> DecodeRecord(std::string_view text, int64_t line) {
  auto parsed = json::Parse(text);
  if (!parsed) return errors::Wrap(parsed.error(), "GitHub Copilot CLI event line {}", line);
  if (!parsed->is_object() && !parsed->is_null()) {
    return errors::Wrap(json::detail::TypeError(parsed->kind(), "object"),
                        "GitHub Copilot CLI event line {}", line);
  }
  Envelope env;
  if (auto s = json::DecodeFrom(std::move(*parsed), env); !s) {
    return errors::Wrap(s.error(), "GitHub Copilot CLI event line {}", line);
  }
  if (!env.data.is_null() && !env.data.is_object()) {
    return errors::Wrap(errors::Wrap(json::detail::TypeError(env.data.kind(), "object"), "data"),
                        "GitHub Copilot CLI event line {}", line);
  }
  if (Blank(env.type)) return errors::Errorf("GitHub Copilot CLI event line {}: missing type", line);
  Record r;
  r.Line = line;
  r.ID = std::move(env.id);
  r.ParentID = std::move(env.parentId);
  r.Time = std::move(env.timestamp);
  r.Type = std::move(env.type);
  r.Data = env.data.is_object() ? std::move(env.data) : json::Value::Object();
  r.Raw = std::string(text);
  return r;
}

Result<std::string> DefaultCopilotDir() {
  std::string env(sys::TrimSpace(sys::GetenvOr("COPILOT_HOME")));
  if (!env.empty()) return env;
  auto home = sys::Getenv("HOME");
  if (!home) return errors::Errorf("resolve home directory: $HOME is not defined");
  if (Blank(*home)) return errors::Errorf("home directory is empty");
  return Join(*home, ".copilot");
}

Result<Store> NewStore(const std::string& dir) {
  std::string d(sys::TrimSpace(dir));
  if (d.empty()) {
    auto def = DefaultCopilotDir();
    if (!def) return def.error();
    d = *def;
  }
  Store s;
  s.CopilotDir = d;
  s.SessionStateDir = Join(d, "session-state");
  return s;
}

bool Store::Exists() const {
  auto st = sessionfs::Stat(SessionStateDir);
  return st && st->IsDir();
}

Result<std::vector<SessionRef>> Store::List() const {
  std::vector<SessionRef> refs;
  auto entries = sessionfs::ReadDir(SessionStateDir);
  if (!entries) {
    if (errors::Is(entries.error(), sys::ErrNotExist)) return refs;
    return errors::Wrap(entries.error(), "read GitHub Copilot CLI session directory");
  }
  // Older versions wrote each session as one file, <id>.jsonl, beside the
  // folders; a session that has a folder is read from its folder alone.
  std::vector<std::string> flat;
  std::set<std::string> folders;
  for (const sessionfs::DirEntry& e : *entries) {
    if (!e.IsDir()) {
      if (e.name.size() > 6 && e.name.ends_with(".jsonl")) flat.push_back(e.name);
      continue;
    }
    const std::string dir = Join(SessionStateDir, e.name);
    const std::string log = Join(dir, "events.jsonl");
    auto info = sessionfs::Stat(log);
    if (!info || info->IsDir()) continue;
    SessionRef ref;
    ref.ID = e.name;
    ref.Path = log;
    ref.Dir = dir;
    ref.CopilotDir = CopilotDir;
    ref.ModTimeUnixMS = info->ModTimeUnixMS();
    ref.SizeBytes = info->size;
    ref.Meta = ReadWorkspaceMeta(Join(dir, "workspace.yaml"));
    if (ref.Meta && !Blank(ref.Meta->ID)) ref.ID = ref.Meta->ID;
    folders.insert(e.name);
    refs.push_back(std::move(ref));
  }
  for (const std::string& name : flat) {
    const std::string id = name.substr(0, name.size() - 6);
    if (folders.count(id) != 0) continue;
    const std::string log = Join(SessionStateDir, name);
    auto info = sessionfs::Stat(log);
    if (!info || info->IsDir()) continue;
    SessionRef ref;
    ref.ID = id;
    ref.Path = log;
    ref.CopilotDir = CopilotDir;
    ref.ModTimeUnixMS = info->ModTimeUnixMS();
    ref.SizeBytes = info->size;
    refs.push_back(std::move(ref));
  }
  sessionfs::SortOldestFirst(refs, &SessionRef::ModTimeUnixMS, &SessionRef::Path);
  return refs;
}

Status Store::Scan(const SessionRef& ref, const RecordSink& sink, ReadStats* stats) const {
  // A FIFO or device named events.jsonl would block or never end.
  auto f = sessionfs::OpenRegular(ref.Path);
  if (!f) return f.error();
  auto info = f->Stat();
  if (!info) return info.error();
  // A line's record, decoded on any of the read's threads (see
  // sessionsync::ReadJobs); none for a blank line.
  struct Decoded {
    bool blank = false;
    std::optional<Result<Record>> rec;
  };
  // At most kMaxLineBytes of a line are held. An oversized last line counts
  // as a line even without its line feed: none of it was kept, so nothing is
  // read again later.
  const sessionfs::LineScanOptions options{
      .max_line_bytes = kMaxLineBytes,
      .limit = info->size,
      .overlong_tail = sessionfs::OverlongTail::kCountedMalformed};
  Status s = sessionsync::ScanDecodedLines<Decoded>(
      f->fd.get(), options,
      [](int64_t n, std::string_view text) {
        Decoded d;
        d.blank = Blank(text);
        if (!d.blank) d.rec = DecodeRecord(text, n);
        return d;
      },
      [&](int64_t, Decoded* d) {
        if (d == nullptr) {
          ++stats->Malformed;
          if (!stats->LineError) {
            stats->LineError =
                errors::Errorf("GitHub Copilot CLI session line exceeds {} bytes", kMaxLineBytes);
          }
          return true;
        }
        if (d->blank) return true;
        Result<Record>& rec = *d->rec;
        if (!rec) {
          ++stats->Malformed;
          if (!stats->LineError) stats->LineError = rec.error();
          return true;
        }
        ++stats->Records;
        return sink(std::move(*rec));
      },
      &stats->Lines, &stats->Partial);
  if (!s) return errors::Wrap(s.error(), "read {}", ref.Path);
  return {};
}

ReadResult Store::Read(const SessionRef& ref) const {
  ReadResult out;
  Status s = Scan(
      ref,
      [&](Record&& rec) {
        out.Records.push_back(std::move(rec));
        return true;
      },
      &out.Stats);
  if (!s) out.Failure = s.error();
  return out;
}

std::string DefaultStatePath() { return sessionsync::UserStatePath("copilot.json"); }

std::string SystemStatePath() { return sessionsync::SystemStatePath("copilot.json"); }

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

Status SaveState(const std::string& path, State& state) { return kStateFile.Save(path, state); }

}  // namespace wispen::copilotsession
