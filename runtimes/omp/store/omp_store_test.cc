// Oh My Pi's and Senpi's rows of the session sweep: Pi's collector over each
// flavour's own sessions folder, over a session file Oh My Pi recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/sessionsweep/sessionsweep.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/omp/store/agentdir.h"

namespace wispen::sessionsweep {
namespace {

namespace fs = std::filesystem;

// A run of Oh My Pi 18.2.3: a title record before the session header, four
// shell commands, a file written, read and edited, and the final reply.
const std::string kSessionFixture =
    std::string(WISPEN_SOURCE_DIR) + "/runtimes/omp/testdata/session.jsonl";
constexpr const char* kSessionID = "01a2ca14-1c21-7491-a9f2-7361d1ea0d26";
constexpr const char* kFileName =
    "2026-12-17T09-00-00-281Z_01a2ca14-1c21-7491-a9f2-7361d1ea0d26.jsonl";

class FlavourSweepTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* var : {"PI_CODING_AGENT_DIR", "PI_CONFIG_DIR", "PI_PROFILE", "OMP_PROFILE",
                            "OMO_CODING_AGENT_DIR", "SENPI_CODING_AGENT_DIR"}) {
      SetEnv(var, std::nullopt);
    }
    log_ = TempDir() / "runtime.jsonl";
  }
  // The fixture as a session of the folder `sessions`.
  fs::path Put(const fs::path& sessions) {
    const fs::path p = sessions / "--w-project--" / kFileName;
    testutil::WriteFileOrDie(p, testutil::ReadFileOrDie(kSessionFixture));
    return p;
  }
  RunOutcome RunRow(const std::string& name) {
    for (const Runner& r : DefaultEndpointBackfillRunners()) {
      if (r.Name != name) continue;
      return r.Run(BackfillRun{.LogPath = log_.string(), .UserMode = true, .Since = {}, .Budget = {}});
    }
    ADD_FAILURE() << "no sweep row " << name;
    return {};
  }
  // The session files the logged events (from `from` on) name.
  std::set<std::string> SourcePaths(size_t from = 0) {
    std::set<std::string> out;
    const auto events = Logged();
    for (size_t i = from; i < events.size(); ++i) {
      auto pi = events[i].raw.find("pi");
      if (pi == events[i].raw.end()) continue;
      if (const json::Value* p = pi->second.Find("source_path")) out.insert(p->text());
    }
    return out;
  }
  std::vector<morvellanobserve::Event> Logged() {
    std::vector<morvellanobserve::Event> out;
    if (!fs::exists(log_)) return out;
    const std::string data = testutil::ReadFileOrDie(log_);
    size_t at = 0;
    while (at < data.size()) {
      const size_t nl = data.find('\n', at);
      auto ev = morvellanobserve::UnmarshalEvent(std::string_view(data).substr(at, nl - at));
      EXPECT_TRUE(ev);
      if (ev) out.push_back(*ev);
      at = nl == std::string::npos ? data.size() : nl + 1;
    }
    return out;
  }
  fs::path State(const char* file) { return UserBaseDir() / "state" / file; }
  fs::path log_;
};

