#include "internal/endpoint/inventory/state.h"

#include <fcntl.h>

#include <cerrno>

#include "internal/atomicfile/atomicfile.h"
#include "internal/runtimelog/config/config.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/statefile/statefile.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::endpoint::inventory {

namespace fs = std::filesystem;
namespace filelock = morvellanobserve::filelock;

constexpr auto JsonFields(json::Tag<State>) {
  return json::List{
      json::Field{"last_emitted_at", &State::LastEmittedAt, json::kOmitEmpty},
      json::Field{"last_snapshot_digest", &State::LastSnapshotDigest, json::kOmitEmpty},
      json::Field{"last_snapshot_digests", &State::LastSnapshotDigests, json::kOmitEmpty},
  };
}

fs::path LogPath(const std::string& runtime_log_path, bool user_mode) {
  constexpr const char* kName = "inventory_state.jsonl";
  if (!runtime_log_path.empty()) return fs::path(runtime_log_path).parent_path() / kName;
  if (user_mode) return runtimelog::config::UserBaseDir() / "logs" / kName;
  return runtimelog::config::SystemLogDir() / kName;
}

fs::path StatePathForLog(const std::string& runtime_log_path, bool user_mode) {
  return LogPath(runtime_log_path, user_mode).parent_path() / "inventory-state.json";
}

wispen::Result<State> ReadState(const fs::path& path) {
  auto bytes = statefile::Read(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return State{};
    return bytes.error();
  }
  State state;
  if (sys::TrimSpace(*bytes).empty()) return state;
  if (Status st = json::Unmarshal(*bytes, state); !st) {
    return errors::Wrap(st.error(), "decode inventory state {}", path.string());
  }
  return state;
}

std::string State::DigestFor(const std::string& key) const {
  if (!key.empty()) {
    if (auto it = LastSnapshotDigests.find(key); it != LastSnapshotDigests.end()) return it->second;
  }
  if (!LastSnapshotDigests.empty()) return "";
  return LastSnapshotDigest;
}

State State::WithDigest(const std::string& key, const std::string& digest) const {
  State out{LastEmittedAt, digest, LastSnapshotDigests};
  if (!key.empty()) out.LastSnapshotDigests[key] = digest;
  return out;
}

std::string EncodeState(const State& state) {
  json::WriteOptions options;
  options.indent = true;
  return json::Marshal(state, options);
}

// The open lock file and the lock held on it.
struct LockedState::Held {
  sys::Fd file;
  filelock::Lock lock;
};

LockedState::LockedState() = default;
LockedState::LockedState(LockedState&&) noexcept = default;
LockedState& LockedState::operator=(LockedState&&) noexcept = default;
LockedState::~LockedState() { (void)Close(); }

wispen::Result<std::pair<LockedState, State>> LockState(const fs::path& path) {
  if (auto s = sys::MkdirAll(path.parent_path(), 0755); !s) return s.error();
  const std::string lock_path = path.string() + ".lock";
  sys::Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return sys::ErrnoError(errno, "open", lock_path);
  auto lock = filelock::Exclusive(fd.get());
  if (!lock) return lock.error();
  LockedState held;
  held.path_ = path;
  held.held_ = std::make_unique<LockedState::Held>(LockedState::Held{std::move(fd), *lock});
  auto state = ReadState(path);
  if (!state) return state.error();  // `held` releases and closes on the way out
  return std::pair{std::move(held), std::move(*state)};
}

Status LockedState::Save(const State& state) const {
  if (!held_) return {};
  if (auto s = sys::MkdirAll(path_.parent_path(), 0755); !s) return s;
  return atomicfile::Write(path_, EncodeState(state), 0644);
}

Status LockedState::Close() {
  if (!held_) return {};
  std::unique_ptr<Held> held = std::move(held_);
  Status unlocked = held->lock.Release();
  Status closed = held->file.Close(path_.string() + ".lock");
  if (!unlocked) return unlocked;
  return closed;
}

}  // namespace wispen::endpoint::inventory
