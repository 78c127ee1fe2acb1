// Test support for the session collectors' tests, included by test sources
// only: a fixture recording what a pass emits, and a pass run in a child
// process that is killed (SIGKILL) right after its Nth append of the runtime
// log, as a crash or a power cut stops a pass.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/sessionsync/sessionsync.h"
#include "internal/sessionsync/sink.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/testutil/logged.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"
#include "pkg/morvellanobserve/event/event.h"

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

// A pass over a cursor file that is not JSON (`state_path`, which this
// writes): it fails with "read NAME collector state PATH: ..." and leaves the
// file as it was. The file is removed after, for the rest of the test.
// `pass` runs one pass and gives what it collected, which this returns.
template <class Pass>
auto ExpectBrokenCursorFileRefused(const std::string& state_path, std::string_view name,
                                   Pass pass) {
  testutil::WriteFileOrDie(state_path, "{");
  auto broken = pass();
  EXPECT_TRUE(broken.error);
  if (broken.error) {
    const std::string want = "read " + std::string(name) + " collector state " + state_path + ": ";
    EXPECT_TRUE(broken.error->Message().starts_with(want)) << broken.error->Message();
  }
  EXPECT_EQ(testutil::ReadFileOrDie(state_path), "{");
  std::filesystem::remove(state_path);
  return broken;
}

