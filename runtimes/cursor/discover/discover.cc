// Cursor: its hooks.json and whether Wispen's hooks are in it.
#include "runtimes/cursor/discover/discover.h"

#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hooks.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::cursor::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::dirExists;
using endpoint::harness::fileExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMissing;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::detail::Join;

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kCursor);
  const std::string home = homeDir();
  h.ConfigPath = Join(home, ".cursor/hooks.json");
  if (!h.Detected) h.Detected = dirExists(Join(home, ".cursor"));
  if (!fileExists(h.ConfigPath)) {
    Set(h, kMissing, "Cursor hooks.json was not found");
    return h;
  }
  auto bytes = sys::ReadFile(h.ConfigPath);
  bool own = false;
  if (bytes) {
    auto has = hooks::ConfigHasEndpointHook(*bytes, "cursor");
    own = has && *has;
  }
  if (own) {
    Set(h, kEnabled, "Cursor endpoint hooks are configured");
  } else {
    Set(h, kDisabled, "Cursor hooks exist but endpoint hooks were not found");
  }
  return h;
}

}  // namespace wispen::runtimes::cursor::discover
