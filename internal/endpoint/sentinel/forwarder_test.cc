// Install, reconcile, remove and status against the stand-in Vector and a
// recording forwarder service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "internal/endpoint/morvellan/vector.h"
#include "internal/endpoint/sentinel/sentinel.h"
#include "internal/endpoint/sentinel/sentinel_detail.h"
#include "internal/endpoint/vectorcheckpoint/vectorcheckpoint.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::sentinel {
namespace {

namespace fs = std::filesystem;
namespace vc = vectorcheckpoint;

const std::string kFakeVector = WISPEN_FAKE_VECTOR;

// What the recording service was asked, and how it answers.
struct ServiceState {
  bool loaded = false;
  bool running = false;
  bool unit = false;
  std::string fail_load;
  std::vector<std::string> calls;
};

class RecordingService : public morvellan::Forwarder {
 public:
  explicit RecordingService(ServiceState& s) : s_(s) {}
  std::string Label() const override { return std::string(kServiceLabel); }
  wispen::Status Load() const override {
    s_.calls.push_back("load");
    if (!s_.fail_load.empty()) return errors::New(s_.fail_load);
    s_.loaded = s_.running = true;
    return {};
  }
  void RemoveUnits() const override {
    s_.calls.push_back("remove-units");
    s_.unit = false;
  }
  service::Status Status() const override {
    return {std::string(kServiceLabel), s_.loaded, s_.running, "", false, "test"};
  }
  bool Supported() const override { return true; }
  Result<bool> UnitCurrent(const std::string&, const std::string&) const override {
    return s_.unit;
  }
  Result<std::string> UnitPath() const override { return std::string("/unit"); }
  wispen::Status Unload() const override {
    s_.calls.push_back("unload");
    s_.loaded = s_.running = false;
    return {};
  }
  std::string UnsupportedReason() const override { return ""; }
  Result<std::string> WriteUnit(const std::string&, const std::string&) const override {
    s_.calls.push_back("write-unit");
    s_.unit = true;
    return std::string("/unit");
  }

 private:
  ServiceState& s_;
};

const auto kNow = std::chrono::sys_days(std::chrono::year(2026) / 5 / 11) + std::chrono::hours(22) +
                  std::chrono::milliseconds(20500);

class ForwarderTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("WISPEN_VECTOR_BIN", std::nullopt);
    SetEnv("FAKE_VECTOR_REFUSE", std::nullopt);
  }
  fs::path Dir() const { return ProgramData() / "Wispen" / "Endpoint" / "forwarders" / "sentinel"; }
  fs::path Log() const { return TempDir() / "logs" / "runtime.jsonl"; }
  InstallOptions Options() const {
    InstallOptions o;
    o.Endpoint = "https://dce.example.test/";
    o.DCRImmutableID = "dcr-0123456789abcdef0123456789abcdef";
    o.TenantID = "72f988bf-86f1-41af-91ab-2d7cd011db47";
    o.ClientID = "11111111-2222-3333-4444-555555555555";
    o.ClientSecret = "s3cr$t";
    o.LogPath = Log().string();
    o.VectorBin = kFakeVector;
    return o;
  }
  // Writes the live log and archives 1 to `archives`, each two lines.
  void WriteLogs(int archives) {
    for (int i = 0; i <= archives; ++i) {
      const std::string name = Log().string() + (i ? "." + std::to_string(i) : "");
      testutil::WriteFileOrDie(name, "{\"n\":" + std::to_string(i) + "}\n{\"x\":1}\n");
    }
  }
  // Checkpoint position by first-line checksum.
  std::map<uint64_t, int64_t> Positions() {
    auto cps = vc::Read(Dir() / "data", "wispen_runtime");
    EXPECT_TRUE(cps);
    return cps ? vc::ByChecksum(*cps) : std::map<uint64_t, int64_t>();
  }

  ServiceState svc_;
  testutil::Override<std::function<std::unique_ptr<morvellan::Forwarder>(
      const service::ForwarderSpec&)>>
      service_{newForwarderService,
               [this](const service::ForwarderSpec&) -> std::unique_ptr<morvellan::Forwarder> {
                 return std::make_unique<RecordingService>(svc_);
               }};
  testutil::Override<std::function<std::chrono::system_clock::time_point()>> clock_{
      detail::now, [] { return std::chrono::system_clock::time_point(kNow); }};
};

