// What every `endpoint <runtime> sync` command shares whatever the runtime:
// a cursor file of a newer version is refused and left as it is, and a
// session store entry that is not a regular file is reported, never read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/json/value.h"
#include "lib/sqlite/sqlite.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

// One collector: how to give it a store with one source, the store file to
// replace by something that is not a regular file, and its sync flags.
struct Collector {
  const char* name;
  std::vector<std::string> flags;  // store location; --state and --log-path follow
  std::string source;              // relative to the test's store folder
  std::string body;                // what a good source holds
  const char* state_name;          // the collector's name in the state error
};

class EndpointCollectorsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", (TempDir() / "none.json").string());
    SetEnv("HERMES_HOME", std::nullopt);
    store_ = TempDir() / "store";
  }

  std::vector<Collector> Collectors() const {
    const std::string claude =
        R"({"type":"user","uuid":"u-1","sessionId":"s-1","cwd":"/repo","message":{"role":"user","content":"hello"}})"
        "\n";
    const std::string codex =
        R"({"timestamp":"2026-03-01T08:00:00.000Z","type":"session_meta","payload":{"id":"c-1","cwd":"/repo"}})"
        "\n"
        R"({"timestamp":"2026-03-01T08:00:02.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}})"
        "\n";
    const std::string cline =
        R"([{"role":"user","content":[{"type":"text","text":"<task>hello</task>"}],"ts":1772352000000}])";
    return {
        {"claude", {"--projects-dir", (store_ / "projects").string()}, "projects/-repo/s-1.jsonl",
         claude, "Claude"},
        {"codex", {"--codex-dir", (store_ / "codex").string()}, "codex/sessions/rollout-1.jsonl",
         codex, "Codex"},
        {"cline",
         {"--cline-dir", (store_ / "cline").string()},
         "cline/data/tasks/1772352000000/api_conversation_history.json",
         cline,
         "Cline"},
        {"hermes", {"--db", (store_ / "hermes" / "state.db").string()}, "hermes/state.db", "",
         "Hermes"},
    };
  }

  // Writes the good source of `c`.
  void WriteSource(const Collector& c) {
    const fs::path path = store_ / c.source;
    fs::create_directories(path.parent_path());
    if (std::string(c.name) != "hermes") {
      testutil::WriteFileOrDie(path, c.body);
      return;
    }
    auto db = sqlite::Database::Open(path.string(), {.read_only = false, .create = true});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(R"(
      CREATE TABLE sessions (id TEXT, source TEXT, title TEXT, cwd TEXT, started_at REAL,
                             ended_at REAL);
      CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT,
                             timestamp REAL, active INTEGER);
      INSERT INTO sessions VALUES ('s1', 'cli', 'first', '/repo', 60, NULL);
      INSERT INTO messages VALUES (1, 's1', 'user', 'hi', 61, 1);
    )"));
  }

  Status Sync(const Collector& c, const fs::path& state) {
    auto root = EndpointTestRoot(out_, err_);
    std::vector<std::string> args{"endpoint", c.name, "sync"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"--state", state.string(), "--log-path",
                             (TempDir() / "runtime.jsonl").string()});
    if (real_log_) return root->Execute(args);
    testutil::Override append{sessionsync::AppendEvent,
                              [&](const morvellanobserve::Event& e,
                                  const sessionsync::AppendOptions&) -> Status {
                                written_.push_back(e.event.action);
                                return {};
                              }};
    return root->Execute(args);
  }

  // The event ids of the lines of the runtime log, in order.
  std::vector<std::string> LogIds() {
    std::vector<std::string> ids;
    const fs::path log = TempDir() / "runtime.jsonl";
    if (!fs::exists(log)) return ids;
    std::string data = testutil::ReadFileOrDie(log);
    size_t at = 0;
    while (at < data.size()) {
      size_t nl = data.find('\n', at);
      auto v = json::Parse(std::string_view(data).substr(at, nl - at));
      at = nl + 1;
      EXPECT_TRUE(v);
      if (v) ids.push_back(std::string(v->Find("event")->Find("id")->text()));
    }
    return ids;
  }

  bool real_log_ = false;

  fs::path store_;
  cli::StringWriter out_;
  cli::StringWriter err_;
  std::vector<std::string> written_;
};

