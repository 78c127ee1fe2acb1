// `endpoint morvellan reconcile` after a connect against the fake cloud, with
// the stand-in Vector and the directory stand-in of the forwarder service.
#include "cmd/endpoint/sync/morvellan_reconcile.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "cmd/commands.h"
#include "cmd/endpoint/connect_fixture_test.h"
#include "cmd/endpoint/diagnostics/diagnostics.h"
#include "cmd/endpoint/install/install.h"
#include "internal/account/account.h"
#include "internal/account/cloudfake/cloudfake_test.h"
#include "internal/endpoint/morvellan/connect.h"
#include "internal/endpoint/morvellan/legacy.h"
#include "internal/endpoint/morvellan/reconcile.h"
#include "internal/endpoint/morvellan/standin_forwarder.h"
#include "internal/morvellan/morvellan.h"
#include "internal/runtimelog/config/config.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace rmv = endpoint::morvellan;
namespace rwm = wispen::morvellan;
namespace rfs = std::filesystem;

constexpr std::string_view kLabel = "com.wispen.endpoint.morvellan-forwarder";

class MorvellanReconcileTest : public testsupport::ConnectFixture {
 protected:
  void SetUp() override {
    ConnectFixture::SetUp();
    SetEnv("FAKE_VECTOR_REFUSE", std::nullopt);
  }
  rfs::path Calls() const { return Services() / std::string(kLabel) / "calls.log"; }
  rfs::path Config() const { return rwm::VectorConfigPath(true); }

  Status Reconcile(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"morvellan", "reconcile", "--log-path", Log().string()};
    a.insert(a.end(), more.begin(), more.end());
    return Run(a);
  }
  // Signs in and connects with the stand-ins; the forwarder then runs.
  void Connect(std::vector<std::string> more = {}) {
    SignIn();
    Status st = Run(ConnectArgs(std::move(more)));
    ASSERT_TRUE(st) << st.error().Message() << "\n" << out_.str();
    ASSERT_TRUE(Forwarder()->Status().Running);
  }
  // Edits vector.toml the way an editor saving it would, in one rename, so
  // the running stand-in Vector never reads a half-written file.
  void EditConfig(const std::string& text) {
    const rfs::path tmp = Config().string() + ".edit";
    testutil::WriteFileOrDie(tmp, text);
    rfs::rename(tmp, Config());
  }
  std::unique_ptr<rmv::Forwarder> Forwarder() const {
    return rmv::NewDirectoryForwarder(Services(), true);
  }
  // The forwarder operations called since the last call of this.
  std::vector<std::string> NewCalls() {
    std::vector<std::string> ops;
    const std::string all = rfs::exists(Calls()) ? testutil::ReadFileOrDie(Calls()) : "";
    size_t at = seen_;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      ops.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    seen_ = all.size();
    return ops;
  }
  static bool Has(const std::vector<std::string>& ops, std::string_view op) {
    for (const auto& o : ops) {
      if (o.find(op) != std::string::npos) return true;
    }
    return false;
  }

  size_t seen_ = 0;
};

TEST_F(MorvellanReconcileTest, NotConnected) {
  Status st = Reconcile({"--json"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(), "{\"skipped\":\"not connected\"}\n");
  st = Reconcile();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(), "Wispen Cloud forwarder not reconciled: not connected\n");
  EXPECT_EQ(err_.str(), "");
  // The install prints nothing for it.
  cli::StringWriter out, warnings;
  reportManagedForwarder(out, warnings, rmv::ReconcileForwarder(true, "", nullptr, true, false).first);
  EXPECT_EQ(out.str() + warnings.str(), "");
  EXPECT_FALSE(rfs::exists(Services()));
}

