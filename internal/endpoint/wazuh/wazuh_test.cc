// The Wazuh pack: the localfile snippet and the rule group read back with an
// XML parser, the five files as written, and the dashboard columns script run
// by the system's sh and curl against a loopback dashboard.
#include "internal/endpoint/wazuh/wazuh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/siempack/packtest/packtest.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::wazuh {
namespace {

namespace fs = std::filesystem;
namespace packtest = siempack::packtest;

class WazuhPackTest : public testutil::TempHomeTest {};

TEST_F(WazuhPackTest, SnippetHoldsThePathVerbatim) {
  for (const std::string path : {"/srv/a b/$HOME\"x/runtime.jsonl", "C:\\Logs\\runtime.jsonl",
                                 "/var/log/a'b/runtime.jsonl"}) {
    auto text = LocalfileSnippet(path);
    ASSERT_TRUE(text) << path;
    auto doc = packtest::ParseXml(*text);
    ASSERT_TRUE(doc) << doc.error().Message() << "\n" << *text;
    EXPECT_EQ(doc->name, "localfile");
    ASSERT_NE(doc->First("location"), nullptr);
    EXPECT_EQ(doc->First("location")->text, path);
    ASSERT_NE(doc->First("log_format"), nullptr);
    EXPECT_EQ(doc->First("log_format")->text, "json");
  }
  // `&` and `>` are inserted unchanged (Wazuh's reader takes them as they
  // stand); only `<` is refused.
  EXPECT_NE(LocalfileSnippet("/l/a&b>c/runtime.jsonl")->find("<location>/l/a&b>c/runtime.jsonl<"),
            std::string::npos);
  auto refused = LocalfileSnippet("/l/a<b/runtime.jsonl");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "wazuh cannot read a log path containing '<': /l/a<b/runtime.jsonl");
  // The default is the system runtime log.
  EXPECT_NE(LocalfileSnippet("")->find("<location>" + runtimelog::config::SystemLogPath().string() + "<"),
            std::string::npos);
}

TEST_F(WazuhPackTest, WritesFiveWellFormedFiles) {
  const fs::path dir = TempDir() / "w" / "pack";
  ASSERT_TRUE(InstallPack(dir, "/var/log/x/runtime.jsonl"));
  const char* names[] = {"ossec-localfile.xml", "wispen-rules.xml", "sample-event.jsonl",
                         "apply-dashboard-default-columns.sh", "README.md"};
  size_t count = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++count;
  }
  EXPECT_EQ(count, 5u);
  for (const char* name : names) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    EXPECT_GT(st.st_size, 0) << name;
  }
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "ossec-localfile.xml"),
            *LocalfileSnippet("/var/log/x/runtime.jsonl"));
  const std::string samples = testutil::ReadFileOrDie(dir / "sample-event.jsonl");
  size_t lines = 0;
  for (size_t start = 0; start < samples.size();) {
    size_t nl = samples.find('\n', start);
    auto v = json::Parse(samples.substr(start, nl - start));
    ASSERT_TRUE(v) << samples.substr(start, nl - start);
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 2u);

  auto rules = packtest::ParseXml(testutil::ReadFileOrDie(dir / "wispen-rules.xml"));
  ASSERT_TRUE(rules) << rules.error().Message();
  EXPECT_EQ(rules->name, "group");
  EXPECT_EQ(rules->attributes.at("name"), "wispen,agent_runtime,");
  struct Rule {
    std::string id, level, pattern, description;
  };
  const Rule want[] = {
      {"100500", "3", "", "Wispen endpoint agent runtime event"},
      {"100510", "5", "^telemetry.disabled$|^telemetry.misconfigured$",
       "Wispen endpoint telemetry disabled or misconfigured"},
      {"100520", "7", "^command.executed$|^mcp.tool_invoked$",
       "AI agent runtime performed command or MCP tool action"},
      {"100530", "10", "^approval.denied$|^policy.blocked$", "AI agent runtime policy block"},
      {"100540", "12", "^endpoint.tamper_detected$|^endpoint.health_failed$",
       "Wispen endpoint tamper or health failure detected"},
      {"100550", "5",
       "^prompt.submitted$|^tool.invoked$|^tool.completed$|^file.read$|^file.modified$",
       "AI agent runtime workflow telemetry"},
      {"100560", "9", "^tool.failed$", "AI agent runtime tool failure"},
  };
  const auto got = rules->All("rule");
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    const packtest::Element& r = *got[i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(r.attributes.at("id"), want[i].id);
    EXPECT_EQ(r.attributes.at("level"), want[i].level);
    ASSERT_NE(r.First("description"), nullptr);
    EXPECT_EQ(r.First("description")->text, want[i].description);
    if (i == 0) {
      EXPECT_EQ(r.First("if_sid"), nullptr);
      ASSERT_NE(r.First("decoded_as"), nullptr);
      EXPECT_EQ(r.First("decoded_as")->text, "json");
      std::map<std::string, std::string> fields;
      for (const auto* f : r.All("field")) fields[f->attributes.at("name")] = f->text;
      EXPECT_EQ(fields, (std::map<std::string, std::string>{{"vendor", "^wispen$"},
                                                           {"product", "^endpoint-agent$"},
                                                           {"event.kind", "^agent_runtime$"}}));
      continue;
    }
    ASSERT_NE(r.First("if_sid"), nullptr);
    EXPECT_EQ(r.First("if_sid")->text, "100500");
    const auto fields = r.All("field");
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0]->attributes.at("name"), "event.action");
    EXPECT_EQ(fields[0]->text, want[i].pattern);
  }
}

