// Antigravity CLI: its hooks.json (the project's when present) and whether
// Wispen's hooks there use the current schema.
#include "runtimes/antigravity/discover/discover.h"

#include <functional>
#include <string>
#include <string_view>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "internal/endpoint/harness/detect/hook_file.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "runtimes/antigravity/install/antigravity.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::antigravity::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::Harness;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMisconfigured;
using endpoint::harness::LocateProjectOrUser;
using endpoint::harness::ReadConfigFile;
using endpoint::harness::ReadOrStatus;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;

Result<AntigravityHooks> DefaultAntigravityConfigEndpointHooks(std::string_view content) {
  // The installer's own reading decides which blocks are own and which of
  // them use the legacy schema, so discovery and install never disagree.
  auto found = hooks::AntigravityConfigEndpointHooks(content);
  if (!found) return found.error();
  return AntigravityHooks{found->current, found->legacy};
}

std::function<Result<AntigravityHooks>(std::string_view)> AntigravityConfigEndpointHooks =
    DefaultAntigravityConfigEndpointHooks;

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kAntigravity);
  const bool project_level =
      LocateProjectOrUser(h, ".agents/hooks.json", ".gemini/config/hooks.json");
  ReadOrStatus read = ReadConfigFile(h, "Antigravity hooks.json was not found");
  if (read.status) {
    Set(h, *read.status);
    return h;
  }
  auto own = AntigravityConfigEndpointHooks(read.bytes);
  if (!own) {
    Set(h, kMisconfigured, "Antigravity hooks JSON is invalid");
  } else if (own->current) {
    Set(h, kEnabled, "Antigravity endpoint hooks are configured");
  } else if (own->legacy) {
    Set(h, kDisabled,
        std::string("Wispen's Antigravity CLI hooks use the legacy schema, which Antigravity does "
                    "not run; rerun wispen endpoint hooks install --harness antigravity") +
            (project_level ? " --level project" : "") + " to rewrite them");
  } else {
    Set(h, kDisabled, "Antigravity hooks exist but endpoint hooks were not found");
  }
  return h;
}

}  // namespace wispen::runtimes::antigravity::discover
