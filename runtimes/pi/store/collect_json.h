// The JSON keys of the pass summary, in the order they are written.
#pragma once

#include <tuple>

#include "runtimes/pi/store/collect.h"
#include "lib/json/mapping.h"

namespace wispen::pisession {

constexpr auto JsonFields(json::Tag<Summary>) {
  return std::tuple_cat(sessionsync::SessionCountFields(),
                        std::tuple{json::Field{"malformed_lines", &Summary::malformed_lines}},
                        sessionsync::RetentionFields());
}

}  // namespace wispen::pisession