TEST_F(WazuhPackTest, RefusalsWriteNothing) {
  const fs::path dir = TempDir() / "refused";
  auto st = InstallPack(dir, "/l/a<b/runtime.jsonl");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "wazuh cannot read a log path containing '<': /l/a<b/runtime.jsonl");
  EXPECT_FALSE(fs::exists(dir));
  auto empty = InstallPack("", "/l/runtime.jsonl");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(fs::is_empty(fs::current_path()));
}

TEST_F(WazuhPackTest, DashboardScriptPostsTheColumns) {
  ASSERT_TRUE(InstallPack(TempDir() / "pack", "/l/runtime.jsonl"));
  packtest::ScriptBox box(TempDir() / "box");
  box.Record("curl");
  packtest::Intake dashboard;
  const std::string url = dashboard.URL("");
  const std::vector<std::string> argv = {
      "/bin/sh", (TempDir() / "pack" / "apply-dashboard-default-columns.sh").string()};
  sys::RunResult r = box.Run(argv, {"WAZUH_DASHBOARD_URL=" + url, "WAZUH_DASHBOARD_USER=ops",
                                    "WAZUH_DASHBOARD_PASSWORD=pa:ss\"wo\\rd"});
  ASSERT_EQ(r.ExitCode(), 0) << r.output << r.error_output;
  EXPECT_TRUE(r.output.ends_with("\nWispen Wazuh default columns applied to " + url + "\n"))
      << r.output;
  const auto requests = dashboard.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const packtest::Request& q = requests[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/api/opensearch-dashboards/settings/defaultColumns");
  EXPECT_EQ(q.Header("osd-xsrf"), "wispen");
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  // ops:pa:ss"wo\rd
  EXPECT_EQ(q.Header("Authorization"), "Basic b3BzOnBhOnNzIndvXHJk");
  auto body = json::Parse(q.body);
  ASSERT_TRUE(body) << q.body;
  const json::Value& columns = packtest::At(*body, {"value"});
  const std::vector<std::string> want = {
      "timestamp",      "agent.name",        "rule.description",  "rule.level",
      "rule.id",        "data.event.action", "data.prompt.text",  "data.message",
      "data.harness.name", "data.model",     "data.repository",   "data.command",
      "data.file",      "data.session.id",   "data.session.working_directory"};
  ASSERT_EQ(columns.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(columns.items()[i].text(), want[i]);
  for (const auto& call : box.Calls("curl")) {
    for (const std::string& a : call) EXPECT_EQ(a.find("wo\\rd"), std::string::npos) << a;
  }

  // No password: set -u stops the script before anything is sent.
  r = box.Run(argv, {"WAZUH_DASHBOARD_URL=" + url});
  EXPECT_NE(r.ExitCode(), 0);
  EXPECT_NE(r.error_output.find("WAZUH_DASHBOARD_PASSWORD"), std::string::npos) << r.error_output;
  EXPECT_EQ(dashboard.Requests().size(), 1u);
}

}  // namespace
}  // namespace wispen::endpoint::wazuh
