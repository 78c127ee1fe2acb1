// Muse Code's hooks: one managed hooks file registered in its settings.
#pragma once

#include <filesystem>
#include <string>

#include "internal/endpoint/hooks/hookfiles.h"
#include "lib/errors/errors.h"

namespace wispen::endpoint::hooks {

// ---- Muse Code ----

struct MuseStatus {
  bool Installed = false;
  std::string BinaryPath;
  std::string HooksPath;
  std::string SettingsPath;
  std::string Message;
};
std::string EncodeMuseStatus(const MuseStatus& status);
Result<MuseStatus> InstallMuse(const Level& level, const std::string& log_path, bool user_mode);
Result<MuseStatus> UninstallMuse(const Level& level, const std::string& log_path, bool user_mode);
MuseStatus MuseHookStatus(const Level& level, const std::string& log_path, bool user_mode);
const runtimeHooks& MuseRuntime();

// Muse already registers another tool's managed hooks file.
struct MuseManagedHooksOccupiedError {
  std::string Owner;
  std::string SettingsPath;
  std::string Text() const;
};

}  // namespace wispen::endpoint::hooks
