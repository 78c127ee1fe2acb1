// JSON field lists of the share records; included only by the files that
// encode them.
#pragma once

#include "cmd/share/share.h"
#include "lib/json/mapping.h"

namespace wispen::cmd {

template <std::same_as<sharePayload> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"external_id", &T::external_id}, json::Field{"trace", &T::trace},
                    json::Field{"events", &T::events}};
}

template <std::same_as<shareResult> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"trace_id", &T::TraceID},
                    json::Field{"external_id", &T::ExternalID},
                    json::Field{"shared_url", &T::SharedURL},
                    json::Field{"visibility", &T::Visibility},
                    json::Field{"harness", &T::Harness},
                    json::Field{"event_count", &T::EventCount},
                    json::Field{"uploaded", &T::Uploaded},
                    json::Field{"selected_by", &T::SelectedBy, json::kOmitEmpty}};
}

}  // namespace wispen::cmd
