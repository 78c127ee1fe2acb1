// Sharing the sessions linked to pushed commits from the pre-push hook: a
// background task finds the bare links of the pushed commits' notes, takes
// known URLs from the runtime log, looks the other sessions up and uploads
// them, while the hook waits at most until its reserves are due and then
// writes the URLs known at that moment into the notes.
#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/git/git.h"
#include "cmd/git/share.h"
#include "cmd/handoff/handoff.h"
#include "cmd/share/share.h"
#include "internal/gitlink/note.h"
#include "internal/gitlink/notes.h"
#include "internal/handoff/logsessions.h"
#include "internal/share/share.h"
#include "pkg/morvellanobserve/event/harness.h"

namespace wispen::cmd {

namespace {

namespace ho = handoff;

constexpr int64_t kMaxPushedCommits = 100;
constexpr size_t kMaxUploads = 10;
constexpr size_t kMaxLookups = 50;

// Tasks still running, so that a test (or the hook's exit) can wait for them.
std::mutex tasks_mu;
std::condition_variable tasks_cv;
int running_tasks = 0;

struct linkedSubject {
  gitlink::Link link;
  shareSubject subject;
};

// A harness's store sessions, grouped by id, listed on first use.
class gitShareStoreIndex {
 public:
  explicit gitShareStoreIndex(ho::SourceList sources) : sources_(std::move(sources)) {}

  std::optional<ho::Session> find(const context::Context& ctx, const std::string& harness,
                                  const std::string& id) {
    auto it = by_harness_.find(harness);
    if (it == by_harness_.end()) {
      if (ctx.Done()) return std::nullopt;
      ho::ListOptions opts;
      opts.Harness = harness;
      opts.Subagents = true;
      ho::ListResult listed = gitShareListStore(sources_, opts);
      std::map<std::string, std::vector<ho::Session>> grouped;
      for (ho::Session& s : listed.sessions) grouped[s.ID].push_back(std::move(s));
      it = by_harness_.emplace(harness, std::move(grouped)).first;
    }
    auto found = it->second.find(id);
    if (found == it->second.end() || found->second.size() != 1) return std::nullopt;
    return found->second.front();
  }

