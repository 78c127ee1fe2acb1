// Codex CLI's session store read back for hand-over: a read-only source
// over its collector's store and mapper (internal/handoff/sources.h).
#pragma once

#include <string>

#include "internal/handoff/sources.h"

namespace wispen::handoff {

// Codex CLI rollouts; one session per id over all its rollout files.
class codexSource : public EventSource {
 public:
  explicit codexSource(std::string dir) : dir_(std::move(dir)) {}
  std::string Harness() const override {
    return std::string(runtimes::catalog::Harness(runtimes::catalog::Runtime::kCodexCli));
  }
  Listing List() const override;
  Result<EventList> Events(const Session& s) const override;

 private:
  std::string dir_;
};

}  // namespace wispen::handoff
