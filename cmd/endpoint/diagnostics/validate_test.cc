#include "cmd/endpoint/diagnostics/validate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/diagnostics/inventory.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "internal/endpoint/service/service.h"
#include "internal/morvellan/morvellan.h"
#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

// 2026-12-16T10:00:00Z
const auto kValidateNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797415200));

std::string EventLine(std::string_view harness, std::string_view timestamp,
                      std::string_view method = "") {
  std::string h = fmt::format(R"("name":"{}")", harness);
  if (!method.empty()) h += fmt::format(R"(,"collection_method":"{}")", method);
  std::string ts = timestamp.empty() ? "" : fmt::format(R"("timestamp":"{}",)", timestamp);
  return fmt::format(
      R"({{{}"event":{{"action":"tool.invoked","category":"tool"}},"severity":"info","harness":{{{}}}}})",
      ts, h);
}

uint32_t FileMode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class ValidateTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("ProgramData", ProgramData().string());
    SetEnv("PATH", (TempDir() / "nobin").string());
    fs::create_directories(Home());
    fs::create_directories(TempDir());
    log_ = (TempDir() / "logs" / "runtime.jsonl").string();
  }
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), "endpoint");
    return root->Execute(args);
  }
  void WriteUserConfig(const std::string& extra = "") {
    testutil::WriteFileOrDie(runtimelog::config::ConfigPath(true),
                             "{\"user_mode\":true,\"log_path\":\"" + log_ + "\"" + extra + "}");
  }
  void WriteLog(const std::string& text) { testutil::WriteFileOrDie(log_, text); }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    std::string data = testutil::ReadFileOrDie(log_);
    for (size_t start = 0, nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(data.substr(start, nl - start));
    }
    return out;
  }

  std::string log_;
  testutil::Override<std::function<bool()>> systemd_{endpoint::service::systemdIsInit,
                                                     [] { return false; }};
  testutil::Override<std::function<std::chrono::system_clock::time_point()>> now_{
      sys::Now, [] { return kValidateNow; }};
  cli::StringWriter out_, err_;
};

TEST_F(ValidateTest, TestEventWritesOneValidationEvent) {
  ASSERT_TRUE(Run({"test-event", "--log-path", log_}));
  EXPECT_EQ(out_.str(), "runtime_log_writable: ok target=" + log_ +
                            " (runtime log is writable)\nwrite_test_event: ok target=" + log_ +
                            " (synthetic validation event written)\n");
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  auto e = json::Parse(lines.back());
  ASSERT_TRUE(e) << lines.back();
  EXPECT_EQ(e->Find("event")->Find("action")->text(), "agent.detected");
  EXPECT_EQ(e->Find("event")->Find("category")->text(), "validation");
  EXPECT_EQ(e->Find("severity")->text(), "info");
  EXPECT_EQ(e->Find("harness")->Find("name")->text(), "test_harness");
  EXPECT_EQ(e->Find("harness")->Find("version")->text(), "test");
  EXPECT_EQ(e->Find("message")->text(), "Wispen endpoint pipeline validation event");
  EXPECT_EQ(json::Encode(*e->Find("destination")),
            R"({"mode":"local_jsonl","status":"configured","type":"pipeline"})");
}

TEST_F(ValidateTest, TestEventOnAnUnwritableLog) {
  testutil::WriteFileOrDie(TempDir() / "file", "x");
  const std::string bad = (TempDir() / "file" / "runtime.jsonl").string();
  Status st = Run({"test-event", "--json", "--log-path", bad});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "runtime log is not writable: mkdir_failed");
  auto stages = json::Parse(out_.str());
  ASSERT_TRUE(stages) << out_.str();
  ASSERT_EQ(stages->items().size(), 1u);
  EXPECT_EQ(stages->items()[0].Find("evidence")->text(), "mkdir_failed");
  EXPECT_EQ(stages->items()[0].Find("name")->text(), "runtime_log_writable");
  EXPECT_FALSE(stages->items()[0].Find("message")->text().empty());

  st = Run({"test-event", "--log-path", TempDir().string()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "runtime log is not writable: open_failed");
}

