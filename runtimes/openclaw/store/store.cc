#include "runtimes/openclaw/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "internal/sessionfs/sessionfs.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::openclawsession {

namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr size_t kIndexCoverLimit = 10000;
constexpr size_t kScanFloor = 2000;

std::string Join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsSessionFileName(std::string_view name) {
  return name.ends_with(".jsonl") && name != "config-audit.jsonl";
}

// The folder's session file names in name order, at most `limit`; links
// are not session files (they could lead out of the store).
std::vector<std::string> SessionFilesFlat(const std::string& dir, size_t limit) {
  std::vector<std::string> out;
  auto entries = sessionfs::ReadDir(dir);
  if (!entries) return out;
  for (const sessionfs::DirEntry& e : *entries) {
    if (out.size() >= limit) break;
    if (e.IsDir() || S_ISLNK(e.type) || !IsSessionFileName(e.name)) continue;
    out.push_back(Join(dir, e.name));
  }
  return out;
}

std::string ChooseDirectory(const std::string& current, std::string_view candidate) {
  if (!sys::TrimSpace(current).empty()) return current;
  return std::string(sys::TrimSpace(candidate));
}

std::string ProfileFromSessionRoot(const std::string& dir) {
  const fs::path p(dir);
  if (p.filename() == "sessions") return p.parent_path().filename().string();
  return "unknown";
}

// True when `path`, after its links and "..", lies inside `root` (itself
// resolved the same way).
bool ResolvesInside(const std::string& path, const std::string& root) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const std::string r = real_root.string();
  const std::string p = real.string();
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// The index's references of one sessions folder.
void ReadSessionsIndex(const std::string& dir, std::vector<TraceRef>& out) {
  auto bytes = sessionfs::ReadFile(Join(dir, "sessions.json"));
  if (!bytes) return;
  auto parsed = json::Parse(*bytes);
  if (!parsed || !parsed->is_object()) return;
  detail::NumbersAsDoubles(*parsed);
  const std::string profile = ProfileFromSessionRoot(dir);
  for (const json::Member& m : parsed->members()) {
    const Value& entry = m.value;
    if (entry.is_null()) continue;
    if (!entry.is_object()) return;  // not an object of entries: no index
    auto str = [&](std::string_view key) -> std::string {
      const Value* v = detail::Member(entry, key);
      return v != nullptr && v->is_string() ? v->text() : "";
    };
    const std::string session_id = str("sessionId");
    const std::string file = str("sessionFile");
    if (session_id.empty() || sys::TrimSpace(file).empty()) continue;
    const std::string path = sessionfs::detail::Clean(file.front() == '/' ? file : Join(dir, file));
    // An index entry can name any path: only files inside this sessions
    // folder are read.
    if (!ResolvesInside(path, dir)) continue;
    const int64_t updated = ParseTimestamp(detail::Member(entry, "updatedAt"), 0);
    const std::string directory =
        FirstNonBlank({str("workspaceDir"), DirectoryFromAny(detail::Member(entry, "systemPromptReport"))});
    auto ref = detail::readTraceMetadata(path, updated, directory);
    if (!ref) continue;
    ref->Profile = profile;
    ref->SessionKey = m.key;
    out.push_back(std::move(*ref));
  }
}

}  // namespace

Result<std::string> DefaultOpenClawDir() {
  const std::string env(sys::TrimSpace(sys::GetenvOr("OPENCLAW_STATE_DIR")));
  if (!env.empty()) return env;
  auto home = sys::Getenv("HOME");
  if (!home) return errors::New("resolve home directory: $HOME is not defined");
  if (sys::TrimSpace(*home).empty()) return errors::New("home directory is empty");
  return Join(*home, ".openclaw");
}

Result<Store> NewStore(const std::string& dir) {
  Store s;
  if (!sys::TrimSpace(dir).empty()) {
    s.OpenClawDir = sessionfs::detail::Clean(dir);
    return s;
  }
  auto d = DefaultOpenClawDir();
  if (!d) return d.error();
  s.OpenClawDir = sessionfs::detail::Clean(*d);
  return s;
}

bool Store::Exists() const {
  auto info = sessionfs::Stat(Join(OpenClawDir, "agents"));
  return info && info->IsDir();
}

