// The reconcile's rules for the forwarder service (restart, registration,
// stopping for the checkpoints) against a scripted forwarder, over a
// connection written by hand, and its one-line messages.
#include "internal/endpoint/morvellan/reconcile.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <optional>

#include "internal/endpoint/morvellan/forwarder.h"
#include "internal/endpoint/morvellan/forwarder_config.h"
#include "internal/morvellan/morvellan.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::morvellan {
namespace {

namespace rwm = wispen::morvellan;

// A forwarder that answers from its fields and records the operations
// called, in order.
class RecForwarder : public Forwarder,
                     public installedForwarder,
                     public registrationRestorer,
                     public stoppedStarter {
 public:
  bool supported = true;
  bool installed = true;
  bool restores = false;
  bool starts_when_stopped = false;
  mutable bool running = true;
  bool unit_current = true;
  std::optional<std::string> load_fails, write_unit_fails;
  mutable std::vector<std::string> ops;

  std::string Label() const override { return "rec"; }
  wispen::Status Load() const override {
    ops.push_back("load");
    if (load_fails) return errors::New(*load_fails);
    running = true;
    return {};
  }
  void RemoveUnits() const override { ops.push_back("remove-units"); }
  service::Status Status() const override {
    service::Status s;
    s.Running = running;
    return s;
  }
  bool Supported() const override { return supported; }
  Result<bool> UnitCurrent(const std::string&, const std::string&) const override {
    return unit_current;
  }
  Result<std::string> UnitPath() const override { return std::string("/units/rec.service"); }
  wispen::Status Unload() const override {
    ops.push_back("unload");
    running = false;
    return {};
  }
  std::string UnsupportedReason() const override { return "no service manager here"; }
  Result<std::string> WriteUnit(const std::string&, const std::string&) const override {
    ops.push_back("write-unit");
    if (write_unit_fails) return errors::New(*write_unit_fails);
    return std::string("/units/rec.service");
  }
  bool Installed() const override { return installed; }
  bool RestoresRegistration() const override { return restores; }
  bool StartsWhenStopped() const override { return starts_when_stopped; }
};

class ReconcileRulesTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("WISPEN_VECTOR_BIN", std::nullopt);
    SetEnv("FAKE_VECTOR_REFUSE", std::nullopt);
    testutil::WriteFileOrDie(Log(), "{\"event\":1}\n");
    // A connection as connect leaves it, made by hand.
    rwm::Enrollment e;
    e.IngestURL = "https://ingest.wispen.invalid";
    e.DeviceID = "dev1";
    e.OrganizationID = "A";
    e.VectorBin = WISPEN_FAKE_VECTOR;
    e.PrivacyMode = "standard";
    e.MetadataHash = "plain";
    ASSERT_TRUE(rwm::SaveEnrollment(true, e));
    ASSERT_TRUE(rwm::WriteSecrets(true, "wsp_device_0123456789abcdef"));
    auto text = RenderVectorConfig({Log().string(), e.IngestURL, rwm::SecretsPath(true).string(),
                                    rwm::DataDir(true).string(), "standard", "plain", ""});
    ASSERT_TRUE(text) << text.error().Message();
    rendered_ = *text;
    testutil::WriteFileOrDie(rwm::VectorConfigPath(true), rendered_);
  }
  fs::path Log() const { return TempDir() / "logs" / "runtime.jsonl"; }
  ReconcileOutcome Run(const RecForwarder& f, bool restart, bool no_start) {
    f.ops.clear();
    return ReconcileForwarder(true, Log().string(), &f, restart, no_start);
  }
  std::string rendered_;
};