TEST_F(ValidateTest, BundleWithoutFlagsWritesTwoFiles) {
  WriteUserConfig(
      R"(,"destinations":{"splunk_hec":{"enabled":true,"endpoint":"https://s.invalid","token":"splunk-secret"}})");
  WriteLog(EventLine("codex_cli", "2026-12-16T09:00:00Z") + "\n");
  const fs::path folder = TempDir() / "bundle";
  ASSERT_TRUE(Run({"bundle-diagnostics", "--output", folder.string()}));
  EXPECT_EQ(out_.str(), "Diagnostics bundle written to " + folder.string() +
                            "\nRaw runtime events were not included.\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.redacted.json", "status.json"}));
  EXPECT_EQ(FileMode(folder), 0755u);
  EXPECT_EQ(FileMode(folder / "status.json"), 0644u);
  const std::string status = testutil::ReadFileOrDie(folder / "status.json");
  EXPECT_TRUE(status.ends_with("}\n"));
  EXPECT_NE(status.find("\"last_event\": \"[present]\""), std::string::npos) << status;
  EXPECT_EQ(status.find("tool.invoked"), std::string::npos);
  const std::string cfg = testutil::ReadFileOrDie(folder / "config.redacted.json");
  EXPECT_NE(cfg.find("[REDACTED]"), std::string::npos) << cfg;
  EXPECT_EQ(cfg.find("splunk-secret"), std::string::npos);
}

TEST_F(ValidateTest, BundleSummariesAndRawCopy) {
  WriteUserConfig();
  const std::string a = EventLine("codex_cli", "2026-12-16T09:00:00Z");
  const std::string b = EventLine("cursor", "2026-12-16T09:01:00Z");
  const std::string c = EventLine("goose", "2026-12-16T09:02:00Z");
  const std::string raw = a + "\n" + b + "\nnot json\n" + c + "\n";
  WriteLog(raw);
  const fs::path folder = TempDir() / "bundle";
  ASSERT_TRUE(Run({"bundle-diagnostics", "--output", folder.string(), "--include-raw-events"}));
  EXPECT_EQ(out_.str(), "Diagnostics bundle written to " + folder.string() + "\n");
  const std::string summaries = testutil::ReadFileOrDie(folder / "event-summaries.json");
  EXPECT_TRUE(summaries.ends_with("]\n"));
  EXPECT_EQ(FileMode(folder / "event-summaries.json"), 0644u);
  auto doc = json::Parse(summaries);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->items().size(), 3u);
  EXPECT_EQ(json::Encode(doc->items()[0], {.indent = false, .keep_value_order = true}),
            R"({"action":"tool.invoked","category":"tool","harness":"codex_cli","hash":")" +
                crypto::Sha256Hex(a) +
                R"(","severity":"info","timestamp":"2026-12-16T09:00:00Z"})");
  EXPECT_EQ(doc->items()[2].Find("hash")->text(), crypto::Sha256Hex(c));
  EXPECT_EQ(testutil::ReadFileOrDie(folder / "runtime.raw.jsonl"), raw);
  EXPECT_EQ(FileMode(folder / "runtime.raw.jsonl"), 0600u);

  // Summaries alone: no raw copy; no log: an empty array.
  fs::remove_all(folder);
  ASSERT_TRUE(
      Run({"bundle-diagnostics", "--output", folder.string(), "--include-event-summaries"}));
  EXPECT_TRUE(out_.str().ends_with("Raw runtime events were not included.\n"));
  EXPECT_FALSE(fs::exists(folder / "runtime.raw.jsonl"));
  fs::remove(log_);
  fs::remove_all(folder);
  ASSERT_TRUE(Run({"bundle-diagnostics", "--output", folder.string(), "--include-raw-events"}));
  EXPECT_EQ(testutil::ReadFileOrDie(folder / "event-summaries.json"), "[]\n");
  EXPECT_FALSE(fs::exists(folder / "runtime.raw.jsonl"));
}