TEST_F(MorvellanReconcileTest, CurrentAndRunningRestartsIt) {
  Connect();
  const std::string before = testutil::ReadFileOrDie(Config());
  NewCalls();
  Status st = Reconcile();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(),
            "Wispen Cloud forwarder config is current; the forwarder restarted so it reads the "
            "current runtime log.\n");
  EXPECT_EQ(err_.str(), "");
  const auto ops = NewCalls();
  EXPECT_TRUE(Has(ops, "load")) << testutil::ReadFileOrDie(Calls());
  EXPECT_FALSE(Has(ops, "write-unit"));
  EXPECT_FALSE(Has(ops, "unload"));
  EXPECT_TRUE(Forwarder()->Status().Running);
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), before);

  st = Reconcile({"--json"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(), fmt::format("{{\"vector_config\":\"{}\",\"privacy_mode\":\"standard\","
                                    "\"metadata_hash\":\"plain\",\"unchanged\":true,"
                                    "\"restarted\":true}}\n",
                                    Config().string()));

  // Not running: the command leaves it stopped and says the config is current.
  ASSERT_TRUE(Forwarder()->Unload());
  NewCalls();
  st = Reconcile();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(), "Wispen Cloud forwarder config is current.\n");
  EXPECT_FALSE(Has(NewCalls(), "load"));
  EXPECT_FALSE(Forwarder()->Status().Running);

  // An install that does not start services: unchanged, nothing printed.
  auto [r, err] = rmv::ReconcileForwarder(true, Log().string(), nullptr, false, true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(r.Unchanged);
  EXPECT_FALSE(r.Restarted);
  cli::StringWriter out, warnings;
  reportManagedForwarder(out, warnings, r);
  EXPECT_EQ(out.str() + warnings.str(), "");
}

TEST_F(MorvellanReconcileTest, AnEditedConfigIsReplaced) {
  Connect();
  const std::string rendered = testutil::ReadFileOrDie(Config());
  EditConfig(rendered + "# edited by hand\n");
  NewCalls();
  Status st = Reconcile();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(), "Wispen Cloud forwarder config updated and the forwarder restarted (" +
                            Config().string() + ").\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), rendered);
  struct stat info {};
  ASSERT_EQ(::stat(Config().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_TRUE(Has(NewCalls(), "load"));
  EXPECT_TRUE(Forwarder()->Status().Running);
  // No validation file is left beside it.
  for (const auto& entry : rfs::directory_iterator(Config().parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".vector-validate-"), std::string::npos);
  }
}

TEST_F(MorvellanReconcileTest, VectorRefusingTheNewTextKeepsTheFile) {
  Connect();
  const std::string edited = testutil::ReadFileOrDie(Config()) + "# edited by hand\n";
  EditConfig(edited);
  SetEnv("FAKE_VECTOR_REFUSE", "sink wispen_runtime_http: bad uri");
  NewCalls();
  Status st = Reconcile();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(), "");
  const std::string lead =
      "Warning: Wispen Cloud forwarder: kept the existing config because Vector rejected the new "
      "one: vector validate failed for ";
  EXPECT_TRUE(err_.str().starts_with(lead)) << err_.str();
  EXPECT_NE(err_.str().find("sink wispen_runtime_http: bad uri"), std::string::npos) << err_.str();
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), edited);
  const auto ops = NewCalls();
  EXPECT_FALSE(Has(ops, "load"));
  EXPECT_FALSE(Has(ops, "unload"));
  EXPECT_FALSE(Has(ops, "write-unit"));
  EXPECT_TRUE(Forwarder()->Status().Running);

  // The install shows the same warning and does not fail.
  auto [r, err] = rmv::ReconcileForwarder(true, Log().string(), nullptr, true, false);
  ASSERT_TRUE(err);
  cli::StringWriter out, warnings;
  reportManagedForwarder(out, warnings, r);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(warnings.str().starts_with(lead)) << warnings.str();
}

