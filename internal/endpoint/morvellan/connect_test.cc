// Connect and disconnect end to end against the loopback fake cloud, the
// stand-in Vector and the directory stand-in of the forwarder service.
#include "internal/endpoint/morvellan/connect.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/account/cloudfake/cloudfake_test.h"
#include "internal/endpoint/morvellan/killstep_test.h"
#include "internal/endpoint/morvellan/standin_forwarder.h"
#include "internal/endpoint/morvellan/status.h"
#include "internal/endpoint/siempack/siempack.h"
#include "lib/context/context.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::morvellan {
namespace {

namespace cf = account::cloudfake;
namespace vc = vectorcheckpoint;
namespace wm = wispen::morvellan;

const std::string kAccountPath = "/api/cli/enroll/account";
const std::string kRuntimePath = "/v1/ingest/runtime";

// A runtime-log line of exactly `size` bytes with its newline.
std::string LineOf(size_t size, char fill = 'x') {
  const std::string head = "{\"event\":{\"action\":\"tool.call\"},\"pad\":\"";
  const std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), fill) + tail;
}

// The stand-in Vector's pause between two passes over the log.
constexpr int kVectorPassMs = 40;

class ConnectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("FAKE_VECTOR_INTERVAL_MS", std::to_string(kVectorPassMs));
    SetEnv("WISPEN_VECTOR_BIN", std::nullopt);
    forwarder_ = NewDirectoryForwarder(TempDir() / "services", true);
    Answer("A", "Acme");
  }
  void TearDown() override {
    (void)forwarder_->Unload();
    TempHomeTest::TearDown();
  }

  fs::path Log() const { return TempDir() / "logs" / "runtime.jsonl"; }
  fs::path Unit() const { return TempDir() / "services" / Label() / "unit.json"; }
  static std::string Label() { return "com.wispen.endpoint.morvellan-forwarder"; }
  static std::string Key(const std::string& org) { return "wsp_device_key-" + org; }

  // The account enrolment answers for organisation `org` from now on.
  void Answer(const std::string& org, const std::string& name = "") {
    std::string body =
        fmt::format(R"({{"device_id":"dev1","device_key":"{}","key_prefix":"wsp_device_ke",)"
                    R"("ingest_url":"{}/","organization_id":"{}","organization_name":"{}",)"
                    R"("email":"a@b.test","scopes":["ingest"]}})",
                    Key(org), cloud_.BaseURL(), org, name);
    cloud_.Script(kAccountPath, {200, body});
  }

  ConnectOptions Options() {
    ConnectOptions o;
    o.UserMode = true;
    o.LogPath = Log().string();
    o.VectorBin = WISPEN_FAKE_VECTOR;
    o.forwarder = forwarder_.get();
    o.Account = AccountEnrollOptions{cloud_.BaseURL() + "/", "wsp_cli_tok", {}, {}};
    o.Enroll.BaseURL = cloud_.BaseURL();
    o.Out = &out_;
    return o;
  }
  Result<ConnectResult> Connect(const ConnectOptions& o) {
    return morvellan::Connect(context::Context::Background(), o);
  }
  Result<ConnectResult> Connect() { return Connect(Options()); }

  // The lines the ingest service accepted with organisation `org`'s key:
  // those of the requests since it last began accepting.
  std::vector<std::string> Accepted(const std::string& org) const {
    std::vector<std::string> out;
    const auto all = cloud_.RequestsTo(kRuntimePath);
    for (size_t i = accepting_since_; i < all.size(); ++i) {
      const cf::Recorded& r = all[i];
      if (r.Header("Authorization") != "Bearer " + Key(org)) continue;
      std::string_view body = r.body;
      for (size_t nl; (nl = body.find('\n')) != std::string_view::npos;
           body.remove_prefix(nl + 1)) {
        out.emplace_back(body.substr(0, nl + 1));
      }
    }
    return out;
  }
  // Waits until `count` lines were accepted for `org`, then four more
  // passes of the stand-in Vector, so that a line sent twice would show.
  void WaitAccepted(const std::string& org, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Accepted(org).size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * kVectorPassMs));
  }
  // Waits until the stand-in Vector made `count` runtime requests.
  void WaitForPosts(size_t count) {
    ASSERT_TRUE(cloud_.WaitFor(kRuntimePath, count, std::chrono::seconds(20)))
        << "the stand-in Vector sent " << cloud_.RequestsTo(kRuntimePath).size();
  }

  cf::FakeCloud cloud_;
  std::unique_ptr<Forwarder> forwarder_;
  cli::StringWriter out_;
  // Runtime requests before this index were refused.
  size_t accepting_since_ = 0;
  void Refuse() { cloud_.Script(kRuntimePath, {503, "{}"}); }
  void Accept() {
    accepting_since_ = cloud_.RequestsTo(kRuntimePath).size();
    cloud_.Script(kRuntimePath, {200, "{}"});
  }
  testutil::Override<
      std::function<void(const context::Context&, bool, const std::string&, const BackfillReport&)>>
      report_{ReportBackfill, [this](const context::Context&, bool, const std::string& url,
                                     const BackfillReport& r) {
                reports_.push_back(fmt::format("{} {} {}", url, r.SessionCount, r.EventCount));
              }};
  std::vector<std::string> reports_;
};

