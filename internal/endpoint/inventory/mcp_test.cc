#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/endpoint/inventory/inventory.h"
#include "internal/endpoint/inventory/inventory_detail.h"
#include "internal/endpoint/inventory/inventory_json.h"
#include "internal/endpoint/inventory/inventory_fixture_test.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"

namespace wispen::endpoint::inventory {
namespace {

using detail::candidate;
using detail::contentOptions;

std::vector<MCPServer> Parse(const std::string& text, const std::string& runtime = "cursor",
                             const std::string& format = "json", bool include = true) {
  contentOptions o;
  o.include = include;
  auto servers =
      detail::parseMCPServers(text, o, candidate{runtime, "/p/mcp.json", "user", format, "native_config"});
  EXPECT_TRUE(servers.has_value()) << servers.error().Message();
  return servers ? *servers : std::vector<MCPServer>{};
}

TEST(MCPTest, Definitions) {
  struct Want {
    std::string name, transport, command_name;
    int64_t args;
    bool url;
    std::vector<std::string> dirs;
  };
  struct Case {
    std::string name, text, format;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"cursor block",
       R"({"mcpServers":{"fs":{"command":"/usr/bin/npx","args":["-y","@scope/fs"]}}})", "json",
       {{"fs", "stdio", "npx", 2, false, {}}}},
      {"top-level servers", R"({"servers":{"web":{"url":"https://mcp.example.invalid/v1"}}})",
       "json", {{"web", "http", "", 0, true, {}}}},
      {"sse path", R"({"servers":{"s":{"url":"https://example.invalid/sse"}}})", "json",
       {{"s", "sse", "", 0, true, {}}}},
      {"websocket url", R"({"mcp":{"w":{"url":"ws://127.0.0.1:9/x"}}})", "json",
       {{"w", "websocket", "", 0, true, {}}}},
      {"transport word", R"({"mcp":{"w":{"transport":"WebSocket","command":"x"}}})", "json",
       {{"w", "websocket", "x", 0, false, {}}}},
      {"unknown", R"({"mcp":{"u":{"transport":"streamable-http"}}})", "json",
       {{"u", "unknown", "", 0, false, {}}}},
      {"group", R"({"mcpServers":{"team":{"one":{"command":"a"},"two":{"url":"http://h.invalid"},"n":3}}})",
       "json", {{"one", "stdio", "a", 0, false, {}}, {"two", "http", "", 0, true, {}}}},
      {"nested", R"({"deep":[{"x":{"mcp_servers":{"n":{"command":"c"}}}}]})", "json",
       {{"n", "stdio", "c", 0, false, {}}}},
      {"projects",
       R"({"projects":{"/work/b":{"mcpServers":{"s":{"command":"c"}}},"/work/a":{"mcpServers":{"s":{"command":"c"}}},"rel":{"mcpServers":{"r":{"command":"c"}}}}})",
       "json", {{"r", "stdio", "c", 0, false, {}}, {"s", "stdio", "c", 0, false, {"/work/a", "/work/b"}}}},
      {"toml", "[mcp_servers.docs]\ncommand = \"uvx\"\nargs = [\"docs-server\"]\n", "toml",
       {{"docs", "stdio", "uvx", 1, false, {}}}},
      {"yaml", "mcp_servers:\n  y:\n    url: https://y.invalid/sse\n", "yaml",
       {{"y", "sse", "", 0, true, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MCPServer> got = Parse(c.text, "cursor", c.format);
    // Order of the result is by hashes; compare by name.
    ASSERT_EQ(got.size(), c.want.size());
    for (const Want& w : c.want) {
      auto it = std::find_if(got.begin(), got.end(), [&](const MCPServer& s) { return s.ServerName == w.name; });
      ASSERT_NE(it, got.end()) << w.name;
      EXPECT_EQ(it->Transport, w.transport);
      EXPECT_EQ(it->CommandName, w.command_name);
      EXPECT_EQ(it->CommandPresent, !w.command_name.empty());
      EXPECT_EQ(it->CommandNameHash.empty(), w.command_name.empty());
      EXPECT_EQ(it->ArgsCount, w.args);
      EXPECT_EQ(it->URLPresent, w.url);
      EXPECT_EQ(it->projectDirs, w.dirs);
      EXPECT_EQ(it->ServerNameHash, detail::hashString(w.name));
      EXPECT_EQ(it->ParserStatus, "ok");
      EXPECT_EQ(it->Redaction, "full");
    }
  }
}

TEST(MCPTest, SecretsStayOut) {
  const std::string secret = "Zq8vN3kLp0sX7wYt";
  const std::string text = R"({"mcpServers":{"fs":{"command":"npx","args":["-y","@scope/fs"],"env":{"API_TOKEN":")" +
                           secret + R"(","LOG_LEVEL":"debug"}}}})";
  std::vector<MCPServer> got = Parse(text);
  ASSERT_EQ(got.size(), 1u);
  const MCPServer& s = got[0];
  EXPECT_EQ(s.EnvKeys, std::vector<std::string>{"LOG_LEVEL"});
  EXPECT_EQ(s.EnvKeyCount, 2);
  EXPECT_EQ(json::Encode(*s.Definition.Find("env")), R"({"API_TOKEN":"[REDACTED]","LOG_LEVEL":"debug"})");
  EXPECT_EQ(json::Marshal(s).find(secret), std::string::npos);
  // The hash is of the redacted definition as compact JSON with sorted keys.
  EXPECT_EQ(s.DefinitionHash, detail::hashString(json::Encode(s.Definition)));
  EXPECT_EQ(s.DefinitionHash.substr(0, 7), "sha256:");

  std::string other = text;
  other.replace(other.find(secret), secret.size(), "another-value-9x");
  std::vector<MCPServer> got2 = Parse(other, "cursor", "json", false);
  ASSERT_EQ(got2.size(), 1u);
  EXPECT_EQ(got2[0].DefinitionHash, s.DefinitionHash);
  EXPECT_TRUE(got2[0].Definition.is_null());
}

