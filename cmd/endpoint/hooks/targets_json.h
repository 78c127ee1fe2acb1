// The JSON form of a hook target row; include only where one is encoded.
#pragma once

#include <tuple>

#include "cmd/endpoint/hooks/targets.h"
#include "lib/json/mapping.h"

namespace wispen::cmd {

constexpr auto JsonFields(json::Tag<hookTargetResult>) {
  return json::List{json::Field{"target", &hookTargetResult::Target},
                    json::Field{"status", &hookTargetResult::Status},
                    json::Field{"installed", &hookTargetResult::Installed, json::kOmitEmpty},
                    json::Field{"message", &hookTargetResult::Message, json::kOmitEmpty},
                    json::Field{"path", &hookTargetResult::Path, json::kOmitEmpty},
                    json::Field{"raw", &hookTargetResult::Raw, json::kOmitEmpty}};
}

}  // namespace wispen::cmd
