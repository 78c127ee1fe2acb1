#include "runtimes/claude/handoff/claude_source.h"

#include "internal/handoff/text.h"
#include "runtimes/claude/store/mapping.h"
#include "runtimes/claude/store/store.h"

namespace wispen::handoff {

Source::Listing claudeSource::List() const {
  return ListStore(claudesession::NewStore, dir_, [&](const auto& refs, Listing& out) {
    for (const auto& ref : refs) {
      Session s;
      s.Harness = Harness();
      s.ID = ref.ID;
      s.Directory = ref.ProjectPath;
      s.SourcePath = ref.Path;
      s.UpdatedAt = unixMS(ref.ModTimeUnixMS);
      s.Subagent = ref.IsSidechain;
      s.ParentID = ref.ParentSessionID;
      if (ref.Recorded) s.Store = "recorded";
      if (ref.Index) {
        s.Title = oneLine(firstNonEmpty({ref.Index->summary, ref.Index->firstPrompt}));
        s.Branch = ref.Index->gitBranch;
      }
      if (TrimSpaceU(s.Title).empty() || TrimSpaceU(s.Branch).empty()) {
        claudesession::Head head = ref.Head ? *ref.Head : claudesession::ReadHead(ref.Path);
        s.Title = firstNonEmpty({s.Title, oneLine(head.FirstPrompt)});
        s.Branch = firstNonEmpty({s.Branch, head.GitBranch});
      }
      out.sessions.push_back(std::move(s));
    }
  });
}

Result<EventList> claudeSource::Events(const Session& s) const {
  return ReadStore(claudesession::NewStore, dir_,
                   [&](auto& store, const auto& refs) -> Result<EventList> {
                     for (const auto& ref : refs) {
                       if (ref.ID != s.ID || ref.Path != s.SourcePath) continue;
                       claudesession::ReadResult read = store.Read(ref);
                       if (read.error) return *read.error;
                       return MappedEvents(
                           claudesession::MapSession(read.records, 0, false, nullptr, ref));
                     }
                     return errSessionGone(s);
                   });
}

}  // namespace wispen::handoff
