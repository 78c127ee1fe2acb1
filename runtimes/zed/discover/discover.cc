// Zed's agent: its thread store and how much of it has been collected.
#include "runtimes/zed/discover/discover.h"

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/zed/store/collect.h"
#include "runtimes/zed/store/store.h"

namespace wispen::runtimes::zed::discover {

using endpoint::harness::countStatus;
using endpoint::harness::dirExists;
using endpoint::harness::Harness;
using endpoint::harness::kMisconfigured;
using endpoint::harness::kMissing;
using endpoint::harness::Set;
using endpoint::harness::StartProbed;
using endpoint::harness::StatusMessage;

namespace {

StatusMessage Verdict(std::string_view status, std::string message) {
  return {std::string(status), std::move(message)};
}

StatusMessage zedCollectionStatus(const zedsession::Store& store) {
  const StatusMessage none = Verdict(kMissing, "Zed has written no agent threads on this machine");
  if (!store.Exists()) return none;
  auto refs = store.List();
  if (!refs)
    return Verdict(kMissing, "Zed thread store could not be read: " + refs.error().Message());
  if (refs->empty()) return none;
  auto state = zedsession::LoadState(zedsession::DefaultStatePath());
  if (!state) {
    return Verdict(kMisconfigured,
                   "Zed collector state could not be read: " + state.error().Message());
  }
  int64_t collected = 0;
  for (const zedsession::SessionRef& ref : *refs) {
    if (!state->sessions) break;
    auto it = state->sessions->find(ref.ID);
    if (it == state->sessions->end()) continue;
    if (it->second.started && it->second.updated_at_ms >= ref.ModTimeUnixMS) ++collected;
  }
  return countStatus(collected, static_cast<int64_t>(refs->size()),
                     {"Zed thread(s)", "thread(s)", "zed", "Zed thread telemetry"});
}

}  // namespace

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kZedAgent);
  const zedsession::Store store = zedsession::NewStore("");
  h.ConfigPath = store.DBPath;
  if (!h.Detected) h.Detected = dirExists(store.DataDir);
  Set(h, zedCollectionStatus(store));
  return h;
}

}  // namespace wispen::runtimes::zed::discover