TEST_F(EndpointCollectorsTest, NewerCursorFileIsRefusedAndKept) {
  for (const Collector& c : Collectors()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_);
    written_.clear();
    WriteSource(c);
    const fs::path state = TempDir() / c.name / "state.json";
    const std::string newer = R"({"version": 2, "files": {}, "traces": {}, "sessions": {}})";
    testutil::WriteFileOrDie(state, newer);
    Status got = Sync(c, state);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), sessionsync::ErrNewerState));
    EXPECT_EQ(got.error().Message(),
              std::string("read ") + c.state_name + " collector state " + state.string() +
                  ": version 2 is newer than 1: the cursor file was written by a newer version "
                  "of this program; upgrade it to continue");
    EXPECT_EQ(testutil::ReadFileOrDie(state), newer);
    EXPECT_TRUE(written_.empty());
    EXPECT_FALSE(fs::exists(state.string() + ".pass"));

    // The current version is read and rewritten as usual.
    testutil::WriteFileOrDie(state, R"({"version": 1})");
    ASSERT_TRUE(Sync(c, state)) << c.name;
    EXPECT_FALSE(written_.empty());
    EXPECT_NE(testutil::ReadFileOrDie(state).find("\"version\": 1"), std::string::npos);
  }

  // Hermes keeps a second file beside its cursors: the same refusal.
  const Collector hermes = Collectors().back();
  fs::remove_all(store_);
  WriteSource(hermes);
  const fs::path state = TempDir() / "hermes2" / "hermes.json";
  const fs::path homes = state.parent_path() / "hermes-session-homes.json";
  testutil::WriteFileOrDie(homes, R"({"version":3,"sessions":{}})");
  Status got = Sync(hermes, state);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), sessionsync::ErrNewerState)) << got.error().Message();
  EXPECT_EQ(testutil::ReadFileOrDie(homes), R"({"version":3,"sessions":{}})");
}

// Every collector's sync takes --jobs, the threads its session files' lines
// are decoded on, and refuses a negative count before it reads anything.
TEST_F(EndpointCollectorsTest, EverySyncTakesJobs) {
  const int before = sessionsync::ReadJobs();
  for (const Collector& c : Collectors()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_);
    written_.clear();
    WriteSource(c);
    Collector with = c;
    with.flags.push_back("--jobs=-1");
    Status refused = Sync(with, TempDir() / c.name / "refused.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "invalid --jobs -1: use 0 (every core) or a count of threads");
    EXPECT_TRUE(written_.empty());
    EXPECT_FALSE(fs::exists(TempDir() / c.name / "refused.json"));

    with = c;
    with.flags.insert(with.flags.end(), {"--jobs", "3"});
    ASSERT_TRUE(Sync(with, TempDir() / c.name / "state.json"));
    EXPECT_EQ(sessionsync::ReadJobs(), 3);
    EXPECT_FALSE(written_.empty());
  }
  sessionsync::SetReadJobs(before);
}

// A source that is a link to /dev/zero, a FIFO, a socket or a link to a
// folder is not read (a read would never end or block) and the sync reports
// it as that source's failure.
TEST_F(EndpointCollectorsTest, SpecialFilesAreReportedNotRead) {
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const Kind kinds[] = {
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"socket",
       [](const fs::path& p) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.string().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, p.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       "not a regular file"},
      {"link to a folder",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path() / "elsewhere");
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
       },
       "is a directory"},
  };
  store_ = TempDir() / "s";  // socket paths are short
  for (const Collector& c : Collectors()) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(c.name) + ", " + k.name);
      fs::remove_all(store_);
      written_.clear();
      const fs::path path = store_ / c.source;
      fs::create_directories(path.parent_path());
      k.make(path);
      const fs::path state = TempDir() / c.name / "special.json";
      fs::remove(state);
      Status got = Sync(c, state);
      ASSERT_FALSE(got) << out_.str();
      EXPECT_NE(got.error().Message().find(k.reason), std::string::npos) << got.error().Message();
      EXPECT_NE(got.error().Message().find(path.string()), std::string::npos)
          << got.error().Message();
      EXPECT_TRUE(written_.empty());
    }
  }
}

// A pass killed after it appended some of a source's events but before it
// saved the source's cursor leaves its marker beside the cursor file; the
// next sync appends only what the killed pass did not.
TEST_F(EndpointCollectorsTest, SyncAfterAKilledPassWritesEachEventOnce) {
  real_log_ = true;
  const fs::path log = TempDir() / "runtime.jsonl";
  for (const Collector& c : Collectors()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_);
    WriteSource(c);
    // What one clean sync writes.
    fs::remove(log);
    const fs::path clean_state = TempDir() / c.name / "clean" / "s.json";
    ASSERT_TRUE(Sync(c, clean_state));
    const std::vector<std::string> all = LogIds();
    ASSERT_GE(all.size(), 1u);
    EXPECT_FALSE(fs::exists(clean_state.string() + ".pass"));
    const std::string lines = testutil::ReadFileOrDie(log);

    // Killed after none, one or all of the events: the log holds those, the
    // marker names the log, no cursor was saved.
    for (size_t kept : {size_t{0}, size_t{1}, all.size()}) {
      SCOPED_TRACE(kept);
      size_t cut = 0;
      for (size_t i = 0; i < kept; ++i) cut = lines.find('\n', cut) + 1;
      testutil::WriteFileOrDie(log, lines.substr(0, cut));
      // Each in a folder of its own, as Hermes keeps a second file beside.
      const fs::path state = TempDir() / c.name / ("killed-" + std::to_string(kept)) / "s.json";
      testutil::WriteFileOrDie(state.string() + ".pass",
                               R"({"version":1,"log_path":")" + log.string() + R"("})");
      ASSERT_TRUE(Sync(c, state));
      EXPECT_EQ(LogIds(), all);
      EXPECT_FALSE(fs::exists(state.string() + ".pass"));
      EXPECT_TRUE(fs::exists(state));
    }
  }
}

}  // namespace
}  // namespace wispen::cmd
