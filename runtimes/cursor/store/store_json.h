// JSON field list of a Cursor trace reference, as the listing tools print it.
#pragma once

#include <tuple>

#include "runtimes/cursor/store/store.h"
#include "lib/json/mapping.h"

namespace wispen::cursorsession {

constexpr auto JsonFields(json::Tag<TraceRef>) {
  return json::List{json::Field{"id", &TraceRef::ID},
                    json::Field{"kind", &TraceRef::Kind},
                    json::Field{"source_path", &TraceRef::SourcePath},
                    json::Field{"title", &TraceRef::Title},
                    json::Field{"preview", &TraceRef::Preview},
                    json::Field{"workspace", &TraceRef::Workspace},
                    json::Field{"updated_at_ms", &TraceRef::UpdatedAtUnixMS},
                    json::Field{"created_at_ms", &TraceRef::CreatedAtUnixMS},
                    json::Field{"size_bytes", &TraceRef::SizeBytes},
                    json::Field{"relationship_type", &TraceRef::RelationshipType},
                    json::Field{"related_to", &TraceRef::RelatedTo}};
}

}  // namespace wispen::cursorsession