TEST_F(MorvellanReconcileTest, PrivacyModeOfConfigAgainstTheEnrolment) {
  Connect({"--privacy-mode", "metadata-only"});
  const std::string rendered = testutil::ReadFileOrDie(Config());
  EditConfig(rendered + "# edited by hand\n");
  auto set_recorded = [](const std::string& mode) {
    auto cfg = runtimelog::config::Load(true);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    ASSERT_TRUE(cfg->managed_ingest);
    cfg->managed_ingest->privacy_mode = mode;
    auto saved = runtimelog::config::Save(*cfg);
    ASSERT_TRUE(saved) << saved.error().Message();
  };
  set_recorded("standard");
  Status st = Reconcile();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(err_.str(),
            "Warning: Wispen Cloud forwarder: kept the existing config: config.json records "
            "privacy mode \"standard\" but the enrollment records \"metadata_only\"; run `wispen "
            "endpoint connect --privacy-mode <mode>` to choose one\n");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), rendered + "# edited by hand\n");

  // Spelled differently, the same mode.
  set_recorded("metadata-only");
  st = Reconcile({"--json"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(out_.str().find("\"privacy_mode\":\"metadata_only\""), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("\"updated\":true"), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find("warning"), std::string::npos) << out_.str();
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), rendered);
}

TEST_F(MorvellanReconcileTest, TheRecordedVectorMissing) {
  Connect();
  const std::string before = testutil::ReadFileOrDie(Config());
  auto e = rwm::LoadEnrollment(true);
  ASSERT_TRUE(e) << e.error().Message();
  const std::string gone = (TempDir() / "uninstalled" / "vector").string();
  e->VectorBin = gone;
  ASSERT_TRUE(rwm::SaveEnrollment(true, *e));
  NewCalls();
  Status st = Reconcile();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(err_.str(), "Warning: Wispen Cloud forwarder: kept the existing config: the "
                        "forwarder's Vector " +
                            gone +
                            " is missing; reinstall Wispen or run `wispen endpoint connect`\n");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), before);
  EXPECT_FALSE(Has(NewCalls(), "load"));
}