TEST_F(ValidateTest, BundleHashesUnderMetadataOnlyForwarding) {
  WriteUserConfig();
  const std::string line = EventLine("codex_cli", "2026-12-16T09:00:00Z");
  WriteLog(line + "\n");
  const std::string key(64, 'a');
  auto connect = [&](std::string_view enrollment, bool with_key) {
    testutil::WriteFileOrDie(morvellan::VectorConfigPath(true), "");
    testutil::WriteFileOrDie(morvellan::EnrollmentPath(true), std::string(enrollment));
    fs::remove(morvellan::MetadataHashKeyPath(true));
    if (with_key) testutil::WriteFileOrDie(morvellan::MetadataHashKeyPath(true), key + "\n");
  };
  struct Case {
    std::string name, enrollment;
    bool key;
    std::string hash;          // "-" for no hash
    std::string doctor_check;  // the metadata_hash_key check's status, "" for none
  };
  const Case cases[] = {
      {"standard", R"({"privacy_mode":"standard"})", false, crypto::Sha256Hex(line), ""},
      {"plain", R"({"privacy_mode":"metadata_only","metadata_hash":"plain"})", false,
       crypto::Sha256Hex(line), ""},
      {"keyed", R"({"privacy_mode":"metadata_only","metadata_hash":"keyed"})", true,
       "hmac:" + crypto::Hex(crypto::HmacSha256(key, line)), "ok"},
      {"omit", R"({"privacy_mode":"metadata_only","metadata_hash":"omit"})", true, "-", "ok"},
      {"unreadable key", R"({"privacy_mode":"metadata_only","metadata_hash":"keyed"})", false, "-",
       "fail"},
  };
  const fs::path folder = TempDir() / "bundle";
  for (const Case& c : cases) {
    connect(c.enrollment, c.key);
    fs::remove_all(folder);
    ASSERT_TRUE(
        Run({"bundle-diagnostics", "--output", folder.string(), "--include-event-summaries"}))
        << c.name;
    auto doc = json::Parse(testutil::ReadFileOrDie(folder / "event-summaries.json"));
    ASSERT_TRUE(doc && doc->items().size() == 1) << c.name;
    const json::Value* hash = doc->items()[0].Find("hash");
    EXPECT_EQ(hash ? hash->text() : "-", c.hash) << c.name;

    (void)Run({"doctor", "--json"});
    auto result = json::Parse(out_.str());
    ASSERT_TRUE(result) << out_.str();
    std::string got;
    for (const auto& check : result->Find("checks")->items()) {
      if (check.Find("name")->text() != "metadata_hash_key") continue;
      got = check.Find("status")->text();
      EXPECT_EQ(check.Find("target")->text(), morvellan::MetadataHashKeyPath(true).string());
      if (got == "fail") {
        EXPECT_EQ(check.Find("action")->text(),
                  "run `wispen endpoint repair` to make a new key; event ids and hashes "
                  "forwarded from then on differ from earlier ones");
      }
    }
    EXPECT_EQ(got, c.doctor_check) << c.name;
  }
}

TEST_F(ValidateTest, BundleDefaultFolderName) {
  EXPECT_EQ(diagnosticsFolderName(kValidateNow), "diagnostics-20261216T100000Z");
  WriteUserConfig();
  ASSERT_TRUE(Run({"bundle-diagnostics"}));
  EXPECT_TRUE(fs::exists(UserBaseDir() / "diagnostics-20261216T100000Z" / "status.json"))
      << out_.str();
}

