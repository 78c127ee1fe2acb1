// One pull sweep: list the organisation's sessions, process those that
// changed, hand on events not handed on before, and upload snapshots.
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "runtimes/devin/store/cloud/devincloud.h"
#include "internal/sessionsync/sink.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/filelock/filelock.h"

namespace wispen::devincloud {

namespace fs = std::filesystem;

namespace {

sessionsync::Sink MakeSink(const PullOptions& o) {
  sessionsync::Sink sink;
  sink.print = o.Print;
  sink.out = o.Out;
  sink.write = o.Write;
  sink.log.path = o.LogPath;
  sink.log.user_mode = o.UserMode;
  return sink;
}

Status processSession(const context::Context& ctx, const Client& client, SessionState& entry,
                      PullResult& result, const Session& session, const PullOptions& o,
                      const sessionsync::Sink& sink) {
  entry.synced_at = 0;
  auto messages = client.SessionMessages(ctx, session.session_id);
  if (!messages) return errors::Wrap(messages.error(), "messages");
  std::stable_sort(messages->begin(), messages->end(),
                   [](const Message& a, const Message& b) { return a.created_at < b.created_at; });
  std::vector<MappedEvent> mapped = MapSession(*messages, session);
  ++result.SessionsChanged;
  for (const MappedEvent& m : mapped) {
    if (entry.emitted->contains(m.DedupID)) continue;
    if (auto st = sink.Emit(m.Event); !st) return st;
    (*entry.emitted)[m.DedupID] = true;
    ++result.EventsEmitted;
  }
  const bool terminal = IsTerminal(session.status);
  if (!terminal) {
    entry.ended_emitted = false;
  } else if (!entry.ended_emitted) {
    if (auto st = sink.Emit(EndedEvent(session)); !st) return st;
    entry.ended_emitted = true;
    ++result.EventsEmitted;
  }
  if (o.Uploader != nullptr) {
    if (terminal) mapped.push_back({"", EndedEvent(session)});
    auto body = marshalEvents(mapped);
    if (!body) return body.error();
    const std::string name =
        ObjectName(o.GCSPrefix, kProvider, session.user_id, session.session_id);
    if (auto st = o.Uploader->Upload(ctx, name, *body); !st) return errors::Wrap(st.error(), "upload");
    entry.uploaded_at = session.updated_at;
    ++result.SessionsUploaded;
  }
  entry.updated_at = session.updated_at;
  entry.synced_at = session.updated_at;
  entry.status = session.status;
  if (IsFinal(session.status)) entry.done = true;
  return {};
}

// The exclusive lock beside the state file for the whole sweep, so two pulls
// cannot hand the same messages on twice.
Result<sys::Fd> LockState(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    if (auto st = sys::MkdirAll(parent, 0755); !st) return st.error();
  }
  const std::string lock_path = path + ".lock";
  sys::Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return sys::ErrnoError(errno, "open", lock_path);
  auto lock = morvellanobserve::filelock::TryExclusive(fd.get());
  if (!lock) {
    if (morvellanobserve::filelock::IsContention(lock.error())) {
      return Error::FromErrno(0, fmt::format("another devin pull is using {}", path), &ErrPullBusy);
    }
    return lock.error();
  }
  return fd;
}

}  // namespace

std::pair<PullResult, Status> PullOnce(const context::Context& ctx, const Client& client,
                                       PullOptions o) {
  PullResult result;
  std::optional<sys::Fd> lock;
  if (!o.StatePath.empty()) {
    auto held = LockState(o.StatePath);
    if (!held) return {result, held.error()};
    lock.emplace(std::move(*held));
  }
  auto loaded = LoadState(o.StatePath);
  if (!loaded) return {result, errors::Wrap(loaded.error(), "load state")};
  State state = std::move(*loaded);
  auto finish = [&](Status st) -> std::pair<PullResult, Status> {
    Status saved = state.Save(o.StatePath);
    if (st && !saved) st = errors::Wrap(saved.error(), "save state");
    return {result, st};
  };

  auto sessions = client.ListSessions(ctx);
  if (!sessions) return finish(sessions.error());
  result.SessionsListed = static_cast<int64_t>(sessions->size());
  const sessionsync::Sink sink = MakeSink(o);
  std::vector<Error> failures;
  for (const Session& session : *sessions) {
    SessionState& entry = state.get(session.session_id);
    if (!o.FullResync) {
      const bool settled = o.Uploader == nullptr || entry.uploaded_at == session.updated_at;
      const bool unchanged =
          entry.synced_at == session.updated_at && entry.status == session.status;
      if (settled && (entry.done || unchanged)) continue;
    }
    if (auto st = processSession(ctx, client, entry, result, session, o, sink); !st) {
      failures.push_back(errors::Wrap(st.error(), "session {}", session.session_id));
      ++result.Errors;
    }
  }
  if (failures.empty()) return finish({});
  if (failures.size() == 1) return finish(failures.front());
  return finish(errors::Join(std::move(failures)));
}

}  // namespace wispen::devincloud
