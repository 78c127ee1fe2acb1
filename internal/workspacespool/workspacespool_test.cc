#include "internal/workspacespool/workspacespool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "internal/runtimelog/writer/budget.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/json/mapping.h"
#include "lib/testutil/testutil.h"

namespace wispen::workspacespool {
namespace {

namespace fs = std::filesystem;

std::string Line(std::string_view harness, std::string_view id, std::string_view method = "hook",
                 std::string_view action = "tool.invoked", std::string_view wd = "/w") {
  std::string act = action.empty() ? "" : fmt::format(R"(,"action":"{}")", action);
  return fmt::format(
      R"({{"timestamp":"2026-12-01T00:00:00Z","vendor":"wispen","product":"endpoint-agent",)"
      R"("schema_version":"1","event":{{"kind":"event"{}}},"severity":"info",)"
      R"("endpoint":{{"os":"linux"}},"harness":{{"name":"{}","collection_method":"{}"}},)"
      R"("session":{{"id":"{}","working_directory":"{}"}}}})",
      act, harness, method, id, wd);
}

class SpoolTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ws_ = (TempDir() / "ws").string();
    fs::create_directories(ws_);
  }
  std::string Stage(const std::string& harness, const std::string& id,
                    const std::vector<std::string>& lines, bool legacy = false) {
    fs::path dir = legacy ? fs::path(ws_) / ".wispen" / "dsh-spool" / id
                          : fs::path(ws_) / ".wispen" / "spool" / harness / id;
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    testutil::WriteFileOrDie(dir / "pending.jsonl", body);
    return dir.string();
  }
  std::vector<std::string> Pending(const std::string& dir) {
    std::vector<std::string> out;
    std::string data;
    if (fs::exists(dir + "/pending.jsonl")) data = testutil::ReadFileOrDie(dir + "/pending.jsonl");
    size_t start = 0;
    while (start < data.size()) {
      size_t nl = data.find('\n', start);
      out.push_back(data.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  std::string ws_;
  testutil::Override<std::function<bool(const Session&)>> known_{RegistryKnows,
                                                                 [](const Session&) {
                                                                   return true;
                                                                 }};
};

TEST(LineSession, Rules) {
  struct Case {
    std::string line;
    bool found;
  } cases[] = {
      {Line("claude_code", "s1", "hook", "x", "/a/b/../c"), true},
      {Line("claude_code", "s1", "hook", "x", "rel/dir"), false},
      {Line(".hidden", "s1"), false},
      {Line("claude_code", std::string(129, 'a')), false},
      {Line("claude_code", std::string(128, 'a')), true},
      {Line("claude code", "s1"), false},
      {"not json", false},
      {R"({"harness":{"name":"h"}})", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    auto got = detail::LineSession(c.line);
    EXPECT_EQ(got.has_value(), c.found) << c.line;
  }
  auto s = detail::LineSession(Line("claude_code", "s1", "hook", "x", "/a/b/../c/"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Workspace, "/a/c");
}

TEST_F(SpoolTest, KnownSessionsReadsTheTailOfLogAndArchive) {
  std::string log = (TempDir() / "runtime.jsonl").string();
  std::string filler(1023, 'x');
  auto many = [&](int64_t bytes) {
    std::string out;
    while (static_cast<int64_t>(out.size()) < bytes) out += filler + "\n";
    return out;
  };
  // Archive 9 MiB: an early session (outside the last 5 MiB) and a late one.
  std::string archive = Line("h", "early", "hook", "x", "/w1") + "\n" + many(4 << 20) +
                        Line("h", "late", "hook", "x", "/w1") + "\n" + many(5 << 20);
  testutil::WriteFileOrDie(log + ".1", archive);
  std::string live = Line("h", "live", "hook", "x", "/w0") + "\n" + many(3 << 20);
  testutil::WriteFileOrDie(log, live);
  auto got = KnownSessions(log);
  ASSERT_TRUE(got);
  std::vector<std::string> ids;
  for (const auto& s : *got) ids.push_back(s.ID);
  // "late" sits ~5 MiB + 1 KiB before the archive's end: outside the window.
  EXPECT_EQ(ids, std::vector<std::string>{"live"});

  std::string archive2 = many(1 << 20) + Line("h", "late", "hook", "x", "/w1") + "\n" + many(4 << 20);
  testutil::WriteFileOrDie(log + ".1", archive2);
  got = KnownSessions(log);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "late");  // the archive's sessions come first
  EXPECT_EQ((*got)[1].ID, "live");

  // A live log of exactly 8 MiB: the archive is not read.
  std::string exact = Line("h", "only", "hook", "x", "/w0") + "\n";
  exact += std::string(8388608 - exact.size() - 1, 'y') + "\n";
  testutil::WriteFileOrDie(log, exact);
  got = KnownSessions(log);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "only");

  EXPECT_TRUE(KnownSessions((TempDir() / "missing.jsonl").string())->empty());
}

TEST_F(SpoolTest, DrainAdmitsOnlyThisSessionsHookEvents) {
  auto dir = Stage("claude_code", "s1",
                   {Line("claude_code", "s1"), Line("claude_code", "other"),
                    Line("codex", "s1"), Line("claude_code", "s1", "otlp"),
                    Line("claude_code", "s1", "hook", ""), "{broken",
                    Line("claude_code", "s1", "plugin", "file.read")});
  std::vector<std::string> actions;
  Summary sum;
  auto st = Drain(Discover("", {}, {ws_}).first,
                  [&](const morvellanobserve::Event& e) -> Status {
                    actions.push_back(e.event.action);
                    EXPECT_TRUE(e.written);
                    return {};
                  },
                  sum);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(actions, (std::vector<std::string>{"tool.invoked", "file.read"}));
  EXPECT_EQ(sum.Sessions, 1);
  EXPECT_EQ(sum.Events, 2);
  EXPECT_EQ(sum.Rejected, 5);
  EXPECT_FALSE(fs::exists(dir + "/pending.jsonl"));
  EXPECT_TRUE(fs::exists(dir + "/drain.lock"));
}

TEST_F(SpoolTest, EmitFailureKeepsTheRest) {
  std::vector<std::string> lines = {Line("claude_code", "s1", "hook", "a.one"),
                                    Line("claude_code", "s1", "hook", "a.two"),
                                    Line("claude_code", "s1", "hook", "a.three")};
  auto dir = Stage("claude_code", "s1", lines);
  Summary sum;
  int calls = 0;
  auto st = DrainSession({ws_, "claude_code", "s1"},
                         [&](const morvellanobserve::Event&) -> Status {
                           if (++calls == 2) return Error(std::string("disk full"));
                           return {};
                         },
                         sum);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(sum.Events, 1);
  EXPECT_EQ(sum.Sessions, 1);
  EXPECT_EQ(Pending(dir), (std::vector<std::string>{lines[1], lines[2]}));
}

TEST_F(SpoolTest, LinksOversizeAndForeignFilesAreNotDrained) {
  // A harness directory that is a link to a real one.
  fs::path real = fs::path(TempDir()) / "elsewhere" / "s1";
  testutil::WriteFileOrDie(real / "pending.jsonl", Line("linked", "s1") + "\n");
  fs::create_directories(fs::path(ws_) / ".wispen" / "spool");
  fs::create_directory_symlink(real.parent_path(), fs::path(ws_) / ".wispen" / "spool" / "linked");
  // A pending file that is a link.
  auto dir2 = Stage("h2", "s2", {});
  fs::remove(dir2 + "/pending.jsonl");
  testutil::WriteFileOrDie(TempDir() / "target.jsonl", Line("h2", "s2") + "\n");
  fs::create_symlink(TempDir() / "target.jsonl", dir2 + "/pending.jsonl");
  // Too large by one byte, and exactly the limit.
  auto big = Stage("h3", "big", {});
  std::string one = Line("h3", "big") + "\n";
  testutil::WriteFileOrDie(big + "/pending.jsonl", one + std::string(8388609 - one.size(), ' '));
  auto fits = Stage("h3", "fits", {});
  std::string ok = Line("h3", "fits") + "\n";
  testutil::WriteFileOrDie(fits + "/pending.jsonl", ok + std::string(8388608 - ok.size(), ' '));

  EXPECT_EQ(PendingBytes({ws_, "linked", "s1"}), 0);
  EXPECT_EQ(PendingBytes({ws_, "h2", "s2"}), 0);
  EXPECT_EQ(PendingBytes({ws_, "h3", "big"}), 0);
  EXPECT_EQ(PendingBytes({ws_, "h3", "fits"}), 8388608);

  Summary sum;
  std::vector<std::string> ids;
  auto emit = [&](const morvellanobserve::Event& e) -> Status {
    ids.push_back(e.session->id);
    return {};
  };
  for (Session s : {Session{ws_, "linked", "s1"}, Session{ws_, "h2", "s2"},
                    Session{ws_, "h3", "big"}, Session{ws_, "h3", "fits"}}) {
    ASSERT_TRUE(DrainSession(s, emit, sum));
  }
  EXPECT_EQ(ids, std::vector<std::string>{"fits"});
  EXPECT_TRUE(fs::exists(real / "pending.jsonl"));
  EXPECT_TRUE(fs::exists(TempDir() / "target.jsonl"));
}

TEST_F(SpoolTest, ForeignOwnerIsRefused) {
  auto dir = Stage("claude_code", "s1", {Line("claude_code", "s1")});
  ASSERT_EQ(::chown((dir + "/pending.jsonl").c_str(), 65534, 65534), 0);
  Summary sum;
  auto st = DrainSession({ws_, "claude_code", "s1"},
                         [](const morvellanobserve::Event&) -> Status { return {}; }, sum);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("owned by another account"), std::string::npos);
  EXPECT_EQ(sum.Events, 0);
  EXPECT_EQ(PendingBytes({ws_, "claude_code", "s1"}), 0);
}

// A spool whose folders another account owns is named with its owner and
// never opened, whether the registry knows its session or not.
TEST_F(SpoolTest, SpoolOfAnotherAccountIsNamedNotOpened) {
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered);
    testutil::Override<std::function<bool(const Session&)>> known{
        RegistryKnows, [&](const Session&) { return registered; }};
    auto dir = Stage("claude_code", "s1", {Line("claude_code", "s1")});
    const std::string staged = testutil::ReadFileOrDie(dir + "/pending.jsonl");
    ASSERT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(detail::ForeignOwner(ws_, dir), std::optional<uint32_t>(65534));
    Summary sum;
    int emitted = 0;
    ASSERT_TRUE(DrainSession({ws_, "claude_code", "s1"},
                             [&](const morvellanobserve::Event&) -> Status {
                               ++emitted;
                               return {};
                             },
                             sum));
    EXPECT_EQ(emitted, 0);
    EXPECT_EQ(sum.Sessions, 0);
    ASSERT_EQ(sum.Left.size(), 1u);
    EXPECT_EQ(sum.Left[0].Spool, dir);
    EXPECT_EQ(sum.Left[0].Owner, "nobody");
    EXPECT_EQ(json::Marshal(sum), R"({"sessions":0,"events":0,"rejected":0,"left":[{"spool":")" +
                                      dir + R"(","owner":"nobody"}]})");
    EXPECT_EQ(testutil::ReadFileOrDie(dir + "/pending.jsonl"), staged);
    EXPECT_FALSE(fs::exists(dir + "/drain.lock"));
    ASSERT_EQ(::lchown(dir.c_str(), 0, 0), 0);
    EXPECT_EQ(detail::ForeignOwner(ws_, dir), std::nullopt);
    fs::remove_all(fs::path(ws_) / ".wispen");
  }
}