 private:
  ho::SourceList sources_;
  std::map<std::string, std::map<std::string, std::vector<ho::Session>>> by_harness_;
};

// The share keys of the sessions this machine linked in `root`: the
// "session.commit_linked" events of the runtime log naming it.
std::set<std::string> LocallyLinked(const std::string& log_path, const std::string& root) {
  std::set<std::string> keys;
  (void)ho::StreamLogLines(log_path, [&](std::string_view line) {
    if (line.find("\"session.commit_linked\"") == std::string_view::npos) return;
    auto e = morvellanobserve::UnmarshalEvent(line);
    if (!e || e->event.action != "session.commit_linked" || !e->session || e->session->id.empty() ||
        e->repository != root) {
      return;
    }
    keys.insert(gitShareKey(e->harness.name, e->session->id));
  });
  return keys;
}

void TaskStarted() {
  std::lock_guard<std::mutex> lock(tasks_mu);
  ++running_tasks;
}

void TaskEnded() {
  std::lock_guard<std::mutex> lock(tasks_mu);
  --running_tasks;
  tasks_cv.notify_all();
}

}  // namespace

std::function<Status(const cli::Command&, const context::Context&, const account::ShareClient&,
                     shareUploadRequest&)>
    gitShareUpload = shareUpload;
std::function<ho::ListResult(const ho::SourceList&, const ho::ListOptions&)> gitShareListStore =
    ho::List;
std::function<Result<std::vector<ho::Session>>(const std::string&, const ho::ListOptions&)>
    gitShareLogSessions = ho::LogSessions;

void gitShareCollector::update(const std::function<void(gitShareCollector&)>& change) {
  std::lock_guard<std::mutex> lock(mu);
  if (closed) return;
  change(*this);
}

void gitShareCollector::fail(Error e) {
  update([&](gitShareCollector& c) {
    if (!c.err) c.err = std::move(e);
  });
}

gitShareSnapshot gitShareCollector::close() {
  std::lock_guard<std::mutex> lock(mu);
  closed = true;
  return {notes, urls, shared, subjects, err};
}

void gitShareCollector::finish() {
  std::lock_guard<std::mutex> lock(mu);
  done = true;
  done_cv.notify_all();
}

bool gitShareCollector::waitDone(const context::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu);
  while (!done) {
    if (ctx.Done()) return false;
    done_cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

bool gitShareWaitTasks(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(tasks_mu);
  return tasks_cv.wait_for(lock, limit, [] { return running_tasks == 0; });
}

std::pair<context::Context, std::function<void()>> gitShareAfterContext(
    const context::Context& ctx, std::chrono::milliseconds reserve,
    std::chrono::milliseconds minimum) {
  context::Clock::duration timeout = minimum;
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - context::Clock::now() - reserve;
    if (left > timeout) timeout = left;
  }
  // A fresh root keeps the run's spawn counter but not the end of `ctx`.
  auto timed = context::Context::WithTimeout(context::Context::Background(), timeout);
  context::Context out = timed;
  if (auto counter = ctx.Value(&gitlink::spawnCounterKey)) {
    out = context::Context::WithValue(timed, &gitlink::spawnCounterKey, counter);
  }
  return {out, [timed] { timed.Cancel(); }};
}

void gitShareFindAndUpload(const cli::Command& cmd, const context::Context& ctx,
                           gitShareCollector& collector, const std::string& remote,
                           const std::string& input, const std::string& visibility,
                           const gitlink::Repo& repo) {
  auto commits = gitlink::PushedCommits(ctx, remote, input, kMaxPushedCommits, repo);
  if (!commits) {
    collector.fail(commits.error());
    return;
  }
  const std::string log_path = gitRuntimeLog("");
  std::map<std::string, std::string> notes;
  std::vector<gitlink::Link> links;
  std::set<std::string> seen;
  std::optional<std::set<std::string>> local;
  for (const std::string& commit : *commits) {
    auto note = gitlink::readNote(ctx, gitlink::kNotesRef, commit, repo.Git);
    if (!note || note->empty()) continue;
    notes[commit] = *note;
    for (const gitlink::Link& l : gitlink::ParseNote(*note)) {
      if (!l.URL.empty() || !seen.insert(l.Harness + '\0' + l.SessionID).second) continue;
      // Only sessions this machine linked in this repository are shared or
      // given a URL: a link that arrived through a remote's notes stays bare.
      if (!local) local = LocallyLinked(log_path, repo.Root);
      if (!local->contains(gitShareKey(l.Harness, l.SessionID))) continue;
      links.push_back(l);
    }
  }
  if (links.empty()) return;
  collector.update([&](gitShareCollector& c) { c.notes = notes; });

  const std::map<std::string, std::string> known = localShareURLs(log_path);
  std::vector<gitlink::Link> pending;
  for (const gitlink::Link& l : links) {
    auto it = known.find(gitShareKey(l.Harness, l.SessionID));
    if (it != known.end()) {
      collector.update([&](gitShareCollector& c) { c.urls[l.Key()] = it->second; });
    } else {
      pending.push_back(l);
    }
  }
  if (pending.empty()) return;

  gitShareStoreIndex index(handoffSources(ho::StoreDirs{}));
  std::optional<std::set<std::string>> log_sessions;
  std::vector<linkedSubject> subjects;
  size_t looked = 0;
  for (const gitlink::Link& l : pending) {
    if (ctx.Done() || subjects.size() >= kMaxUploads || looked >= kMaxLookups) break;
    ++looked;
    auto harness = ho::ParseHarness(l.Harness);
    if (!harness || harness->empty()) continue;
    if (auto s = index.find(ctx, *harness, l.SessionID)) {
      shareSubject subject;
      subject.session = *s;
      subjects.push_back({l, std::move(subject)});
      continue;
    }
    if (ctx.Done()) break;
    if (!log_sessions) {
      log_sessions.emplace();
      if (auto listed = gitShareLogSessions(log_path, ho::ListOptions{})) {
        for (const ho::Session& s : *listed) log_sessions->insert(s.Harness + '\0' + s.ID);
      }
    }
    if (!log_sessions->contains(*harness + '\0' + l.SessionID)) continue;
    ho::LogSessionResult found = ho::LogSession(log_path, l.SessionID, *harness);
    if (!found.found || found.error || found.ambiguous || found.session.ID != l.SessionID ||
        found.session.Harness != *harness) {
      continue;
    }
    shareSubject subject;
    subject.session = found.session;
    subject.fromLog = true;
    subject.logEvents = std::move(found.events);
    subjects.push_back({l, std::move(subject)});
  }
  if (subjects.empty()) return;
  collector.update([&](gitShareCollector& c) { c.subjects = static_cast<int64_t>(subjects.size()); });

  auto client = newShareClient(cmd);
  if (!client) return;
  share::shareScanCache cache;
  std::vector<shareSubject> all;
  for (const linkedSubject& s : subjects) all.push_back(s.subject);
  if (Status st = prescanShareSubjects(cmd, all, &cache); !st) {
    collector.fail(st.error());
    return;
  }
  for (const linkedSubject& s : subjects) {
    if (ctx.Done()) break;
    shareUploadRequest req;
    req.subject = s.subject;
    req.visibility = visibility;
    req.record = true;
    req.scanCache = &cache;
    Status st = gitShareUpload(cmd, ctx, *client, req);
    const std::string key = s.link.Key();
    if (!st && req.result.SharedURL.empty()) {
      collector.fail(errors::Wrap(st.error(), "{}", key));
      continue;
    }
    if (gitlink::ValidShareURL(req.result.SharedURL)) {
      collector.update([&](gitShareCollector& c) {
        c.urls[key] = req.result.SharedURL;
        c.shared.push_back(key);
      });
    }
  }
}

std::pair<bool, Status> gitShareSessionsOnPush(const cli::Command&, const context::Context& ctx,
                                               const std::string& remote,
                                               const std::string& input,
                                               const std::string& visibility,
                                               const gitlink::Repo& repo) {
  gitAllowShareHosts();
  context::Context share_ctx = context::Context::WithCancel(ctx);
  if (auto deadline = ctx.Deadline()) {
    share_ctx = context::Context::WithDeadline(ctx, *deadline - gitNoteReserve - gitPushReserve);
  }
  auto collector = std::make_shared<gitShareCollector>();
  // The task owns everything it reads: a command of its own (no flags, so
  // every share setting takes its default) and copies of the inputs.
  auto task_cmd = std::make_shared<cli::Command>("pre-push", "");
  TaskStarted();
  std::thread([task_cmd, share_ctx, collector, remote, input, visibility, repo] {
    gitShareFindAndUpload(*task_cmd, share_ctx, *collector, remote, input, visibility, repo);
    collector->finish();
    TaskEnded();
  }).detach();
  const bool finished = collector->waitDone(share_ctx);
  gitShareSnapshot snap = collector->close();
  share_ctx.Cancel();

  bool ran_out = false;
  if (!finished) {
    Status end = share_ctx.Err();
    ran_out = !end && errors::Is(end.error(), context::ErrDeadlineExceeded);
  }
  // The first failure, kept as a status: an optional error here trips a false
  // maybe-uninitialized warning of GCC 12 at -O2.
  Status result = snap.err ? Status(*snap.err) : Status();
  if (!finished && result &&
      (!snap.notes || static_cast<int64_t>(snap.shared.size()) < snap.subjects)) {
    result = errors::New(
        "ran out of time before every linked session was shared; the next push shares the rest");
  }
  if (snap.notes && !snap.notes->empty()) {
    auto [note_ctx, cancel] = gitShareAfterContext(ctx, gitPushReserve, gitNoteReserve);
    for (const auto& [commit, note] : *snap.notes) {
      auto updated = gitlink::UpdateNote(
          note_ctx, commit,
          [&](const std::string& old) { return gitlink::SetLinkURLs(old, snap.urls); }, repo.Git);
      if (!updated) {
        Status end = note_ctx.Err();
        if (!end && errors::Is(end.error(), context::ErrDeadlineExceeded)) ran_out = true;
        if (result) result = updated.error();
      }
    }
    cancel();
  }
  return {ran_out, std::move(result)};
}

}  // namespace wispen::cmd