TEST_F(ConnectTest, FirstConnectForwardsOnlyWhatIsWrittenAfterIt) {
  const std::string before = LineOf(100, 'b');
  testutil::WriteFileOrDie(Log(), before);
  testutil::WriteFileOrDie(Log().string() + ".1", LineOf(80, 'o'));
  auto r = Connect();
  ASSERT_TRUE(r) << r.error().Message() << "\n" << out_.str();
  EXPECT_EQ(out_.str(),
            fmt::format("Using Vector 0.51.2 at {}\n"
                        "Account authorized device enrollment for Acme (device dev1, key "
                        "wsp_device_ke)\n",
                        WISPEN_FAKE_VECTOR));
  EXPECT_EQ(r->Enrollment.DeviceID, "dev1");
  EXPECT_EQ(r->Enrollment.IngestURL, cloud_.BaseURL());
  EXPECT_EQ(r->Enrollment.DashboardURL, cloud_.BaseURL());
  EXPECT_EQ(r->Enrollment.PrivacyMode, "standard");
  EXPECT_EQ(r->Enrollment.MetadataHash, "plain");
  EXPECT_EQ(r->UnitPath, Unit().string());
  EXPECT_EQ(r->Forwarder, Label());
  EXPECT_FALSE(r->ReEnrolled);
  EXPECT_TRUE(r->ForwarderState.Loaded);
  EXPECT_TRUE(r->ForwarderState.Running);
  EXPECT_FALSE(r->Backfill);
  EXPECT_EQ(ConnectResultJSON(*r).find(Key("A")), std::string::npos);
  EXPECT_TRUE(wm::Connected(true));
  EXPECT_FALSE(wm::ConnectIncomplete(true));
  // The key is in the secrets file and nowhere else.
  for (const auto& e : fs::recursive_directory_iterator(UserBaseDir())) {
    if (!e.is_regular_file()) continue;
    const bool has = testutil::ReadFileOrDie(e.path()).find(Key("A")) != std::string::npos;
    EXPECT_EQ(has, e.path() == wm::SecretsPath(true)) << e.path();
  }
  auto cfg = runtimelog::config::Load(true);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_TRUE(cfg->managed_ingest);
  EXPECT_TRUE(cfg->managed_ingest->enabled);
  EXPECT_EQ(cfg->managed_ingest->organization_id, "A");
  EXPECT_EQ(cfg->managed_ingest->device_id, "dev1");
  // Every retained file starts at its end.
  auto cps = vc::Read(wm::DataDir(true), kRuntimeSource);
  ASSERT_TRUE(cps);
  auto files = vc::RetainedFiles(Log());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  const auto by = vc::ByChecksum(*cps);
  for (const vc::File& f : *files) EXPECT_EQ(by.at(f.Checksum), f.End) << f.Path;
  EXPECT_EQ(reports_, std::vector<std::string>{cloud_.BaseURL() + " 0 0"});

  // A line written now reaches the ingest service, alone, with the key.
  const std::string after = LineOf(90, 'n');
  testutil::WriteFileOrDie(Log(), before + after);
  WaitForPosts(1);
  EXPECT_EQ(Accepted("A"), std::vector<std::string>{after});
}

