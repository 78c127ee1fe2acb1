// `wispen endpoint cursor sync|status` over fixture stores.
#include "runtimes/cursor/cmd/cursor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/cursor/store/testdb_test.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

class EndpointCursorTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    state_ = TempDir() / "S.json";
    log_ = TempDir() / "L.jsonl";
  }
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), "endpoint");
    return root->Execute(args);
  }

  fs::path state_, log_;
  cli::StringWriter out_;
  cli::StringWriter err_;
  testutil::Override<std::function<Status(mo::Event&)>> sanitize_{
      sessionsync::SanitizeForPrint, [](mo::Event&) -> Status { return {}; }};
};

// The scaffolding every collector group shares: the user cursor file is
// cursor-sessions.json, the system one cursor-sessions-state.json.
TEST_F(EndpointCursorTest, CommandScaffolding) {
  testsupport::SyncPassProbe probe;
  testutil::Override cur{
      cursorCollectOnce,
      testsupport::ProbePass<cursorsession::CollectOptions, cursorsession::Summary>(probe)};
  testsupport::ExpectSyncScaffolding(
      [&](std::vector<std::string> args) { return Run(std::move(args)); }, out_, err_, "cursor",
      "cursor-sessions.json", "cursor-sessions-state.json", UserBaseDir(),
      TempDir() / "session-sweep.lock", probe);
}

TEST_F(EndpointCursorTest, CursorStatus) {
  const fs::path g = TempDir() / "G.vscdb";
  const fs::path p = TempDir() / "P";
  ASSERT_TRUE(Run({"cursor", "status", "--global-db", g.string(), "--projects-dir", p.string()}));
  EXPECT_EQ(out_.str(), "cursor sessions: none (" + g.string() + " and " + p.string() +
                            " do not exist)\n");
  const fs::path t = p / "proj" / "agent-transcripts" / "t1.jsonl";
  testutil::WriteFileOrDie(t, "{\"role\":\"user\",\"text\":\"one\"}\n"
                              "{\"role\":\"assistant\",\"text\":\"two\"}\n");
  const std::vector<std::string> where = {"--global-db", g.string(), "--projects-dir",
                                          p.string(), "--state", state_.string()};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), where.begin(), where.end());
    return args;
  };
  ASSERT_TRUE(Run(with({"cursor", "status"})));
  EXPECT_EQ(out_.str().substr(0, 26), "cursor sessions: 1 traces\n");
  EXPECT_NE(out_.str().find("  t1  agent_transcript  pending  "), std::string::npos) << out_.str();
  ASSERT_TRUE(Run(with({"cursor", "sync", "--log-path", log_.string()})));
  EXPECT_EQ(out_.str(), "cursor sync: 1 traces, 1 changed, 2 events, 0 errors\n");
  ASSERT_TRUE(Run(with({"cursor", "status", "--json"})));
  auto report = json::Parse(out_.str());
  ASSERT_TRUE(report) << out_.str();
  const json::Value& row = report->Find("traces")->items().at(0);
  EXPECT_TRUE(row.Find("collected")->AsBool());
  EXPECT_EQ(row.Find("events_read")->AsInt64(), 2);
  EXPECT_EQ(row.Find("source")->text(), "agent_transcript");
}

// A compacted composer: four records (the compaction at order 0, then
// orders 1 to 3), so a cursor at order 3 never reaches the record count;
// once synced it shows as collected all the same.
TEST_F(EndpointCursorTest, CursorStatusCollectedAfterACompaction) {
  namespace cdb = cursorsession::testdb;
  const fs::path g = TempDir() / "state.vscdb";
  cdb::Create(g);
  cdb::PutStandardComposer(g);
  const std::string cid(cdb::kComposerID);
  cdb::Put(g, "composerData:" + cid,
           R"({"createdAt":1760000000000,"lastUpdatedAt":1760000006000,)"
           R"("fullConversationHeadersOnly":[{"bubbleId":"b1"},{"bubbleId":"b2"}],)"
           R"("latestConversationSummary":{"summary":{"truncationLastBubbleIdInclusive":"b1"}}})");
  const std::vector<std::string> where = {"--global-db", g.string(), "--projects-dir",
                                          (TempDir() / "P").string(), "--state", state_.string()};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), where.begin(), where.end());
    return args;
  };
  ASSERT_TRUE(Run(with({"cursor", "sync", "--log-path", log_.string()})));
  ASSERT_TRUE(Run(with({"cursor", "status", "--json"})));
  auto report = json::Parse(out_.str());
  ASSERT_TRUE(report) << out_.str();
  const json::Value& row = report->Find("traces")->items().at(0);
  EXPECT_EQ(row.Find("events_read")->AsInt64(), 4);
  EXPECT_TRUE(row.Find("collected")->AsBool());
  ASSERT_TRUE(Run(with({"cursor", "status"})));
  EXPECT_EQ(out_.str(), "cursor sessions: 1 traces\n  " + cid + "  global_storage  collected  \n");
}

}  // namespace
}  // namespace wispen::cmd
