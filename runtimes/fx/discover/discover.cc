// fx: its session folder and how much of it has been collected.
#include "runtimes/fx/discover/discover.h"

#include <string>

#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/fx/store/state.h"
#include "runtimes/fx/store/store.h"

namespace wispen::runtimes::fx::discover {

using endpoint::harness::countStatus;
using endpoint::harness::dirExists;
using endpoint::harness::Harness;
using endpoint::harness::homeDir;
using endpoint::harness::kMisconfigured;
using endpoint::harness::kMissing;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::StatusMessage;
using endpoint::harness::detail::Join;

namespace {

StatusMessage Verdict(std::string_view status, std::string message) {
  return {std::string(status), std::move(message)};
}

StatusMessage fxCollectionStatus(const std::string& sessions_dir) {
  const fxsession::Store store{sessions_dir};
  const StatusMessage none = Verdict(kMissing, "fx has written no sessions on this machine");
  if (!store.Exists()) return none;
  auto refs = store.List();
  if (!refs) return Verdict(kMissing, "fx sessions could not be read: " + refs.error().Message());
  if (refs->empty()) return none;
  auto state = fxsession::LoadState(fxsession::DefaultStatePath());
  if (!state) {
    return Verdict(kMisconfigured,
                   "fx collector state could not be read: " + state.error().Message());
  }
  int64_t collected = 0;
  for (const fxsession::SessionRef& ref : *refs) {
    if (!state->sessions || !ref.Manifest) continue;
    auto it = state->sessions->find(ref.ID);
    if (it == state->sessions->end()) continue;
    const fxsession::Cursor& c = it->second;
    // A log rotated to a new generation counts again from its start.
    if (c.last_seq != 0 && c.generation == ref.Manifest->LogGeneration &&
        c.last_seq >= ref.Manifest->LastEventSeq) {
      ++collected;
    }
  }
  return countStatus(collected, static_cast<int64_t>(refs->size()),
                     {"fx session(s)", "session(s)", "fx", "fx session telemetry"});
}

}  // namespace

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kFx);
  const std::string home = homeDir();
  if (sys::TrimSpace(home).empty()) {
    Set(h, kMissing, "fx session directory could not be resolved: no home directory");
    return h;
  }
  h.ConfigPath = Join(home, ".fx/sessions");
  if (!h.Detected) h.Detected = dirExists(Join(home, ".fx"));
  Set(h, fxCollectionStatus(h.ConfigPath));
  return h;
}

}  // namespace wispen::runtimes::fx::discover
