// Cline's session store read back for hand-over: a read-only source
// over its collector's store and mapper (internal/handoff/sources.h).
#pragma once

#include <string>

#include "internal/handoff/sources.h"

namespace wispen::handoff {

// Cline task histories and message files (kanban cards are not listed).
class clineSource : public EventSource {
 public:
  explicit clineSource(std::string dir) : dir_(std::move(dir)) {}
  std::string Harness() const override {
    return std::string(runtimes::catalog::Harness(runtimes::catalog::Runtime::kCline));
  }
  Listing List() const override;
  Result<EventList> Events(const Session& s) const override;

 private:
  std::string dir_;
};

}  // namespace wispen::handoff
