// The JSON field list of the service Status record, for the files that
// encode a Status inside their own records.
#pragma once

#include "internal/endpoint/service/service.h"
#include "lib/json/mapping.h"

namespace wispen::endpoint::service {

constexpr auto JsonFields(json::Tag<Status>) {
  return json::List{json::Field{"label", &Status::Label},
                    json::Field{"loaded", &Status::Loaded},
                    json::Field{"running", &Status::Running},
                    json::Field{"message", &Status::Message, json::kOmitEmpty},
                    json::Field{"unknown", &Status::Unknown, json::kOmitEmpty},
                    json::Field{"kind", &Status::Kind, json::kOmitEmpty}};
}

}  // namespace wispen::endpoint::service
