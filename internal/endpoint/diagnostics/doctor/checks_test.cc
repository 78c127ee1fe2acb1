#include "internal/endpoint/diagnostics/doctor/checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace wispen::endpoint::doctor {
namespace {

TEST(DoctorChecks, TargetsCollectorPort) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"endpoint = \"http://127.0.0.1:4317\"", true},
      {"http://[::1]:4318/v1/logs", true},
      {"localhost:4318", true},
      {"127.0.0.1:43170", false},
      {"127.0.0.1:99999999999999999999", false},
      {"10.0.0.1:4317", false},
      {"127.0.0.1:", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(targetsCollectorPort(c.text, 4317, 4318), c.want) << c.text;
}

TEST(DoctorChecks, RatingAndRepairCommands) {
  auto row = [](std::string status) { return DoctorCheck("n", "", std::move(status), "", "", ""); };
  EXPECT_EQ(rateChecks({}), "ok");
  EXPECT_EQ(rateChecks({row("ok"), row("unknown")}), "warn");
  EXPECT_EQ(rateChecks({row("warn"), row("fail"), row("ok")}), "fail");
  EXPECT_EQ(doctorRepairCommand(true), "wispen endpoint repair --user");
  EXPECT_EQ(doctorRepairCommand(false), "wispen endpoint repair --system (as root)");
}

TEST(DoctorChecks, NetworkProxyStates) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797415200));
  netd::Status s;
  s.service.Running = true;
  s.answering = true;
  s.ca_trusted = true;
  EXPECT_EQ(netdCheck(s, now).Evidence, "netd_running");
  s.services.push_back({});
  s.services.back().name = "Wi-Fi";
  Check off = netdCheck(s, now);
  EXPECT_EQ(off.Status + "/" + off.Evidence, "warn/netd_proxy_settings_missing");
  EXPECT_NE(off.Message.find(": Wi-Fi"), std::string::npos) << off.Message;
  s.ca_trusted = false;
  EXPECT_EQ(netdCheck(s, now).Evidence, "netd_ca_untrusted");
  s.answering = false;
  EXPECT_EQ(netdCheck(s, now).Status, "fail");
  s.disable_unfinished = true;
  EXPECT_EQ(netdCheck(s, now).Evidence, "netd_disable_unfinished");
}

}  // namespace
}  // namespace wispen::endpoint::doctor
