#include "runtimes/codex/handoff/codex_source.h"

#include <algorithm>
#include <map>

#include "internal/handoff/text.h"
#include "runtimes/codex/store/mapping.h"
#include "runtimes/codex/store/store.h"

namespace wispen::handoff {

Source::Listing codexSource::List() const {
  return ListStore(codexsession::NewStore, dir_, [&](const auto& refs, Listing& out) {
    std::map<std::string, const codexsession::SessionRef*> kept;
    for (const auto& ref : refs) {
      auto it = kept.find(ref.ID);
      if (it == kept.end()) {
        kept.emplace(ref.ID, &ref);
      } else if (ref.ModTimeUnixMS >= it->second->ModTimeUnixMS) {
        it->second = &ref;
      }
    }
    // The map is ordered by id, which is the order of the result.
    for (const auto& [id, ref] : kept) {
      Session s;
      s.Harness = Harness();
      s.ID = id;
      s.Directory = ref->Workspace;
      s.SourcePath = ref->Path;
      s.UpdatedAt = unixMS(ref->ModTimeUnixMS);
      if (ref->Index) s.Title = oneLine(ref->Index->thread_name);
      out.sessions.push_back(std::move(s));
    }
  });
}

Result<EventList> codexSource::Events(const Session& s) const {
  return ReadStore(codexsession::NewStore, dir_,
                   [&](auto& store, const auto& refs) -> Result<EventList> {
    std::vector<const codexsession::SessionRef*> mine;
    for (const auto& ref : refs) {
      if (ref.ID == s.ID) mine.push_back(&ref);
    }
    if (mine.empty()) return errSessionGone(s);
    std::stable_sort(mine.begin(), mine.end(), [](const auto* a, const auto* b) {
      return a->ModTimeUnixMS < b->ModTimeUnixMS;
    });
    EventList all;
    for (const auto* ref : mine) {
      codexsession::ReadResult read = store.Read(*ref);
      if (read.error) return *read.error;
      EventList part = MappedEvents(codexsession::MapSession(read.records, 0, false, *ref));
      for (auto& e : part) all.push_back(std::move(e));
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    EventList out;
    out.reserve(all.size());
    bool started = false;
    for (auto& e : all) {
      if (e.event.action == "session.started") {
        if (started) continue;
        started = true;
      }
      out.push_back(std::move(e));
    }
    return out;
  });
}

}  // namespace wispen::handoff