// An earlier version's folder still queuing events for the standard
// settings: a metadata-only connect is refused before anything is enrolled.
TEST_F(ConnectTest, LegacyQueueRefusesReshapingBeforeEnrolment) {
  testutil::WriteFileOrDie(Log(), LineOf(100));
  wm::Enrollment e;
  e.DeviceID = "dev1";
  e.OrganizationID = "A";
  e.IngestURL = cloud_.BaseURL();
  e.PrivacyMode = "standard";
  ASSERT_TRUE(wm::SaveEnrollment(true, e));
  std::string ledger(24, '\0');
  ledger[0] = 10;
  ledger[16] = 6;
  testutil::WriteFileOrDie(wm::DataDir(true) / "buffer" / "v2" / "sink" / "buffer.db", ledger);
  ConnectOptions o = Options();
  o.PrivacyMode = "metadata-only";
  auto r = Connect(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the forwarder an earlier Wispen version set up still has 3 events queued on disk "
            "that it could not send, written for Standard; connect with its settings (privacy "
            "mode, metadata hash and log path) first so they are sent, change them once a "
            "connect or repair has switched the forwarder over, or remove " +
                (wm::DataDir(true) / "buffer").string() + " to discard them");
  EXPECT_TRUE(cloud_.RequestsTo(kAccountPath).empty());
  EXPECT_FALSE(wm::ConnectIncomplete(true));
  EXPECT_FALSE(fs::exists(wm::SecretsPath(true)));
}

class RefusingForwarder : public DirectoryForwarder {
 public:
  using DirectoryForwarder::DirectoryForwarder;
  bool Supported() const override { return false; }
  std::string UnsupportedReason() const override { return "no service manager here"; }
};

TEST_F(ConnectTest, UnsupportedServiceManagerTouchesNothing) {
  RefusingForwarder refusing(TempDir() / "services", Label(), {}, {});
  ConnectOptions o = Options();
  o.forwarder = &refusing;
  auto r = Connect(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no service manager here");
  EXPECT_FALSE(fs::exists(wm::Dir(true)));
  EXPECT_TRUE(cloud_.RequestsTo(kAccountPath).empty());
}

TEST_F(ConnectTest, FailureAfterApprovalLeavesTheMarkerAndTheNextConnectFinishes) {
  testutil::WriteFileOrDie(Log(), LineOf(100));
  const fs::path folder = TempDir() / "services" / Label();
  testutil::WriteFileOrDie(folder / "fail-load", "the service would not start\n");
  auto r = Connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "connect incomplete after the device was approved; fix the cause and run `wispen "
            "endpoint connect` again: forwarder installed at " +
                Unit().string() + " but could not be started: the service would not start");
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_TRUE(wm::ConnectIncomplete(true));
  EXPECT_FALSE(wm::Connected(true));
  const ManagedIngestStatus st = CloudStatus(true, std::nullopt, true);
  EXPECT_TRUE(st.ConnectIncomplete);
  EXPECT_FALSE(st.Enabled);
  const std::string calls = testutil::ReadFileOrDie(folder / "calls.log");
  EXPECT_NE(calls.find("load\nunload\nremove-units\n"), std::string::npos) << calls;

  // The next connect reuses the install id and finishes.
  fs::remove(folder / "fail-load");
  const std::string install_id = wm::ReadInstallID(true);
  ASSERT_EQ(install_id.size(), 32u);
  r = Connect();
  ASSERT_TRUE(r) << r.error().Message();
  auto sent = cloud_.RequestsTo(kAccountPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].body.find("\"install_id\":\"" + install_id + "\""), std::string::npos);
  EXPECT_TRUE(wm::Connected(true));

  // A failing re-connect leaves the running forwarder alone.
  testutil::WriteFileOrDie(folder / "calls.log", "");
  testutil::WriteFileOrDie(folder / "fail-write-unit", "no room\n");
  r = Connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "re-connect incomplete: the server has already rotated this device's key"))
      << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with(": no room")) << r.error().Message();
  EXPECT_EQ(testutil::ReadFileOrDie(folder / "calls.log").find("unload"), std::string::npos);
  EXPECT_TRUE(fs::exists(Unit()));
  auto marker = wm::loadConnectPending(true);
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->Reconnect);
  EXPECT_TRUE(CloudStatus(true, std::nullopt, true).Message.starts_with("re-connect incomplete"));
}

