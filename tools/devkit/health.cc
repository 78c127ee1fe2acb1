// devkit subcommand over the endpoint health checks.
#include <ostream>

#include "cmd/endpoint/hooks/hooks.h"
#include "internal/endpoint/diagnostics/diagnostics.h"
#include "internal/runtimelog/config/config.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

// health checks [--user|--system] [--log-path P] [--config FILE]: the checks
// of the mode's configuration (or of the one decoded from FILE) as one
// compact JSON array.
Status RunHealth(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: health checks [--user|--system] [--log-path P] [--config FILE]";
  if (args.empty() || args[0] != "checks") return errors::New(std::string(kUsage));
  bool user_mode = true;
  std::string log_path, config_file;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--user") {
      user_mode = true;
    } else if (a == "--system") {
      user_mode = false;
    } else if (a == "--log-path" || a == "--config") {
      if (i + 1 >= args.size()) return errors::Errorf("{} needs a value", a);
      (a == "--log-path" ? log_path : config_file) = args[++i];
    } else {
      return errors::Errorf("unknown argument \"{}\"\n{}", a, kUsage);
    }
  }
  runtimelog::config::Config cfg;
  if (config_file.empty()) {
    cfg = cmd::loadConfigForMode(user_mode, log_path);
  } else {
    auto bytes = sys::ReadFile(config_file);
    if (!bytes) return bytes.error();
    if (Status st = json::Unmarshal(*bytes, cfg); !st) {
      return errors::Wrap(st.error(), "decode {}", config_file);
    }
    if (!log_path.empty()) cfg.log_path = log_path;
  }
  out << endpoint::diagnostics::EncodeChecks(endpoint::diagnostics::Run(cfg)) << "\n";
  return {};
}

}  // namespace wispen::devkit
