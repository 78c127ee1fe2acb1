#include <gtest/gtest.h>

#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"
#include "internal/endpoint/service/service_support_test.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/standin/scm.h"
#include "lib/sys/standin/schtasks.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::service {
namespace {

namespace fs = std::filesystem;
namespace scm = sys::standin;
using namespace std::chrono_literals;

// Windows on the stand-ins: the platform value, a Service Control Manager on
// a fake clock that sleeping advances, and the current account.
class WindowsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    scm_.sleep = [this](std::chrono::milliseconds d) { now_ += d; };
  }
  std::chrono::system_clock::time_point now_{std::chrono::hours(490000)};
  scm::FakeServiceControlManager scm_;
  testutil::Override<std::function<std::string()>> platform_{
      scm::Platform, [] { return std::string("windows"); }};
  testutil::Override<sys::Clock> clock_{sys::Now, [this] { return now_; }};
  testutil::Override<std::function<void(std::chrono::nanoseconds)>> sleep_{
      Sleep, [this](std::chrono::nanoseconds d) {
        now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      }};
  testutil::Override<std::function<Result<scm::ServiceControlManager*>()>> connect_{
      scm::ConnectScm, scm_.Connector()};
  testutil::Override<std::function<Result<scm::Account>()>> account_{
      scm::CurrentAccount, []() -> Result<scm::Account> {
        return scm::Account{"S-1-5-21-1-2-3-1001", "CORP\\alice"};
      }};
  Manager m_{false, ""};
};

TEST_F(WindowsTest, OneRegistrationAfterTwoWrites) {
  ASSERT_TRUE(m_.WriteUnit("C:\\Program Files\\Wispen\\collector.exe", "C:\\ProgramData\\c.yaml"));
  // An administrator set the start type to manual in between.
  scm_.services["WispenCollector"].config.start_type = scm::kStartDemand;
  auto path = m_.WriteUnit("C:\\Program Files\\Wispen\\collector.exe", "C:\\ProgramData\\c.yaml");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WispenCollector");
  ASSERT_EQ(scm_.services.size(), 1u);
  const auto& s = scm_.services["WispenCollector"];
  EXPECT_EQ(s.config.binary_path,
            "\"C:\\Program Files\\Wispen\\collector.exe\" --config C:\\ProgramData\\c.yaml");
  EXPECT_EQ(s.config.start_type, scm::kStartAuto);
  EXPECT_TRUE(s.config.delayed_auto_start);
  EXPECT_EQ(s.config.display_name, "Wispen endpoint collector");
  EXPECT_EQ(s.config.description,
            "Collects local AI agent telemetry and writes the Wispen endpoint log.");
  EXPECT_EQ(s.failure_actions.restart_delays, (std::vector<std::chrono::seconds>{5s, 15s, 60s}));
  EXPECT_EQ(s.failure_actions.reset_period, 86400s);
  EXPECT_FALSE(s.environment);
  EXPECT_EQ(scm_.calls, (std::vector<std::string>{
                            "query-config WispenCollector", "create WispenCollector",
                            "failure-actions WispenCollector", "query-config WispenCollector",
                            "change-config WispenCollector", "failure-actions WispenCollector"}));
  auto current = detail::serviceCurrent(detail::collectorService(
      "c:\\program files\\wispen\\COLLECTOR.exe", "C:\\ProgramData\\c.yaml"));
  ASSERT_TRUE(current);
  EXPECT_TRUE(*current);
  ASSERT_TRUE(m_.Load());
  auto st = m_.Status();
  EXPECT_EQ(StatusJSON(st),
            R"({"label":"WispenCollector","loaded":true,"running":true,"kind":"windows-service"})");
}

TEST(ServiceBinaryPath, Table) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"C:\\Program Files\\W\\c.exe", {"--config", "C:\\c.yaml"},
       "\"C:\\Program Files\\W\\c.exe\" --config C:\\c.yaml"},
      {"C:\\w.exe", {""}, "C:\\w.exe \"\""},
      {"C:\\w.exe", {"a\"b"}, "C:\\w.exe a\\\"b"},
      {"C:\\w.exe", {"C:\\dir with space\\"}, "C:\\w.exe \"C:\\dir with space\\\\\""},
      {"C:\\w.exe", {"x\\\\\"y"}, "C:\\w.exe x\\\\\\\\\\\"y"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::serviceBinaryPath(c.program, c.args), c.want);
}

