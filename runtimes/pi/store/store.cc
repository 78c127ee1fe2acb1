#include "runtimes/pi/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "internal/sessionfs/lines.h"
#include "internal/sessionfs/order.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsync/decoded_lines.h"
#include "internal/sessionsync/state_file.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/pi/store/store_json.h"

namespace wispen::pisession {
namespace {

using json::Value;

// Any version other than 1, newer ones included, gives a fresh state: the
// cursors only save work, and a fresh state reads every session again.
constexpr auto kStateFile = [] {
  auto file = sessionsync::VersionOneStateFile<State, &State::files>("Pi");
  file.version_of = nullptr;
  file.version = 0;
  return file;
}();

bool Blank(std::string_view s) { return sys::TrimSpace(s).empty(); }

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

bool JsonlName(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && sys::EqualFold(name.substr(dot), ".jsonl");
}

// The parsed session header: the first non-blank line, or the first after
// the title records a file of a flavour of Pi opens with (rewritten in place
// as the session is named).
std::optional<Value> ReadHeader(const std::string& path) {
  return sessionfs::ReadTypedHeader(path, kMaxLineBytes, "session", /*trim_line=*/false, "title");
}

std::string TextField(const Value& obj, std::string_view key) {
  const Value* v = obj.is_object() ? obj.Find(key) : nullptr;
  if (v == nullptr || !v->is_string()) return "";
  return std::string(sys::TrimSpace(v->text()));
}

}  // namespace

namespace detail {

std::string IDFromFileName(std::string_view name) {
  const size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const size_t us = stem.rfind('_');
  if (us != std::string_view::npos && us + 1 < stem.size()) return std::string(stem.substr(us + 1));
  return std::string(stem);
}

}  // namespace detail

Cursor& State::cursor(const std::string& path) {
  if (!files) files.emplace();
  return (*files)[StateKey(path)];
}

Status State::Save(const std::string& path) { return kStateFile.Save(path, *this); }

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

std::string DefaultStatePath() { return sessionsync::UserStatePath("pi.json"); }

std::string DefaultStatePathOf(runtimes::catalog::Runtime r) {
  if (r == runtimes::catalog::Runtime::kPi) return DefaultStatePath();
  return sessionsync::UserStatePath(std::string(runtimes::catalog::Describe(r).folder) + ".json");
}

std::string SystemStatePath() { return sessionsync::SystemStatePath("pi.json"); }

std::string StateKey(const std::string& path) { return sessionfs::AbsoluteClean(path); }

Result<std::string> DefaultSessionsDir() {
  auto home = sys::Getenv("HOME");
  if (!home) return errors::Errorf("resolve home directory: $HOME is not defined");
  auto agent = AgentDir(*home);
  if (!agent) return agent.error();
  return Join(*agent, "sessions");
}

Result<Store> NewStore(const std::string& dir) {
  Store s;
  if (Blank(dir)) {
    auto def = DefaultSessionsDir();
    if (!def) return def.error();
    s.SessionsDir = *def;
  } else {
    s.SessionsDir = dir;
  }
  return s;
}

bool Store::Exists() const {
  auto st = sessionfs::Stat(SessionsDir);
  return st && st->IsDir();
}

Result<std::vector<SessionRef>> Store::List() const {
  std::vector<SessionRef> refs;
  if (!Exists()) return refs;
  const std::vector<sessionfs::FoundFile> found = sessionfs::NewestFiles(
      SessionsDir, kMaxSessionFiles,
      [](const std::string&, std::string_view name) { return JsonlName(name); });
  for (const sessionfs::FoundFile& f : found) {
    SessionRef ref;
    ref.Path = f.path;
    ref.ModTimeMS = f.info.ModTimeUnixMS();
    ref.SizeBytes = f.info.size;
    ref.Header = ReadHeader(f.path);
    std::string id;
    if (ref.Header) {
      id = TextField(*ref.Header, "id");
      ref.Workspace = TextField(*ref.Header, "cwd");
    }
    if (id.empty()) {
      const size_t slash = f.path.rfind('/');
      id = detail::IDFromFileName(slash == std::string::npos ? f.path : f.path.substr(slash + 1));
    }
    ref.ID = std::move(id);
    refs.push_back(std::move(ref));
  }
  sessionfs::SortOldestFirst(refs, &SessionRef::ModTimeMS, &SessionRef::Path);
  return refs;
}

Status Store::Scan(const SessionRef& ref, const EntrySink& sink, ReadStats* stats,
                   const std::function<void()>& opened) const {
  return sessionsync::ScanJsonEntryFile<Entry>(ref.Path, kMaxLineBytes, /*accept_null=*/true, sink,
                                             stats, opened);
}

Result<std::vector<Entry>> Store::Read(const SessionRef& ref, ReadStats* stats) const {
  return sessionfs::Gather<Entry>([&](const auto& sink) { return Scan(ref, sink, stats); });
}

}  // namespace wispen::pisession