TEST_F(ReconcileRulesTest, FirstRunSettlesThenTheServiceRules) {
  // No connection record yet: it is recorded, with the forwarder stopped
  // and started again.
  RecForwarder f;
  auto [first, st] = Run(f, false, false);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(first.Warning, "");
  EXPECT_TRUE(first.ConnectionSettled);
  EXPECT_TRUE(first.Restarted);
  EXPECT_EQ(f.ops, (std::vector<std::string>{"unload", "load"}));
  EXPECT_EQ(Message(first),
            "Wispen Cloud forwarder: recorded where its connection is in the runtime log and "
            "restarted it.");

  struct Case {
    const char* name;
    std::function<void(RecForwarder&)> setup;
    bool restart, no_start;
    std::vector<std::string> ops;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"current, no restart asked", [](RecForwarder&) {}, false, false, {},
       "Wispen Cloud forwarder config is current."},
      {"current, restart asked", [](RecForwarder&) {}, true, false, {"load"},
       "Wispen Cloud forwarder config is current; the forwarder restarted so it reads the "
       "current runtime log."},
      {"files only", [](RecForwarder&) {}, true, true, {},
       "Wispen Cloud forwarder config is current."},
      {"stopped stays stopped", [](RecForwarder& f) { f.running = false; }, true, false, {},
       "Wispen Cloud forwarder config is current."},
      {"a supervised one starts when stopped",
       [](RecForwarder& f) {
         f.running = false;
         f.starts_when_stopped = true;
       },
       true, false, {"load"},
       "Wispen Cloud forwarder config is current; the forwarder restarted so it reads the "
       "current runtime log."},
      {"restart fails", [](RecForwarder& f) { f.load_fails = "boom"; }, true, false, {"load"},
       "Wispen Cloud forwarder: the forwarder could not be restarted and may be stopped; check "
       "`wispen endpoint status`: boom"},
      {"unit rewritten", [](RecForwarder& f) { f.unit_current = false; }, false, false,
       {"write-unit", "load"},
       "Wispen Cloud forwarder service unit updated and the forwarder restarted."},
      {"unit rewritten, files only", [](RecForwarder& f) { f.unit_current = false; }, true, true,
       {"write-unit"},
       "Wispen Cloud forwarder service unit updated; it takes effect when the forwarder next "
       "starts."},
      {"unit write fails",
       [](RecForwarder& f) {
         f.unit_current = false;
         f.write_unit_fails = "read-only";
       },
       true, false, {"write-unit"},
       "Wispen Cloud forwarder: could not update the forwarder service unit: read-only"},
      {"unit rewritten, restart fails",
       [](RecForwarder& f) {
         f.unit_current = false;
         f.load_fails = "boom";
       },
       false, false, {"write-unit", "load"}, ""},
      {"registration restored",
       [](RecForwarder& f) {
         f.installed = false;
         f.restores = true;
       },
       false, false, {"write-unit", "load"},
       "Wispen Cloud forwarder service registered again and started."},
      {"registration restored, files only",
       [](RecForwarder& f) {
         f.installed = false;
         f.restores = true;
       },
       false, true, {"write-unit"},
       "Wispen Cloud forwarder service registered again; it starts when services are next "
       "started."},
      {"registration restored, start fails",
       [](RecForwarder& f) {
         f.installed = false;
         f.restores = true;
         f.load_fails = "boom";
       },
       false, false, {"write-unit", "load"},
       "Wispen Cloud forwarder: forwarder service registered again but it could not be started: "
       "boom"},
      {"not installed", [](RecForwarder& f) { f.installed = false; }, true, false, {},
       "Wispen Cloud forwarder not reconciled: forwarder service is not installed "
       "(/units/rec.service)"},
      {"unsupported", [](RecForwarder& f) { f.supported = false; }, true, false, {},
       "Wispen Cloud forwarder not reconciled: no service manager here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecForwarder g;
    c.setup(g);
    auto [r, err] = Run(g, c.restart, c.no_start);
    ASSERT_TRUE(err) << err.error().Message();
    EXPECT_EQ(g.ops, c.ops);
    if (std::string_view(c.name) == "unit rewritten, restart fails") {
      EXPECT_EQ(Message(r), fmt::format("Wispen Cloud forwarder: forwarder updated ({}) but it "
                                        "could not be restarted: boom",
                                        rwm::VectorConfigPath(true).string()));
    } else {
      EXPECT_EQ(Message(r), c.message);
    }
    EXPECT_EQ(testutil::ReadFileOrDie(rwm::VectorConfigPath(true)), rendered_);
  }
}

TEST_F(ReconcileRulesTest, CheckpointsToRewriteNeedTheForwarderStopped) {
  RecForwarder f;
  ASSERT_TRUE(Run(f, false, false).second);
  // A corrupt checkpoints file has to be rewritten, which Vector must not
  // be running for.
  const fs::path checkpoints = rwm::DataDir(true) / "wispen_runtime" / "checkpoints.json";
  testutil::WriteFileOrDie(checkpoints, "{not json");
  auto [kept, st] = Run(f, false, true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(kept.Warning,
            "kept the existing config: the forwarder's checkpoints have to be brought in line "
            "with the runtime log it reads, which needs the running forwarder stopped; run "
            "`wispen endpoint repair` to do it");
  EXPECT_TRUE(f.ops.empty());
  EXPECT_EQ(testutil::ReadFileOrDie(checkpoints), "{not json");

  auto [settled, st2] = Run(f, false, false);
  ASSERT_TRUE(st2) << st2.error().Message();
  EXPECT_TRUE(settled.ConnectionSettled);
  EXPECT_TRUE(settled.Restarted);
  EXPECT_EQ(f.ops, (std::vector<std::string>{"unload", "load"}));
  EXPECT_NE(testutil::ReadFileOrDie(checkpoints), "{not json");
}

TEST(ReconcileMessage, FirstMatchWinsAndTheJSONLeavesOutEmptyMembers) {
  ReconcileResult r;
  EXPECT_EQ(Message(r), "");
  EXPECT_EQ(ReconcileResultJSON(r), "{}");
  r.VectorConfig = "/c/vector.toml";
  r.Updated = true;
  EXPECT_EQ(Message(r),
            "Wispen Cloud forwarder config updated (/c/vector.toml); it takes effect when the "
            "forwarder next starts.");
  r.Restarted = true;
  EXPECT_EQ(Message(r),
            "Wispen Cloud forwarder config updated and the forwarder restarted (/c/vector.toml).");
  r.UnitUpdated = true;
  EXPECT_EQ(Message(r),
            "Wispen Cloud forwarder config and service unit updated and the forwarder restarted.");
  r.Draining = "kept the forwarder's previous config: x";
  EXPECT_EQ(Message(r), "Wispen Cloud forwarder: kept the forwarder's previous config: x.");
  r.Warning = "w \"q\"";
  EXPECT_EQ(Message(r), "Wispen Cloud forwarder: w \"q\"");
  r.stopped = true;
  EXPECT_EQ(ReconcileResultJSON(r),
            R"({"vector_config":"/c/vector.toml","updated":true,"unit_updated":true,)"
            R"("restarted":true,"warning":"w \"q\"","draining":"kept the forwarder's previous )"
            R"(config: x"})");
}

}  // namespace
}  // namespace wispen::endpoint::morvellan
