// Harness² leaves no program to find: it is here when one of its runs
// directories is, and its status counts the trajectories whose cursor in the
// collector's file matches the file's size and time, as the collector's own
// "unchanged" test does. The cursor file is read without its lock and never
// written.
#include "runtimes/harness2/discover/discover.h"

#include <cstdint>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/harness2/store/collect.h"
#include "runtimes/harness2/store/store.h"

namespace wispen::runtimes::harness2::discover {

using endpoint::harness::countStatus;
using endpoint::harness::Harness;
using endpoint::harness::kMisconfigured;
using endpoint::harness::kMissing;
using endpoint::harness::Set;
using endpoint::harness::Start;

Harness Detect() {
  Harness h = Start(catalog::Runtime::kHarness2);
  auto state = harness2session::LoadState(harness2session::DefaultStatePath());
  auto roots = harness2session::Roots({}, state ? &*state : nullptr);
  if (!roots) {
    Set(h, kMissing, "Harness² runs directory could not be resolved: " + roots.error().Message());
    return h;
  }
  auto store = harness2session::NewStore(*roots);
  if (!store || store->Roots.empty()) {
    Set(h, kMissing, "Harness² runs directory could not be resolved: no home directory");
    return h;
  }
  h.ConfigPath = store->Roots.front();
  h.Detected = store->Exists();
  if (!h.Detected) {
    Set(h, kMissing, "Harness² has written no runs on this machine");
    return h;
  }
  auto [refs, error] = store->List();
  // A root that failed while others listed leaves the rest to count.
  if (error && refs.empty()) {
    Set(h, kMissing, "Harness² runs could not be read: " + error->Message());
    return h;
  }
  if (refs.empty()) {
    Set(h, kMissing, "Harness² has written no trajectories on this machine");
    return h;
  }
  if (!state) {
    Set(h, kMisconfigured,
        "Harness² collector state could not be read: " + state.error().Message());
    return h;
  }
  int64_t collected = 0;
  for (const harness2session::TrajectoryRef& ref : refs) {
    if (!state->files) break;
    auto it = state->files->find(ref.Path);
    if (it == state->files->end()) continue;
    const harness2session::Cursor& c = it->second;
    if (c.size_bytes >= 1 && c.size_bytes == ref.SizeBytes &&
        c.mod_time_unix_ms == ref.ModTimeUnixMS) {
      ++collected;
    }
  }
  Set(h, countStatus(collected, static_cast<int64_t>(refs.size()),
                     {"Harness² trajectory(ies)", "trajectory(ies)", "harness2",
                      "Harness² trajectory telemetry"}));
  return h;
}

}  // namespace wispen::runtimes::harness2::discover
