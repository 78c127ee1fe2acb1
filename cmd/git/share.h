// The pieces of sharing linked sessions on push that tests reach: the
// collector the background task and the hook share, the task itself, the
// replaceable upload and listings, and a wait for tasks still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/share/share.h"
#include "internal/gitlink/gitlink.h"
#include "internal/handoff/session.h"
#include "lib/cli/cli.h"
#include "lib/context/context.h"

namespace wispen::cmd {

// What the hook works on once it stopped waiting.
struct gitShareSnapshot {
  std::optional<std::map<std::string, std::string>> notes;  // commit -> note
  std::map<std::string, std::string> urls;                  // link key -> share URL
  std::vector<std::string> shared;                          // link keys uploaded
  int64_t subjects = 0;
  std::optional<Error> err;
};

// The results of the background task, guarded by `mu`; changes after
// `close` are dropped.
struct gitShareCollector {
  std::mutex mu;
  bool closed = false;
  std::optional<std::map<std::string, std::string>> notes;
  std::map<std::string, std::string> urls;
  std::vector<std::string> shared;
  int64_t subjects = 0;
  std::optional<Error> err;
  // The completion signal.
  bool done = false;
  std::condition_variable done_cv;

  void update(const std::function<void(gitShareCollector&)>& change);
  // Keeps the first error only.
  void fail(Error e);
  gitShareSnapshot close();
  void finish();
  // True when the task finished, false when `ctx` ended first.
  bool waitDone(const context::Context& ctx);
};

// The background task: results only through the collector.
void gitShareFindAndUpload(const cli::Command& cmd, const context::Context& ctx,
                           gitShareCollector& collector, const std::string& remote,
                           const std::string& input, const std::string& visibility,
                           const gitlink::Repo& repo);

// Replaceable: the session upload, the listing of one harness's store
// sessions and the listing of the runtime log's sessions.
extern std::function<Status(const cli::Command&, const context::Context&,
                            const account::ShareClient&, shareUploadRequest&)>
    gitShareUpload;
extern std::function<handoff::ListResult(const handoff::SourceList&, const handoff::ListOptions&)>
    gitShareListStore;
extern std::function<Result<std::vector<handoff::Session>>(const std::string&,
                                                           const handoff::ListOptions&)>
    gitShareLogSessions;

// Waits up to `limit` for share tasks still running; true when none is.
bool gitShareWaitTasks(std::chrono::milliseconds limit);

}  // namespace wispen::cmd