Result<std::vector<TraceRef>> Store::List() const {
  std::vector<TraceRef> out;
  const std::string agents = Join(OpenClawDir, "agents");
  auto entries = sessionfs::ReadDir(agents);
  if (!entries) {
    if (errors::Is(entries.error(), sys::ErrNotExist)) return out;
    return errors::Wrap(entries.error(), "read OpenClaw agents directory");
  }
  std::vector<std::string> folders;
  std::vector<std::pair<std::string, std::string>> databases;
  for (const sessionfs::DirEntry& e : *entries) {
    if (S_ISLNK(e.type)) continue;
    const std::string sessions = Join(Join(agents, e.name), "sessions");
    auto info = sessionfs::Stat(sessions);
    if (info && info->IsDir()) folders.push_back(sessions);
    const std::string db = Join(Join(agents, e.name), kAgentDatabase);
    auto db_info = sessionfs::Stat(db);
    if (db_info && db_info->IsRegular()) databases.emplace_back(db, e.name);
  }
  std::sort(folders.begin(), folders.end());
  std::sort(databases.begin(), databases.end());
  std::set<std::pair<std::string, std::string>> in_database;
  for (const auto& [db, profile] : databases) {
    const size_t before = out.size();
    detail::listAgentDatabase(db, profile, out);
    for (size_t i = before; i < out.size(); ++i) in_database.emplace(profile, out[i].ID);
  }
  const size_t database_refs = out.size();
  const size_t per_profile =
      folders.empty() ? kScanFloor : std::max(kScanFloor, kIndexCoverLimit / folders.size());
  for (const std::string& dir : folders) {
    std::set<std::string> seen;
    const size_t before = out.size();
    ReadSessionsIndex(dir, out);
    for (size_t i = before; i < out.size(); ++i) seen.insert(out[i].SourcePath);
    if (out.size() > before) {
      auto names = SessionFilesFlat(dir, kIndexCoverLimit);
      if (std::all_of(names.begin(), names.end(),
                      [&](const std::string& n) { return seen.contains(n); })) {
        continue;
      }
    }
    for (const std::string& path : SessionFilesFlat(dir, per_profile)) {
      if (seen.contains(path)) continue;
      if (auto ref = detail::readTraceMetadata(path, 0, "")) {
        seen.insert(path);
        out.push_back(std::move(*ref));
      }
    }
  }
  if (!in_database.empty()) {
    size_t kept = database_refs;
    for (size_t i = database_refs; i < out.size(); ++i) {
      if (in_database.contains({out[i].Profile, out[i].ID})) continue;
      if (kept != i) out[kept] = std::move(out[i]);
      ++kept;
    }
    out.resize(kept);
  }
  std::stable_sort(out.begin(), out.end(), [](const TraceRef& a, const TraceRef& b) {
    if (a.UpdatedAtUnixMS != b.UpdatedAtUnixMS) return a.UpdatedAtUnixMS < b.UpdatedAtUnixMS;
    if (a.Profile != b.Profile) return a.Profile < b.Profile;
    return a.ID < b.ID;
  });
  return out;
}

Result<std::vector<Record>> Store::Read(const TraceRef& ref) const {
  std::vector<Record> records;
  auto st = ReadEach(ref, [&](Record&& r) {
    records.push_back(std::move(r));
    return true;
  });
  if (!st) return st.error();
  return records;
}

Status Store::ReadEach(const TraceRef& ref, const std::function<bool(Record&&)>& record) const {
  RecordBuilder builder(ref.UpdatedAtUnixMS);
  std::vector<Record> batch;
  auto each = [&](Entry&& e) {
    batch.clear();
    builder.Add(e, batch);
    for (Record& r : batch) {
      if (!record(std::move(r))) return false;
    }
    return true;
  };
  if (ref.InDatabase) return detail::readDatabaseEntries(ref, each);
  return ReadEntries(ref.SourcePath, each);
}

namespace detail {

std::string profileFromSourcePath(const std::string& path) {
  std::vector<std::string> parts;
  const std::string clean = sessionfs::detail::Clean(path);
  size_t at = 0;
  while (at <= clean.size()) {
    size_t slash = clean.find('/', at);
    if (slash == std::string::npos) slash = clean.size();
    parts.push_back(clean.substr(at, slash - at));
    at = slash + 1;
  }
  for (size_t i = 0; i + 2 < parts.size(); ++i) {
    if (parts[i] == "agents" && parts[i + 2] == "sessions") return parts[i + 1];
  }
  return "unknown";
}

std::string normalizeTitle(std::string_view text) {
  std::string t = CleanAssistantText(sys::TrimSpace(text));
  if (t.size() > 100) t.resize(100);
  return t;
}

std::optional<TraceRef> readTraceMetadata(const std::string& path, int64_t updated_ms,
                                          std::string directory) {
  auto info = sessionfs::Stat(path);
  if (!info || info->IsDir()) return std::nullopt;
  std::string id = path;
  id = BaseName(id);
  if (id.ends_with(".jsonl")) id.resize(id.size() - 6);
  MetadataScan scan;
  scan.updated = updated_ms > 0 ? updated_ms : info->ModTimeUnixMS();
  scan.directory = std::move(directory);
  auto st = ReadEntries(path, [&](Entry&& e) {
    scan.Add(e);
    return true;
  });
  if (!st || scan.count == 0) return std::nullopt;
  TraceRef ref;
  ref.ID = scan.id.empty() ? id : scan.id;
  ref.Profile = profileFromSourcePath(path);
  ref.SourcePath = path;
  ref.Title = scan.title.empty() ? "(No preview)" : scan.title;
  ref.Preview = ref.Title;
  ref.Directory = scan.directory;
  ref.UpdatedAtUnixMS = scan.updated;
  ref.SizeBytes = info->size;
  return ref;
}

void MetadataScan::Add(const Entry& e) {
  ++count;
  updated = std::max(updated, ParseTimestamp(e.Timestamp, updated));
  std::string kind = e.Type;
  for (char& c : kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (kind == "message" && title.empty() && e.Message != nullptr) {
    const Value* role = Member(*e.Message, "role");
    if (role != nullptr && role->is_string() && sys::EqualFold(role->text(), "user")) {
      title = normalizeTitle(ExtractText(Member(*e.Message, "content")));
    }
  }
  if (kind == "session" || kind == "session.started") {
    if (!e.ID.empty()) id = e.ID;
    directory = ChooseDirectory(directory, e.CWD);
  }
  directory = ChooseDirectory(directory, DirectoryFromAny(&e.Raw));
}

}  // namespace detail

}  // namespace wispen::openclawsession
