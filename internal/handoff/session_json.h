// The JSON form of a session as the commands print it. Include only where a
// session is encoded.
#pragma once

#include <string>

#include "internal/handoff/session.h"
#include "lib/json/mapping.h"

namespace wispen::handoff {

// A session's members as written: "updated_at" always, as RFC 3339 with as
// many fraction digits as needed; the others left out when empty.
struct SessionJSON {
  std::string harness;
  std::string id;
  std::string title;
  std::string directory;
  std::string branch;
  std::string source_path;
  std::string store;
  std::string key;
  std::string updated_at;
  bool subagent = false;
  std::string parent_id;
};

constexpr auto JsonFields(json::Tag<SessionJSON>) {
  return json::List{json::Field{"harness", &SessionJSON::harness},
                    json::Field{"id", &SessionJSON::id},
                    json::Field{"title", &SessionJSON::title, json::kOmitEmpty},
                    json::Field{"directory", &SessionJSON::directory, json::kOmitEmpty},
                    json::Field{"branch", &SessionJSON::branch, json::kOmitEmpty},
                    json::Field{"source_path", &SessionJSON::source_path, json::kOmitEmpty},
                    json::Field{"store", &SessionJSON::store, json::kOmitEmpty},
                    json::Field{"key", &SessionJSON::key, json::kOmitEmpty},
                    json::Field{"updated_at", &SessionJSON::updated_at},
                    json::Field{"subagent", &SessionJSON::subagent, json::kOmitEmpty},
                    json::Field{"parent_id", &SessionJSON::parent_id, json::kOmitEmpty}};
}

inline SessionJSON ToJSON(const Session& s) {
  return SessionJSON{s.Harness,   s.ID,      s.Title,
                     s.Directory, s.Branch,  s.SourcePath,
                     s.Store,     s.Key,     FormatRFC3339Nano(s.UpdatedAt),
                     s.Subagent,  s.ParentID};
}

}  // namespace wispen::handoff
