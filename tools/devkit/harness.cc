// devkit subcommands of the harness registry: `discover [--all]`, `targets
// SELECTION`, `configure (claude|codex|gemini|vscode) --endpoint URL
// [--capture] [--workspace DIR]` and `runtime-log [--system] [--log-path P]`.
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "internal/endpoint/harness/configure.h"
#include "internal/endpoint/harness/harness.h"
#include "internal/endpoint/harness/targets.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/claude/install/otel/otel.h"
#include "runtimes/codex/install/otel/otel.h"
#include "runtimes/gemini/install/otel/otel.h"
#include "runtimes/vscode/install/otel/otel.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace eh = wispen::endpoint::harness;

Status RunDiscover(std::span<const std::string> args, std::istream&, std::ostream& out) {
  bool all = false;
  for (const std::string& a : args) {
    if (a != "--all") return errors::Errorf("unknown argument {}; usage: discover [--all]", a);
    all = true;
  }
  std::vector<eh::Harness> found = eh::DiscoverAll();
  if (!all) {
    std::erase_if(found, [](const eh::Harness& h) { return !h.Detected; });
  }
  out << eh::EncodeHarnesses(found) << "\n";
  return {};
}

Status RunTargets(std::span<const std::string> args, std::istream&, std::ostream& out) {
  if (args.size() != 1) return errors::New("usage: targets SELECTION");
  auto got = eh::resolveEndpointTargets(args[0], eh::DiscoverAll());
  if (!got) return got.error();
  out << eh::EncodeResolvedTargets(*got) << "\n";
  return {};
}

Status RunConfigure(std::span<const std::string> args, std::istream&, std::ostream& out) {
  const char* usage =
      "usage: configure (claude|codex|gemini|vscode) --endpoint URL [--capture] [--workspace DIR]";
  if (args.empty()) return errors::New(usage);
  const std::string& runtime = args[0];
  std::string endpoint, workspace;
  bool capture = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--endpoint" || a == "--workspace") && i + 1 < args.size()) {
      (a == "--endpoint" ? endpoint : workspace) = args[++i];
    } else if (a == "--capture") {
      capture = true;
    } else {
      return errors::Errorf("unknown argument {}; {}", a, usage);
    }
  }
  Result<std::string> path = errors::New(usage);
  // The runtime is named by its OTLP target word.
  using R = runtimes::catalog::Runtime;
  std::optional<R> named;
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    if (!d.otlp_target.empty() && d.otlp_target == runtime) named = d.runtime;
  });
  if (named == R::kClaudeCode) {
    path = runtimes::claude::install::otel::ConfigureClaude(endpoint, true, capture);
  } else if (named == R::kCodexCli) {
    path = runtimes::codex::install::otel::ConfigureCodex(endpoint, true, capture);
  } else if (named == R::kGeminiCli) {
    path = runtimes::gemini::install::otel::ConfigureGemini(endpoint, true, capture);
  } else if (named == R::kVSCode) {
    path = runtimes::vscode::install::otel::ConfigureVSCode(endpoint, capture, workspace);
  }
  if (!path) return path.error();
  out << *path << "\n";
  return {};
}

Status RunRuntimeLog(std::span<const std::string> args, std::istream&, std::ostream& out) {
  bool user_mode = true;
  std::string log_path;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--system") {
      user_mode = false;
    } else if (args[i] == "--log-path" && i + 1 < args.size()) {
      log_path = args[++i];
    } else {
      return errors::Errorf("unknown argument {}; usage: runtime-log [--system] [--log-path PATH]",
                            args[i]);
    }
  }
  out << endpoint::lifecycle::EncodeRuntimeLogSource(
             endpoint::lifecycle::ResolveRuntimeLog(user_mode, log_path))
      << "\n";
  return {};
}

}  // namespace wispen::devkit
