// The cloud connection's forwarding state files: which organisation the
// forwarder's data folder belongs to and where its connection started
// (wispen-connection.json in the data folder), and what each organisation's
// connection had confirmed when it ended (cloud-forwarded.json and the
// organisations' lines files beside the runtime log).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/endpoint/vectorcheckpoint/vectorcheckpoint.h"
#include "lib/errors/errors.h"

namespace wispen::morvellan {
struct Enrollment;
}  // namespace wispen::morvellan

namespace wispen::endpoint::morvellan {

namespace fs = std::filesystem;

// Vector sources of the cloud forwarder; their checkpoints are stored state.
inline constexpr std::string_view kRuntimeSource = "wispen_runtime";
inline constexpr std::string_view kInventorySource = "wispen_inventory";
inline constexpr std::string_view kBackfillSource = "wispen_backfill";

// wispen-connection.json.
struct connection {
  std::string OrganizationID;
  std::optional<vectorcheckpoint::Origin> Origin;
};

struct ConnectionState {
  std::string organization_id;
  std::optional<connection> record;
  bool found = false;
};
// Which organisation the data folder belongs to: the record's, when it reads,
// parses and names one; else, for a data folder that holds anything, the
// enrolment's organisation (an earlier version's folder, no record); else
// not found.
ConnectionState connectionState(const fs::path& data_dir,
                                const wispen::morvellan::Enrollment* enrollment);
// Writes <dir>/wispen-connection.json (compact, 0600, atomic).
Status writeConnection(const fs::path& dir, std::string_view organization_id,
                       const std::optional<vectorcheckpoint::Origin>& origin);

struct ledgerFile {
  uint64_t Checksum = 0;
  int64_t Confirmed = 0;
  int64_t End = 0;
  bool operator==(const ledgerFile&) const = default;
};
struct forwardLedger {
  std::vector<ledgerFile> Runtime;
  std::vector<vectorcheckpoint::Checkpoint> Inventory;
  bool Lines = false;
};
struct forwardLedgers {
  std::map<std::string, forwardLedger> Organizations;
  // Removes the ledger file when there are no organisations; else writes it
  // (compact, 0600, atomic).
  Status save(const fs::path& log_path) const;
};
// <log dir>/cloud-forwarded.json.
fs::path ForwardLedgerPath(const fs::path& log_path);
// <log dir>/cloud-forwarded-<16 hex digits of SHA-256(organisation id)>.jsonl.
fs::path forwardLedgerLinesPath(const fs::path& log_path, std::string_view organization_id);
// The ledgers: missing file empty; other read failures unchanged; "%s: %w"
// for one that does not parse; null organisations empty.
Result<forwardLedgers> loadForwardLedgers(const fs::path& log_path);
// One organisation's ledger as JSON (an entry of the ledgers file).
Result<forwardLedger> parseForwardLedger(std::string_view text);
// The ledgers' file text.
std::string encodeForwardLedgers(const forwardLedgers& ledgers);

// Removes a file; a missing file is success.
Status removeIfExists(const fs::path& path);

}  // namespace wispen::endpoint::morvellan
