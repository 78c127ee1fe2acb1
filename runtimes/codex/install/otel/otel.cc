// Points Codex CLI's OpenTelemetry export at the local collector and takes it
// out again, keeping the rest of its file and a dated copy of it as it was.
#include "runtimes/codex/install/otel/otel.h"

#include <string>

#include "internal/endpoint/harness/detect/detect_detail.h"
#include "internal/endpoint/harness/otelconfig/otelconfig.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/foreignfile/foreignfile.h"
#include "internal/settingsfile/settingsfile.h"
#include "internal/tomledit/tomledit.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/codex/store/store.h"

namespace wispen::runtimes::codex::install::otel {

namespace detail = endpoint::harness::detail;
using endpoint::harness::backup;
using endpoint::harness::ConfigHome;
using endpoint::harness::WriteSettings;

std::string codexOTELBlock(std::string_view endpoint, bool prompt, std::string_view le) {
  const std::string quoted = textquote::Quote(endpoint);
  const std::string lines[] = {
      "[otel]",
      "environment = \"dev\"",
      std::string("log_user_prompt = ") + (prompt ? "true" : "false"),
      "",
      "[otel.exporter.\"otlp-grpc\"]",
      "endpoint = " + quoted,
      "",
      "[otel.trace_exporter.\"otlp-grpc\"]",
      "endpoint = " + quoted,
  };
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += le;
  }
  return out;
}

std::string mergeCodexOTELWithPrompt(std::string_view text, std::string_view endpoint,
                                     bool prompt) {
  const std::string le = tomledit::LineEnding(text, "\n");
  std::string rest = tomledit::RemoveTable(text, {"otel"}).text;
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r' ||
                           rest.back() == '\n')) {
    rest.pop_back();
  }
  std::string block = codexOTELBlock(endpoint, prompt, le);
  if (rest.empty()) return block;
  return rest + le + le + block;
}

namespace {

// A config.toml that does not parse is never edited: the [otel] tables
// appended to it would stand in a file Codex refuses to load anyway, and
// the user's own text around them could not be told apart.
std::optional<Error> RefuseBrokenCodexConfig(const std::string& path, std::string_view bytes) {
  auto problem = settingsfile::Problem(bytes, settingsfile::Format::kToml);
  if (!problem) return std::nullopt;
  return endpoint::hooks::UnreadableConfigError{
      std::string(catalog::Describe(catalog::Runtime::kCodexCli).display_name), path,
      errors::New(*problem)}
      .ToError();
}

}  // namespace

Result<std::string> ConfigureCodex(const std::string& endpoint, bool, bool) {
  auto home = ConfigHome();
  if (!home) return home.error();
  auto codex_home = codexsession::InstallHomeDir(*home);
  if (!codex_home) return codex_home.error();
  const std::string path = detail::Join(codex_home->dir, "config.toml");
  std::string existing;
  if (auto bytes = foreignfile::Read(path); bytes) {
    if (auto refused = RefuseBrokenCodexConfig(path, *bytes)) return *refused;
    if (auto st = backup(path, *bytes); !st) return st.error();
    existing = std::move(*bytes);
  } else if (!errors::Is(bytes.error(), sys::ErrNotExist)) {
    return bytes.error();
  }
  if (auto st = WriteSettings(path, mergeCodexOTELWithPrompt(existing, endpoint, true)); !st) {
    return st.error();
  }
  return path;
}

Result<bool> UnconfigureCodex(const std::string& path) {
  auto bytes = foreignfile::Read(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return false;
    return bytes.error();
  }
  if (auto refused = RefuseBrokenCodexConfig(path, *bytes)) return *refused;
  // Only the block the configurator writes: its first lines and an endpoint
  // on this machine.
  const bool local = bytes->find("endpoint = \"http://127.0.0.1:") != std::string::npos ||
                     bytes->find("endpoint = \"http://localhost:") != std::string::npos;
  if (bytes->find("[otel]") == std::string::npos || !local) return false;
  tomledit::Removed rest = tomledit::RemoveTable(*bytes, {"otel"});
  if (!rest.removed) return false;
  if (auto st = WriteSettings(path, rest.text); !st) return st.error();
  return true;
}

bool IsCodexConfigFile(const std::string& path) { return path.ends_with(".toml"); }

}  // namespace wispen::runtimes::codex::install::otel