TEST(SpoolOwnerLabel, NamesTheAccountOrItsNumber) {
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n# nobody:x:7:7::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n";
  struct Case {
    uint32_t uid;
    std::string want;
  };
  for (const Case& c : {Case{0, "root"}, Case{65534, "nobody"}, Case{7, "uid 7"},
                        Case{1234, "uid 1234"}}) {
    EXPECT_EQ(detail::OwnerLabel(passwd, c.uid), c.want) << c.uid;
  }
  EXPECT_EQ(detail::OwnerLabel("", 0), "uid 0");
}

TEST_F(SpoolTest, PlantedSpoolOfUnknownSessionIsLeftAlone) {
  testutil::Override<std::function<bool(const Session&)>> real{RegistryKnows,
                                                               DefaultRegistryKnows};
  std::string registry = (TempDir() / "active.json").string();
  SetEnv("WISPEN_ACTIVE_SESSIONS_FILE", registry);
  testutil::WriteFileOrDie(
      registry, fmt::format(R"({{"sessions":[{{"harness":"claude_code","session_id":"s1",)"
                            R"("working_directory":"{}/","last_seen":"2026-12-01T00:00:00Z"}}]}})",
                            ws_));
  auto known = Stage("claude_code", "s1", {Line("claude_code", "s1")});
  auto planted = Stage("claude_code", "evil", {Line("claude_code", "evil")});
  Summary sum;
  std::vector<std::string> ids;
  ASSERT_TRUE(Drain(Discover("", {}, {ws_}).first,
                    [&](const morvellanobserve::Event& e) -> Status {
                      ids.push_back(e.session->id);
                      return {};
                    },
                    sum));
  EXPECT_EQ(ids, std::vector<std::string>{"s1"});
  EXPECT_TRUE(fs::exists(planted + "/pending.jsonl"));
  EXPECT_EQ(PendingBytes({ws_, "claude_code", "evil"}), 0);
}

