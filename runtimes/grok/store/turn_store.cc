// Reading the turn store of one agent-host session, session.sqlite: the
// session manifest names a root blob whose field 8 lists the 32-byte
// references of the turn blobs, in turn order; each turn names its prompt
// blob and, once the turn has ended, carries an end record.
#include <filesystem>

#include "runtimes/grok/store/agent_host.h"
#include "runtimes/grok/store/store_detail.h"
#include "runtimes/grok/store/store_json.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsqlite/sessionsqlite.h"
#include "lib/json/mapping.h"
#include "lib/protowire/protowire.h"
#include "lib/sys/sys.h"

namespace wispen::groksession {

namespace {

// The part of the session manifest (ItemTable "agentHost:sessionManifest")
// that is read.
struct sessionManifest {
  std::string LatestRootBlobID;
};

constexpr auto JsonFields(json::Tag<sessionManifest>) {
  return json::List{json::Field{"latestRootBlobIdHex", &sessionManifest::LatestRootBlobID}};
}

constexpr std::string_view kBlobPrefix = "agentKv:blob:";
constexpr size_t kRefBytes = 32;

using Status3 = TurnStoreStatus;

// A failure to open or begin reading: failed when the snapshot changed while
// it was copied, absent when the database is gone, failed otherwise.
Status3 openFailure(const std::string& path, const Error& err) {
  if (sessionfs::SnapshotUnstable(path)) return Status3::kFailed;
  if (errors::Is(err, sys::ErrNotExist)) return Status3::kAbsent;
  return Status3::kFailed;
}

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string hexKey(std::string_view ref) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kBlobPrefix);
  for (unsigned char c : ref) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The root key from the manifest: empty without a row or without a
// parsable manifest; nullopt when the query fails.
std::optional<std::string> manifestRoot(sqlite::Database& db) {
  std::string root;
  bool found = false;
  auto s = db.Query("SELECT CAST(value AS TEXT) FROM ItemTable WHERE key = ?",
                    {std::string("agentHost:sessionManifest")},
                    [&](const sqlite::Statement& st) -> Status {
                      sessionManifest m;
                      if (!found && json::Unmarshal(st.Text(0), m)) root = m.LatestRootBlobID;
                      found = true;
                      return {};
                    });
  if (!s) return std::nullopt;
  return root;
}

// The blob stored under `key`; failed when it is missing, empty or the
// query fails.
std::pair<std::string, Status3> readBlob(sqlite::Database& db, const std::string& key) {
  std::string blob;
  bool found = false;
  auto s = db.Query("SELECT value FROM cursorDiskKV WHERE key = ?", {key},
                    [&](const sqlite::Statement& st) -> Status {
                      if (!found) blob = st.Blob(0);
                      found = true;
                      return {};
                    });
  if (!s || blob.empty()) return {"", Status3::kFailed};
  return {std::move(blob), Status3::kRead};
}

std::pair<listedTurn, Status3> readListedTurn(sqlite::Database& db, const std::string& key) {
  auto [blob, status] = readBlob(db, key);
  if (status != Status3::kRead) return {{}, status};
  const auto message = detail::firstBytesField(blob, 1);
  if (!message) return {{}, Status3::kAbsent};
  listedTurn t;
  if (auto id = detail::firstBytesField(*message, 3)) t.id = std::string(sys::TrimSpace(*id));
  const auto prompt_ref = detail::firstBytesField(*message, 1);
  if (!prompt_ref || t.id.empty() || prompt_ref->size() != kRefBytes) return {{}, Status3::kAbsent};
  auto [prompt_blob, prompt_status] = readBlob(db, hexKey(*prompt_ref));
  if (prompt_status != Status3::kRead) return {{}, prompt_status};
  if (auto text = detail::firstBytesField(prompt_blob, 1)) t.prompt = std::string(*text);
  if (auto end = detail::firstBytesField(*message, 17)) {
    t.ended = true;
    if (auto id = detail::firstBytesField(*end, 1)) t.endedID = std::string(sys::TrimSpace(*id));
    t.endedMS = detail::firstVarintField(*end, 4);
  }
  return {std::move(t), Status3::kRead};
}

}  // namespace