TEST_F(WindowsTest, SlowStopFailsTheUnloadAfterTwentySeconds) {
  ASSERT_TRUE(m_.WriteUnit("C:\\w.exe", "C:\\c.yaml"));
  ASSERT_TRUE(m_.Load());
  scm_.services["WispenCollector"].behaviour.stop_delay = 25s;
  auto start = now_;
  auto st = m_.Unload();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the WispenCollector service did not stop within 20s");
  EXPECT_GE(now_ - start, 20s);
  EXPECT_LT(now_ - start, 21s);
  EXPECT_EQ(scm_.services.count("WispenCollector"), 1u);  // left as it is
  // Once stopped it is deleted; a missing registration unloads quietly.
  now_ += 10s;
  ASSERT_TRUE(m_.Unload());
  EXPECT_EQ(scm_.services.count("WispenCollector"), 0u);
  ASSERT_TRUE(m_.Unload());
  EXPECT_EQ(m_.Status().Message, "service not installed");
  EXPECT_EQ(m_.Load().error().Message(),
            "open the WispenCollector service (was it installed?): The specified service does not "
            "exist as an installed service.");
  EXPECT_EQ(m_.Restart().error().Message(), m_.Load().error().Message());
}

TEST_F(WindowsTest, ForcedStopEndsTheProcess) {
  ASSERT_TRUE(m_.WriteUnit("C:\\w.exe", "C:\\c.yaml"));
  ASSERT_TRUE(m_.Load());
  scm_.services["WispenCollector"].behaviour.ignore_stop = true;
  ASSERT_TRUE(detail::removeService("WispenCollector", 20s, true));
  EXPECT_EQ(scm_.services.count("WispenCollector"), 0u);
}

TEST_F(WindowsTest, StatusAnswers) {
  // Not elevated: unknown.
  scm_.elevated = false;
  auto denied = m_.Status();
  EXPECT_TRUE(denied.Unknown);
  EXPECT_FALSE(denied.Loaded || denied.Running);
  EXPECT_TRUE(denied.Message.starts_with(
      "open the Windows Service Control Manager (this needs an elevated shell): "));
  EXPECT_EQ(m_.Load().error().Message(),
            "open the Windows Service Control Manager (this needs an elevated shell): Access is "
            "denied.");
  EXPECT_TRUE(detail::serviceRegistered("WispenCollector"));
  scm_.elevated = true;
  EXPECT_FALSE(detail::serviceRegistered("WispenCollector"));
  // Disabled and stopped.
  ASSERT_TRUE(m_.WriteUnit("C:\\w.exe", "C:\\c.yaml"));
  scm_.services["WispenCollector"].config.start_type = scm::kStartDisabled;
  auto disabled = m_.Status();
  EXPECT_FALSE(disabled.Loaded);
  EXPECT_FALSE(disabled.Running);
  EXPECT_EQ(disabled.Message, "service state: stopped");
  // Stopped while starting: fails at once with the exit code.
  scm_.services["WispenCollector"].config.start_type = scm::kStartAuto;
  scm_.services["WispenCollector"].behaviour.exit_on_start = 1;
  ASSERT_TRUE(m_.Load());
  auto start = now_;
  EXPECT_EQ(detail::waitForServiceRunning("WispenCollector", 60s).error().Message(),
            "the WispenCollector service stopped while starting (exit code 1)");
  EXPECT_EQ(now_, start);
  // Still starting after the limit.
  scm_.services["WispenCollector"].behaviour = {};
  scm_.services["WispenCollector"].behaviour.start_delay = 90s;
  scm_.services["WispenCollector"].status = {};
  ASSERT_TRUE(m_.Load());
  EXPECT_EQ(detail::waitForServiceRunning("WispenCollector", 60s).error().Message(),
            "the WispenCollector service is still starting after 1m0s");
  EXPECT_EQ(detail::serviceStateName(9), "unknown (9)");
}

// Scheduled tasks. -------------------------------------------------------

class TaskTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    run_.emplace(runSchtasks, [this](const std::vector<std::string>& a) { return ts_.Run(a); });
  }
  void TearDown() override {
    run_.reset();
    WindowsTest::TearDown();
  }
  scm::FakeTaskScheduler ts_;
  std::optional<testutil::Override<ToolRunner>> run_;
};