TEST_F(ForwarderTest, FirstInstallSendsTheLiveLogAndNewestArchiveOnly) {
  for (const char* read_from : {"beginning", "end"}) {
    SCOPED_TRACE(read_from);
    fs::remove_all(Dir());
    WriteLogs(5);
    InstallOptions o = Options();
    o.ReadFrom = read_from;
    auto r = DefaultInstall(o);
    ASSERT_TRUE(r) << r.error().Message();
    auto files = vc::RetainedFiles(Log());
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 6u);
    const auto positions = Positions();
    for (const vc::File& f : *files) {
      const bool seeded = f.Index >= 2 || std::string(read_from) == "end";
      auto it = positions.find(f.Checksum);
      if (seeded) {
        ASSERT_NE(it, positions.end()) << f.Path;
        EXPECT_EQ(it->second, f.End) << f.Path;
      } else {
        EXPECT_EQ(it, positions.end()) << f.Path;
      }
    }
    auto origin = detail::readOrigin(Dir() / "data");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->LogPath, Log().string());
  }
}

TEST_F(ForwarderTest, InstallRecordsTheTimeAndAVectorOnlyWhenNamed) {
  WriteLogs(0);
  testutil::Override find{morvellan::FindVector,
                          [](std::string_view explicit_path, bool) -> Result<morvellan::VectorBinary> {
                            std::string p = explicit_path.empty()
                                                ? sys::GetenvOr("WISPEN_VECTOR_BIN", kFakeVector)
                                                : std::string(explicit_path);
                            return morvellan::VectorBinary{p, "0.51.2"};
                          }};
  InstallOptions o = Options();
  o.VectorBin.clear();
  ASSERT_TRUE(DefaultInstall(o));
  auto s = ReadSettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->VectorBin, "");
  EXPECT_EQ(s->InstalledAt, "2026-05-11T22:00:20Z");
  SetEnv("WISPEN_VECTOR_BIN", kFakeVector);
  ASSERT_TRUE(DefaultInstall(o));
  EXPECT_EQ(ReadSettings()->VectorBin, kFakeVector);
}

TEST_F(ForwarderTest, FailedStartRemovesTheServiceAndNamesVectorsLog) {
  WriteLogs(0);
  svc_.fail_load = "start failed";
  auto r = DefaultInstall(Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "start failed; the service was removed, and Vector's own log is in " +
                (Dir() / "logs").string());
  EXPECT_EQ(svc_.calls.back(), "unload");
  EXPECT_FALSE(svc_.loaded);
}

TEST_F(ForwarderTest, ReconcileOfAnUnchangedForwarderFollowsItsFlags) {
  WriteLogs(1);
  ASSERT_TRUE(DefaultInstall(Options()));
  struct Case {
    bool restart, no_start;
    bool unchanged, restarted, not_started;
  };
  for (const Case& c : std::vector<Case>{{false, false, true, false, false},
                                         {true, false, false, true, false},
                                         {false, true, false, false, true}}) {
    SCOPED_TRACE(testing::Message() << c.restart << c.no_start);
    auto r = DefaultReconcile("", c.restart, c.no_start);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Unchanged, c.unchanged);
    EXPECT_EQ(r->Restarted, c.restarted);
    EXPECT_EQ(r->NotStarted, c.not_started);
    EXPECT_EQ(r->Warning, "");
    EXPECT_TRUE(svc_.running);
  }
}

TEST_F(ForwarderTest, ReconcileLeavesARunningServiceAloneWithNoStart) {
  WriteLogs(1);
  ASSERT_TRUE(DefaultInstall(Options()));
  // A new log whose archives must be seeded, while the service runs.
  const fs::path other = TempDir() / "other" / "runtime.jsonl";
  testutil::WriteFileOrDie(other, "{\"a\":1}\n");
  testutil::WriteFileOrDie(other.string() + ".1", "{\"b\":1}\n");
  svc_.calls.clear();
  auto r = DefaultReconcile(other.string(), false, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Warning.ends_with("the forwarder is running and is not to be restarted now"))
      << r->Warning;
  EXPECT_TRUE(r->NotStarted);
  EXPECT_TRUE(svc_.running);
  EXPECT_EQ(std::count(svc_.calls.begin(), svc_.calls.end(), "unload"), 0);
  EXPECT_EQ(ReadSettings()->LogPath, Log().string());
}

