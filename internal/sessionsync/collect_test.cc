// A small collector over a folder of line files drives the framework the way
// every real collector does: window, cursor file, sink, budget and retention.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "internal/sessionsync/sessionsync.h"
#include "internal/sessionwindow/sessionwindow.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::sessionsync {
namespace {

namespace fs = std::filesystem;
using morvellanobserve::Event;
namespace writer = runtimelog::writer;

struct Cursor {
  int64_t last_line = 0;
  int64_t size_bytes = 0;
  int64_t mtime_unix_ms = 0;
};
struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> files;
};
constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{json::Field{"last_line", &Cursor::last_line},
                    json::Field{"size_bytes", &Cursor::size_bytes, json::kOmitEmpty},
                    json::Field{"mtime_unix_ms", &Cursor::mtime_unix_ms, json::kOmitEmpty}};
}
constexpr auto JsonFields(json::Tag<State>) {
  return json::List{json::Field{"version", &State::version}, json::Field{"files", &State::files}};
}
constexpr StateFile<State> kStateFile{
    .name = "Fake",
    .new_state =
        [] {
          return State{1, std::map<std::string, Cursor>{}};
        },
    .valid = [](const State& s) { return s.version == 1 && s.files.has_value(); },
    .stamp = [](State& s) { s.version = 1; },
    .version_of = [](const State& s) { return s.version; },
    .version = 1,
};

struct Summary : Retention {
  int64_t sessions = 0;
  int64_t sessions_changed = 0;
  int64_t events_emitted = 0;
  int64_t errors = 0;
};
constexpr auto JsonFields(json::Tag<Summary>) {
  return std::tuple_cat(std::tuple{json::Field{"sessions", &Summary::sessions},
                                   json::Field{"sessions_changed", &Summary::sessions_changed},
                                   json::Field{"events_emitted", &Summary::events_emitted},
                                   json::Field{"errors", &Summary::errors}},
                        RetentionFields());
}

struct CollectOptions {
  std::string sessions_dir;
  std::string state_path;
  bool write = false;
  std::string log_path;
  bool user_mode = true;
  std::optional<std::chrono::system_clock::time_point> since;
  std::shared_ptr<writer::Budget> budget;
};

struct SessionRef {
  std::string path;
  int64_t mod_time_unix_ms = 0;
  int64_t size = 0;
};

Result<std::vector<SessionRef>> List(const std::string& dir) {
  std::vector<SessionRef> refs;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    struct stat st;
    if (::stat(e.path().c_str(), &st) != 0) continue;
    refs.push_back({e.path().string(),
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000,
                    static_cast<int64_t>(st.st_size)});
  }
  if (ec) return sys::ErrnoError(ec.value(), "read fake sessions", dir);
  std::sort(refs.begin(), refs.end(), [](auto& a, auto& b) { return a.path < b.path; });
  return refs;
}

Collected<Summary> CollectOnce(const CollectOptions& opts) {
  Collected<Summary> out;
  auto listed = List(opts.sessions_dir);
  if (!listed) {
    out.error = listed.error();
    return out;
  }
  auto refs = sessionwindow::Recent(*listed, opts.since,
                                    [](const SessionRef& r) { return r.mod_time_unix_ms; });
  out.summary.sessions = static_cast<int64_t>(refs.size());
  auto state = kStateFile.Load(opts.state_path);
  if (!state) {
    out.error = state.error();
    return out;
  }
  Sink sink{false, nullptr, opts.write, {}, nullptr};
  sink.log.path = opts.log_path;
  sink.log.user_mode = opts.user_mode;
  sink.log.budget = opts.budget;
  sink.GuardRetention();

  std::vector<Error> errs;
  std::optional<Error> ended_by;
  for (const auto& ref : refs) {
    Cursor& cur = (*state->files)[ref.path];
    if (ref.size < cur.size_bytes) cur = Cursor{};  // shrunk or replaced: from the start
    if (ref.size == cur.size_bytes && ref.mod_time_unix_ms == cur.mtime_unix_ms) continue;
    auto bytes = sys::ReadFile(ref.path);
    if (!bytes) {
      ++out.summary.errors;
      errs.push_back(errors::Wrap(bytes.error(), "Fake session {}", ref.path));
      continue;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = bytes->find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(bytes->substr(start, nl - start));
    }
    bool emitted = false;
    std::optional<Error> failed;
    for (size_t i = static_cast<size_t>(cur.last_line); i < lines.size(); ++i) {
      Event e;
      e.event.id = ref.path + ":" + std::to_string(i + 1);
      e.message = lines[i];
      if (auto s = sink.Emit(e); !s) {
        failed = s.error();
        break;
      }
      ++out.summary.events_emitted;
      emitted = true;
      cur.last_line = static_cast<int64_t>(i + 1);  // one event per line: safe line
    }
    if (emitted) ++out.summary.sessions_changed;
    if (failed) {
      if (Stopped(*failed)) {
        ended_by = *failed;
        break;
      }
      ++out.summary.errors;
      errs.push_back(errors::Wrap(*failed, "Fake session {}", ref.path));
      continue;
    }
    cur = Cursor{static_cast<int64_t>(lines.size()), ref.size, ref.mod_time_unix_ms};
  }
  if (ended_by) errs.insert(errs.begin(), *ended_by);
  if (auto rot = out.summary.Finish(ended_by, sink)) errs.push_back(*rot);
  if (!errs.empty()) out.error = errs.size() == 1 ? errs[0] : errors::Join(errs);
  if (auto saved = kStateFile.Save(opts.state_path, *state); !saved && !out.error) {
    out.error = errors::Wrap(saved.error(), "save Fake collector state");
  }
  return out;
}

class CollectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = TempDir() / "sessions";
    fs::create_directories(dir_);
    opts_.sessions_dir = dir_.string();
    opts_.state_path = (UserBaseDir() / "state" / "fake.json").string();
    opts_.write = true;
  }
  void WriteSession(const std::string& name, const std::string& body, int64_t mtime_s) {
    testutil::WriteFileOrDie(dir_ / name, body);
    struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
  }
  // Runs one pass through a fake writer that charges the budget like the log
  // writer and keeps what it accepted.
  Collected<Summary> Pass() {
    testutil::Override append{AppendEvent, [&](const Event& e, const AppendOptions& o) -> Status {
                                if (auto s = writer::ChargeBudget(o.budget.get(), 10); !s) {
                                  return s;
                                }
                                if (fail_next_) return Error(*fail_next_);
                                written_.push_back(e.event.id);
                                return {};
                              }};
    return CollectOnce(opts_);
  }

  fs::path dir_;
  CollectOptions opts_;
  std::vector<std::string> written_;
  const errors::Sentinel* fail_next_ = nullptr;
};

TEST_F(CollectTest, PassesEmitOnlyWhatIsNew) {
  WriteSession("a.jsonl", "a1\na2\n", 1000);
  WriteSession("b.jsonl", "b1\n", 2000);
  auto first = Pass();
  ASSERT_FALSE(first.error) << first.error->Message();
  EXPECT_EQ(first.summary.events_emitted, 3);
  EXPECT_EQ(first.summary.sessions_changed, 2);
  EXPECT_EQ(written_.size(), 3u);
  struct stat st;
  ASSERT_EQ(::stat(opts_.state_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = Pass();
  EXPECT_FALSE(second.error);
  EXPECT_EQ(second.summary.events_emitted, 0);
  EXPECT_EQ(second.summary.sessions_changed, 0);

  WriteSession("a.jsonl", "a1\na2\na3\n", 3000);  // grown
  auto grown = Pass();
  EXPECT_EQ(grown.summary.events_emitted, 1);
  EXPECT_EQ(written_.back(), (dir_ / "a.jsonl").string() + ":3");

  WriteSession("b.jsonl", "", 4000);  // replaced by a shorter file
  EXPECT_EQ(Pass().summary.events_emitted, 0);
  WriteSession("b.jsonl", "n1\n", 5000);
  auto replaced = Pass();
  EXPECT_EQ(replaced.summary.events_emitted, 1);
  EXPECT_EQ(written_.back(), (dir_ / "b.jsonl").string() + ":1");  // read from the start

  // The window keeps only sources changed since the given time.
  WriteSession("a.jsonl", "a1\na2\na3\na4\n", 500);
  opts_.since = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  EXPECT_EQ(Pass().summary.events_emitted, 0);
}

TEST_F(CollectTest, BudgetStopNeitherLosesNorRepeats) {
  WriteSession("a.jsonl", "a1\na2\na3\n", 2000);
  WriteSession("b.jsonl", "b1\nb2\n", 1000);
  opts_.budget = writer::NewBudget(40);  // four events
  auto stopped = Pass();
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(Stopped(*stopped.error));
  EXPECT_EQ(stopped.error->Message(), "the byte budget for this backfill is spent");
  EXPECT_EQ(stopped.summary.events_emitted, 4);
  EXPECT_FALSE(stopped.summary.retention_limited);

  opts_.budget = writer::NewBudget(1000);
  auto rest = Pass();
  ASSERT_FALSE(rest.error);
  EXPECT_EQ(rest.summary.events_emitted, 1);
  std::vector<std::string> want;
  for (auto id : {"a.jsonl:1", "a.jsonl:2", "a.jsonl:3", "b.jsonl:1", "b.jsonl:2"}) {
    want.push_back((dir_ / id).string());
  }
  EXPECT_EQ(written_, want);  // newest session first, every event exactly once
}

TEST_F(CollectTest, RetentionStopAndOtherFailures) {
  WriteSession("a.jsonl", "a1\n", 1000);
  fail_next_ = &writer::ErrLocalViewFull;
  auto limited = Pass();
  ASSERT_TRUE(limited.error);
  EXPECT_TRUE(limited.summary.retention_limited);
  EXPECT_EQ(limited.summary.errors, 0);

  fail_next_ = nullptr;
  testutil::WriteFileOrDie(opts_.state_path, R"({"version":7,"files":{}})");
  auto newer = Pass();
  ASSERT_TRUE(newer.error);
  EXPECT_TRUE(errors::Is(*newer.error, ErrNewerState));
  EXPECT_EQ(testutil::ReadFileOrDie(opts_.state_path), R"({"version":7,"files":{}})");

  testutil::WriteFileOrDie(opts_.state_path, R"({"version":1,"files":{}})");
  EXPECT_EQ(json::Marshal(Pass().summary),
            R"({"sessions":1,"sessions_changed":1,"events_emitted":1,"errors":0,)"
            R"("events_retained":0,"events_rotated_out":0,"retention_limited":false})");
}

}  // namespace
}  // namespace wispen::sessionsync
