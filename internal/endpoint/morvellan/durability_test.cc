// A process killed with SIGKILL at any write step of a checkpoints file, a
// staging or a ledger save leaves the old or the new file, never a torn one.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/endpoint/morvellan/backfill.h"
#include "internal/endpoint/morvellan/killstep_test.h"
#include "internal/endpoint/morvellan/state.h"
#include "internal/endpoint/siempack/siempack.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::morvellan {
namespace {

namespace vc = vectorcheckpoint;

std::string PollLine(int n) {
  return fmt::format(
      R"({{"timestamp":"2026-01-01T00:00:{:02}Z","harness":{{"name":"h","collection_method":"poll"}},"session":{{"id":"s{}"}}}})"
      "\n",
      n, n);
}

class DurabilityTest : public testutil::TempHomeTest {
 protected:
  fs::path Log() const { return TempDir() / "logs" / "runtime.jsonl"; }
  fs::path Target() const { return siempack::BackfillLogPath(Log().string()); }
  static std::string ReadOr(const fs::path& p, std::string missing) {
    if (!fs::exists(p)) return missing;
    return testutil::ReadFileOrDie(p);
  }
};

TEST_F(DurabilityTest, KilledStagingLeavesTheOldOrTheNewBackfill) {
  std::string log;
  for (int i = 0; i < 6; ++i) log += PollLine(i);
  testutil::WriteFileOrDie(Log(), log);
  auto files = vc::RetainedFiles(Log());
  ASSERT_TRUE(files) << files.error().Message();
  // The unconfirmed range of an earlier connection and the session backfill.
  forwardLedger ledger;
  ledger.Runtime = {{(*files)[0].Checksum, int64_t(PollLine(0).size()),
                     int64_t(PollLine(0).size() + PollLine(1).size())}};
  auto stage = [&] {
    return bool(stageConnection(Log(), *files, &ledger, std::nullopt, BackfillOptions{}));
  };
  ASSERT_TRUE(stage());
  const std::string want = testutil::ReadFileOrDie(Target());
  ASSERT_FALSE(want.empty());
  const std::string old = "{\"old\":true}\n";
  const int steps =
      killstep::KillAtEachStep([&] { testutil::WriteFileOrDie(Target(), old); }, stage,
                               [&](const std::string&) {
                                 const std::string got = ReadOr(Target(), "<missing>");
                                 EXPECT_TRUE(got == old || got == want) << got;
                               });
  EXPECT_EQ(steps, 5);
  EXPECT_EQ(testutil::ReadFileOrDie(Target()), want);
}

TEST_F(DurabilityTest, KilledLedgerSaveLeavesTheOldOrTheNewLedgers) {
  testutil::WriteFileOrDie(Log(), PollLine(0));
  forwardLedgers before;
  before.Organizations["A"].Runtime = {{7, 100, 250}};
  forwardLedgers after = before;
  after.Organizations["B"].Runtime = {{9, 0, 40}};
  after.Organizations["B"].Lines = true;
  struct Case {
    const char* name;
    const forwardLedgers* from;
    const forwardLedgers* to;
  };
  const forwardLedgers empty;
  for (const Case& c :
       {Case{"add an organisation", &before, &after}, Case{"first ledger", &empty, &before}}) {
    SCOPED_TRACE(c.name);
    const std::string from = encodeForwardLedgers(*c.from), to = encodeForwardLedgers(*c.to);
    const int steps = killstep::KillAtEachStep(
        [&] {
          ASSERT_TRUE(removeIfExists(ForwardLedgerPath(Log())));
          if (!c.from->Organizations.empty()) {
            ASSERT_TRUE(c.from->save(Log()));
          }
        },
        [&] { return bool(c.to->save(Log())); },
        [&](const std::string&) {
          auto got = loadForwardLedgers(Log());
          ASSERT_TRUE(got) << got.error().Message();
          const std::string text = encodeForwardLedgers(*got);
          EXPECT_TRUE(text == from || text == to) << text;
        });
    EXPECT_EQ(steps, 5);
    auto final = loadForwardLedgers(Log());
    ASSERT_TRUE(final);
    EXPECT_EQ(encodeForwardLedgers(*final), to);
  }
}

TEST_F(DurabilityTest, KilledCheckpointWriteLeavesTheOldOrTheNewCheckpoints) {
  std::string log;
  for (int i = 0; i < 3; ++i) log += PollLine(i);
  testutil::WriteFileOrDie(Log(), log);
  testutil::WriteFileOrDie(Log().string() + ".1", PollLine(9));
  const fs::path data = TempDir() / "data";
  auto files = vc::RetainedFiles(Log());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  // The old file knows only the archive; the plan seeds the live log at its end.
  const std::vector<vc::Checkpoint> old = {vc::AtChecksum((*files)[0].Checksum, 5, {})};
  const std::string old_text = vc::Encode(old);
  auto plan = vc::LoadPlan(data, kRuntimeSource, Log().string(), std::nullopt, vc::StartAtEnd);
  ASSERT_TRUE(plan);
  std::string new_text;
  const int steps =
      killstep::KillAtEachStep([&] { ASSERT_TRUE(vc::Write(data, kRuntimeSource, old)); },
                               [&] { return bool(plan->Apply(data, kRuntimeSource, {})); },
                               [&](const std::string&) {
                                 auto got = vc::Read(data, kRuntimeSource);
                                 ASSERT_TRUE(got) << got.error().Message();
                                 const std::string text = vc::Encode(*got);
                                 if (text != old_text) {
                                   if (new_text.empty()) new_text = text;
                                   EXPECT_EQ(text, new_text);
                                   EXPECT_EQ(got->size(), 2u);
                                 }
                               });
  EXPECT_EQ(steps, 5);
  auto final = vc::Read(data, kRuntimeSource);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->size(), 2u);
}

}  // namespace
}  // namespace wispen::endpoint::morvellan
