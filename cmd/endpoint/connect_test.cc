// `endpoint connect` and `endpoint disconnect` against the fake cloud, the
// stand-in Vector and the directory stand-in of the forwarder service.
#include "cmd/endpoint/connect.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/commands.h"
#include "cmd/endpoint/connect_fixture_test.h"
#include "cmd/endpoint/sync/sessions.h"
#include "cmd/endpoint/traces/traces.h"
#include "internal/account/cloudfake/cloudfake_test.h"
#include "internal/auth/auth.h"
#include "internal/endpoint/morvellan/standin_forwarder.h"
#include "internal/morvellan/morvellan.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace cf = account::cloudfake;
namespace mv = endpoint::morvellan;
namespace wm = wispen::morvellan;
namespace fs = std::filesystem;

using testsupport::kFakeVectorBin;

class EndpointConnectTest : public testsupport::ConnectFixture {
 protected:
  // Nothing of a connection was left and nothing was enrolled.
  void ExpectNothingDone() {
    EXPECT_FALSE(fs::exists(wm::Dir(true)));
    EXPECT_TRUE(cloud_.RequestsTo("/api/cli/enroll/account").empty());
  }
};

TEST_F(EndpointConnectTest, RefusedBeforeAnythingIsEnrolled) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no sign-in",
       [] {},
       {},
       "Wispen account sign-in is required: run `wispen login` first: not signed in"},
      {"expired",
       [this] {
         SignIn({"device:enroll"});
         testutil::WriteFileOrDie(account::Path(), [&] {
           std::string s = testutil::ReadFileOrDie(account::Path());
           s.replace(s.find("2999-01-01"), 10, "2001-01-01");
           return s;
         }());
       },
       {},
       "Wispen account session expired: run `wispen login` again"},
      {"no scope",
       [this] { SignIn({"profile:read"}); },
       {},
       "Wispen account session lacks device:enroll: run `wispen login` again"},
      {"other dashboard",
       [this] { SignIn(); },
       {"--dashboard-url", "https://other.example.invalid"},
       "--dashboard-url must match the signed-in Wispen account service"},
      {"privacy full",
       [this] { SignIn(); },
       {"--privacy-mode", "full"},
       "privacy mode must be \"standard\" or \"metadata_only\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(account::Path());
    c.setup();
    Status st = Run(ConnectArgs(c.extra));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    ExpectNothingDone();
  }
  testutil::Override ordinary{hasSystemPrivileges, [] { return false; }};
  Status st = Run(ConnectArgs({"--system"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "connecting a system endpoint needs elevated privileges; run this as root (for "
            "example with sudo), or pass --user for a per-user install");
  st = Run({"disconnect", "--system"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("disconnecting a system endpoint needs elevated"));
  ExpectNothingDone();
}

TEST_F(EndpointConnectTest, ConnectsAndPrintsWhatItSetUp) {
  SignIn();
  Status st = Run(ConnectArgs({"--dashboard-url", cloud_.BaseURL() + "/"}));
  ASSERT_TRUE(st) << st.error().Message() << "\n" << out_.str();
  const std::string home = auth::DashboardHomeURL(cloud_.BaseURL());
  EXPECT_EQ(out_.str(),
            fmt::format("Using Vector 0.51.2 at {}\n"
                        "Account authorized device enrollment for Acme (device dev1, key "
                        "wsp_device_SE)\n"
                        "Connected to Wispen Cloud as device dev1 for Acme\n"
                        "Forwarder: com.wispen.endpoint.morvellan-forwarder (loaded=true "
                        "running=true)\n"
                        "Managed privacy: Standard\n"
                        "Vector config: {}\n"
                        "Device key: {} (never printed; the Vector forwarder reads it)\n"
                        "\n"
                        "Next: run any supported agent as you normally would.\n"
                        "Its sessions appear at {} within about 15 seconds of the activity.\n",
                        kFakeVectorBin, wm::VectorConfigPath(true).string(),
                        wm::SecretsPath(true).string(), home));
  EXPECT_FALSE(fs::exists(wm::ConnectPendingPath(true)));
  auto sent = cloud_.RequestsTo("/api/cli/enroll/account");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer wsp_cli_tok");

  // The status line, without the live check.
  const mv::ManagedIngestStatus s = mv::CloudStatus(true, std::nullopt, true);
  EXPECT_EQ(managedIngestStatusLine(s),
            "Wispen Cloud: connected to Acme as device dev1; forwarder loaded=true running=true; "
            "privacy Standard");

  // Reconnect, metadata-only with keyed hashes, as JSON.
  st = Run(ConnectArgs({"--privacy-mode", "metadata-only", "--metadata-hash", "KEYED", "--json"}));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(out_.str().starts_with("{\"enrollment\":{")) << out_.str();
  EXPECT_NE(out_.str().find("\"re_enrolled\":true"), std::string::npos);
  EXPECT_NE(out_.str().find("\"privacy_mode\":\"metadata_only\",\"metadata_hash\":\"keyed\""),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(out_.str().find("wsp_device_SECRETKEY"), std::string::npos);
  EXPECT_TRUE(fs::exists(wm::MetadataHashKeyPath(true)));
  // The recorded choice is kept without flags; the text names the key.
  st = Run(ConnectArgs());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(out_.str().find("Managed privacy: Metadata only (keyed hashes)\n"
                            "Metadata hash key: " +
                            wm::MetadataHashKeyPath(true).string() +
                            " (never sent; readable by whoever can read the runtime log)\n"),
            std::string::npos)
      << out_.str();

  // Disconnect, keeping the credentials.
  st = Run({"disconnect", "--keep-credentials", "--log-path", Log().string()});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(),
            "Morvellan forwarder stopped and removed.\n"
            "Enrollment record and device key kept under " +
                wm::Dir(true).string() +
                ".\n"
                "The device dev1 is still registered server-side; revoke it from " +
                home + ".\n");
  EXPECT_TRUE(fs::exists(wm::EnrollmentPath(true)));
  EXPECT_TRUE(fs::exists(wm::SecretsPath(true)));
  EXPECT_FALSE(wm::ReadInstallID(true).empty());
  EXPECT_TRUE(fs::exists(wm::MetadataHashKeyPath(true)));
  st = Run({"disconnect", "--json", "--log-path", Log().string()});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(),
            "{\"device_id\":\"dev1\",\"disconnected\":true,\"kept_credentials\":false}\n");
  EXPECT_FALSE(fs::exists(wm::Dir(true)));
  // A second disconnect finds nothing left to remove and says so.
  st = Run({"disconnect", "--json"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(), "{\"device_id\":\"\",\"disconnected\":false,\"kept_credentials\":false}\n");
}

TEST_F(EndpointConnectTest, StatusLines) {
  mv::ManagedIngestStatus s;
  EXPECT_EQ(managedIngestStatusLine(s),
            "Wispen Cloud: not connected (run `wispen endpoint connect`)");
  s.Message = "connect incomplete: x";
  EXPECT_EQ(managedIngestStatusLine(s), "Wispen Cloud: not connected (connect incomplete: x)");
  s.Unknown = true;
  s.Message = "permission denied";
  EXPECT_EQ(managedIngestStatusLine(s), "Wispen Cloud: unknown (permission denied)");
  s = {};
  s.Enabled = true;
  s.DeviceID = "dev1";
  s.Forwarder.Unknown = true;
  s.PrivacyMode = "metadata_only";
  s.MetadataHash = "omit";
  s.Credential = "unknown";
  s.CredentialMessage = "ingest service answered HTTP 500";
  s.UnsentBytes = 1536;
  EXPECT_EQ(managedIngestStatusLine(s),
            "Wispen Cloud: connected as device dev1; forwarder unknown; privacy Metadata only (no "
            "hashes); credential unknown (ingest service answered HTTP 500); 1.5 KiB not yet "
            "confirmed by Wispen Cloud");
  s.Credential = "revoked";
  s.UnsentBytes = 0;
  s.LegacyQueuedEvents = 3;
  EXPECT_EQ(managedIngestStatusLine(s),
            "Wispen Cloud: connected as device dev1; forwarder unknown; privacy Metadata only (no "
            "hashes); credential revoked (run `wispen endpoint connect` to re-enroll); forwarder "
            "still runs an earlier Wispen version's config, with 3 events in its disk queue "
            "(`wispen endpoint repair` stops it, which sends what it can, and switches it over if "
            "nothing is left; with a revoked credential nothing can be sent until `wispen "
            "endpoint connect` gives it a new key, keeping its settings)");
  const std::vector<std::pair<int64_t, std::string>> bytes = {
      {1023, "1023 B"}, {1536, "1.5 KiB"}, {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"}};
  for (const auto& [n, text] : bytes) EXPECT_EQ(humanBytes(n), text) << n;
  wm::Enrollment e;
  e.DeviceID = "dev1";
  e.OrganizationName = "Acme";
  e.PrivacyMode = "standard";
  EXPECT_EQ(connectedSummaryLine("", e),
            "Wispen is installed and connected to Wispen Cloud as Acme (device dev1, Standard "
            "privacy).");
  e.Email = "a@b.test";
  EXPECT_EQ(connectedSummaryLine("c@d.test", e),
            "Wispen is installed and connected to Wispen Cloud as a@b.test (device dev1, Standard "
            "privacy).");
}

// An ordinary user, not root: the built wispen under setpriv.
TEST_F(EndpointConnectTest, SystemModeNeedsRootForAnOrdinaryUser) {
  ASSERT_EQ(::geteuid(), 0u) << "the test drops root with setpriv";
  const std::string out = (TempDir() / "out").string();
  ::chmod(TempDir().c_str(), 0777);
  for (const char* verb : {"connect", "disconnect"}) {
    SCOPED_TRACE(verb);
    const std::string line = "env HOME=/nonexistent ProgramData='" + ProgramData().string() +
                             "' setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                             std::string(WISPEN_BINARY_DIR) + "/cmd/wispen' endpoint " + verb +
                             " --system >'" + out + "' 2>&1";
    const int status = std::system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(testutil::ReadFileOrDie(out),
              fmt::format("Error: {}ing a system endpoint needs elevated privileges; run this as "
                          "root (for example with sudo), or pass --user for a per-user install\n",
                          verb));
  }
  EXPECT_FALSE(fs::exists(ProgramData() / "Wispen"));
}

}  // namespace
}  // namespace wispen::cmd
