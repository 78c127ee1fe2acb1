// Connecting the endpoint to the cloud and disconnecting it: Vector found
// and checked, the device enrolled (or enrolled again), its key stored, the
// Vector configuration rendered and validated, the forwarding settled, the
// forwarder installed and started, and only then the enrolment recorded. A
// failure before approval leaves nothing behind; one after it leaves the
// connect-pending marker until a connect finishes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/morvellan/backfill.h"
#include "internal/endpoint/morvellan/enroll.h"
#include "internal/endpoint/morvellan/forwarder.h"
#include "internal/endpoint/morvellan/ledger.h"
#include "internal/endpoint/service/service.h"
#include "internal/morvellan/morvellan.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"
#include "lib/sys/sys.h"

namespace wispen::context {
class Context;
}  // namespace wispen::context

namespace wispen::endpoint::morvellan {

// The cloud forwarder of a mode; DefaultForwarder unless a test or the
// developer tool puts a stand-in in its place. Replaceable.
extern std::function<std::unique_ptr<Forwarder>(bool user_mode)> NewForwarder;

struct ConnectOptions {
  bool UserMode = false;
  std::string LogPath;
  std::string VectorBin;                 // empty: FindVector's walk
  const Forwarder* forwarder = nullptr;  // none: NewForwarder(mode)
  EnrollOptions Enroll;
  std::optional<AccountEnrollOptions> Account;  // none: browser enrolment
  std::string InstallID;
  std::string PrivacyMode;                  // empty: "standard"
  std::string MetadataHash;                 // empty: "plain"
  std::optional<ConnectBackfill> Backfill;  // none: no backfill
  cli::Writer* Out = nullptr;               // none: discarded
  bool Quiet = false;                       // drop the progress lines
  sys::Clock Now;                           // none: the system clock
};

struct ConnectResult {
  wispen::morvellan::Enrollment Enrollment;
  std::string VectorConfig;
  std::string SecretsFile;
  std::string UnitPath;
  std::string Forwarder;
  bool ReEnrolled = false;
  service::Status ForwarderState;
  std::optional<BackfillResult> Backfill;
};
// {"enrollment":{...},"vector_config",...,"forwarder_state":{...}} and
// "backfill" when there is one; compact.
std::string ConnectResultJSON(const ConnectResult& r);

Result<ConnectResult> Connect(const context::Context& ctx, const ConnectOptions& options);

// Stops forwarding: the forwarder stopped and its units removed; unless
// `stop_only`, what the forwarder sent recorded, the staged backfill and the
// connection folder removed (credentials kept with `keep_credentials`) and
// managed_ingest cleared. Every failure is collected and reported together.
Status Disconnect(bool user_mode, const std::string& log_path, const Forwarder* forwarder,
                  bool keep_credentials, bool stop_only);

// Sets (or with none removes) managed_ingest in the mode's configuration; a
// missing configuration starts from the default, or is left alone when
// clearing.
Status updateConfig(bool user_mode, const std::string& log_path,
                    const std::optional<runtimelog::config::ManagedIngest>& managed);

// 32 lower-case hexadecimal digits from the secure random source.
Result<std::string> newInstallID();

// The error of a connect that failed after the device was approved.
Error incompleteConnectError(bool reconnect, Error cause);

}  // namespace wispen::endpoint::morvellan