TEST(MCPTest, WispenManaged) {
  struct Case {
    std::string runtime, text;
    bool want;
  };
  std::vector<Case> cases = {
      {"amp", "// wispen-managed-amp-plugin:v1", true},
      {"omp", "// wispen-managed-omp-extension:v1", true},
      {"grok", "wispen-managed-grok-hooks:v1", true},
      {"cline", "wispen-managed-cline-plugin:v1", true},
      {"pi_cli", "wispen-managed-pi-extension:v1", true},
      {"opencode", "wispen-managed-opencode-plugin:v1", true},
      {"kilo_code", "wispen-managed-kilo-plugin:v1", true},
      {"omo_senpi", "wispen-managed-omo-extension:v1", true},
      {"prime_agent", "wispen-managed-prime-extension:v1", true},
      {"openclaw_gateway", "wispen-managed-openclaw-plugin:v1", true},
      {"muse_code", "wispen-managed-muse-hooks:v1", true},
      {"muse_code", "see wispen-endpoint-hooks.json", true},
      {"kiro", "x --platform kiro y", true},
      {"goose", "--platform=goose", true},
      {"auggie", "--platform auggie", true},
      {"qwen_code", "--platform=qwen", true},
      {"openhands", "--platform openhands", true},
      {"kimi_code", "--platform=kimi", true},
      {"junie_cli", "--platform junie", true},
      {"cortex_code", "--platform=cortex", true},
      {"mistral_vibe", "--platform mistral_vibe", true},
      {"deepseek_harness", "--platform dsh", true},
      {"deepseek_harness", "@deepseek-ai/dsh-hooks-claude-code", true},
      {"claude_code", R"({"env":{"X":"WISPEN_ENDPOINT_MODE=1"}})", true},
      {"claude_code", R"({"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"http://localhost:4318"}})", true},
      {"claude_code", R"({"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://otel.example.invalid"}})", false},
      {"codex_cli", "[otel]\nOTEL_EXPORTER_OTLP_ENDPOINT = \"x\"\n# localhost\n", true},
      {"codex_cli", "model = \"m\"\n", false},
      {"gemini_cli", R"({"telemetry":{"otlpEndpoint":"http://127.0.0.1:4317"}})", true},
      {"vscode", R"({"github.copilot.chat.otel.otlpEndpoint":"http://127.0.0.1:4318"})", true},
      {"factory", "export OTEL_TELEMETRY_ENDPOINT='http://127.0.0.1:4318'\n", true},
      {"factory", "# export OTEL_TELEMETRY_ENDPOINT=http://127.0.0.1:4318\n", false},
      {"copilot_cli", "export COPILOT_OTEL_ENABLED=\"true\"\nexport COPILOT_OTEL_ENDPOINT=http://127.0.0.1:4318\n", true},
      {"copilot_cli", "COPILOT_OTEL_ENABLED=1\nOTEL_EXPORTER_OTLP_ENDPOINT=http://localhost:4318\n", true},
      {"copilot_cli", "export COPILOT_OTEL_ENABLED=yes\nexport COPILOT_OTEL_ENDPOINT=http://127.0.0.1:4318\n", false},
      {"vercel_fx", "WISPEN_ENDPOINT_MODE=1", false},
  };
  // Each text-table runtime says no to a text without its marker, even one
  // that would satisfy the hook-command rows.
  for (const char* r : {"amp", "omp", "grok", "cline", "pi_cli", "opencode", "kilo_code", "omo_senpi",
                        "prime_agent", "openclaw_gateway", "muse_code", "kiro", "goose", "auggie",
                        "qwen_code", "openhands", "kimi_code", "junie_cli", "cortex_code",
                        "mistral_vibe", "deepseek_harness"}) {
    cases.push_back({r, "WISPEN_ENDPOINT_MODE=1 --platform other", false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime + ": " + c.text);
    EXPECT_EQ(detail::wispenManaged(c.text, candidate{c.runtime, "/x", "user", "json", "hook_config"}),
              c.want);
  }
}

TEST_F(InventoryTest, LaunchPackages) {
  testutil::WriteFileOrDie(Home() / ".cursor/mcp.json",
                           R"({"mcpServers":{"fs":{"command":"npx","args":["-y","@scope/fs"]},"local":{"command":"node","args":["x.js"]}}})");
  ScanOptions o;
  o.Home = H();
  o.NoWorkingDir = true;
  o.Runtimes = {"cursor"};
  auto find = [](const Result& r, const std::string& name) {
    for (const MCPServer& s : r.MCPServers) {
      if (s.ServerName == name) return s;
    }
    ADD_FAILURE() << "no server " << name;
    return MCPServer{};
  };
  Result r = Scan(o);
  EXPECT_EQ(find(r, "fs").Package, "npm:@scope/fs");
  EXPECT_EQ(find(r, "fs").PackageRegistry, "public");
  EXPECT_EQ(find(r, "local").PackageRegistry, "");

  testutil::WriteFileOrDie(Home() / ".npmrc", "@scope:registry=https://npm.corp.invalid/\n");
  r = Scan(o);
  EXPECT_EQ(find(r, "fs").Package, "");
  EXPECT_EQ(find(r, "fs").PackageRegistry, "private");
  EXPECT_EQ(find(r, "fs").PrivatePackage, "npm:@scope/fs");
  EXPECT_EQ(EncodeResult(r).find("@scope/fs"), std::string::npos);
  std::filesystem::remove(Home() / ".npmrc");

  // A resolver that fails falls back to command analysis: private.
  o.Resolver = [](const launchpkg::RegistryEnv&, const std::vector<launchpkg::Query>&)
      -> errors::Result<std::vector<launchpkg::Answer>> { return errors::New("resolver down"); };
  r = Scan(o);
  EXPECT_EQ(find(r, "fs").PackageRegistry, "private");
  o.Resolver = nullptr;

  // A confined home without a resolver: every package found is private.
  auto confinement = sessionfs::Confine(H(), -1);
  ASSERT_TRUE(confinement.has_value()) << confinement.error().Message();
  r = Scan(o);
  (*confinement)->Release();
  EXPECT_EQ(find(r, "fs").Package, "");
  EXPECT_EQ(find(r, "fs").PackageRegistry, "private");
  EXPECT_EQ(find(r, "fs").PrivatePackage, "npm:@scope/fs");
}

}  // namespace
}  // namespace wispen::endpoint::inventory
