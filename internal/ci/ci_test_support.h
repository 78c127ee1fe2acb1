// Helpers the CI tests share: a valid event line and free loopback ports.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/endpoint/collector/collector.h"

namespace wispen::ci::testing {

inline std::string EventLine(std::string_view harness, std::string_view ts) {
  return fmt::format(
      R"({{"timestamp":"{}","vendor":"wispen","product":"endpoint-agent","schema_version":"1.0",)"
      R"("event":{{"kind":"agent_runtime","action":"prompt.submitted"}},"severity":"info",)"
      R"("endpoint":{{"os":"linux"}},"harness":{{"name":"{}","collection_method":"otlp"}}}})",
      ts, harness);
}

// gRPC and HTTP ports that are free together with the health port the
// session derives (HTTP + 8815).
inline std::pair<int64_t, int64_t> FreePorts() {
  static int64_t next = 20000 + (::getpid() % 400) * 50;
  for (int i = 0; i < 2000; ++i) {
    int64_t g = next, h = next + 1;
    next += 3;
    if (next > 56000) next = 20000;
    if (endpoint::collector::PortAvailable(g) && endpoint::collector::PortAvailable(h) &&
        endpoint::collector::PortAvailable(h + 8815)) {
      return {g, h};
    }
  }
  return {0, 0};
}

}  // namespace wispen::ci::testing
