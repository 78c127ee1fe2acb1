// Codex CLI: its config.toml and whether its [otel] tables point at this
// machine.
#include "runtimes/codex/discover/discover.h"

#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/codex/store/store.h"

namespace wispen::runtimes::codex::discover {

using endpoint::harness::detectExecutable;
using endpoint::harness::fileExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMisconfigured;
using endpoint::harness::kMissing;
using endpoint::harness::Set;
using endpoint::harness::Start;
using endpoint::harness::StatusMessage;
using endpoint::harness::detail::Join;

namespace {

StatusMessage Status(std::string_view status, std::string message) {
  return {std::string(status), std::move(message)};
}

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

StatusMessage codexStatus(const std::string& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return Status(kMissing, bytes.error().Message());
  const std::string& text = *bytes;
  if (!Contains(text, "[otel]")) return Status(kDisabled, "Codex [otel] config is missing");
  if (!Contains(text, "otlp-grpc") && !Contains(text, "otlp-http")) {
    return Status(kDisabled, "Codex OTEL exporter is not configured");
  }
  if (!Contains(text, "127.0.0.1") && !Contains(text, "localhost")) {
    return Status(kMisconfigured, "Codex OTLP endpoint does not point to localhost");
  }
  return Status(kEnabled, "Codex telemetry is configured for local OTLP");
}

Harness Detect() {
  Harness h = Start(catalog::Runtime::kCodexCli);
  detectExecutable(h, catalog::Executables(catalog::Runtime::kCodexCli));
  auto codex_home = codexsession::InstallHomeDir(homeDir());
  if (!codex_home) {
    Set(h, kMissing, "Codex home directory could not be resolved: " + codex_home.error().Message());
    return h;
  }
  h.ConfigPath = Join(codex_home->dir, "config.toml");
  if (fileExists(h.ConfigPath)) {
    Set(h, codexStatus(h.ConfigPath));
  } else {
    Set(h, kMissing, "Codex config file was not found");
  }
  return h;
}

}  // namespace wispen::runtimes::codex::discover
