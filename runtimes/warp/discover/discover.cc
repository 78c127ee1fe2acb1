// Warp: its conversation databases and how much of them has been collected.
#include "runtimes/warp/discover/discover.h"

#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/detect.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/warp/store/collect.h"
#include "runtimes/warp/store/store.h"

namespace wispen::runtimes::warp::discover {

using endpoint::harness::countStatus;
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

StatusMessage warpCollectionStatus(const std::vector<std::string>& db_paths,
                                   const std::string& state_path) {
  if (db_paths.empty()) {
    return Verdict(kMissing, "Warp has no agent conversation database on this machine");
  }
  warpsession::Listed listed = warpsession::List(warpsession::NewStores(db_paths));
  // A database that failed while others listed leaves the rest to count.
  if (listed.error && listed.refs.empty()) {
    return Verdict(kMissing, "Warp conversations could not be read: " + listed.error->Message());
  }
  auto state = warpsession::LoadState(state_path);
  if (!state) {
    return Verdict(kMisconfigured,
                   "Warp collector state could not be read: " + state.error().Message());
  }
  int64_t total = 0, collected = 0;
  for (const warpsession::SessionRef& ref : listed.refs) {
    // Conversations Warp handed to another runtime, and remote children,
    // are that runtime's to report.
    if (!ref.DelegatedHarness().empty() || ref.Data.IsRemoteChild) continue;
    ++total;
    if (!state->sessions) continue;
    auto it = state->sessions->find(ref.ID);
    if (it == state->sessions->end()) continue;
    const warpsession::Cursor& c = it->second;
    if (!c.emitted.empty() && !c.pending && ref.ModTimeUnixMS > 0 &&
        c.updated_at_ms >= ref.ModTimeUnixMS) {
      ++collected;
    }
  }
  if (total == 0) return Verdict(kMissing, "Warp has no agent conversations on this machine");
  return countStatus(collected, total,
                     {"Warp conversation(s)", "conversation(s)", "warp", "Warp telemetry"});
}

}  // namespace

Harness Detect() {
  Harness h = StartProbed(catalog::Runtime::kWarp);
  const std::vector<std::string> databases = warpsession::DefaultDBPaths();
  if (!databases.empty()) {
    h.Detected = true;
    h.ConfigPath = databases.front();
  }
  Set(h, warpCollectionStatus(databases, warpsession::DefaultStatePath()));
  return h;
}

}  // namespace wispen::runtimes::warp::discover