TEST_F(TaskTest, SystemInventoryTask) {
  InventoryManager job(false, "", {{"WISPEN_A", "1"}});
  auto path = job.WriteUnit("C:\\Program Files\\Wispen\\wispen.exe", "C:\\logs\\r.jsonl");
  ASSERT_TRUE(path) << path.error().Message();
  fs::path dir = ProgramData() / "Wispen" / "Endpoint" / "scheduled-tasks";
  EXPECT_EQ(*path, (dir / "WispenInventory.xml").string());
  EXPECT_EQ(testing::ModeOf(*path), 0644u);
  EXPECT_EQ(testing::ModeOf(dir / "WispenInventory.env.json"), 0600u);
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "WispenInventory.env.json"),
            "{\n  \"env\": {\n    \"WISPEN_A\": \"1\"\n  }\n}\n");
  std::string bytes = testutil::ReadFileOrDie(*path);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  std::string xml = scm::DecodeUTF16LE(bytes);
  for (const std::string& want : std::vector<std::string>{
           "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.2\" "
           "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n",
           "        <Interval>PT6H</Interval>\n",
           "    <BootTrigger>\n      <Enabled>true</Enabled>\n      <Delay>PT2M</Delay>\n",
           "      <UserId>S-1-5-18</UserId>\n      <RunLevel>HighestAvailable</RunLevel>\n",
           "      <Command>C:\\Program Files\\Wispen\\wispen.exe</Command>\n"
           "      <Arguments>endpoint inventory heartbeat --scheduled --system --log-path "
           "C:\\logs\\r.jsonl --job-env " +
               (dir / "WispenInventory.env.json").string() + "</Arguments>\n",
       }) {
    EXPECT_NE(xml.find(want), std::string::npos) << want << "\n" << xml;
  }
  EXPECT_EQ(xml.find("LogonTrigger"), std::string::npos);
  ASSERT_EQ(ts_.calls.size(), 1u);
  EXPECT_EQ(ts_.calls[0], (std::vector<std::string>{"/Create", "/TN", "WispenInventory", "/XML",
                                                   *path, "/F"}));
  EXPECT_TRUE(detail::taskEnabled(xml));
  auto st = job.Status();
  EXPECT_EQ(StatusJSON(st),
            R"({"label":"WispenInventory","loaded":true,"running":true,"kind":"windows-service"})");
  // Load registers again and runs the inventory once.
  ASSERT_TRUE(job.Load());
  EXPECT_EQ(ts_.calls.back(), (std::vector<std::string>{"/Run", "/TN", "WispenInventory"}));
  // An empty environment removes the file and the flag.
  InventoryManager plain(false, "");
  ASSERT_TRUE(plain.WriteUnit("C:\\w.exe", ""));
  EXPECT_FALSE(fs::exists(dir / "WispenInventory.env.json"));
  EXPECT_EQ(scm::DecodeUTF16LE(testutil::ReadFileOrDie(*path)).find("--job-env"), std::string::npos);
  EXPECT_EQ(job.UnitPaths(), (std::vector<std::string>{*path, (dir / "WispenInventory.env.json").string()}));
  ASSERT_TRUE(job.Unload());
  EXPECT_TRUE(ts_.tasks.empty());
  ts_.calls.clear();
  ASSERT_TRUE(job.Unload());
  EXPECT_EQ(ts_.calls.size(), 1u);  // only the existence query
  auto gone = job.Status();
  EXPECT_EQ(gone.Message,
            "scheduled inventory job not installed (ERROR: The system cannot find the file specified.)");
  // A failed registration.
  ts_.fail_create = "ERROR: Access is denied.\r\n";
  EXPECT_EQ(job.WriteUnit("C:\\w.exe", "").error().Message(),
            "register the scheduled inventory job task WispenInventory: ERROR: Access is denied.: "
            "exit status 1");
}

