// The Sentinel forwarder's private pieces, for its own files and tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/endpoint/morvellan/forwarder.h"
#include "internal/endpoint/morvellan/vector.h"
#include "internal/endpoint/sentinel/sentinel.h"
#include "internal/endpoint/service/forwarder.h"
#include "internal/endpoint/siempack/siempack.h"
#include "internal/endpoint/vectorcheckpoint/vectorcheckpoint.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::sentinel::detail {

namespace fs = std::filesystem;

// The stored pack/ files (generated from the folder's pack/).
std::span<const siempack::StoredFile> PackFiles();

// The stored file `name` ("pack/vector.toml.tmpl"); a missing one is a broken
// build and aborts with "sentinel pack asset <name>: <cause>".
std::string mustRead(std::string_view name);
// Lines trimmed, empty ones dropped, joined with single spaces.
std::string minifyKQL(std::string_view text);
// The stored template with every {{DCR_TRANSFORM}} replaced by the JSON
// escape of the minified transform.
std::string renderDCRTemplate(std::string_view name);

// The name of Vector's file secret backend.
inline constexpr std::string_view kSecretBackend = "wispen_sentinel";
// The source the checkpoints belong to.
inline constexpr std::string_view kRuntimeSource = "wispen_runtime";

// The forwarder folder: forwarders/sentinel under the system base directory.
fs::path defaultForwarderDir();
extern std::function<fs::path()> forwarderDir;

// The six names inside the forwarder folder.
struct Paths {
  fs::path Settings;  // forwarder.json
  fs::path Secrets;   // secrets.json
  fs::path Cert;      // client.pfx
  fs::path Config;    // vector.toml
  fs::path Data;      // data
  fs::path Logs;      // logs
};
Paths paths(const fs::path& dir);

// The options trimmed and checked, as settings (version 1, no install time).
Result<Settings> settings(const InstallOptions& o);
// Scheme https, a host, no user information, query or fragment; with
// `refuse_path` no path either.
wispen::Status httpsURL(std::string_view flag, std::string_view value, bool refuse_path);
// No "'''" and no character below U+0020 or U+007F; empty passes.
wispen::Status validCredential(std::string_view what, std::string_view value);
// A regular file of 1 byte to 1 MiB, read whole; not parsed.
Result<std::string> readCertificate(const std::string& path);
// A value with "/" made absolute against the working directory; a bare
// program name unchanged.
std::string absPath(std::string_view value);

// Creates the folder (0700, parents too), sets 0700 again and restricts it
// to root.
wispen::Status ensurePrivateDir(const fs::path& dir);

// What a rendering needs beside the settings.
struct RenderInput {
  Settings settings;
  fs::path DataDir;
  fs::path SecretFile;
  fs::path CertFile;
  fs::path LogsDir;
  bool HasPassword = false;
};
// Creates data and logs (0700), writes or removes the secret file and writes
// the certificate when `cert` is set.
wispen::Status writeFiles(std::string_view secret_json, const std::optional<std::string>& cert,
                          const RenderInput& in);
// "'''SECRET[wispen_sentinel.<key>]'''".
std::string secretRef(std::string_view key);
// The managed vector.toml.
std::string renderForwarderConfig(const RenderInput& in);
// The pack's hand-run vector.toml, its {{RETAINED_LOG_PATHS}} still in place.
std::string manualVectorConfig();
// One pass of the placeholders in byte order of their names; then, when
// `log_path` is not empty, the log paths rendered in.
std::string fillTemplate(std::string_view tmpl, const std::map<std::string, std::string>& values,
                         std::string_view log_path);
// Validates `text` with each secret reference replaced by its value ("$"
// doubled), written to a private ".validate-*.toml" in `dir`, removed after.
wispen::Status validateConfig(const std::string& vector, const fs::path& dir,
                              std::string_view text,
                              const std::map<std::string, std::string>& secrets);

// The service spec with the settings' authority host.
service::ForwarderSpec spec(const Settings& s);
// The clock of installed_at, checkpoint writes and log pruning.
extern std::function<std::chrono::system_clock::time_point()> now;

// wispen-origin.json of the data folder, or none when missing, unreadable,
// undecodable or without a log path.
std::optional<vectorcheckpoint::Origin> readOrigin(const fs::path& data_dir);
// Aligns Vector's checkpoints with `log_path`: a retained file without a
// checkpoint starts at its end when an origin exists, when it is the second
// archive or older, or when `read_from` is "end", else at 0. The service is
// unloaded first when checkpoints must be rewritten and it runs (refused
// with `no_start`); `stopped` tells whether it was, also on failure.
wispen::Status settleOrigin(const morvellan::Forwarder& svc, const fs::path& data_dir,
                            const std::string& log_path, const std::string& read_from,
                            bool no_start, bool& stopped);
// The newest vector-*.log's last non-empty line, as "<time> <level>
// <message>" when it decodes, else the line trimmed; "" without one.
std::string lastVectorProblem(const fs::path& logs_dir);
// Deletes vector-*.log files modified more than a week before now().
void pruneVectorLogs(const fs::path& logs_dir);

}  // namespace wispen::endpoint::sentinel::detail
