// Pieces of the cloud upload shared by its source files and tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hookhandler/cloudshuttle/cloudshuttle.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::hookhandler::cloudshuttle::detail {

namespace fs = std::filesystem;

// The upload state file: what the last successful upload covered.
struct State {
  std::string last_upload;  // RFC 3339, UTC, seconds
  int64_t last_size = 0;
  std::string last_object;
  std::string provider;
  std::string run_id;
};

// A missing, unreadable or malformed file is no state.
std::optional<State> ReadState(const fs::path& path);
// Compact JSON with the empty members left out; the folder is created 0755
// and the file replaced atomically with mode 0644.
Status WriteState(const fs::path& path, const State& state);
// The state after an upload that covered `size` bytes into `object`.
State NewState(const Config& config, int64_t size, std::string object);

// Fills the defaults of a configuration built elsewhere.
void NormalizeConfig(Config& config);
bool UploadConfigured(const Config& config);
bool StateObjectMatchesConfig(const State& state, const Config& config);

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string NowRFC3339();
// `t` in UTC through strftime's `format`.
std::string FormatUTC(std::chrono::system_clock::time_point t, const char* format);

// The gzip member of a whole file, read in pieces.
Result<std::string> GzipFile(const fs::path& path);

// Temporary copies of the log taken under its lock; removed on destruction.
struct Snapshot {
  Snapshot() = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  Snapshot(Snapshot&&) noexcept;
  Snapshot& operator=(Snapshot&&) = delete;
  ~Snapshot();

  fs::path copy;  // the log's first `size` bytes
  int64_t size = 0;
  // When the log had rotated (it was smaller than `archive_from`): the bytes
  // of "<log>.1" from that offset on.
  fs::path archive_tail;
  int64_t archive_size = 0;
};

// Takes the log's lock, copies the log (and, when it is now smaller than
// `archive_from`, the tail of its newest archive) and releases the lock.
// nullopt when the log does not exist.
Result<std::optional<Snapshot>> SnapshotLog(const context::Context& ctx, const fs::path& log,
                                            int64_t archive_from);

// The HTTP exchange of one upload request, bounded by `ctx`.
struct Sent {
  int status = 0;
  std::string status_text;  // "401 Unauthorized"
  std::string body;         // at most 64 KiB, trimmed
};
struct Outgoing {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string body;
  // Credentials the request carries: an answer that echoes one (an S3
  // signature error quotes the canonical request) has it replaced by
  // "[REDACTED]" before the answer can reach a message.
  std::vector<std::string> secrets;
};
Result<Sent> SendRequest(const context::Context& ctx, const Outgoing& request);

// Fails, naming `what`, unless IsSecureIngestURL holds for `url`.
Status RequireSecureURL(std::string_view url, std::string_view what);

// The path of a request URL as SigV4 canonicalises it for S3: each segment
// decoded and escaped again with only A-Z a-z 0-9 - . _ ~ kept.
std::string AwsCanonicalURI(std::string_view path);

// The object-store uploads of a gzip body to `key`.
Status UploadS3(const context::Context& ctx, const Config& config, const std::string& key,
                const std::string& body);
Status UploadGCS(const context::Context& ctx, const Config& config, const std::string& key,
                 const std::string& body);

}  // namespace wispen::hookhandler::cloudshuttle::detail
