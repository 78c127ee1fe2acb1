#include "runtimes/qwen/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/sessionfs/lines.h"
#include "internal/sessionfs/order.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsync/decoded_lines.h"
#include "internal/sessionsync/state_file.h"
#include "lib/homepath/homepath.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/qwen/store/store_json.h"

namespace wispen::qwensession {
namespace {

using json::Value;

// Any version other than 1 gives a fresh state: the cursors only save work,
// and a fresh state reads every chat file again with the same event ids.
constexpr auto kStateFile = [] {
  auto file = sessionsync::VersionOneStateFile<State, &State::files>("Qwen Code");
  file.version_of = nullptr;
  file.version = 0;
  return file;
}();

bool ChatFileName(std::string_view name) {
  return name.size() > 6 && sys::EqualFold(name.substr(name.size() - 6), ".jsonl");
}

// The folder name just above `path`.
std::string_view ParentName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view dir = path.substr(0, slash);
  const size_t up = dir.rfind('/');
  return up == std::string_view::npos ? dir : dir.substr(up + 1);
}

std::string TextField(const Value& obj, std::string_view key) {
  const Value* v = obj.is_object() ? obj.Find(key) : nullptr;
  if (v == nullptr || !v->is_string()) return "";
  return std::string(sys::TrimSpace(v->text()));
}

// Reads the lines of `fd` (see sessionfs::ScanLines), holding at most
// kMaxLineBytes of a line, its line feed counted. An unfinished last line is
// counted in Partial only.
Status ScanLines(int fd, const sessionfs::LineFunc& line, ReadStats* stats) {
  const sessionfs::LineScanOptions options{.max_line_bytes = kMaxLineBytes};
  return sessionfs::ScanLines(fd, options, line, &stats->Lines, &stats->Partial);
}

// The first record of a chat file, when its first line is a JSON object.
std::optional<Value> FirstRecord(const std::string& path) {
  auto f = sessionfs::OpenRegular(path);
  if (!f) return std::nullopt;
  std::optional<Value> first;
  ReadStats stats;
  (void)ScanLines(
      f->fd.get(),
      [&](int64_t, const std::string* text) {
        if (text == nullptr) return false;
        if (sys::TrimSpace(*text).empty()) return true;
        if (auto parsed = json::Parse(*text); parsed && parsed->is_object()) {
          first = std::move(*parsed);
        }
        return false;
      },
      &stats);
  return first;
}

}  // namespace

Cursor& State::cursor(const std::string& path) {
  if (!files) files.emplace();
  return (*files)[StateKey(path)];
}

Status State::Save(const std::string& path) { return kStateFile.Save(path, *this); }

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

std::string DefaultStatePath() { return sessionsync::UserStatePath("qwen.json"); }

std::string SystemStatePath() { return sessionsync::SystemStatePath("qwen.json"); }

std::string StateKey(const std::string& path) { return sessionfs::AbsoluteClean(path); }

Result<std::string> QwenDir(std::string_view home) {
  constexpr const char* kVar = "QWEN_HOME";
  const std::string value = sys::GetenvOr(kVar);
  if (!value.empty()) {
    auto expanded = homepath::ExpandTilde(value, home);
    if (!expanded) return errors::Wrap(expanded.error(), "resolve {}", kVar);
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(*expanded, ec);
    return ec ? *expanded : abs.lexically_normal().string();
  }
  if (sys::TrimSpace(home).empty()) {
    return errors::New("home directory is required to resolve Qwen Code's directory");
  }
  return (std::filesystem::path(home) / ".qwen").string();
}

Result<std::string> DefaultProjectsDir() {
  auto home = sys::Getenv("HOME");
  if (!home) return errors::Errorf("resolve home directory: $HOME is not defined");
  auto dir = QwenDir(*home);
  if (!dir) return dir.error();
  return (std::filesystem::path(*dir) / "projects").string();
}

Result<Store> NewStore(const std::string& dir) {
  Store s;
  if (sys::TrimSpace(dir).empty()) {
    auto def = DefaultProjectsDir();
    if (!def) return def.error();
    s.ProjectsDir = *def;
  } else {
    s.ProjectsDir = dir;
  }
  return s;
}

bool Store::Exists() const {
  auto st = sessionfs::Stat(ProjectsDir);
  return st && st->IsDir();
}

Result<std::vector<SessionRef>> Store::List() const {
  std::vector<SessionRef> refs;
  if (!Exists()) return refs;
  const std::vector<sessionfs::FoundFile> found = sessionfs::NewestFiles(
      ProjectsDir, kMaxSessionFiles, [](const std::string& path, std::string_view name) {
        return ChatFileName(name) && ParentName(path) == "chats";
      });
  for (const sessionfs::FoundFile& f : found) {
    SessionRef ref;
    ref.Path = f.path;
    ref.ModTimeMS = f.info.ModTimeUnixMS();
    ref.SizeBytes = f.info.size;
    if (std::optional<Value> first = FirstRecord(f.path)) {
      ref.ID = TextField(*first, "sessionId");
      ref.Workspace = TextField(*first, "cwd");
    }
    if (ref.ID.empty()) {
      const size_t slash = f.path.rfind('/');
      const std::string name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
      ref.ID = name.substr(0, name.size() - 6);
    }
    refs.push_back(std::move(ref));
  }
  sessionfs::SortOldestFirst(refs, &SessionRef::ModTimeMS, &SessionRef::Path);
  return refs;
}

Status Store::Scan(const SessionRef& ref, const EntrySink& sink, ReadStats* stats) const {
  auto f = sessionfs::OpenRegular(ref.Path);
  if (!f) return errors::Wrap(f.error(), "read {}", ref.Path);
  const sessionfs::LineScanOptions options{.max_line_bytes = kMaxLineBytes};
  Status s = sessionsync::ScanJsonObjectLines(f->fd.get(), options, /*accept_null=*/false,
                                            [&](int64_t n, Value&& data) {
                                              return sink(Entry{n, std::move(data)});
                                            },
                                            {&stats->Lines, &stats->Partial, &stats->Malformed});
  if (!s) return errors::Wrap(s.error(), "read {}", ref.Path);
  return {};
}

Result<std::vector<Entry>> Store::Read(const SessionRef& ref, ReadStats* stats) const {
  return sessionfs::Gather<Entry>([&](const auto& sink) { return Scan(ref, sink, stats); });
}

}  // namespace wispen::qwensession
