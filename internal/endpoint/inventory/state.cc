#include "internal/endpoint/inventory/state.h"

#include "internal/endpoint/config/config.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::inventory {

namespace fs = std::filesystem;

constexpr auto JsonFields(json::Tag<State>) {
  return std::tuple{
      json::Field{"last_emitted_at", &State::LastEmittedAt, json::kOmitEmpty},
      json::Field{"last_snapshot_digest", &State::LastSnapshotDigest, json::kOmitEmpty},
      json::Field{"last_snapshot_digests", &State::LastSnapshotDigests, json::kOmitEmpty},
  };
}

fs::path LogPath(const std::string& runtime_log_path, bool user_mode) {
  constexpr const char* kName = "inventory_state.jsonl";
  if (!runtime_log_path.empty()) return fs::path(runtime_log_path).parent_path() / kName;
  if (user_mode) return config::UserBaseDir() / "logs" / kName;
  return config::SystemLogDir() / kName;
}

fs::path StatePathForLog(const std::string& runtime_log_path, bool user_mode) {
  return LogPath(runtime_log_path, user_mode).parent_path() / "inventory-state.json";
}

wispen::Result<State> ReadState(const fs::path& path) {
  auto bytes = sys::ReadFile(path);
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

}  // namespace wispen::endpoint::inventory