TEST_F(MorvellanReconcileTest, AnEarlierVersionsQueueKeepsItDraining) {
  testutil::Override wait{rmv::legacyQueueWait, std::chrono::milliseconds(0)};
  Connect();
  const std::string before = testutil::ReadFileOrDie(Config());
  // An earlier version's data folder: no connection record, a disk buffer
  // whose ledger still counts four events queued.
  const rfs::path data = rwm::DataDir(true);
  rfs::remove(data / "wispen-connection.json");
  std::string ledger(24, '\0');
  ledger[0] = 10;   // the next event's id
  ledger[16] = 5;   // the last one acknowledged
  testutil::WriteFileOrDie(data / "buffer" / "v2" / "wispen_runtime_http" / "buffer.db", ledger);
  NewCalls();
  Status st = Reconcile();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(out_.str(),
            "Wispen Cloud forwarder: kept the forwarder's previous config: stopped, the forwarder "
            "an earlier Wispen version set up still had 4 events queued on disk that it could not "
            "send, so it runs that config again to send them; the next `wispen endpoint repair`, "
            "upgrade or connect switches it over once a stop leaves nothing queued.\n");
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), before);
  EXPECT_FALSE(rfs::exists(data / "wispen-connection.json"));
  EXPECT_TRUE(rfs::exists(data / "buffer"));
  // Stopped for the count, then started again on the old configuration.
  const auto ops = NewCalls();
  EXPECT_TRUE(Has(ops, "unload"));
  EXPECT_TRUE(Has(ops, "load"));
  EXPECT_TRUE(Forwarder()->Status().Running);

  st = Reconcile({"--json"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(out_.str().find("\"draining\":\"kept the forwarder's previous config: stopped,"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(out_.str().find("connection_settled"), std::string::npos) << out_.str();

  // Drained: the next reconcile switches it over.
  ledger[16] = 9;
  testutil::WriteFileOrDie(data / "buffer" / "v2" / "wispen_runtime_http" / "buffer.db", ledger);
  st = Reconcile();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(),
            "Wispen Cloud forwarder: recorded where its connection is in the runtime log and "
            "restarted it.\n");
  EXPECT_TRUE(rfs::exists(data / "wispen-connection.json"));
  EXPECT_FALSE(rfs::exists(data / "buffer"));
  EXPECT_TRUE(Forwarder()->Status().Running);
}

TEST_F(MorvellanReconcileTest, TheDiagnosticsSwitchOverReportsTheMessage) {
  testutil::Override wait{rmv::legacyQueueWait, std::chrono::milliseconds(0)};
  Connect();
  const rfs::path data = rwm::DataDir(true);
  rfs::remove(data / "wispen-connection.json");
  std::string ledger(24, '\0');
  ledger[0] = 10;
  ledger[16] = 9;
  testutil::WriteFileOrDie(data / "buffer" / "v2" / "wispen_runtime_http" / "buffer.db", ledger);
  // The stand-in's defaults: the configured log path of the mode.
  auto cfg = runtimelog::config::Load(true);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  cfg->log_path = Log().string();
  ASSERT_TRUE(runtimelog::config::Save(*cfg));
  cli::StringWriter warn;
  switchLegacyForwarder(true, warn);
  EXPECT_EQ(warn.str(),
            "Wispen Cloud forwarder: recorded where its connection is in the runtime log and "
            "restarted it.\n");
  EXPECT_TRUE(rfs::exists(data / "wispen-connection.json"));
  // Switched: no older forwarder is left to switch.
  warn.clear();
  switchLegacyForwarder(true, warn);
  EXPECT_EQ(warn.str(), "");
}

// An ordinary user, not root: the built wispen under setpriv.
TEST_F(MorvellanReconcileTest, SystemModeNeedsRootForAnOrdinaryUser) {
  ASSERT_EQ(::geteuid(), 0u) << "the test drops root with setpriv";
  const std::string out = (TempDir() / "out").string();
  ::chmod(TempDir().c_str(), 0777);
  for (const char* json : {"", " --json"}) {
    SCOPED_TRACE(json);
    const std::string line = "env HOME=/nonexistent ProgramData='" + ProgramData().string() +
                             "' setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                             std::string(WISPEN_BINARY_DIR) +
                             "/cmd/wispen' endpoint morvellan reconcile --system" + json + " >'" +
                             out + "' 2>&1";
    const int status = std::system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(testutil::ReadFileOrDie(out),
              "Error: reconciling the system forwarder needs elevated privileges; run this as "
              "root (for example with sudo)\n");
  }
  EXPECT_FALSE(rfs::exists(ProgramData() / "Wispen"));
}

TEST_F(MorvellanReconcileTest, HiddenUnderTheMorvellanGroup) {
  auto endpoint = NewEndpointCommand();
  cli::Command* group = endpoint->FindChild("morvellan");
  ASSERT_NE(group, nullptr);
  cli::Command* reconcile = group->FindChild("reconcile");
  ASSERT_NE(reconcile, nullptr);
  EXPECT_TRUE(reconcile->hidden);
  EXPECT_EQ(reconcile->short_help,
            "Internal: re-render a connected endpoint's Wispen Cloud forwarder config in place");
  size_t named = 0;
  for (const auto& child : group->Commands()) named += child->Name() == "reconcile";
  EXPECT_EQ(named, 1u);
  Status st = Run({"morvellan", "--help"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str().find("reconcile"), std::string::npos) << out_.str();
  // Usage errors print no usage text.
  st = Run({"morvellan", "reconcile", "extra"});
  ASSERT_FALSE(st);
  EXPECT_EQ((out_.str() + err_.str()).find("Usage:"), std::string::npos) << out_.str() << err_.str();
}

}  // namespace
}  // namespace wispen::cmd