TEST_F(SpoolTest, ConfinementDrainsNothing) {
  Stage("claude_code", "s1", {Line("claude_code", "s1")});
  auto c = sessionfs::Confine(Home().string(), -1);
  ASSERT_TRUE(c);
  Summary sum;
  bool called = false;
  ASSERT_TRUE(DrainSession({ws_, "claude_code", "s1"},
                           [&](const morvellanobserve::Event&) -> Status {
                             called = true;
                             return {};
                           },
                           sum));
  (*c)->Release();
  EXPECT_FALSE(called);
}

TEST_F(SpoolTest, DeepSeekDrainsBothDirectoriesCurrentFirst) {
  Stage("deepseek_harness", "d1", {Line("deepseek_harness", "d1", "hook", "new.one")});
  Stage("", "d1", {Line("deepseek_harness", "d1", "hook", "old.one")}, /*legacy=*/true);
  auto sessions = WorkspaceSessions(ws_);
  ASSERT_EQ(sessions.size(), 2u);  // listed under both layouts; Discover keeps one
  auto found = Discover("", {}, {ws_}).first;
  ASSERT_EQ(found.size(), 1u);
  std::vector<std::string> actions;
  Summary sum;
  ASSERT_TRUE(DrainSession(found[0],
                           [&](const morvellanobserve::Event& e) -> Status {
                             actions.push_back(e.event.action);
                             return {};
                           },
                           sum));
  EXPECT_EQ(actions, (std::vector<std::string>{"new.one", "old.one"}));
  EXPECT_EQ(sum.Sessions, 1);
}

