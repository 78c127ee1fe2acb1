// Test support for the session collectors' tests, included by test sources
// only: a fixture recording what a pass emits, and a pass run in a child
// process that is killed (SIGKILL) right after its Nth append of the runtime
// log, as a crash or a power cut stops a pass.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/sessionsync/sink.h"
#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event.h"

namespace wispen::sessionsync::testsupport {

// Runs `pass` in a forked child in which AppendEvent appends as usual and
// then, at the `kill_after`-th append, kills the child. True when the child
// died of a signal; false when the fork failed or the child ended by itself
// (the pass made fewer appends).
inline bool PassKilledAfterAppends(int kill_after, const std::function<void()>& pass) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int appended = 0;
    AppendEvent = [&](const morvellanobserve::Event& e, const AppendOptions& o) -> Status {
      Status s = DefaultAppendEvent(e, o);
      if (++appended == kill_after) ::kill(::getpid(), SIGKILL);
      return s;
    };
    pass();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status);
}

// For each of `kill_points`: a pass into a fresh log and cursor file in
// `dir` (set in `opts`) killed after that many appends leaves that many
// events, and a pass run again then leaves in the log each id of a pass
// never killed (`clean_size` of them) exactly once. `pass` runs one pass over
// `opts` and gives its error; `ids_of` reads the event ids of a log.
template <class Options>
void ExpectKilledPassesLeaveEachEventOnce(
    Options& opts, const std::filesystem::path& dir, size_t clean_size,
    std::initializer_list<int> kill_points, const std::function<std::optional<Error>()>& pass,
    const std::function<std::vector<std::string>(const std::filesystem::path&)>& ids_of) {
  opts.LogPath = (dir / "clean.jsonl").string();
  opts.StatePath = (dir / "clean-state.json").string();
  ASSERT_FALSE(pass());
  const std::vector<std::string> clean = ids_of(opts.LogPath);
  ASSERT_EQ(clean.size(), clean_size);
  const std::set<std::string> clean_set(clean.begin(), clean.end());

  for (int kill_after : kill_points) {
    SCOPED_TRACE(kill_after);
    const std::filesystem::path log = dir / ("killed-" + std::to_string(kill_after) + ".jsonl");
    opts.LogPath = log.string();
    opts.StatePath = (dir / ("state-" + std::to_string(kill_after) + ".json")).string();
    ASSERT_TRUE(PassKilledAfterAppends(kill_after, [&] { (void)pass(); }));
    EXPECT_EQ(ids_of(log).size(), static_cast<size_t>(kill_after));
    const std::optional<Error> rerun = pass();
    ASSERT_FALSE(rerun) << rerun->Message();
    std::vector<std::string> ids = ids_of(log);
    std::set<std::string> once(ids.begin(), ids.end());
    EXPECT_EQ(once.size(), ids.size()) << "an event was written twice";
    EXPECT_EQ(once, clean_set);
  }
}

// A fixture for a collector's tests that records the events a pass sends
// through the collector's replaceable EmitEvent instead of appending them.
class EmitRecordingTest : public testutil::TempHomeTest {
 protected:
  // Clears the record and replaces `emit_event` for the guard's lifetime:
  // each emission is kept in written_, in order, except the one numbered
  // refuse_at_ (from 0; -1: none), which is refused with refusal_; every
  // emission must carry the pass's retention guard exactly when the pass
  // appends.
  template <class Emit>
  [[nodiscard]] testutil::Override<Emit> RecordEmits(Emit& emit_event) {
    written_.clear();
    calls_ = 0;
    return testutil::Override<Emit>{
        emit_event, [this](const morvellanobserve::Event& e, const auto& o) -> Status {
          EXPECT_EQ(o.guard != nullptr, o.Write && !o.Print);
          if (refuse_at_ >= 0 && calls_++ == refuse_at_) return *refusal_;
          written_.push_back(e);
          return {};
        }};
  }
  // The actions and the ids of the recorded events, in order.
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const auto& e : written_) out.push_back(e.event.action);
    return out;
  }
  std::vector<std::string> Ids() const {
    std::vector<std::string> out;
    for (const auto& e : written_) out.push_back(e.event.id);
    return out;
  }

  std::vector<morvellanobserve::Event> written_;
  int refuse_at_ = -1;
  int calls_ = 0;
  std::optional<Error> refusal_;
};

}  // namespace wispen::sessionsync::testsupport
