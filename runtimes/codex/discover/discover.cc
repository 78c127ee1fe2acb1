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

using endpoint::harness::fileExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMisconfigured;
using endpoint::harness::kMissing;
using endpoint::harness::MakeStatus;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::StatusMessage;
using endpoint::harness::detail::Join;

namespace {

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

StatusMessage codexStatus(const std::string& path) {
  auto bytes = sys::ReadFile(path);
  if (!bytes) return MakeStatus(kMissing, bytes.error().Message());
  const std::string& text = *bytes;
  if (!Contains(text, "[otel]")) return MakeStatus(kDisabled, "Codex [otel] config is missing");
  if (!Contains(text, "otlp-grpc") && !Contains(text, "otlp-http")) {
    return MakeStatus(kDisabled, "Codex OTEL exporter is not configured");
  }
  if (!Contains(text, "127.0.0.1") && !Contains(text, "localhost")) {
    return MakeStatus(kMisconfigured, "Codex OTLP endpoint does not point to localhost");
  }
  return MakeStatus(kEnabled, "Codex telemetry is configured for local OTLP");
}

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kCodexCli);
  auto codex_home = codexsession::InstallHomeDir(homeDir());
  if (!codex_home) {
    Set(h, kMissing, "Codex home directory could not be resolved: " + codex_home.error().Message());
    return h;
  }
  h.ConfigPath = Join(codex_home->dir, "config.toml");
  endpoint::harness::SetFileStatus(h, codexStatus, "Codex config file was not found");
  return h;
}

}  // namespace wispen::runtimes::codex::discover