TEST_F(ForwarderTest, ReconcileWithoutAPreviousConfigDoesNothingWhenRefused) {
  WriteLogs(0);
  ASSERT_TRUE(DefaultInstall(Options()));
  fs::remove(Dir() / "vector.toml");
  svc_.calls.clear();
  SetEnv("FAKE_VECTOR_REFUSE", "bad sink");
  auto r = DefaultReconcile("", true, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Warning.starts_with("Vector rejected the config, and there is no previous one: "))
      << r->Warning;
  EXPECT_TRUE(r->Warning.ends_with("bad sink")) << r->Warning;
  EXPECT_FALSE(r->Restarted);
  EXPECT_TRUE(svc_.calls.empty());
  EXPECT_FALSE(fs::exists(Dir() / "vector.toml"));
}

TEST_F(ForwarderTest, ReconcileSkipsWithoutAForwarder) {
  auto r = DefaultReconcile("", true, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Skipped, "not installed");
  EXPECT_EQ(EncodeReconcileResult(*r), R"({"skipped":"not installed"})");
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(ForwarderTest, RemoveKeepsOrDeletesTheFolder) {
  WriteLogs(0);
  ASSERT_TRUE(DefaultInstall(Options()));
  ASSERT_TRUE(DefaultRemove(true));
  EXPECT_TRUE(fs::exists(Dir() / "forwarder.json"));
  EXPECT_FALSE(svc_.unit);
  ASSERT_TRUE(DefaultRemove(false));
  EXPECT_FALSE(fs::exists(Dir()));
  svc_.calls.clear();
  ASSERT_TRUE(DefaultRemove(false));
  EXPECT_TRUE(svc_.calls.empty());
}

TEST_F(ForwarderTest, LastVectorProblemReadsTheNewestLog) {
  const fs::path logs = TempDir() / "vlogs";
  EXPECT_EQ(detail::lastVectorProblem(logs), "");
  testutil::WriteFileOrDie(logs / "vector-2026-05-10.log",
                           R"({"timestamp":"t0","message":"old","metadata":{"level":"WARN"}})" "\n");
  testutil::WriteFileOrDie(
      logs / "vector-2026-05-11.log",
      "{\"timestamp\":\"2026-05-11T10:00:00Z\",\"message\":\"first\",\"metadata\":{\"level\":\"WARN\"}}\n"
      "{\"timestamp\":\"2026-05-11T11:00:00Z\",\"message\":\"401 from the endpoint\","
      "\"metadata\":{\"level\":\"ERROR\"}}\n\n  \n");
  testutil::WriteFileOrDie(logs / "other.log", "not this\n");
  EXPECT_EQ(detail::lastVectorProblem(logs), "2026-05-11T11:00:00Z ERROR 401 from the endpoint");
  testutil::WriteFileOrDie(logs / "vector-2026-05-12.log", "{\"a\":1}\n  plain text line  \n");
  EXPECT_EQ(detail::lastVectorProblem(logs), "plain text line");
  testutil::WriteFileOrDie(logs / "vector-2026-05-13.log", "{\"message\":\"\",\"timestamp\":\"t\"}\n");
  EXPECT_EQ(detail::lastVectorProblem(logs), "{\"message\":\"\",\"timestamp\":\"t\"}");
}

TEST_F(ForwarderTest, PruneRemovesVectorLogsOlderThanAWeek) {
  const fs::path logs = TempDir() / "vlogs";
  auto write = [&](const char* name, std::chrono::hours age) {
    testutil::WriteFileOrDie(logs / name, "x\n");
    const auto t = std::chrono::system_clock::time_point(kNow) - age;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes((logs / name).c_str(), tv), 0);
  };
  write("vector-2026-05-01.log", std::chrono::hours(24 * 8));
  write("vector-2026-05-06.log", std::chrono::hours(24 * 6));
  write("keep-2026-05-01.log", std::chrono::hours(24 * 30));
  detail::pruneVectorLogs(logs);
  EXPECT_FALSE(fs::exists(logs / "vector-2026-05-01.log"));
  EXPECT_TRUE(fs::exists(logs / "vector-2026-05-06.log"));
  EXPECT_TRUE(fs::exists(logs / "keep-2026-05-01.log"));
}

}  // namespace
}  // namespace wispen::endpoint::sentinel