TEST_F(FlavourSweepTest, OhMyPisSessionsAreReadAsItsOwn) {
  Put(Home() / ".omp" / "agent" / "sessions");
  RunOutcome got = RunRow("Oh My Pi");
  ASSERT_FALSE(got.error) << got.error->Message();
  const auto events = Logged();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(got.events, static_cast<int64_t>(events.size()));
  int64_t commands = 0, output_tokens = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.harness.name, "omp") << e.event.action;
    EXPECT_EQ(e.harness.collection_method, "poll");
    ASSERT_TRUE(e.session);
    EXPECT_EQ(e.session->id, kSessionID);
    EXPECT_TRUE(e.message.starts_with("Oh My Pi ")) << e.message;
    if (e.event.action == "command.executed") ++commands;
    if (e.gen_ai && e.gen_ai->usage) output_tokens += e.gen_ai->usage->output_tokens.value_or(0);
  }
  // The header follows a title record: its folder and time are the session's.
  EXPECT_EQ(events[0].event.action, "session.started");
  EXPECT_EQ(events[0].session->working_directory, "/w/project");
  EXPECT_EQ(events[0].timestamp.substr(0, 19), "2026-12-17T09:00:00");
  EXPECT_EQ(commands, 4);
  // The eight model responses of the run, 55 to 62 output tokens each.
  EXPECT_EQ(output_tokens, 468);
  // The planted secrets the session file holds are not written in clear.
  const std::string written = testutil::ReadFileOrDie(log_);
  for (const char* secret : {"wJalrXUtnE2EK7MDENGbPxRfiCYE2ETESTSECRET",
                             "ghp_E2ETestToken0123456789abcdefABCDEF01"}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
  // Its cursors are its own; a second pass writes nothing, and Pi's row
  // reads nothing of it.
  EXPECT_TRUE(fs::exists(State("omp.json")));
  EXPECT_FALSE(fs::exists(State("pi.json")));
  EXPECT_EQ(RunRow("Oh My Pi").events, 0);
  EXPECT_EQ(RunRow("Pi").events, 0);
  EXPECT_EQ(Logged().size(), events.size());
}

TEST_F(FlavourSweepTest, OhMyPisProfileFolder) {
  SetEnv("OMP_PROFILE", "work");
  Put(Home() / ".omp" / "profiles" / "work" / "agent" / "sessions");
  Put(Home() / ".omp" / "agent" / "sessions");  // another profile's: not read
  EXPECT_GT(RunRow("Oh My Pi").events, 0);
  EXPECT_EQ(SourcePaths(), (std::set<std::string>{(Home() / ".omp" / "profiles" / "work" /
                                                   "agent" / "sessions" / "--w-project--" /
                                                   kFileName)
                                                      .string()}));
  SetEnv("OMP_PROFILE", "Bad Name");
  RunOutcome bad = RunRow("Oh My Pi");
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error->Message().find("resolve Oh My Pi sessions folder: Oh My Pi profile"),
            std::string::npos)
      << bad.error->Message();
}

// Where Pi's folder variable points both at one folder, its sessions are
// Pi's alone: no session is recorded under two runtimes.
TEST_F(FlavourSweepTest, AFolderThatIsPisOwnIsLeftToPi) {
  SetEnv("PI_CODING_AGENT_DIR", (Home() / ".omp" / "agent").string());
  auto dir = ompsession::SessionsDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (Home() / ".omp" / "agent" / "sessions").string());
  Put(Home() / ".omp" / "agent" / "sessions");
  RunOutcome omp = RunRow("Oh My Pi");
  EXPECT_FALSE(omp.error);
  EXPECT_EQ(omp.events, 0);
  EXPECT_GT(RunRow("Pi").events, 0);
  for (const auto& e : Logged()) EXPECT_EQ(e.harness.name, "pi_cli");
}

TEST_F(FlavourSweepTest, SenpisSessionsAreReadAsItsOwn) {
  Put(Home() / ".omo" / "agent" / "sessions");
  EXPECT_GT(RunRow("Senpi").events, 0);
  const auto events = Logged();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e.harness.name, "omo_senpi");
  EXPECT_TRUE(fs::exists(State("senpi.json")));
  // Its own variable moves the folder; Pi's does not.
  SetEnv("SENPI_CODING_AGENT_DIR", "~/elsewhere");
  SetEnv("PI_CODING_AGENT_DIR", (Home() / ".pi" / "agent").string());
  Put(Home() / "elsewhere" / "sessions");
  const size_t before = Logged().size();
  EXPECT_GT(RunRow("Senpi").events, 0);
  EXPECT_EQ(SourcePaths(before),
            (std::set<std::string>{
                (Home() / "elsewhere" / "sessions" / "--w-project--" / kFileName).string()}));
}

}  // namespace
}  // namespace wispen::sessionsweep
