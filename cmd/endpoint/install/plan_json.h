// The JSON form of a plan step; include only where one is encoded.
#pragma once

#include <tuple>

#include "cmd/endpoint/install/plan.h"
#include "lib/json/mapping.h"

namespace wispen::cmd {

constexpr auto JsonFields(json::Tag<plannedAction>) {
  return std::tuple{json::Field{"action", &plannedAction::Action},
                    json::Field{"target", &plannedAction::Target, json::kOmitEmpty},
                    json::Field{"message", &plannedAction::Message, json::kOmitEmpty}};
}

}  // namespace wispen::cmd
