// A forwarder service that is a folder: the directory stand-in for black-box
// runs and tests on machines without the service manager a forwarder needs.
// In DIR/<label>/ it keeps unit.json ({"program","config","args","env"}), the
// running child's pid, its output in `out`, and calls.log with one line per
// operation called; a file fail-<op> (write-unit, load, unload) makes that
// operation fail with the file's trimmed text.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/endpoint/morvellan/forwarder.h"

namespace wispen::endpoint::morvellan {

class DirectoryForwarder : public Forwarder, public installedForwarder {
 public:
  // The unit of `label` in `dir`, running with `args` after the
  // configuration and `env` added to the environment.
  DirectoryForwarder(std::filesystem::path dir, std::string label, std::vector<std::string> args,
                     std::vector<std::string> env);

  std::string Label() const override;
  // Stops a running child, then starts `program --config config args...`
  // in a new session, standard input from /dev/null, output appended to
  // `out`; its pid goes to `pid`.
  wispen::Status Load() const override;
  // Stops the child and deletes unit.json.
  void RemoveUnits() const override;
  // {label, loaded = unit.json exists, running = the pid is alive, "standin"}.
  service::Status Status() const override;
  bool Supported() const override;
  Result<bool> UnitCurrent(const std::string& program,
                           const std::string& config_path) const override;
  Result<std::string> UnitPath() const override;
  // SIGTERM to the child's process group, SIGKILL after 5 s; removes `pid`.
  wispen::Status Unload() const override;
  std::string UnsupportedReason() const override;
  Result<std::string> WriteUnit(const std::string& program,
                                const std::string& config_path) const override;
  bool Installed() const override;

  std::filesystem::path Folder() const { return dir_ / label_; }

 private:
  void Log(std::string_view op) const;
  wispen::Status Fail(std::string_view op) const;
  void Stop() const;

  std::filesystem::path dir_;
  std::string label_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
};

// The cloud forwarder of a mode as a DirectoryForwarder in `dir`, with the
// cloud forwarder spec's label, arguments and environment.
std::unique_ptr<Forwarder> NewDirectoryForwarder(const std::filesystem::path& dir, bool user_mode);

}  // namespace wispen::endpoint::morvellan
