// What an install leaves a record of and how a failed one is undone: the
// install manifest (install-manifest.json in the mode's base directory), the
// in-memory rollback record with a snapshot of every endpoint file before it
// changed, and the backups the runtime configurators leave beside each
// settings file they edit. Depends on the configuration, the owner-only file
// writers and the service layer's job interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/endpoint/service/service.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::lifecycle {

// A file of another program (a runtime's settings, hooks or plug-in) the
// install changed, with what it left there, so an uninstall can tell
// whether the user has edited it since.
struct RuntimeFile {
  std::string Path;
  bool Existed = false;      // the file was there before the install
  std::string Original;      // the saved copy of it from before, when it existed
  std::string Sha256;        // hex SHA-256 of what the install left in it
};

// install-manifest.json, members in the order written.
struct Manifest {
  std::string CreatedAt;  // RFC 3339 with seconds and the local offset
  bool UserMode = false;
  std::vector<std::string> Files;  // created; an uninstall removes them
  std::vector<std::string> Backups;
  std::vector<std::string> HarnessConfigs;
  std::string ServiceLabel;
  std::string LogPath;
  bool LingerEnabled = false;
  std::string LingerDetail;
  std::vector<RuntimeFile> RuntimeFiles;  // "runtime_files", omitted when empty
};

// One file's state before the install touched it.
struct fileSnapshot {
  bool Existed = false;
  std::string Data;
  uint32_t Mode = 0;  // the lowest nine permission bits; 0 when unknown
  bool Secret = false;
};

// Reads the file whole; a file that cannot be read did not exist.
fileSnapshot snapshotFile(const std::string& path);
// Puts the snapshot back: removes a file that did not exist, rewrites a
// secret file as a secret file, else writes atomically with the old mode
// (0600 when unknown).
Status restoreFile(const std::string& path, const fileSnapshot& snapshot);

// What the rollback needs of the collector service.
class serviceController {
 public:
  virtual ~serviceController() = default;
  virtual Status Load() const = 0;
  virtual Status Unload() const = 0;
};

// The collector service manager seen as a controller.
class managerController : public serviceController {
 public:
  explicit managerController(service::Manager m) : m_(std::move(m)) {}
  Status Load() const override { return m_.Load(); }
  Status Unload() const override { return m_.Unload(); }

 private:
  service::Manager m_;
};

// Everything one install call needs to put the machine back.
struct installRollback {
  std::shared_ptr<const service::ScheduledJob> InventoryJob;
  bool InventoryChanged = false;
  bool InventoryWasLoaded = false;
  std::shared_ptr<const service::ScheduledJob> SessionSyncJob;
  bool SessionSyncChanged = false;
  bool SessionSyncWasLoaded = false;
  bool SessionSyncRemoved = false;
  std::shared_ptr<const serviceController> Controller;
  bool Started = false;
  bool WasRunning = false;
  std::function<void()> RestoreLogAccess;

  // Snapshots `path` unless it is empty or already tracked (the first
  // snapshot, taken before any change, is the one kept).
  void Track(const std::string& path);
  // Undoes the install, best effort; reports nothing. In order: unload the
  // collector it started and the jobs it loaded, restore the manifest's
  // backups, restore every tracked file newest first, restore the log's
  // access, then load again what ran before.
  void Rollback(const Manifest& manifest) const;

  const std::vector<std::string>& TrackedPaths() const { return tracked_; }

 private:
  std::vector<std::string> tracked_;
  std::map<std::string, fileSnapshot> snapshots_;
};

// The undo without a rollback record: restore the backups, then remove the
// manifest's files newest first.
void rollback(const Manifest& manifest);

// The mode's base directory joined with "install-manifest.json".
std::filesystem::path manifestPath(bool user_mode);
// Creates the directory (0755), writes the manifest with two-space indent
// and mode 0600; returns the path with the write's error.
Result<std::filesystem::path> writeManifest(bool user_mode, const Manifest& manifest);
// Reads the mode's manifest; unknown keys are ignored. A missing file gives
// sys::ErrNotExist, a damaged one its decode error.
Result<Manifest> ReadManifest(bool user_mode);

// For each settings file in order: every "<file>.wispen.*.bak" in name
// order, then "<file>.wispen.bak" when it exists.
std::vector<std::string> discoverBackups(const std::vector<std::string>& settings_files);
// Copies each backup over the file it backs up (the path cut at the last
// ".wispen.bak", else the last ".wispen."); entries without either are
// skipped. Later entries win. Errors are ignored.
void restoreBackups(const std::vector<std::string>& backups);

}  // namespace wispen::endpoint::lifecycle
