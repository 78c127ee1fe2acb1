#include "runtimes/openclaw/store/collect.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtimes/openclaw/store/collect_json.h"
#include "runtimes/openclaw/store/fixture_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::openclawsession {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;

class OpenClawCollectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    dir_ = TempDir() / "oc";
    state_ = TempDir() / "state" / "openclaw-sessions.json";
  }
  CollectOptions Options() {
    CollectOptions o;
    o.OpenClawDir = dir_.string();
    o.StatePath = state_.string();
    o.Write = true;
    o.LogPath = (TempDir() / "log.jsonl").string();
    o.UserMode = true;
    return o;
  }
  State Load() {
    auto s = LoadState(state_.string());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : State{};
  }
  Cursor CursorOf(const fs::path& file, std::string_view profile = "main", std::string_view id = "s1") {
    State s = Load();
    return s.traces->at(std::string(profile) + ":" + std::string(id) + ":" + file.string());
  }

  fs::path dir_, state_;
  std::vector<mo::Event> emitted_;
  int fail_at_ = 0;
  testutil::Override<std::function<Status(const mo::Event&, const CollectOptions&)>> emit_{
      emitEvent, [this](const mo::Event& e, const CollectOptions&) -> Status {
        if (fail_at_ > 0 && static_cast<int>(emitted_.size()) + 1 == fail_at_) {
          fail_at_ = 0;
          return errors::New("disk full");
        }
        emitted_.push_back(e);
        return {};
      }};
};

TEST_F(OpenClawCollectTest, OnceThenOnlyWhatIsNew) {
  const fs::path file = fixture::SessionFile(dir_);
  fixture::Write(file, fixture::kSession);
  fixture::Touch(file, 1800000000);
  auto got = CollectOnce(Options());
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(got.summary.traces, 1);
  EXPECT_EQ(got.summary.traces_changed, 1);
  EXPECT_EQ(got.summary.events_emitted, 6);
  EXPECT_EQ(emitted_.size(), 6u);
  Cursor c = CursorOf(file);
  EXPECT_EQ(c.last_order, 6);
  EXPECT_EQ(c.updated_at_ms, 1800000000000);

  got = CollectOnce(Options());
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.summary.events_emitted, 0);
  EXPECT_EQ(got.summary.traces_changed, 0);

  fixture::Append(file, R"({"type":"message","id":"m3","message":{"role":"user","content":"more"}})" "\n");
  fixture::Touch(file, 1800000100);
  got = CollectOnce(Options());
  ASSERT_FALSE(got.error);
  ASSERT_EQ(emitted_.size(), 7u);
  EXPECT_EQ(emitted_[6].prompt->text, "more");
  EXPECT_EQ(emitted_[6].event.id, fixture::EventID("main:s1:7:m3:1:user:prompt"));

  // Older than the cursor's time: not read at all.
  fixture::Append(file, R"({"type":"message","id":"m4","message":{"role":"user","content":"late"}})" "\n");
  fixture::Touch(file, 1700000000);
  got = CollectOnce(Options());
  ASSERT_FALSE(got.error);
  EXPECT_EQ(emitted_.size(), 7u);
  EXPECT_EQ(CursorOf(file).last_order, 7);

  // Rewritten shorter than the cursor: read from the start again.
  fixture::Write(file, R"({"type":"session","id":"s1","cwd":"/w"})" "\n"
                       R"({"type":"message","id":"n1","message":{"role":"user","content":"anew"}})" "\n");
  fixture::Touch(file, 1800000200);
  got = CollectOnce(Options());
  ASSERT_FALSE(got.error);
  ASSERT_EQ(emitted_.size(), 9u);
  EXPECT_EQ(emitted_[7].event.id, fixture::EventID("main:s1:1:s1:session:session.started"));
  EXPECT_EQ(emitted_[8].prompt->text, "anew");
  EXPECT_EQ(CursorOf(file).last_order, 2);
}

TEST_F(OpenClawCollectTest, FailedEmissionKeepsWhatWasWritten) {
  const fs::path first = fixture::SessionFile(dir_);
  const fs::path second = fixture::SessionFile(dir_, "zeta", "s2.jsonl");
  fixture::Write(first, fixture::kSession);
  fixture::Write(second, R"({"type":"session","id":"s2"})" "\n");
  fixture::Touch(first, 1800000000);
  fixture::Touch(second, 1800000001);
  fail_at_ = 3;
  auto got = CollectOnce(Options());
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "OpenClaw trace s1: disk full");
  EXPECT_EQ(got.summary.errors, 1);
  EXPECT_EQ(got.summary.traces_changed, 1);  // the second trace
  Cursor c = CursorOf(first);
  EXPECT_EQ(c.last_order, 2);
  EXPECT_EQ(c.updated_at_ms, 0);
  EXPECT_EQ(CursorOf(second, "zeta", "s2").last_order, 1);

  emitted_.clear();
  got = CollectOnce(Options());
  ASSERT_FALSE(got.error);
  ASSERT_EQ(emitted_.size(), 4u);
  EXPECT_EQ(emitted_[0].event.action, "agent.message");
}

TEST_F(OpenClawCollectTest, NoStoreAndBadState) {
  auto got = CollectOnce(Options());
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.summary.traces, 0);
  EXPECT_EQ(testutil::ReadFileOrDie(state_), "{\n  \"version\": 1,\n  \"traces\": {}\n}");

  // Printing with a blank state path reads and writes no cursor file.
  fixture::Write(fixture::SessionFile(dir_), fixture::kSession);
  CollectOptions o = Options();
  o.StatePath = "  ";
  o.Write = false;
  o.Print = true;
  fs::remove(state_);
  got = CollectOnce(o);
  ASSERT_FALSE(got.error);
  EXPECT_EQ(emitted_.size(), 6u);
  EXPECT_FALSE(fs::exists(state_));

  fixture::Write(state_, "[1,");
  got = CollectOnce(Options());
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->Message().starts_with("read OpenClaw collector state " + state_.string() + ": "))
      << got.error->Message();
  EXPECT_EQ(got.summary.traces, 1);
}

}  // namespace
}  // namespace wispen::openclawsession
