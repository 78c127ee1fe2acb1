#include "runtimes/hermes/handoff/hermes_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/handoff/text.h"
#include "lib/sys/sys.h"
#include "runtimes/hermes/store/homes.h"
#include "runtimes/hermes/store/mapping.h"
#include "runtimes/hermes/store/store.h"

namespace wispen::handoff {

namespace {

// The open database, none when the file does not exist, or the error.
Result<std::optional<hermessession::Store>> OpenHermes(const std::string& path_in) {
  std::string path = path_in.empty() ? hermessession::DefaultDBPath() : path_in;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<hermessession::Store>();
    return sys::ErrnoError(errno, "stat", path);
  }
  auto store = hermessession::OpenStore(path);
  if (!store) return store.error();
  return std::optional<hermessession::Store>(std::move(*store));
}

}  // namespace

Source::Listing hermesSource::List() const {
  Listing out;
  auto opened = OpenHermes(path_);
  if (!opened) {
    out.error = opened.error();
    return out;
  }
  if (!*opened) return out;
  hermessession::Store& store = **opened;
  auto rows = store.ListSessions();
  if (!rows) {
    (void)store.Close();
    out.error = rows.error();
    return out;
  }
  auto details = store.SessionDetails();
  if (!details) {
    (void)store.Close();
    out.error = details.error();
    return out;
  }
  for (const auto& row : *rows) {
    hermessession::SessionDetail d;
    if (auto it = details->find(row.ID); it != details->end()) d = it->second;
    Session s;
    s.Harness = Harness();
    s.ID = row.ID;
    s.Title = oneLine(!row.Title.empty() ? row.Title : d.FirstPrompt);
    s.Directory = row.CWD;
    s.Branch = d.Branch;
    s.SourcePath = store.path();
    s.UpdatedAt = unixMS(std::max({row.StartedAtMS, row.EndedAtMS, d.LastMessageAtMS}));
    s.Subagent = !d.DelegateFrom.empty();
    if (s.Subagent) {
      if (!row.ParentSessionID.empty()) {
        s.ParentID = row.ParentSessionID;
      } else if (d.DelegateFrom != "__orphaned__") {
        s.ParentID = d.DelegateFrom;
      }
    }
    out.sessions.push_back(std::move(s));
  }
  (void)store.Close();
  return out;
}

Result<EventList> hermesSource::Events(const Session& s) const {
  auto opened = OpenHermes(path_);
  if (!opened) return opened.error();
  if (!*opened) return errSessionGone(s);
  hermessession::Store& store = **opened;
  auto rows = store.ListSessions();
  if (!rows) {
    (void)store.Close();
    return rows.error();
  }
  for (const auto& row : *rows) {
    if (row.ID != s.ID) continue;
    auto messages = store.ReadMessages(row.ID, 0);
    (void)store.Close();
    if (!messages) return messages.error();
    hermessession::Mapped mapped =
        hermessession::mapSession(*messages, hermessession::Cursor{}, "", row);
    return MappedEvents(std::move(mapped.events));
  }
  (void)store.Close();
  return errSessionGone(s);
}

}  // namespace wispen::handoff
