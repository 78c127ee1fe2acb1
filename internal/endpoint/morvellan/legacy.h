// The guard around an earlier version's Vector disk buffer: counting the
// events its 24-byte ledgers say are still queued, waiting for them to
// drain, and refusing a connect that would send them under other settings.
// Reads Vector's ledgers only; never touches the buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::morvellan {
struct Enrollment;
}  // namespace wispen::morvellan

namespace wispen::endpoint::morvellan {

namespace fs = std::filesystem;
class Forwarder;

// One disk-buffer ledger: the id of the next event and of the last one
// delivered and acknowledged.
struct legacyLedger {
  uint64_t next = 0;
  uint64_t acknowledged = 0;
  // next - acknowledged - 1 when positive, else 0.
  int64_t queued() const;
};

// Every <data dir>/buffer/v2/*/buffer.db, by path. No buffer: empty. A read
// failure is returned; a file that is not exactly 24 bytes is "%s is not a
// Vector disk buffer ledger this Wispen can read; remove %s to discard what
// it holds" (the file, its folder).
Result<std::map<std::string, legacyLedger>> readLegacyLedgers(const fs::path& data_dir);
// The sum of the ledgers' queued events, or the read error.
Result<int64_t> legacyQueuedEvents(const fs::path& data_dir);
// legacyQueuedEvents of the mode's data folder; 0 when it cannot be counted.
int64_t LegacyQueuedEvents(bool user_mode);
// False when the mode's data folder has a connection record; otherwise
// whether <data dir>/buffer exists.
bool LegacyForwarderRunning(bool user_mode);

// Identity of the legacy-queue error (errLegacyQueue::error()).
inline constexpr errors::Sentinel ErrLegacyQueue{"the legacy disk queue still holds events"};

// Events an earlier version's forwarder still holds, or why they could not be
// counted.
struct errLegacyQueue {
  int64_t events = 0;
  std::optional<wispen::Error> err;
  // What was held: "could not tell whether ...: %v" or "stopped, the
  // forwarder an earlier Wispen version set up still had %d events queued on
  // disk that it could not send".
  std::string held() const;
  // The error's text: "kept the forwarder's previous config: ..." (see the
  // implementation).
  std::string text() const;
  // text() as an error value matching ErrLegacyQueue.
  wispen::Error error() const;
};

// The wait for a draining queue and its polls; replaceable for tests.
extern std::chrono::milliseconds legacyQueueWait;
extern std::chrono::milliseconds legacyQueuePoll;
// Returns once every event queued when it was called is acknowledged (a
// ledger that disappeared counts as drained), when legacyQueueWait passed,
// or at once when the ledgers cannot be read. Reports nothing.
void awaitLegacyQueue(const fs::path& data_dir);
// Nothing when the queue is empty; else the legacy-queue error (with the
// count, or with the failure that kept it from being known).
std::optional<errLegacyQueue> checkLegacyQueue(const fs::path& data_dir);

// Whether the configuration the earlier forwarder runs shapes events as the
// given settings would: same privacy mode, same metadata hash under
// metadata-only, the configured log path of the mode equal to `log_path`,
// and the ingest origins equal once trailing "/" are removed.
bool keptConfigFits(bool user_mode, const wispen::morvellan::Enrollment& previous,
                    std::string_view privacy_mode, std::string_view metadata_hash,
                    std::string_view ingest_url, std::string_view log_path);

// "Standard", or "Metadata only" with " (no hashes)" / " (keyed hashes)".
std::string legacySettingsLabel(const wispen::morvellan::Enrollment& previous);

// Refuses, before enrolment, a connect whose settings would reshape events
// an earlier version's forwarder still queues on disk. A running forwarder
// is given the wait, stopped, and started again on every way out.
Status refuseReshapingLegacyQueue(bool user_mode, const wispen::morvellan::Enrollment* previous,
                                  std::string_view privacy_mode, std::string_view metadata_hash,
                                  std::string_view log_path, const Forwarder& forwarder);

}  // namespace wispen::endpoint::morvellan