TEST_F(TaskTest, UserTaskAndStatusAnswers) {
  SessionSyncManager job(true, "windows-service");
  EXPECT_EQ(job.Label(), "WispenSessionSync.CORP_alice");
  auto path = job.WriteUnit("C:\\Tools\\wispen.exe", "");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, (UserBaseDir() / "scheduled-tasks" / "WispenSessionSync.CORP_alice.xml").string());
  std::string xml = scm::DecodeUTF16LE(testutil::ReadFileOrDie(*path));
  for (const std::string& want : std::vector<std::string>{
           "        <Interval>PT15M</Interval>\n",
           "      <UserId>S-1-5-21-1-2-3-1001</UserId>\n      <LogonType>InteractiveToken</LogonType>\n"
           "      <RunLevel>LeastPrivilege</RunLevel>\n",
           "      <Command>%SystemRoot%\\System32\\conhost.exe</Command>\n"
           "      <Arguments>--headless C:\\Tools\\wispen.exe endpoint sessions sync --scheduled "
           "--user</Arguments>\n",
       }) {
    EXPECT_NE(xml.find(want), std::string::npos) << want << "\n" << xml;
  }
  EXPECT_EQ(xml.find("LogonTrigger"), std::string::npos);  // the sync has no run-at-load
  InventoryManager inv(true, "");
  ASSERT_TRUE(inv.WriteUnit("C:\\w.exe", ""));
  std::string inv_xml = scm::DecodeUTF16LE(testutil::ReadFileOrDie(*inv.UnitPath()));
  EXPECT_NE(inv_xml.find("    <LogonTrigger>\n      <Enabled>true</Enabled>\n      <UserId>S-1-5-21-1-2-3-1001</UserId>\n      <Delay>PT2M</Delay>\n"),
            std::string::npos);

  // Disabled in its definition.
  ts_.tasks["WispenSessionSync.CORP_alice"] =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"><Settings><Enabled> false </Enabled></Settings></Task>";
  auto st = job.Status();
  EXPECT_TRUE(st.Loaded);
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Message, "the scheduled session sync job task WispenSessionSync.CORP_alice is disabled");
  // Undecodable counts as enabled.
  ts_.tasks["WispenSessionSync.CORP_alice"] = "<Task><Settings>";
  EXPECT_TRUE(job.Status().Running);
  // Access denied: unknown.
  ts_.deny_query = true;
  st = job.Status();
  EXPECT_TRUE(st.Unknown);
  EXPECT_FALSE(st.Loaded);
  EXPECT_EQ(st.Message, "reading the scheduled session sync job task needs an elevated shell: "
                        "ERROR: Access is denied.");
  // No account: the bare task name and the error.
  testutil::Override no_account{scm::CurrentAccount, []() -> Result<scm::Account> {
                                  return errors::New("no token");
                                }};
  st = job.Status();
  EXPECT_EQ(st.Label, "WispenSessionSync");
  EXPECT_EQ(st.Message, "read the current account for the scheduled session sync job: no token");
  EXPECT_TRUE(job.Unload());
}

TEST(TaskHelpers, Tables) {
  struct Dur {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Dur durs[] = {{6h, "PT6H"},   {15min, "PT15M"}, {24h, "P1D"},
                      {90s, "PT1M30S"}, {30s, "PT1M"},  {25h + 30s, "P1DT1H30S"}};
  for (const auto& c : durs) EXPECT_EQ(detail::taskDuration(c.d), c.want);
  struct Quote {
    std::string in, want;
  };
  const Quote quotes[] = {
      {"", "\"\""},
      {"C:\\Tools\\wispen.exe", "C:\\Tools\\wispen.exe"},
      {"C:\\Program Files\\Wispen\\wispen.exe", "\"C:\\Program Files\\Wispen\\wispen.exe\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\a b\\", "\"C:\\a b\\\\\""},
      {"a\nb", "a\nb"},
  };
  for (const auto& c : quotes) EXPECT_EQ(detail::windowsQuoteArg(c.in), c.want) << c.in;
  EXPECT_EQ(detail::taskNameSafe("  CORP\\al:i\tce* "), "CORP_al_i_ce_");
  EXPECT_EQ(detail::encodeUTF16LE("<\xF0\x9F\x98\x80"),
            std::string("\xFF\xFE<\0\x3D\xD8\x00\xDE", 8));
  EXPECT_EQ(detail::schtasksPath(), "C:\\Windows\\System32\\schtasks.exe");
  EXPECT_FALSE(detail::taskEnabled("<Task><Settings><Enabled>false</Enabled></Settings></Task>"));
  EXPECT_TRUE(detail::taskEnabled("<Task><Settings/></Task>"));
  EXPECT_TRUE(detail::taskEnabled("<Task><Other><Enabled>false</Enabled></Other></Task>"));
  // An entity declaration is never expanded: the document counts as undecodable.
  EXPECT_TRUE(detail::taskEnabled(
      "<!DOCTYPE Task [<!ENTITY f \"false\">]><Task><Settings><Enabled>&f;</Enabled></Settings></Task>"));
}

}  // namespace
}  // namespace wispen::endpoint::service