TEST_F(ValidateTest, ConfigShowAndValidate) {
  WriteUserConfig(
      R"(,"destinations":{"splunk_hec":{"enabled":true,"endpoint":"https://s.invalid","token":"splunk-secret"},"falcon_hec":{"enabled":true,"endpoint":"https://f.invalid","token":"falcon-secret"}})");
  ASSERT_TRUE(Run({"config", "show"}));
  const std::string shown = out_.str();
  EXPECT_EQ(shown.find("splunk-secret"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("falcon-secret"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"token\":\"[REDACTED]\""), std::string::npos) << shown;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1);

  ASSERT_TRUE(Run({"config", "validate"}));
  EXPECT_EQ(out_.str(),
            "Endpoint config is valid: " + runtimelog::config::ConfigPath(true).string() + "\n");
  testutil::WriteFileOrDie(runtimelog::config::ConfigPath(true), "{\"user_mode\":");
  Status st = Run({"config", "validate"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(out_.str().empty());
}

TEST_F(ValidateTest, IntegrationsValidateAll) {
  WriteUserConfig();
  Status st = Run({"integrations", "validate"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "specify --all to validate all admin integrations, or use a specific integration "
            "validate command");
  EXPECT_FALSE(fs::exists(log_));

  st = Run({"integrations", "validate", "--all"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "integration validation failed for claude-cowork, openclaw");
  const std::string out = out_.str();
  EXPECT_TRUE(out.starts_with("claude-cowork: broken (")) << out;
  EXPECT_NE(out.find("\nopenclaw: broken ("), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);

  WriteLog(EventLine("openclaw_gateway", "2026-12-16T09:59:00Z", "otlp") + "\n");
  st = Run({"integrations", "validate", "--all", "--json"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "integration validation failed for claude-cowork");
  auto doc = json::Parse(out_.str());
  ASSERT_TRUE(doc) << out_.str();
  EXPECT_EQ(doc->Find("openclaw")->Find("status")->text(), "configured");
  EXPECT_EQ(doc->Find("openclaw")->Find("evidence")->text(), "last_event_observed");
  EXPECT_EQ(doc->Find("claude-cowork")->Find("status")->text(), "broken");
}

TEST_F(ValidateTest, OpenClawValidateWindows) {
  // The guidance names the collector's own port, not a default one.
  WriteUserConfig(",\"collector\":{\"grpc_port\":14317,\"http_port\":14318}");
  // Eleven minutes old.
  WriteLog(EventLine("openclaw_gateway", "2026-12-16T09:49:00Z", "otlp") + "\n");
  Status st = Run({"integrations", "openclaw", "validate", "--since", "10m"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "no OpenClaw OTLP-derived events observed in " + log_ + " since 2026-12-16T09:50:00Z");
  EXPECT_NE(out_.str().find("http://127.0.0.1:14318"), std::string::npos) << out_.str();
  ASSERT_TRUE(Run({"integrations", "openclaw", "validate", "--since", "15m"}));
  EXPECT_TRUE(
      out_.str().starts_with("OpenClaw OTLP-derived events observed in endpoint runtime log since "
                             "2026-12-16T09:45:00Z.\n"));

  st = Run({"integrations", "openclaw", "validate", "--since", "bogus"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("--since must be a duration such as 10m: "));

  // Without a readable time: the plain validate only.
  WriteLog(EventLine("openclaw_gateway", "", "otlp") + "\n");
  ASSERT_TRUE(Run({"integrations", "openclaw", "validate"}));
  EXPECT_TRUE(
      out_.str().starts_with("OpenClaw OTLP-derived events observed in endpoint runtime log.\n"))
      << out_.str();
  EXPECT_FALSE(Run({"integrations", "openclaw", "validate", "--since", "100h"}));

  fs::remove(log_);
  st = Run({"integrations", "openclaw", "validate"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no OpenClaw OTLP-derived events observed in " + log_);
}

TEST_F(ValidateTest, VSCodeValidateAndSetup) {
  WriteUserConfig(",\"collector\":{\"grpc_port\":14317,\"http_port\":14318}");
  for (std::string name : {"vscode", "vscode_copilot"}) {
    WriteLog(EventLine(name, "2026-12-16T09:30:00Z") + "\n");
    ASSERT_TRUE(Run({"integrations", "vscode", "validate", "--since", "1h"})) << name;
    EXPECT_EQ(out_.str(),
              "VS Code events observed in endpoint runtime log since 2026-12-16T09:00:00Z.\n"
              "Validation confirms at least one low-noise VS Code event reached Wispen.\n");
  }
  Status st = Run({"integrations", "vscode", "validate", "--since", "10m"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "no VS Code events observed in " + log_ + " since 2026-12-16T09:50:00Z");

  const fs::path workspace = TempDir() / "ws";
  fs::create_directories(workspace);
  ASSERT_TRUE(
      Run({"integrations", "vscode", "setup", "--dry-run", "--workspace", workspace.string()}));
  EXPECT_NE(out_.str().find("Add this to your VS Code workspace settings:"), std::string::npos)
      << out_.str();
  EXPECT_FALSE(fs::exists(workspace / ".vscode"));
  // Without --dry-run the workspace's settings are written.
  ASSERT_TRUE(Run({"integrations", "vscode", "setup", "--workspace", workspace.string()}));
  EXPECT_EQ(out_.str(), "VS Code Copilot OTel settings written to " +
                            (workspace / ".vscode" / "settings.json").string() + "\n");
  EXPECT_NE(testutil::ReadFileOrDie(workspace / ".vscode" / "settings.json")
                .find("http://127.0.0.1:14318"),
            std::string::npos);
}

TEST_F(ValidateTest, IntegrationPrintAndStatus) {
  WriteUserConfig(",\"collector\":{\"grpc_port\":14317,\"http_port\":14318}");
  ASSERT_TRUE(Run({"integrations", "openclaw", "print-config"}));
  EXPECT_NE(out_.str().find("http://127.0.0.1:14318"), std::string::npos) << out_.str();

  ASSERT_TRUE(Run({"integrations", "claude-cowork", "status"}));
  EXPECT_TRUE(out_.str().starts_with("Claude Cowork: detected=false observed=false\n"))
      << out_.str();
  EXPECT_EQ(out_.str().find(" last="), std::string::npos);
  EXPECT_EQ(std::count(out_.str().begin(), out_.str().end(), '\n'), 2);

  ASSERT_TRUE(Run({"integrations", "openclaw", "status"}));
  EXPECT_TRUE(out_.str().starts_with("OpenClaw Gateway: observed=false\n")) << out_.str();
  WriteLog(EventLine("openclaw_gateway", "2026-12-16T09:59:00Z", "otlp") + "\n");
  ASSERT_TRUE(Run({"integrations", "openclaw", "status"}));
  EXPECT_TRUE(out_.str().starts_with("OpenClaw Gateway: observed=true last=2026-12-16T09:59:00Z\n"))
      << out_.str();

  ASSERT_TRUE(Run({"integrations", "vscode", "status"}));
  EXPECT_TRUE(out_.str().starts_with("VS Code: detected=")) << out_.str();
  EXPECT_EQ(std::count(out_.str().begin(), out_.str().end(), '\n'), 2) << out_.str();
  ASSERT_TRUE(Run({"integrations", "vscode", "status", "--json"}));
  EXPECT_EQ(std::count(out_.str().begin(), out_.str().end(), '\n'), 1) << out_.str();
  auto doc = json::Parse(out_.str());
  ASSERT_TRUE(doc && doc->is_object()) << out_.str();

  fs::remove(log_);
  Status st = Run({"integrations", "openclaw", "validate", "--since", "10m"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("no OpenClaw OTLP-derived events observed in "));
  EXPECT_NE(out_.str().find("http://127.0.0.1:14318"), std::string::npos);
}

class InventoryTest : public ValidateTest {
 protected:
  fs::path EventFile() const { return fs::path(log_).parent_path() / "inventory_state.jsonl"; }
  std::vector<json::Value> Events() const {
    std::vector<json::Value> out;
    if (!fs::exists(EventFile())) return out;
    std::string data = testutil::ReadFileOrDie(EventFile());
    for (size_t start = 0, nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto v = json::Parse(data.substr(start, nl - start));
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }
  void Fixture() {
    testutil::WriteFileOrDie(
        Home() / ".cursor" / "mcp.json",
        R"({"mcpServers":{"one":{"command":"srv-one"},"two":{"url":"http://h.invalid"}}})");
    testutil::WriteFileOrDie(Home() / ".claude" / "settings.json", R"({"theme":"dark"})");
  }
};

TEST_F(InventoryTest, McpSectionJson) {
  WriteUserConfig();
  Fixture();
  ASSERT_TRUE(Run({"inventory", "--mcp", "--json"}));
  auto doc = json::Parse(out_.str());
  ASSERT_TRUE(doc) << out_.str();
  EXPECT_TRUE(doc->Find("harnesses")->is_null());
  EXPECT_EQ(doc->Find("hooks"), nullptr);
  EXPECT_EQ(doc->Find("skills"), nullptr);
  ASSERT_EQ(doc->Find("configs")->items().size(), 1u);
  EXPECT_EQ(doc->Find("configs")->items()[0].Find("runtime")->text(), "cursor");
  EXPECT_EQ(doc->Find("mcp_servers")->items().size(), 2u);
}

TEST_F(InventoryTest, TextViews) {
  WriteUserConfig();
  Fixture();
  ASSERT_TRUE(Run({"inventory", "--hooks"}));
  for (size_t start = 0, nl; (nl = out_.str().find('\n', start)) != std::string::npos;
       start = nl + 1) {
    const std::string line = out_.str().substr(start, nl - start);
    EXPECT_TRUE(line.starts_with("Hook: ") || line.starts_with("Config: ")) << line;
  }
  ASSERT_TRUE(Run({"inventory", "--mcp", "--contents"}));
  const std::string out = out_.str();
  EXPECT_NE(out.find("MCP: cursor one scope=user transport=stdio"), std::string::npos) << out;
  EXPECT_NE(out.find("MCP: cursor two scope=user transport="), std::string::npos) << out;
  EXPECT_NE(out.find("  --- end content ---\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  --- definition ---\n"), std::string::npos) << out;
}

// A captured skill or settings file and an MCP definition are anyone's
// text: their controls and bidi controls are shown escaped, lines and tabs
// kept.
TEST(InventoryTextTest, CapturedTextIsShownEscaped) {
  endpoint::inventory::CapturedContent content;
  content.Bytes = 9;
  content.Text = "# Skill\x1b]0;owned\x07\n\trun \xe2\x80\xae\xc2\x9b";
  EXPECT_EQ(printInventoryContent(content),
            "  --- content (9 bytes, redactions=0, truncated=false) ---\n"
            "  # Skill\\x1b]0;owned\\x07\n"
            "  \trun \\u202e\\u009b\n"
            "  --- end content ---\n");
  auto definition = json::Parse(R"({"command":"npx \u009b\u202e x"})");
  ASSERT_TRUE(definition) << definition.error().Message();
  EXPECT_EQ(printInventoryDefinition(*definition),
            "  --- definition ---\n  {\n    \"command\": \"npx \\u009b\\u202e x\"\n  }\n  --- end definition ---\n");
}

TEST_F(InventoryTest, WriteEventTwiceAndRuntimeFilter) {
  WriteUserConfig(R"(,"inventory_heartbeat":{"runtimes":["cursor"]})");
  Fixture();
  ASSERT_TRUE(Run({"inventory", "--write-event", "--json", "--all"}));
  ASSERT_TRUE(Run({"inventory", "--write-event", "--json", "--all"}));
  auto doc = json::Parse(out_.str());
  ASSERT_TRUE(doc);
  bool saw_claude = false;
  for (const auto& c : doc->Find("configs")->items()) {
    if (c.Find("runtime")->text() == "claude_code") saw_claude = true;
  }
  EXPECT_TRUE(saw_claude) << "the report shows every runtime";
  auto events = Events();
  ASSERT_EQ(events.size(), 4u);
  int heartbeats = 0;
  for (const auto& e : events) {
    const auto* raw = e.Find("raw")->Find("inventory");
    ASSERT_NE(raw, nullptr);
    if (e.Find("event")->Find("action")->text() == "inventory.heartbeat") {
      ++heartbeats;
      EXPECT_EQ(raw->Find("change_reason")->text(), "initial");
    } else {
      for (const auto& c : raw->Find("configs")->items()) {
        EXPECT_EQ(c.Find("runtime")->text(), "cursor");
      }
    }
  }
  EXPECT_EQ(heartbeats, 2);
  EXPECT_FALSE(fs::exists(fs::path(log_).parent_path() / "inventory-state.json"));
}

}  // namespace
}  // namespace wispen::cmd