TEST_F(SpoolTest, BudgetStopEndsTheDrain) {
  for (auto id : {"a", "b", "c"}) Stage("claude_code", id, {Line("claude_code", id)});
  auto sessions = Discover("", {}, {ws_}).first;
  ASSERT_EQ(sessions.size(), 3u);
  Summary sum;
  std::vector<std::string> ids;
  auto st = Drain(sessions,
                  [&](const morvellanobserve::Event& e) -> Status {
                    if (e.session->id == "b") return Error(runtimelog::writer::ErrBudgetExceeded);
                    ids.push_back(e.session->id);
                    return {};
                  },
                  sum);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), runtimelog::writer::ErrBudgetExceeded));
  EXPECT_EQ(ids, std::vector<std::string>{"a"});
  EXPECT_TRUE(fs::exists(fs::path(ws_) / ".wispen/spool/claude_code/c/pending.jsonl"));
}

TEST_F(SpoolTest, DiscoverMergesLogRootsAndWorkspaces) {
  Stage("claude_code", "s1", {Line("claude_code", "s1")});
  std::string log = (TempDir() / "runtime.jsonl").string();
  testutil::WriteFileOrDie(log, Line("claude_code", "s1", "hook", "x", ws_) + "\n" +
                                    Line("codex", "zz", "hook", "x", "/nowhere") + "\n");
  auto [sessions, err] = Discover(log, {(TempDir() / "w*").string(), "[bad"}, {ws_});
  EXPECT_FALSE(err);
  ASSERT_EQ(sessions.size(), 2u);
  // Sessions come sorted by workspace; the temporary workspace sorts before
  // or after "/nowhere" depending on where TMPDIR points.
  const Session nowhere{"/nowhere", "codex", "zz"}, staged{ws_, "claude_code", "s1"};
  const bool staged_first = ws_ < nowhere.Workspace;
  EXPECT_EQ(sessions[0], staged_first ? staged : nowhere);
  EXPECT_EQ(sessions[1], staged_first ? nowhere : staged);
}

}  // namespace
}  // namespace wispen::workspacespool