namespace detail {

bool eachField(std::string_view bytes,
               const std::function<void(int32_t number, std::string_view value)>& visit) {
  return static_cast<bool>(protowire::Walk(bytes, [&](const protowire::Field& f) {
    if (f.wire_type == protowire::kBytes) visit(f.number, f.bytes);
  }));
}

std::optional<std::string_view> firstBytesField(std::string_view bytes, int32_t number) {
  std::optional<std::string_view> out;
  const bool ok = eachField(bytes, [&](int32_t n, std::string_view value) {
    if (n == number && !out) out = value;
  });
  if (!ok) return std::nullopt;
  return out;
}

int64_t firstVarintField(std::string_view bytes, int32_t number) {
  std::optional<uint64_t> out;
  (void)protowire::Walk(bytes, [&](const protowire::Field& f) {
    if (f.number == number && f.wire_type == protowire::kVarint && !out) out = f.varint;
  });
  return out ? static_cast<int64_t>(*out) : 0;
}

}  // namespace detail

std::pair<std::vector<listedTurn>, TurnStoreStatus> readTurnStore(const std::string& session_dir) {
  const std::string path = (std::filesystem::path(session_dir) / "session.sqlite").string();
  if (auto info = sessionfs::Stat(path); !info) {
    return {{}, errors::Is(info.error(), sys::ErrNotExist) ? Status3::kAbsent : Status3::kFailed};
  }
  struct DropSnapshot {
    const std::string& path;
    ~DropSnapshot() { sessionfs::DropSnapshot(path); }
  } drop{path};
  // A FIFO or device in place of the database or its journals would block
  // the open: the store cannot be read now.
  if (!sessionsqlite::CheckRegularStore(path)) return {{}, Status3::kFailed};
  auto db = sessionsqlite::OpenSQLite(path, {"busy_timeout(1000)"});
  if (!db) return {{}, openFailure(path, db.error())};
  if (auto begin = db->Exec("BEGIN"); !begin) return {{}, openFailure(path, begin.error())};
  struct Rollback {
    sqlite::Database& db;
    ~Rollback() { (void)db.Exec("ROLLBACK"); }
  } rollback{*db};

  int64_t tables = 0;
  auto counted = db->Query(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('ItemTable', "
      "'cursorDiskKV')",
      {}, [&](const sqlite::Statement& st) -> Status {
        tables = st.Int(0);
        return {};
      });
  if (!counted) return {{}, openFailure(path, counted.error())};
  if (tables != 2) return {{}, Status3::kAbsent};

  auto root = manifestRoot(*db);
  if (!root) return {{}, Status3::kFailed};
  if (root->empty()) {
    auto meta = detail::readJSONFile<AgentHostMeta>(
        (std::filesystem::path(session_dir) / "meta.json").string());
    if (meta) *root = meta->LatestRootBlobID;
  }
  if (!isLowerHex64(*root)) return {{}, Status3::kAbsent};
  auto [root_blob, root_status] = readBlob(*db, std::string(kBlobPrefix) + *root);
  if (root_status != Status3::kRead) return {{}, root_status};
  std::vector<std::string> refs;
  const bool well_formed = detail::eachField(root_blob, [&](int32_t n, std::string_view value) {
    if (n == 8 && value.size() == kRefBytes) refs.push_back(hexKey(value));
  });
  if (!well_formed) return {{}, Status3::kAbsent};

  std::vector<listedTurn> turns;
  for (const std::string& key : refs) {
    auto [turn, status] = readListedTurn(*db, key);
    if (status != Status3::kRead) return {{}, status};
    turns.push_back(std::move(turn));
  }
  return {std::move(turns), Status3::kRead};
}

}  // namespace wispen::groksession
