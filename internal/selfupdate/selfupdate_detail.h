// The install run's internal steps and file utilities, for its own files and
// their tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/selfupdate/selfupdate.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::selfupdate::detail {

namespace fs = std::filesystem;

// Download and archive limits; the download cap is replaceable so tests can
// show both sides of it without moving half a gigabyte.
inline constexpr uint64_t kMaxArtifactBytes = 512ull << 20;
inline constexpr uint64_t kMaxEntryBytes = 256ull << 20;
inline constexpr uint64_t kMaxSignatureFileBytes = 4ull << 20;
extern uint64_t maxArtifactBytes;

// The identity of a signature that does not verify: the one failure of the
// signature check that is retried.
inline constexpr errors::Sentinel ErrSignatureMismatch{"signature does not verify"};
Error signatureMismatchError(std::string msg);

// Renames a path; the errno of a failure, 0 on success. Replaceable so tests
// can make every rename cross file systems.
int DefaultRenamePath(const fs::path& from, const fs::path& to);
extern std::function<int(const fs::path&, const fs::path&)> renamePath;
// Finds a program on the search path; replaceable.
std::optional<std::string> DefaultLookPath(std::string_view name);
extern std::function<std::optional<std::string>(std::string_view)> lookPath;

// ".msi", ".zip", ".tar.gz", ".tgz", ".deb", ".rpm", else ".pkg".
std::string packageExt(std::string_view name);
// Name, else the text after the last "/" of URL.
std::string fileName(const Package& pkg);
bool isWindowsArtifact(std::string_view name);
bool isMSI(std::string_view name);

// Downloads `url` to `dest` under the URL rule and the size cap, hashing in
// the same pass: the lower-case hexadecimal SHA-256 of what was written.
Result<std::string> download(const Applier& a, const context::Context& ctx, std::string_view url,
                             const fs::path& dest);
// Compares a computed digest with the expected text (trimmed, case ignored).
Status verifyDigest(std::string_view got, std::string_view want);
// Hashes a file with SHA-256 and compares it with the expected digest.
Status verifySHA256(const fs::path& file, std::string_view want);

// A held update lock; released when destroyed.
class UpdateLock {
 public:
  UpdateLock() = default;
  explicit UpdateLock(int fd) : fd_(fd) {}
  UpdateLock(UpdateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UpdateLock& operator=(UpdateLock&&) = delete;
  ~UpdateLock();

 private:
  int fd_ = -1;
};
// Opens or creates the file (0644) and takes a non-blocking exclusive lock.
Result<UpdateLock> acquireLock(const fs::path& path);

// The join of an archive entry name below `dir`, or the refusal.
Result<fs::path> safeJoin(const fs::path& dir, std::string_view name);
// Unpacks a gzip tarball below `dest`: regular files (each cut at 256 MiB)
// and directories only, every path opened without following links.
Status extractTarballInto(const fs::path& archive, const fs::path& dest);
// Copies a tree: files with their permission bits, directories in name
// order, symbolic links as links (never followed).
Status copyTree(const fs::path& src, const fs::path& dst);
Status copyFile(const fs::path& src, const fs::path& dst, uint32_t mode);
// Renames; when the two lie on different file systems, copies the tree and
// removes the source.
Status movePath(const fs::path& from, const fs::path& to);

// Signature verification.
Result<std::vector<std::string>> checksumLinks(const Package& pkg);
Status verifyReleaseSignature(Applier& a, const context::Context& ctx, std::string_view digest,
                              const fs::path& stage, const Package& pkg);
// The pinned release-key fingerprints with blank entries left out (a build
// or a run given an empty key pins none).
std::vector<std::string> usablePinnedKeys();
Status fetchSignedChecksums(Applier& a, const context::Context& ctx,
                            const std::vector<std::string>& links, const fs::path& dir,
                            bool builtin);
Result<std::vector<std::string>> openPGPSignatures(const fs::path& dir,
                                                   const std::vector<std::string>& pinned);
Result<std::vector<std::string>> goodSignatures(const context::Context& ctx, const fs::path& dir);
std::vector<std::string> validSigFingerprints(std::string_view status_output);
Result<std::string> checksumFor(const fs::path& checksums, std::string_view name);
bool armored(std::string_view data);
bool signedByPinnedKey(const std::vector<std::string>& signers,
                       const std::vector<std::string>& pinned);

// The Windows installer path.
std::pair<ApplyResult, std::optional<Error>> installMSI(Applier& a, const context::Context& ctx,
                                                        const fs::path& pkg_path,
                                                        std::string_view success,
                                                        const Package& pkg, ApplyResult result);
int exitCode(const Error& err);

// The Applier's collector hooks, or the system-mode collector service.
Status RestartCollectorOf(const Applier& a);
bool CollectorRunningOf(const Applier& a);

// The health check of one executable. `wait_for_collector` waits up to 60 s
// for the collector service outside test mode.
Status healthCheckAt(const Applier& a, const context::Context& ctx, const fs::path& exe,
                     std::string_view want, bool wait_for_collector);
void cleanupLargeUpdateArtifacts(const fs::path& stage);
void cleanupSuccessfulUpdate(const fs::path& stage);
void cleanupFailedUpdate(const Applier& a, std::string_view reason,
                         const std::optional<Error>& rollback_error, const ApplyResult& result);

}  // namespace wispen::selfupdate::detail