TEST_F(ConnectTest, LedgerKeepsWhatAnOrganizationNeverHadConfirmed) {
  const std::string first = LineOf(100, 'f');
  testutil::WriteFileOrDie(Log(), first);
  ASSERT_TRUE(Connect());
  // 150 bytes the cloud does not confirm.
  Refuse();
  const std::string unconfirmed = LineOf(150, 'u');
  testutil::WriteFileOrDie(Log(), first + unconfirmed);
  WaitForPosts(1);
  EXPECT_EQ(UnsentBytes(true, Log(), nullptr), 150);

  Answer("B");
  ASSERT_TRUE(Connect());
  const uint64_t crc = vc::crc64Checksum(first);
  const fs::path ledger = ForwardLedgerPath(Log());
  EXPECT_EQ(
      testutil::ReadFileOrDie(ledger),
      fmt::format(
          R"({{"organizations":{{"A":{{"runtime":[{{"checksum":{},"confirmed":100,"end":250}}]}}}}}})",
          crc));
  EXPECT_EQ(fs::status(ledger).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(UnsentBytes(true, Log(), nullptr), 0);

  // Back to A: exactly those 150 bytes are staged, the entry and the file go.
  Accept();
  Answer("A");
  auto r = Connect();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Backfill);
  EXPECT_EQ(r->Backfill->Bytes, 150);
  EXPECT_EQ(testutil::ReadFileOrDie(siempack::BackfillLogPath(Log().string())), unconfirmed);
  // A's entry is gone; B's connection ended with everything confirmed.
  EXPECT_EQ(
      testutil::ReadFileOrDie(ledger),
      fmt::format(
          R"({{"organizations":{{"B":{{"runtime":[{{"checksum":{},"confirmed":250,"end":250}}]}}}}}})",
          crc));
  // The stand-in Vector sends them to A once; B got none of the old lines.
  WaitAccepted("A", 1);
  EXPECT_EQ(Accepted("A"), std::vector<std::string>{unconfirmed});
  EXPECT_TRUE(Accepted("B").empty());
}

TEST_F(ConnectTest, UnconfirmedBackfillBecomesTheLinesFile) {
  testutil::WriteFileOrDie(Log(), LineOf(100));
  const fs::path data = TempDir() / "data";
  auto files = vc::RetainedFiles(Log());
  ASSERT_TRUE(files);
  ASSERT_TRUE(recordConnection(data, "A", Log(), *files, {}, {}));
  const fs::path backfill = siempack::BackfillLogPath(Log().string());
  std::string staged;
  for (int i = 0; i < 10; ++i) staged += LineOf(100, char('a' + i));
  testutil::WriteFileOrDie(backfill, staged);
  auto di = vc::DevInode(backfill);
  ASSERT_TRUE(di);
  vc::Checkpoint cp;
  cp.FingerprintJSON = fmt::format("{{\"dev_inode\":[{},{}]}}", di->first, di->second);
  cp.Position = 400;
  ASSERT_TRUE(vc::Write(data, kBackfillSource, {cp}));
  ASSERT_TRUE(ledgerConnection(data, Log(), "A", connectionState(data, nullptr).record));
  EXPECT_EQ(testutil::ReadFileOrDie(forwardLedgerLinesPath(Log(), "A")), staged.substr(400));
  auto ledgers = loadForwardLedgers(Log());
  ASSERT_TRUE(ledgers);
  EXPECT_TRUE(ledgers->Organizations.at("A").Lines);
  EXPECT_FALSE(fs::exists(backfill));
  EXPECT_FALSE(fs::exists(data));
  // Nothing confirmed: the backfill file itself becomes the lines file.
  ASSERT_TRUE(recordConnection(data, "A", Log(), *files, {}, {}));
  testutil::WriteFileOrDie(backfill, staged);
  ASSERT_TRUE(ledgerConnection(data, Log(), "A", connectionState(data, nullptr).record));
  EXPECT_EQ(testutil::ReadFileOrDie(forwardLedgerLinesPath(Log(), "A")), staged);
  // Disconnect with no log path records nothing; the uninstall removes all.
  EXPECT_TRUE(ledgerDisconnect(true, ""));
  ASSERT_TRUE(RemoveForwardLedger(Log()));
  EXPECT_FALSE(fs::exists(ForwardLedgerPath(Log())));
  EXPECT_FALSE(fs::exists(forwardLedgerLinesPath(Log(), "A")));
}

TEST_F(ConnectTest, InterruptedFolderSwapIsFinished) {
  testutil::WriteFileOrDie(Log(), LineOf(100));
  const fs::path data = TempDir() / "data";
  auto files = vc::RetainedFiles(Log());
  ASSERT_TRUE(files);
  ASSERT_TRUE(recordConnection(data, "A", Log(), *files, {}, {}));
  ASSERT_TRUE(recordConnection(data, "B", Log(), *files, {}, {}));
  EXPECT_EQ(connectionState(data, nullptr).organization_id, "B");
  EXPECT_FALSE(fs::exists(data.string() + ".new"));
  // The old folder moved aside with the new one complete: the new one wins.
  fs::rename(data, data.string() + ".old");
  ASSERT_TRUE(recordConnection(TempDir() / "other", "C", Log(), *files, {}, {}));
  fs::rename(TempDir() / "other", data.string() + ".new");
  ASSERT_TRUE(finishDataDirSwap(data));
  EXPECT_EQ(connectionState(data, nullptr).organization_id, "C");
  EXPECT_FALSE(fs::exists(data.string() + ".old"));
  // Only the old one left: it is put back.
  fs::rename(data, data.string() + ".old");
  ASSERT_TRUE(finishDataDirSwap(data));
  EXPECT_EQ(connectionState(data, nullptr).organization_id, "C");
}