// An EmitEvent stand-in for a collector with options `Options`: it accepts
// every event and, at the first one, replaces the regular file `path` by a
// FIFO, so that the pass fails to read that file when it comes to it.
template <class Options>
auto FifoAtFirstEmit(const std::filesystem::path& path) {
  return [path](const morvellanobserve::Event&, const Options&) -> Status {
    if (std::filesystem::is_regular_file(path)) {
      std::filesystem::remove(path);
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    return {};
  };
}

// Writes `body` to `p` (making its folders) and sets its access and
// modification times to `mtime_s` seconds since the epoch, so that a pass
// sees the file as changed exactly when a test says.
inline void WriteWithMTime(const std::filesystem::path& p, const std::string& body,
                           int64_t mtime_s) {
  testutil::WriteFileOrDie(p, body);
  struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// What one pass into a fresh log wrote: the log's bytes, the cursor file's
// bytes and the pass's summary as JSON.
struct PassOutput {
  std::string log;
  std::string state;
  std::string summary;
  bool operator==(const PassOutput&) const = default;
};

// Runs `pass(log_path, state_path)` into a fresh log and cursor file in
// `dir` with a session file's lines decoded on one thread, then with them
// decoded on `jobs` threads in chunks of `chunk_bytes` (small, so that a
// session's lines cross many), and expects both to have written the same
// bytes and summed up the same; the one-thread log holds at least
// `min_log_bytes`.
inline void ExpectSameOutputOnSeveralThreads(
    const std::filesystem::path& dir, size_t min_log_bytes,
    const std::function<std::string(const std::string& log, const std::string& state)>& pass,
    int jobs = 4, size_t chunk_bytes = 4096) {
  const int before = ReadJobs();
  auto run = [&](int n, size_t chunk) {
    SetReadJobs(n, chunk);
    morvellanobserve::ResetDedupeTailCache();
    const std::filesystem::path at = dir / ("jobs-" + std::to_string(n));
    std::filesystem::create_directories(at);
    PassOutput out;
    out.summary = pass((at / "runtime.jsonl").string(), (at / "state.json").string());
    out.log = testutil::ReadFileOrDie(at / "runtime.jsonl");
    out.state = testutil::ReadFileOrDie(at / "state.json");
    return out;
  };
  const PassOutput one = run(1, 0);
  const PassOutput many = run(jobs, chunk_bytes);
  SetReadJobs(before);
  EXPECT_GE(one.log.size(), min_log_bytes);
  EXPECT_EQ(one.summary, many.summary);
  EXPECT_EQ(one.state, many.state);
  // Compared line by line first, for a readable first difference.
  std::vector<std::string_view> a, b;
  for (auto* p : {&one.log, &many.log}) {
    auto& into = p == &one.log ? a : b;
    std::string_view rest(*p);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      into.push_back(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  }
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "log line " << i + 1;
  EXPECT_TRUE(one.log == many.log);
}

// For each of `kill_points`: a pass of `collect` over `opts` into a fresh
// log and cursor file in `dir`, killed after that many appends; then
// `grow(kill_after)` adds to the sessions, and a pass run again leaves each
// event id in the log once; `count(n)` checks their number n.
template <class Options, class Collect, class Grow, class Count>
void ExpectKilledThenGrownPassesLeaveEachEventOnce(Options& opts, const std::filesystem::path& dir,
                                                   std::initializer_list<int> kill_points,
                                                   Collect collect, Grow grow, Count count) {
  for (int kill_after : kill_points) {
    SCOPED_TRACE(kill_after);
    const std::filesystem::path log = dir / ("killed-" + std::to_string(kill_after) + ".jsonl");
    opts.LogPath = log.string();
    opts.StatePath = (dir / ("state-" + std::to_string(kill_after) + ".json")).string();
    ASSERT_TRUE(PassKilledAfterAppends(kill_after, [&] { (void)collect(opts); }));
    grow(kill_after);
    auto rerun = collect(opts);
    ASSERT_FALSE(rerun.error) << rerun.error->Message();
    auto ids = testutil::LoggedEventIds(log);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    count(ids.size());
  }
}

// A fixture for the tests of a collector over session files: the options
// `opts_` a pass runs with (writing, as the user), each pass recording what
// it emits through the collector's replaceable `Emit` instead of appending
// it, and run by the collector's `Collect`.
template <class Options, auto& Emit, auto Collect>
class StoreCollectTest : public EmitRecordingTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    opts_.Write = true;
    opts_.UserMode = true;
  }
  // Writes a session file with the given modification time.
  void Write(const std::filesystem::path& p, const std::string& body, int64_t mtime_s) {
    WriteWithMTime(p, body, mtime_s);
  }
  // One pass over opts_, its emissions recorded.
  auto Pass() {
    auto emit = RecordEmits(Emit);
    return Collect(opts_);
  }
  // The cursor that `load(opts_.StatePath)` holds for `key` in its map
  // member `Files`; a default cursor when there is none.
  template <auto Files, class Load>
  auto CursorIn(const Load& load, const std::string& key) {
    auto state = load(opts_.StatePath);
    EXPECT_TRUE(state);
    return (*((*state).*Files))[key];
  }
  // For each of 1, 3, 5 and 8: a pass into a fresh log and cursor file
  // killed after that many appends, `grown` then growing by `line`, and a
  // pass run again leave each event id in the log once and at least
  // `at_least` of them (testsupport::ExpectKilledThenGrownPassesLeaveEachEventOnce).
  void ExpectKilledThenGrownPassesLeaveEachEventOnce(const std::filesystem::path& grown,
                                                     const std::string& line, size_t at_least) {
    testsupport::ExpectKilledThenGrownPassesLeaveEachEventOnce(
        opts_, TempDir(), {1, 3, 5, 8}, Collect,
        [&](int kill_after) {
          Write(grown, testutil::ReadFileOrDie(grown) + line, 5000 + kill_after);
        },
        [&](size_t logged) { EXPECT_GE(logged, at_least); });
  }

  // A pass over opts_ writes the same log, cursors and summary with the
  // session files' lines decoded on one thread and on several, in chunks
  // the sessions' lines cross (ExpectSameOutputOnSeveralThreads); the log
  // holds at least `min_log_bytes`.
  void ExpectSameLogOnSeveralThreads(size_t min_log_bytes) {
    ExpectSameOutputOnSeveralThreads(
        TempDir() / "jobs", min_log_bytes, [&](const std::string& log, const std::string& state) {
          Options o = opts_;
          o.LogPath = log;
          o.StatePath = state;
          auto got = Collect(o);
          EXPECT_FALSE(got.error) << got.error->Message();
          return json::Marshal(got.summary);
        });
  }

  // A printing pass over opts_ emits `events` and writes no cursor file;
  // opts_ then appends again.
  void ExpectPrintingWritesNoCursorFile(size_t events) {
    opts_.Print = true;
    auto printed = Pass();
    EXPECT_FALSE(printed.error) << printed.error->Message();
    EXPECT_EQ(written_.size(), events);
    EXPECT_FALSE(std::filesystem::exists(opts_.StatePath));
    opts_.Print = false;
  }

  // A listed file, `path`, replaced by a FIFO at the pass's first emission
  // (FifoAtFirstEmission) fails that file alone, as "SOURCE PATH: ...": the
  // pass over opts_ counts one error and emits `events` of the other files.
  // What it collected.
  auto ExpectFifoFailsItsFileAlone(const std::filesystem::path& path, std::string_view source,
                                   int64_t events) {
    auto emit = FifoAtFirstEmission(path);
    auto got = Collect(opts_);
    EXPECT_TRUE(got.error);
    EXPECT_EQ(got.summary.errors, 1);
    EXPECT_EQ(got.summary.events_emitted, events);
    if (got.error) {
      EXPECT_TRUE(
          got.error->Message().starts_with(std::string(source) + " " + path.string() + ": "))
          << got.error->Message();
    }
    return got;
  }

  // A pass of collector `name` over a cursor file that is not JSON at
  // opts_.StatePath (testsupport::ExpectBrokenCursorFileRefused); what it
  // collected.
  auto ExpectBrokenCursorFileRefused(std::string_view name) {
    return testsupport::ExpectBrokenCursorFileRefused(opts_.StatePath, name,
                                                      [&] { return Pass(); });
  }

  // Until the guard ends, the collector's emissions go to
  // FifoAtFirstEmit(path).
  [[nodiscard]] auto FifoAtFirstEmission(const std::filesystem::path& path) {
    return testutil::Override<std::remove_reference_t<decltype(Emit)>>{
        Emit, FifoAtFirstEmit<Options>(path)};
  }

  Options opts_;
};

// The events of the runtime log at `log`, in order; none when it does not
// exist.
inline std::vector<json::Value> LoggedEvents(const std::filesystem::path& log) {
  std::vector<json::Value> out;
  if (!std::filesystem::exists(log)) return out;
  std::string data = testutil::ReadFileOrDie(log);
  size_t at = 0;
  while (at < data.size()) {
    size_t nl = data.find('\n', at);
    auto v = json::Parse(std::string_view(data).substr(at, nl - at));
    EXPECT_TRUE(v);
    if (v) out.push_back(std::move(*v));
    at = nl + 1;
  }
  return out;
}

// The member of `v` at `path`: a string's text, any other value's JSON,
// "<absent>" when a step of the path is missing.
inline std::string MemberAt(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* cur = &v;
  for (const char* p : path) {
    cur = cur->Find(p);
    if (cur == nullptr) return "<absent>";
  }
  return cur->is_string() ? cur->text() : json::Encode(*cur);
}

// Each of `events` has the action and the id (`id_of` the key) `want`
// gives it, in order, and carries what every polled event of harness
// `harness` and session `session` carries.
inline void ExpectPolledEvents(
    const std::vector<json::Value>& events,
    const std::vector<std::pair<std::string, std::string>>& want,
    const std::function<std::string(const std::string&)>& id_of, std::string_view harness,
    std::string_view session) {
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(MemberAt(events[i], {"event", "action"}), want[i].first);
    EXPECT_EQ(MemberAt(events[i], {"event", "id"}), id_of(want[i].second));
    EXPECT_EQ(MemberAt(events[i], {"harness", "name"}), harness);
    EXPECT_EQ(MemberAt(events[i], {"harness", "collection_method"}), "poll");
    EXPECT_EQ(MemberAt(events[i], {"origin"}), "local");
    EXPECT_EQ(MemberAt(events[i], {"event", "fidelity"}), "observed");
    EXPECT_EQ(MemberAt(events[i], {"session", "id"}), session);
  }
}

}  // namespace wispen::sessionsync::testsupport
