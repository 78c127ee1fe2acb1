#include "runtimes/cline/handoff/cline_source.h"

#include <map>

#include "internal/handoff/text.h"
#include "runtimes/cline/store/mapping.h"
#include "runtimes/cline/store/store.h"

namespace wispen::handoff {

namespace {

std::string relatedParent(const std::string& type, const std::string& related) {
  if (type != "subagent") return "";
  size_t hash = related.find('#');
  return hash == std::string::npos ? related : related.substr(0, hash);
}

}  // namespace

Source::Listing clineSource::List() const {
  return ListStore(clinesession::NewStore, dir_, [&](const auto& refs, Listing& out) {
    std::map<std::string, Session> kept;
    for (const auto& ref : refs) {
      if (ref.Kind == "kanban") continue;
      Session s;
      s.Harness = Harness();
      s.ID = ref.ID;
      s.Title = oneLine(firstNonEmpty({ref.Title, ref.Preview}));
      s.Subagent = ref.RelationshipType == "subagent";
      s.ParentID = relatedParent(ref.RelationshipType, ref.RelatedTo);
      s.Directory = ref.Directory;
      s.SourcePath = ref.SourcePath;
      s.UpdatedAt = unixMS(ref.UpdatedAtUnixMS);
      s.Store = ref.Kind;
      auto it = kept.find(s.ID);
      if (it == kept.end()) {
        kept.emplace(s.ID, std::move(s));
      } else if (it->second.Store != "messages") {
        it->second = std::move(s);
      }
    }
    for (auto& [id, s] : kept) out.sessions.push_back(std::move(s));
  });
}

Result<EventList> clineSource::Events(const Session& s) const {
  return ReadStore(clinesession::NewStore, dir_,
                   [&](auto& store, const auto& refs) -> Result<EventList> {
                     for (const auto& ref : refs) {
                       if (ref.ID != s.ID || ref.Kind != s.Store) continue;
                       auto records = store.Read(ref);
                       if (!records) return records.error();
                       return MappedEvents(clinesession::MapTrace(*records, 0, false, ref));
                     }
                     return errSessionGone(s);
                   });
}

}  // namespace wispen::handoff