TEST_F(ConnectTest, DisconnectKeepsOrRemovesTheCredentials) {
  testutil::WriteFileOrDie(Log(), LineOf(100));
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(Disconnect(true, Log().string(), forwarder_.get(), true, false));
  EXPECT_TRUE(fs::exists(wm::EnrollmentPath(true)));
  EXPECT_TRUE(fs::exists(wm::SecretsPath(true)));
  EXPECT_FALSE(fs::exists(wm::VectorConfigPath(true)));
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_FALSE(forwarder_->Status().Running);
  auto cfg = runtimelog::config::Load(true);
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->managed_ingest);
  const ManagedIngestStatus st = CloudStatus(true, std::nullopt, true);
  EXPECT_EQ(st.Message,
            "disconnected; credentials for device dev1 kept, run `wispen endpoint connect` to "
            "reuse them");
  // The next connect is a reconnect under the same install id.
  const std::string install_id = wm::ReadInstallID(true);
  auto r = Connect();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->ReEnrolled);
  EXPECT_EQ(r->Enrollment.InstallID, install_id);
  ASSERT_TRUE(Disconnect(true, Log().string(), forwarder_.get(), false, false));
  EXPECT_FALSE(fs::exists(wm::Dir(true)));
  // On a fresh endpoint with no configuration file it succeeds too.
  fs::remove_all(UserBaseDir());
  EXPECT_TRUE(Disconnect(true, Log().string(), forwarder_.get(), false, false));
}

// A child running connect is killed at each write step in turn; another
// connect and the stand-in Vector then deliver every unconfirmed line
// exactly once, and the ledger names the organisation until its lines are
// staged.
TEST_F(ConnectTest, KilledConnectLosesAndRepeatsNothing) {
  const std::string first = LineOf(100, 'f');
  testutil::WriteFileOrDie(Log(), first);
  ASSERT_TRUE(Connect());
  Refuse();
  const std::string unconfirmed = LineOf(150, 'u');
  testutil::WriteFileOrDie(Log(), first + unconfirmed);
  WaitForPosts(1);
  ASSERT_TRUE(forwarder_->Unload());
  // The state connected to A, to start each round from.
  const fs::path saved = TempDir() / "saved";
  fs::create_directories(saved);
  auto copy_tree = [](const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };
  copy_tree(Home(), saved / "home");
  copy_tree(Log().parent_path(), saved / "logs");
  int round = 0;
  const int steps = killstep::KillAtEachStep(
      [&] {
        ASSERT_TRUE(forwarder_->Unload());
        copy_tree(saved / "home", Home());
        copy_tree(saved / "logs", Log().parent_path());
        Refuse();
        Answer("B");
      },
      [&] { return bool(Connect()); },
      [&](const std::string& step) {
        ++round;
        ASSERT_TRUE(forwarder_->Unload());
        // The ledger names A until its lines are staged.
        auto ledgers = loadForwardLedgers(Log());
        ASSERT_TRUE(ledgers) << ledgers.error().Message();
        const bool a_in_ledger = ledgers->Organizations.count("A") > 0;
        const ConnectionState st = connectionState(wm::DataDir(true), nullptr);
        EXPECT_TRUE(a_in_ledger || (st.found && st.organization_id == "A")) << step;
        // Another connect to B, then back to A with the cloud accepting.
        auto b = Connect();
        ASSERT_TRUE(b) << b.error().Message();
        Accept();
        Answer("A");
        auto a = Connect();
        ASSERT_TRUE(a) << a.error().Message();
        WaitAccepted("A", 1);
        ASSERT_TRUE(forwarder_->Unload());
        EXPECT_EQ(Accepted("A"), std::vector<std::string>{unconfirmed}) << step;
        EXPECT_TRUE(Accepted("B").empty()) << step;
      });
  EXPECT_GT(steps, 5);
  EXPECT_EQ(round, steps);
}

}  // namespace
}  // namespace wispen::endpoint::morvellan
