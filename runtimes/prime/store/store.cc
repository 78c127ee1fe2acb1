#include "runtimes/prime/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/sessionfs/lines.h"
#include "internal/sessionfs/order.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsync/decoded_lines.h"
#include "lib/homepath/homepath.h"
#include "lib/sys/sys.h"

namespace wispen::primesession {
namespace {

using json::Value;

bool Blank(std::string_view s) { return sys::TrimSpace(s).empty(); }

std::string Join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

// The extension: from the last "." after the last slash or backslash.
std::string_view Extension(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

std::string BaseWithoutExtension(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

// The first non-blank line when it is a JSON object of type "session".
std::optional<Value> ReadHeader(const std::string& path) {
  return sessionfs::ReadTypedHeader(path, kMaxLineBytes, "session", /*trim_line=*/true);
}

}  // namespace

Result<std::string> DefaultAgentDir() {
  auto home = sys::Getenv("HOME");
  if (!home) return errors::Errorf("resolve home directory: $HOME is not defined");
  // The override is read only once the home is known: a tilde in it means
  // that home.
  const std::string value(sys::TrimSpace(sys::GetenvOr("PRIME_AGENT_CODING_AGENT_DIR")));
  if (!value.empty()) return homepath::ExpandTilde(value, *home);
  if (Blank(*home)) return errors::New("home directory is empty");
  return (std::filesystem::path(*home) / ".prime" / "agent").string();
}

Result<std::string> DefaultSessionsDir() {
  auto agent = DefaultAgentDir();
  if (!agent) return agent.error();
  return Join(*agent, "sessions");
}

Result<std::string> DefaultArtifactsDir() {
  auto agent = DefaultAgentDir();
  if (!agent) return agent.error();
  return Join(*agent, "session-artifacts");
}

Result<Store> NewStore(const std::string& sessions_dir, const std::string& artifacts_dir) {
  Store s;
  if (Blank(sessions_dir)) {
    auto def = DefaultSessionsDir();
    if (!def) return def.error();
    s.SessionsDir = *def;
  } else {
    s.SessionsDir = sessions_dir;
  }
  if (Blank(artifacts_dir)) {
    auto def = DefaultArtifactsDir();
    if (!def) return def.error();
    s.ArtifactsDir = *def;
  } else {
    s.ArtifactsDir = artifacts_dir;
  }
  return s;
}

bool Store::Exists() const {
  for (const std::string* root : {&SessionsDir, &ArtifactsDir}) {
    auto st = sessionfs::Stat(*root);
    if (st && st->IsDir()) return true;
  }
  return false;
}

Result<std::vector<SessionRef>> Store::List() const {
  std::vector<SessionRef> refs;
  const std::pair<const std::string*, const char*> roots[] = {{&SessionsDir, "session"},
                                                              {&ArtifactsDir, "artifact"}};
  for (const auto& [root, kind] : roots) {
    auto st = sessionfs::Stat(*root);
    if (!st || !st->IsDir()) continue;
    std::vector<std::string> taken;
    Status walked = sessionfs::WalkDir(
        *root,
        [&](const std::string& path, const sessionfs::DirEntry* e, const Error* err) -> Status {
          if (taken.size() >= kMaxFilesPerRoot) return Error(sessionfs::ErrSkipAll);
          if (e == nullptr || err != nullptr) return {};
          if (e->IsDir() || !S_ISREG(e->type)) return {};
          if (!sys::EqualFold(Extension(path), ".jsonl")) return {};
          taken.push_back(path);
          return {};
        });
    if (!walked) return walked.error();
    for (const std::string& path : taken) {
      auto info = sessionfs::Stat(path);
      if (!info || info->IsDir()) continue;
      SessionRef ref;
      ref.Path = path;
      ref.Kind = kind;
      ref.ModTimeMS = info->ModTimeUnixMS();
      ref.SizeBytes = info->size;
      ref.Header = ReadHeader(path);
      if (ref.Header) {
        if (const Value* id = ref.Header->Find("id"); id != nullptr && id->is_string()) {
          ref.ID = std::string(sys::TrimSpace(id->text()));
        }
      }
      if (ref.ID.empty()) ref.ID = BaseWithoutExtension(path);
      refs.push_back(std::move(ref));
    }
  }
  sessionfs::SortOldestFirst(refs, &SessionRef::ModTimeMS, &SessionRef::Path);
  return refs;
}

Status Store::Scan(const SessionRef& ref, const EntrySink& sink, ReadStats* stats,
                   const std::function<void()>& opened) const {
  return sessionsync::ScanJsonEntryFile<Entry>(ref.Path, kMaxLineBytes, /*accept_null=*/false, sink,
                                             stats, opened);
}

Result<std::vector<Entry>> Store::Read(const SessionRef& ref, ReadStats* stats) const {
  return sessionfs::Gather<Entry>([&](const auto& sink) { return Scan(ref, sink, stats); });
}

std::string StateKey(const std::string& path) { return sessionfs::AbsoluteClean(path); }

}  // namespace wispen::primesession
