#include <gtest/gtest.h>

#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/standin/scm.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::service {
namespace {

using sys::standin::Platform;

TEST(ParseKind, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},           {"auto", ""},         {" Auto ", ""},
      {"launchd", "launchd"}, {"SYSTEMD", "systemd"}, {"  SCM \t", "windows-service"},
      {"windows", "windows-service"}, {"windows-service", "windows-service"},
      {"none", "none"},   {"Supervised", "none"},
  };
  for (const auto& c : cases) {
    auto got = ParseKind(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_EQ(ParseKind(" bogus").error().Message(),
            "unsupported service kind \" bogus\"; want auto, launchd, systemd, windows-service, or "
            "none");
  EXPECT_EQ(ParseKind("a\nb").error().Message(),
            "unsupported service kind \"a\\nb\"; want auto, launchd, systemd, windows-service, or "
            "none");
}

TEST(ServiceNoun, Table) {
  EXPECT_EQ(ServiceNoun("launchd"), "launchd service definition");
  EXPECT_EQ(ServiceNoun("systemd"), "systemd unit definition");
  EXPECT_EQ(ServiceNoun("windows-service"), "Windows service registration");
  EXPECT_EQ(ServiceNoun("none"), "supervised collector state (no service manager on this host)");
  EXPECT_EQ(ServiceNoun(""), "collector service definition");
  EXPECT_EQ(ServiceNoun("x"), "collector service definition");
}

class ManagerTest : public testutil::TempHomeTest {};

// Which backend answers, per platform, kind and mode, as its label and kind.
TEST_F(ManagerTest, BackendChoice) {
  struct Case {
    std::string platform;
    bool systemd_init;
    bool user;
    std::string kind;
    std::string resolved, label, status_kind;
    bool available;
  };
  const Case cases[] = {
      {"windows", false, false, "", "windows-service", "WispenCollector", "windows-service", true},
      {"windows", false, true, "", "windows-service", "wispen-collector-user", "none", true},
      {"windows", false, false, "systemd", "systemd", "wispen-collector.service", "systemd", false},
      {"linux", true, true, "", "systemd", "wispen-collector.service", "systemd", true},
      {"linux", false, true, "", "none", "wispen-collector-user", "none", true},
      {"linux", false, false, "", "none", "wispen-collector", "none", true},
      {"linux", false, true, "systemd", "systemd", "wispen-collector.service", "systemd", false},
      {"linux", true, false, "launchd", "launchd", "com.wispen.endpoint.collector", "launchd", false},
      {"darwin", false, true, "", "launchd", "com.wispen.endpoint.collector.user", "launchd", true},
      {"linux", false, false, "windows-service", "windows-service", "WispenCollector",
       "windows-service", false},
      {"linux", false, true, "windows-service", "windows-service", "wispen-collector-user", "none",
       true},
      {"linux", false, true, "bogus", "bogus", "wispen-collector-user", "none", true},
  };
  for (const auto& c : cases) {
    testutil::Override p{Platform, [&] { return c.platform; }};
    testutil::Override init{systemdIsInit, [&] { return c.systemd_init; }};
    // The Service Control Manager answers "not installed" for every name.
    sys::standin::FakeServiceControlManager scm;
    testutil::Override connect{sys::standin::ConnectScm, scm.Connector()};
    // launchctl would answer "not found" on macOS.
    testutil::Override ctl{runLaunchctl, [](const std::vector<std::string>&) {
                             return ToolOutput{"Could not find service", errors::New("exit status 113")};
                           }};
    testutil::Override sctl{runSystemctl, [](const std::vector<std::string>&) { return ToolOutput{}; }};
    Manager m{c.user, c.kind};
    std::string what = c.platform + "/" + c.kind + "/" + (c.user ? "user" : "system");
    EXPECT_EQ(m.ResolvedKind(), c.resolved) << what;
    EXPECT_EQ(m.Label(), c.label) << what;
    EXPECT_EQ(m.Available(), c.available) << what;
    auto st = m.Status();
    EXPECT_EQ(st.Kind, c.status_kind) << what;
    EXPECT_EQ(st.Label, c.label) << what;
    if (!c.available) {
      EXPECT_EQ(st.Message, m.UnsupportedReason()) << what;
      EXPECT_EQ(m.Load().error().Message(), m.UnsupportedReason()) << what;
      EXPECT_EQ(m.Restart().error().Message(), m.UnsupportedReason()) << what;
      EXPECT_EQ(m.WriteUnit("/p", "/c").error().Message(), m.UnsupportedReason()) << what;
      EXPECT_TRUE(m.Unload()) << what;
    }
  }
}

TEST_F(ManagerTest, ReasonsOnWindows) {
  testutil::Override p{Platform, [] { return std::string("windows"); }};
  EXPECT_EQ((Manager{true, "systemd"}.UnsupportedReason()),
            "systemd service management is available only on Linux");
  EXPECT_EQ((Manager{true, "launchd"}.UnsupportedReason()),
            "launchd service management is supported only on macOS");
  EXPECT_EQ(StatusJSON(Manager{true, "systemd"}.Status()),
            R"({"label":"wispen-collector.service","loaded":false,"running":false,"message":"systemd service management is available only on Linux","kind":"systemd"})");
  // A user-mode manager on Windows logs to the supervised output file.
  EXPECT_EQ((Manager{true, ""}.CollectorLog().Path), supervisedLogPath(true).string());
  EXPECT_EQ((Manager{false, ""}.CollectorLog().Hint),
            "the Windows Application event log, source WispenCollector");
}

TEST(StatusRecord, JSONAndUnknownIfDenied) {
  EXPECT_EQ(StatusJSON(Status{"x", false, false, "", false, ""}),
            R"({"label":"x","loaded":false,"running":false})");
  Status st{"x", true, true, "fine", false, "systemd"};
  EXPECT_FALSE(UnknownIfDenied(st, Error(sys::ErrNotExist)));
  EXPECT_TRUE(st.Loaded && st.Running);
  EXPECT_EQ(st.Message, "fine");
  EXPECT_TRUE(UnknownIfDenied(
      st, errors::Wrap(Error(sys::standin::ErrAccessDenied), "open the WispenCollector service")));
  EXPECT_EQ(StatusJSON(st),
            R"({"label":"x","loaded":false,"running":false,"message":"open the WispenCollector service: Access is denied.","unknown":true,"kind":"systemd"})");
  Status other{"y", true, false, "", false, ""};
  EXPECT_TRUE(UnknownIfDenied(other, errors::Wrap(Error(sys::ErrPermission), " denied ")));
  EXPECT_TRUE(other.Unknown);
  EXPECT_EQ(LingerRemediation("bob"), "sudo loginctl enable-linger bob");
}

}  // namespace
}  // namespace wispen::endpoint::service
