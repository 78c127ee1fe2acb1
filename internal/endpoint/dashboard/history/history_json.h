// JSON field list of the history status.
#pragma once

#include <tuple>

#include "internal/endpoint/dashboard/history/history.h"
#include "lib/json/mapping.h"

namespace wispen::endpoint::dashboard::history {

constexpr auto JsonFields(json::Tag<HistoryStatus>) {
  using S = HistoryStatus;
  return json::List{json::Field{"path", &S::Path},
                    json::Field{"traces", &S::Traces},
                    json::Field{"events", &S::Events},
                    json::Field{"index_rows", &S::IndexRows},
                    json::Field{"size_bytes", &S::SizeBytes},
                    json::Field{"wal_bytes", &S::WALBytes, json::kOmitEmpty},
                    json::Field{"indexed_at", &S::IndexedAt, json::kOmitEmpty},
                    json::Field{"enabled", &S::Enabled},
                    json::Field{"source", &S::Source, json::kOmitEmpty},
                    json::Field{"oldest_event_at", &S::OldestEventAt, json::kOmitEmpty},
                    json::Field{"newest_event_at", &S::NewestEventAt, json::kOmitEmpty},
                    json::Field{"gaps", &S::Gaps, json::kOmitEmpty},
                    json::Field{"gap_bytes", &S::GapBytes, json::kOmitEmpty},
                    json::Field{"retention_days", &S::RetentionDays, json::kOmitEmpty},
                    json::Field{"max_bytes", &S::MaxBytes, json::kOmitEmpty}};
}

}  // namespace wispen::endpoint::dashboard::history
