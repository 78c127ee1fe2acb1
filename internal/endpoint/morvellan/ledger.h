// Where a connection starts and what an organisation's connection had
// confirmed when it ended: the step of connect that stops the forwarder,
// settles the forward ledgers and the connection origin and stages the
// backfill; the ledger of a disconnect; the unconfirmed bytes of the status.
// The forwarder is stopped before anything of a running connection is read
// for recording or rewritten.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/endpoint/morvellan/backfill.h"
#include "internal/endpoint/morvellan/legacy.h"
#include "internal/endpoint/morvellan/state.h"
#include "internal/endpoint/vectorcheckpoint/vectorcheckpoint.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::morvellan {

class Forwarder;

// The session backfill of a connect: `Sync` runs a session sweep first
// (may be empty); `Options` is the window staged.
struct ConnectBackfill {
  std::function<Status()> Sync;
  BackfillOptions Options;
};

struct StartForwarding {
  bool user_mode = false;
  fs::path log_path;
  fs::path data_dir;
  const wispen::morvellan::Enrollment* previous = nullptr;  // none on a first connect
  std::string organization_id;
  const ConnectBackfill* backfill = nullptr;
  const Forwarder* forwarder = nullptr;
  cli::Writer* messages = nullptr;
  std::chrono::system_clock::time_point now{};
};
// Stops the running forwarder where the connection changes, settles the
// ledgers and the connection origin, and stages the backfill (returned, or
// none). A same-organisation connect of an earlier version's folder whose
// disk queue still holds events fails with the legacy-queue error
// (ErrLegacyQueue), also given in `legacy` when set.
Result<std::optional<BackfillResult>> startForwarding(const StartForwarding& o,
                                                      std::optional<errLegacyQueue>* legacy);

// Unload when a cloud forwarder of the mode is installed: "could not stop the
// forwarder to settle where it resumes: %w".
Status stopForwarder(bool user_mode, const Forwarder& f);

// LoadPlan of the runtime source with the record's origin and files new to
// both starting at their end.
Result<vectorcheckpoint::Plan> connectionPlan(const fs::path& data_dir, const fs::path& log_path,
                                              const std::optional<connection>& record);
// Same organisation: applies the plan and, unless a record stands with an
// unchanged origin, removes an old disk buffer and records the origin.
Status settleConnection(const fs::path& data_dir, std::string_view organization_id,
                        const std::optional<connection>& record,
                        std::chrono::system_clock::time_point now,
                        const vectorcheckpoint::Plan& plan);
// Starts a connection: a new data folder with a checkpoint at the end of every
// retained file, the inventory checkpoints given, and the origin, put in
// place of the old folder so that a crash leaves the one or the other.
Status recordConnection(const fs::path& data_dir, std::string_view organization_id,
                        const fs::path& log_path, const std::vector<vectorcheckpoint::File>& files,
                        const std::vector<vectorcheckpoint::Checkpoint>& inventory,
                        std::chrono::system_clock::time_point now);
// Finishes a replacement of the data folder that a crash interrupted (the
// old folder moved aside, the new one complete); nothing otherwise.
Status finishDataDirSwap(const fs::path& data_dir);
// Records what the organisation's connection had confirmed (the forward
// ledger and its lines file), then removes the staged backfill and the data
// folder.
Status ledgerConnection(const fs::path& data_dir, const fs::path& log_path,
                        std::string_view organization_id, const std::optional<connection>& record);
// ledgerConnection of the mode's connection, when there is one; nothing for
// an empty log path.
Status ledgerDisconnect(bool user_mode, const fs::path& log_path);
// Keeps the backfill from `confirmed` on as the lines file (the file itself
// when nothing was confirmed).
Status keepUnconfirmedLines(const fs::path& backfill_path, int64_t confirmed,
                            const fs::path& lines_path);
// (confirmed, size) of the staged backfill: (0, 0) without one.
Result<std::pair<int64_t, int64_t>> unconfirmedBackfill(const fs::path& data_dir,
                                                        const fs::path& log_path);
// The bytes of the log, the backfill and the inventory log the cloud has
// not confirmed; 0 when nothing is connected. Never fails.
int64_t UnsentBytes(bool user_mode, const fs::path& log_path,
                    const wispen::morvellan::Enrollment* enrollment);
// Removes every cloud-forwarded-*.jsonl beside the log, then
// cloud-forwarded.json; missing files are fine, other failures joined.
Status RemoveForwardLedger(const fs::path& log_path);

}  // namespace wispen::endpoint::morvellan
