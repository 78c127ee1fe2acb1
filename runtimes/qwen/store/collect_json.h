// The JSON keys of the pass summary, in the order they are written.
#pragma once

#include <tuple>

#include "lib/json/mapping.h"
#include "runtimes/qwen/store/collect.h"

namespace wispen::qwensession {

constexpr auto JsonFields(json::Tag<Summary>) {
  return std::tuple_cat(
      sessionsync::SessionCountFields(),
      std::tuple{json::Field{"events_suppressed_live", &Summary::events_suppressed_live},
                 json::Field{"malformed_lines", &Summary::malformed_lines}},
      sessionsync::RetentionFields());
}

}  // namespace wispen::qwensession
