// Kimi Code: its config.toml and whether Wispen's hook blocks are in it.
#include "runtimes/kimi/discover/discover.h"

#include "internal/endpoint/harness/detect/detect.h"
#include "lib/toml/toml.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/kimi/install/kimi.h"

namespace wispen::runtimes::kimi::discover {

namespace hooks = endpoint::hooks;
using endpoint::harness::dirExists;
using endpoint::harness::Harness;
using endpoint::harness::kDisabled;
using endpoint::harness::kEnabled;
using endpoint::harness::kMisconfigured;
using endpoint::harness::Locate;
using endpoint::harness::ReadForRule;
using endpoint::harness::ReadOrStatus;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::TextHolds;
using endpoint::harness::Up;
using endpoint::harness::UserLevel;

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kKimiCode);
  if (!Locate(h, "Kimi Code data directory", hooks::kimiConfigPath(UserLevel()))) return h;
  if (!h.Detected) h.Detected = dirExists(Up(h.ConfigPath, 1));
  ReadOrStatus read = ReadForRule(h.ConfigPath, "Kimi Code config file was not found");
  if (read.status) {
    Set(h, *read.status);
    return h;
  }
  auto doc = toml::Decode(read.bytes);
  if (!doc) {
    Set(h, kMisconfigured,
        "Kimi Code config.toml is not valid TOML; Kimi Code will not start until it is fixed");
  } else if (TextHolds(read.bytes, "--platform kimi") || TextHolds(read.bytes, "--platform=kimi")) {
    Set(h, kEnabled, "Wispen Kimi Code hooks are configured");
  } else if (doc->Find("hooks") != nullptr && !TextHolds(read.bytes, "[[hooks]]")) {
    // Hook blocks cannot be added to an inline array without rewriting it.
    Set(h, kMisconfigured,
        "Kimi Code config.toml defines `hooks` as an inline array; rewrite it as [[hooks]] "
        "blocks before installing Wispen hooks");
  } else {
    Set(h, kDisabled, "Kimi Code config file exists but Wispen endpoint hooks were not found");
  }
  return h;
}

}  // namespace wispen::runtimes::kimi::discover
