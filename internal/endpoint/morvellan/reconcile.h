// Reconciling a connected endpoint's cloud forwarder in place, for install,
// repair, upgrades and the diagnostics' switch-over of an older forwarder:
// vector.toml rendered again from the pack this version carries (keeping the
// recorded ingest URL, privacy mode and metadata-hash mode), validated by
// Vector before it replaces the old one, the checkpoints brought in line with
// the runtime log, the unit rewritten when it is not current, and the
// forwarder restarted, registered again or left alone. Nothing is enrolled,
// the device key is not touched and no network request is made. Whenever the
// new configuration cannot take over the old one keeps running and the reason
// is a warning, not an error.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "lib/errors/errors.h"

namespace wispen::endpoint::morvellan {

class Forwarder;

// What one reconcile did; the command's --json leaves out empty and false
// members.
struct ReconcileResult {
  std::string VectorConfig;  // vector.toml, set whenever the files were looked at
  std::string PrivacyMode;   // the normalised modes used for the rendering
  std::string MetadataHash;
  std::string Skipped;  // why nothing was reconciled
  bool Unchanged = false;
  bool Updated = false;      // a new vector.toml was written
  bool UnitUpdated = false;  // the unit was written (or the service registered again)
  bool Restarted = false;
  bool Reregistered = false;
  std::string Warning;   // what could not be done; the old configuration was kept
  std::string Draining;  // an older forwarder still holds queued events
  bool ConnectionSettled = false;
  // Not serialised: this reconcile stopped the forwarder, so every way out
  // but one starts it again.
  bool stopped = false;
};

// The result as one compact JSON object.
std::string ReconcileResultJSON(const ReconcileResult& r);

// One line describing the result ("" when there is nothing to say).
std::string Message(const ReconcileResult& r);

// The whole reconcile: mode, log path (empty: the configured one), the
// forwarder (none: NewForwarder of the mode), whether a running forwarder
// restarts even when nothing changed, and whether starting, stopping and
// restarting are forbidden (files only). The error is set only when a
// validated configuration could not be written; the result is filled in
// either way.
using ReconcileOutcome = std::pair<ReconcileResult, Status>;
ReconcileOutcome DefaultReconcileForwarder(bool user_mode, const std::string& log_path,
                                           const Forwarder* forwarder, bool restart,
                                           bool no_start);
extern std::function<ReconcileOutcome(bool, const std::string&, const Forwarder*, bool, bool)>
    ReconcileForwarder;

// The configuration, checkpoints and unit; `reregister` when the service's
// registration is being restored.
ReconcileOutcome reconcileFiles(bool user_mode, const std::string& log_path, bool restart,
                                bool no_start, const Forwarder& f, bool reregister);

// Keeps an older forwarder's configuration running while its disk buffer
// still holds events (`reason`, the queue error's text): the unit is written
// for the existing configuration when it is not current.
ReconcileOutcome keepDrainingConfig(const std::string& reason, const Forwarder& f,
                                    const std::string& vector, const std::string& config_path,
                                    bool reregister, bool unit_current, ReconcileResult result);

}  // namespace wispen::endpoint::morvellan
