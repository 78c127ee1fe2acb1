#include "internal/endpoint/lifecycle/detected.h"

#include <optional>

#include "internal/runtimelog/writer/writer.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::endpoint::lifecycle {

Status AppendDetectedEvents(const runtimelog::config::Config& cfg,
                            const std::vector<harness::Harness>& detected,
                            const std::string& version) {
  namespace mo = morvellanobserve;
  runtimelog::writer::Options options;
  options.path = cfg.log_path;
  options.user_mode = cfg.user_mode;
  for (const auto& h : detected) {
    mo::HarnessInfo info;
    info.name = h.Name;
    info.version = h.Version;
    info.executable_path = h.ExecutablePath;
    info.config_path = h.ConfigPath;
    mo::Event event =
        mo::NewEvent("agent.detected", "inventory", "info", std::move(info), version,
                     h.DisplayName + " detected", "local", std::nullopt, "observed");
    if (auto appended = runtimelog::writer::AppendEvent(options, event); !appended) {
      return appended.error();
    }
  }
  return {};
}

}  // namespace wispen::endpoint::lifecycle
