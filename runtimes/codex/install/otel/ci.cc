#include "runtimes/codex/install/otel/ci.h"

#include <filesystem>

#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::runtimes::codex::install::otel {

std::string CIConfigTOML(std::string_view endpoint) {
  return "[otel]\nenvironment = \"ci\"\nlog_user_prompt = true\n\n[otel.exporter.\"otlp-grpc\"]\n"
         "endpoint = " +
         textquote::Quote(endpoint) + "\n";
}

Result<std::string> WriteCIHome(const std::string& base_dir, std::string_view endpoint) {
  const std::filesystem::path home = std::filesystem::path(base_dir) / "codex-home";
  if (auto st = sys::MkdirAll(home, 0755); !st) return st.error();
  if (auto st = sys::WriteFile(home / "config.toml", CIConfigTOML(endpoint), 0600); !st) {
    return st.error();
  }
  return home.string();
}

}  // namespace wispen::runtimes::codex::install::otel
