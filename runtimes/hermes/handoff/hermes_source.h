// Hermes Agent's session store read back for hand-over: a read-only source
// over its collector's store and mapper (internal/handoff/sources.h).
#pragma once

#include <string>

#include "internal/handoff/sources.h"

namespace wispen::handoff {

// Hermes Agent's state database, opened read-only and closed after every call.
class hermesSource : public EventSource {
 public:
  explicit hermesSource(std::string path) : path_(std::move(path)) {}
  std::string Harness() const override {
    return std::string(runtimes::catalog::Harness(runtimes::catalog::Runtime::kHermes));
  }
  Listing List() const override;
  Result<EventList> Events(const Session& s) const override;

 private:
  std::string path_;
};

}  // namespace wispen::handoff
