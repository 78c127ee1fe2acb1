#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/jsonc/jsonc.h"
#include "internal/mcpconnect/mcpconnect.h"
#include "internal/mcpconnect/mcpconnect_detail.h"
#include "internal/mcpconnect/target/mcp_row.h"
#include "lib/testutil/testutil.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::mcpconnect {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

constexpr const char* kURL = "https://mcp.example.test/mcp";

uint32_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::vector<fs::path> backupsOf(const fs::path& file) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(file.filename().string() + ".wispen.") && name.ends_with(".bak")) {
      out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class McpConnectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* v : {"OPENCODE_CONFIG_DIR", "GEMINI_CLI_HOME", "PI_CONFIG_DIR", "OMP_PROFILE",
                          "PI_PROFILE", "PI_CODING_AGENT_DIR", "ORCA_CODEX_HOME", "HERMES_HOME"}) {
      SetEnv(v, std::nullopt);
    }
    opts_.Home = Home().string();
    opts_.URL = kURL;
    opts_.LookPath = [](const std::string& name) -> Result<std::string> {
      return errors::Errorf("{} not found", name);
    };
    opts_.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1773479702)); };
  }

  const Target& T(std::string_view name) { return *Lookup(name); }
  fs::path PathOf(std::string_view name) { return *T(name).path(Home().string()); }

  std::vector<Item> PlanFor(std::string_view name) {
    auto items = Plan({&T(name)}, opts_);
    EXPECT_TRUE(items) << (items ? "" : items.error().Message());
    return items ? *items : std::vector<Item>{};
  }
  Item Connect(std::string_view name) {
    auto applied = Apply(context::Context::Background(), PlanFor(name), opts_);
    EXPECT_TRUE(applied);
    return applied->front();
  }
  std::vector<Item> DisconnectAll(std::string_view name) {
    auto items = Disconnect(context::Context::Background(), {&T(name)}, opts_);
    EXPECT_TRUE(items);
    return *items;
  }
  Manifest LoadedManifest() {
    auto m = detail::loadManifest(Home().string());
    EXPECT_TRUE(m);
    return *m;
  }

  Options opts_;
};

// Each runtime's row gives its own target, at the place its descriptor
// names, and a runtime whose descriptor names no place has no row.
TEST_F(McpConnectTest, EachRowGivesItsRuntimesTargetInItsPlace) {
  namespace catalog = runtimes::catalog;
  const auto& targets = Targets();
  for (size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(catalog::Describe(targets[i].runtime).mcp_target_order, i + 1) << targets[i].Name;
    EXPECT_EQ(targets[i].Name, catalog::Describe(targets[i].runtime).id);
  }
  size_t with_row = 0;
  for (size_t i = 0; i < catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<catalog::Runtime>(i);
    EXPECT_EQ(McpRowOf(r) != nullptr, catalog::Describe(r).mcp_target_order > 0)
        << catalog::Describe(r).id;
    if (McpRowOf(r) != nullptr) ++with_row;
  }
  EXPECT_EQ(with_row, targets.size());
}

TEST_F(McpConnectTest, TargetTableLookupAndTexts) {
  std::vector<std::string> names;
  for (const auto& t : Targets()) names.push_back(t.Name + (t.Automatic ? "+" : "-"));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "claude_code+", "codex_cli+", "cursor+", "vscode+", "gemini_cli+", "opencode+",
                       "omp+", "copilot_cli-", "cline-", "kiro-", "devin-desktop-", "qwen_code-",
                       "factory-", "hermes-", "kimi_code-", "antigravity_cli-"}));
  struct Case {
    std::string name, want;
  } cases[] = {{"", ""},          {"   ", ""},           {"nope", ""},
               {"code", "vscode"}, {"windsurf", "devin-desktop"}, {"Droid", "factory"},
               {"Claude_Code", "claude_code"}, {" claude-code ", "claude_code"},
               {"devin_desktop", "devin-desktop"}, {"OHMYPI", "omp"}};
  for (const auto& c : cases) {
    const Target* t = Lookup(c.name);
    EXPECT_EQ(t ? t->Name : "", c.want) << c.name;
  }
  EXPECT_EQ(T("opencode").NextStep("token-env", "MY_TOKEN"),
            "Set MY_TOKEN in the environment OpenCode starts from.");
  EXPECT_EQ(T("opencode").NextStep("oauth", "MY_TOKEN"), "Run `opencode mcp auth wispen-managed`.");
  EXPECT_NE(T("vscode").NextStep("token-env", "MY_TOKEN").find("it does not read MY_TOKEN."),
            std::string::npos);
  EXPECT_TRUE(T("antigravity").ManualSteps(kURL).starts_with(
      "Add to ~/.gemini/config/mcp_config.json"));
  const std::string copilot = T("copilot").ManualSteps(kURL);
  EXPECT_EQ(copilot, "Create a token at " + AccessLocation() +
                         ", then:\ncopilot mcp add --transport http wispen-managed " + kURL +
                         " --header \"Authorization: Bearer <token>\"");
  EXPECT_EQ(T("kiro").ManualSteps(kURL),
            "Create a token at " + AccessLocation() +
                ", then:\nAdd to ~/.kiro/settings/mcp.json:\n{\n  \"mcpServers\": {\n    "
                "\"wispen-managed\": {\n      \"url\": \"" + kURL +
                "\",\n      \"headers\": {\n        \"Authorization\": \"Bearer <token>\"\n      "
                "}\n    }\n  }\n}");
  // Gemini lists "url" before "type".
  auto gemini = T("gemini").entry(kURL, "");
  ASSERT_EQ(gemini.size(), 2u);
  EXPECT_EQ(gemini[0].Key, "url");
}

TEST_F(McpConnectTest, OpenCodePathPrefersAnExistingJSONFile) {
  const fs::path dir = Home() / ".config" / "opencode";
  EXPECT_EQ(PathOf("opencode"), dir / "opencode.jsonc");
  fs::create_directories(dir / "opencode.json");
  EXPECT_EQ(PathOf("opencode"), dir / "opencode.jsonc");
  fs::remove(dir / "opencode.json");
  WriteFileOrDie(dir / "opencode.jsonc", "{}");
  WriteFileOrDie(dir / "opencode.json", "{}");
  EXPECT_EQ(PathOf("opencode"), dir / "opencode.json");
}

TEST_F(McpConnectTest, ConfigFilesReadWriteAndBackUp) {
  const fs::path missing = Home() / "a" / "b" / "mcp.json";
  auto f = detail::readConfig(missing.string());
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->exists);
  EXPECT_EQ(f->perm, 0600u);
  ASSERT_TRUE(f->write("{}\n"));
  EXPECT_EQ(modeOf(missing), 0600u);
  EXPECT_EQ(modeOf(missing.parent_path()), 0700u);

  auto dir = detail::readConfig(Home().string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), Home().string() + " is a directory");

  // A linked file keeps its link; the backup and the new content go to the target.
  const fs::path target = Home() / "real.json";
  const fs::path link = Home() / "link.json";
  WriteFileOrDie(target, "{\"a\":1}");
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, link);
  auto linked = detail::readConfig(link.string());
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->real, fs::canonical(target).string());
  const auto now = opts_.Now();
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto b = linked->backup(now);
    ASSERT_TRUE(b);
    names.push_back(fs::path(*b).filename().string());
    EXPECT_EQ(modeOf(*b), 0600u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"real.json.wispen.20260314T091502Z.bak",
                                             "real.json.wispen.20260314T091502Z.1.bak",
                                             "real.json.wispen.20260314T091502Z.2.bak"}));
  ASSERT_TRUE(linked->write("{\"a\":2}"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFileOrDie(target), "{\"a\":2}");
  EXPECT_EQ(modeOf(target), 0644u);
  // An empty file gets no backup, and no temporary file stays behind.
  WriteFileOrDie(Home() / "empty.json", "");
  auto empty = detail::readConfig((Home() / "empty.json").string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->backup(now), "");
  for (const auto& e : fs::directory_iterator(Home())) {
    EXPECT_FALSE(e.path().filename().string().find(".wispen-") != std::string::npos) << e.path();
  }
}

TEST_F(McpConnectTest, ManifestSchemaOrderAndRecordedURL) {
  const fs::path path = detail::manifestPath(Home().string());
  EXPECT_EQ(RecordedURL(Home().string()), "");
  for (const auto& [text, version] :
       std::vector<std::pair<std::string, int>>{{R"({"schema_version":2,"records":[]})", 2},
                                                {R"({"records":[]})", 0}}) {
    WriteFileOrDie(path, text);
    auto m = detail::loadManifest(Home().string());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), fmt::format("{} has schema version {}; this Wispen understands 1",
                                               path.string(), version));
    EXPECT_EQ(RecordedURL(Home().string()), "");
  }
  WriteFileOrDie(path, "{");
  EXPECT_TRUE(detail::loadManifest(Home().string()).error().Message().starts_with(
      path.string() + " is not valid JSON: "));
  fs::remove(path);

  Manifest m;
  detail::put(m, {"codex_cli", "/b", "wispen-managed", "u1", "oauth", "", "file", false, 0, false,
                  "", "", "", "2026-01-01T00:00:02Z"});
  detail::put(m, {"claude_code", "/a", "wispen-managed", "u2", "oauth", "", "file", false, 0,
                  false, "", "", "", "2026-01-01T00:00:01Z"});
  detail::put(m, {"codex_cli", "/b", "wispen-managed", "u3", "oauth", "", "file", false, 0, false,
                  "", "", "", "2026-01-01T00:00:01Z"});
  ASSERT_EQ(m.Records.size(), 2u);
  EXPECT_EQ(m.Records[0].Harness, "claude_code");
  EXPECT_EQ(m.Records[1].URL, "u3");
  fs::remove_all(path.parent_path());
  ASSERT_TRUE(detail::save(m, Home().string()));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  EXPECT_TRUE(ReadFileOrDie(path).starts_with("{\n  \"schema_version\": 1,\n  \"records\": [\n"));
  // Equal times: the earlier record in the list.
  EXPECT_EQ(RecordedURL(Home().string()), "u2");
  m.Records[1].WrittenAt = "2026-01-01T00:00:01.5Z";
  ASSERT_TRUE(detail::save(m, Home().string()));
  EXPECT_EQ(RecordedURL(Home().string()), "u3");
  m.Records.clear();
  ASSERT_TRUE(detail::save(m, Home().string()));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(detail::save(m, Home().string()));
}

TEST_F(McpConnectTest, SameURLAndEntryAuth) {
  EXPECT_TRUE(detail::sameURL(" https://a.test/mcp// ", "https://a.test/mcp"));
  EXPECT_FALSE(detail::sameURL("https://a.test/MCP", "https://a.test/mcp"));
  struct Case {
    std::string entry, want;
  } cases[] = {
      {R"({"url":"u"})", "oauth"},
      {R"({"bearer_token_env_var":"T"})", "token-env"},
      {R"({"headers":{"Authorization":"Bearer ${input:wispen-managed-token}"}})", "token-env"},
      {R"({"headers":{"Authorization":"Bearer {env:T}"}})", "token-env"},
      {R"({"headers":{"Authorization":"Bearer abc"}})", "token"},
      {R"({"headers":{},"http_headers":{"X":"y"}})", "token"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::entryAuth(*json::Parse(c.entry)), c.want) << c.entry;
  }
  EXPECT_EQ(detail::parseTOML(" \n\t")->size(), 0u);
}

TEST_F(McpConnectTest, RoundTripOfEveryAutomaticTarget) {
  for (const auto& t : Targets()) {
    if (!t.Automatic) continue;
    SCOPED_TRACE(t.Name);
    const fs::path path = PathOf(t.Name);
    Item item = Connect(t.Name);
    EXPECT_EQ(item.action, "add");
    ASSERT_FALSE(item.Err) << item.Err->Message();
    const std::string text = ReadFileOrDie(path);
    EXPECT_EQ(modeOf(path), 0600u);
    if (t.Name == "codex_cli") {
      EXPECT_EQ(text, std::string("[mcp_servers.wispen-managed]\nurl = \"") + kURL + "\"\n");
    } else {
      auto doc = jsonc::Decode(text);
      ASSERT_TRUE(doc);
      EXPECT_EQ(detail::normalizeValue(*detail::dig(*doc, t.container).Find(kServerName)),
                detail::normalizeValue(jsonc::Normalize(jsonc::Ordered(t.entry(kURL, "")))));
      if (!t.skeleton.empty()) {
        EXPECT_EQ(doc->members().front().key, "$schema");
      }
    }
    Manifest m = LoadedManifest();
    ASSERT_EQ(m.Records.size(), 1u);
    const Record& r = m.Records[0];
    EXPECT_EQ(r.Harness, t.Name);
    EXPECT_EQ(r.Path, path.string());
    EXPECT_EQ(r.URL, kURL);
    EXPECT_EQ(r.Auth, "oauth");
    EXPECT_EQ(r.Method, "file");
    EXPECT_TRUE(r.CreatedFile);
    EXPECT_EQ(r.Backup, "");
    EXPECT_EQ(r.AfterSHA256, detail::digest(text));
    EXPECT_EQ(r.WrittenAt, "2026-03-14T09:15:02Z");
    // Planning again finds Wispen's own entry.
    EXPECT_EQ(PlanFor(t.Name)[0].Detail, "already configured by Wispen");

    auto gone = DisconnectAll(t.Name);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].action, "remove");
    EXPECT_EQ(gone[0].Detail, "removed the file Wispen created");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(detail::manifestPath(Home().string())));
    auto again = DisconnectAll(t.Name);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].action, "absent");
    EXPECT_EQ(again[0].Detail, "nothing written by Wispen");
  }
}

TEST_F(McpConnectTest, EditedCRLFFileIsRestoredByteForByte) {
  const fs::path path = PathOf("codex");
  const std::string original = "model = \"o3\"   # mine\r\n\r\n[profiles.x]\r\nk = 1\r\n\r\n\r\n";
  WriteFileOrDie(path, original);
  ::chmod(path.c_str(), 0640);
  Item item = Connect("codex");
  ASSERT_FALSE(item.Err) << item.Err->Message();
  EXPECT_EQ(ReadFileOrDie(path),
            std::string("model = \"o3\"   # mine\r\n\r\n[profiles.x]\r\nk = 1\r\n\r\n"
                        "[mcp_servers.wispen-managed]\r\nurl = \"") +
                kURL + "\"\r\n");
  EXPECT_EQ(modeOf(path), 0640u);
  const Record r = LoadedManifest().Records.at(0);
  EXPECT_FALSE(r.CreatedFile);
  EXPECT_EQ(r.BeforeSHA256, detail::digest(original));
  ASSERT_EQ(backupsOf(path).size(), 1u);
  EXPECT_EQ(r.Backup, backupsOf(path)[0].string());
  EXPECT_EQ(ReadFileOrDie(r.Backup), original);

  auto gone = DisconnectAll("codex");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Detail, "restored the file as it was before connect");
  EXPECT_EQ(ReadFileOrDie(path), original);
  EXPECT_TRUE(fs::exists(r.Backup));
}

TEST_F(McpConnectTest, HandEditAfterConnectKeepsEverythingButTheEntry) {
  struct Case {
    std::string name;
    std::string edit_from, edit_to;
    bool servers_kept;
  } cases[] = {
      {"another member changed", "\"other\": 1", "\"other\": 2", false},
      {"another server added", "\"mcpServers\": {", "\"mcpServers\": {\"mine\": {\"url\": \"x\"},",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = PathOf("cursor");
    const std::string original = "// my settings\n{\n  \"other\": 1\n}\n";
    WriteFileOrDie(path, original);
    Item item = Connect("cursor");
    ASSERT_FALSE(item.Err) << item.Err->Message();
    EXPECT_EQ(LoadedManifest().Records.at(0).CreatedParents, 1);
    std::string text = ReadFileOrDie(path);
    ASSERT_NE(text.find(c.edit_from), std::string::npos) << text;
    text.replace(text.find(c.edit_from), c.edit_from.size(), c.edit_to);
    WriteFileOrDie(path, text);
    auto gone = DisconnectAll("cursor");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].Detail, "removed Wispen's entry");
    const std::string after = ReadFileOrDie(path);
    EXPECT_TRUE(after.starts_with("// my settings\n")) << after;
    EXPECT_EQ(after.find("wispen-managed"), std::string::npos);
    EXPECT_EQ(after.find("\"mcpServers\"") != std::string::npos, c.servers_kept) << after;
    EXPECT_EQ(backupsOf(path).size(), 2u);
    for (const auto& b : backupsOf(path)) fs::remove(b);
    fs::remove(path);
  }
}

TEST_F(McpConnectTest, UpdateKeepsTheFirstBackupUnlessTheFileChanged) {
  const fs::path path = PathOf("codex");
  WriteFileOrDie(path, "model = \"o3\"\n");
  ASSERT_FALSE(Connect("codex").Err);
  const Record first = LoadedManifest().Records.at(0);
  opts_.URL = "https://mcp.example.test/v2/mcp";
  Item second = Connect("codex");
  EXPECT_EQ(second.action, "update");
  ASSERT_FALSE(second.Err);
  Record r = LoadedManifest().Records.at(0);
  EXPECT_EQ(r.Backup, first.Backup);
  EXPECT_EQ(r.BeforeSHA256, first.BeforeSHA256);
  EXPECT_EQ(backupsOf(path).size(), 1u);
  EXPECT_EQ(ReadFileOrDie(path),
            "model = \"o3\"\n\n[mcp_servers.wispen-managed]\nurl = \"https://mcp.example.test/v2/"
            "mcp\"\n");
  // Changed by someone else meanwhile: a new backup, no before digest.
  WriteFileOrDie(path, "# note\n" + ReadFileOrDie(path));
  opts_.URL = kURL;
  ASSERT_FALSE(Connect("codex").Err);
  r = LoadedManifest().Records.at(0);
  EXPECT_EQ(backupsOf(path).size(), 2u);
  EXPECT_EQ(r.BeforeSHA256, "");
  EXPECT_NE(r.Backup, first.Backup);
}

TEST_F(McpConnectTest, PlanningDecisions) {
  struct Case {
    std::string name, target, file, token_env;
    bool force;
    std::string action, detail;  // "{path}" stands for the file
  } cases[] = {
      {"foreign entry at another URL", "codex",
       "[mcp_servers.wispen-managed]\nurl = \"https://other.test/mcp\"\n", "", false, "conflict",
       "an entry named wispen-managed points at https://other.test/mcp; left alone (pass --force "
       "to replace it)"},
      {"foreign entry with --force", "codex",
       "[mcp_servers.wispen-managed]\nurl = \"https://other.test/mcp\"\n", "", true, "replace",
       "an entry named wispen-managed points at https://other.test/mcp; --force replaces it"},
      {"foreign entry without a URL", "cursor", R"({"mcpServers":{"wispen-managed":{"command":"x"}}})",
       "", false, "conflict",
       "an entry named wispen-managed exists that Wispen did not write; left alone (pass --force "
       "to replace it)"},
      {"identical entry", "cursor",
       std::string(R"({"mcpServers":{"wispen-managed":{"url":")") + kURL + "\"}}}", "", false,
       "present", "already configured outside Wispen; left as is"},
      {"switched-off entry still counts as wanted", "opencode",
       std::string(R"({"mcp":{"wispen-managed":{"type":"remote","url":")") + kURL +
           R"(","enabled":false}}})",
       "", false, "present", "already configured outside Wispen; left as is"},
      {"comment in Oh My Pi's file", "omp", "// mine\n{}\n", "", false, "skip",
       "{path} is not plain JSON; Oh My Pi ignores a config with comments or trailing commas, so "
       "Wispen leaves it alone"},
      {"empty Oh My Pi file", "omp", "", "", false, "add", ""},
      {"duplicated servers key", "cursor", R"({"mcpServers":{},"mcpServers":{}})", "", false,
       "skip", "{path}: \"mcpServers\" appears more than once"},
      {"servers member not a table", "codex", "mcp_servers = \"x\"\n", "", false, "skip",
       "{path}: \"mcp_servers\" is not a table"},
      {"foreign VS Code input", "vscode",
       R"({"inputs":[{"type":"promptString","id":"wispen-managed-token"}]})", "MY_TOKEN", false,
       "conflict",
       "an input named wispen-managed-token exists that Wispen did not write; pass --force to "
       "replace it"},
      {"manual target", "kiro", "", "", false, "manual",
       "no confirmed MCP OAuth support; Wispen writes nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    if (T(c.target).Automatic) {
      path = PathOf(c.target).string();
      WriteFileOrDie(path, c.file);
    }
    opts_.TokenEnv = c.token_env;
    opts_.Force = c.force;
    auto items = PlanFor(c.target);
    ASSERT_EQ(items.size(), 1u);
    std::string want = c.detail;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    EXPECT_EQ(items[0].action, c.action);
    EXPECT_EQ(items[0].Detail, want);
    if (!path.empty()) fs::remove(path);
  }
}

TEST_F(McpConnectTest, ForcedReplaceKeepsASwitchedOffEntryOff) {
  const fs::path path = PathOf("opencode");
  WriteFileOrDie(path,
                 "{\n  // servers\n  \"mcp\": {\n    \"wispen-managed\": {\"type\": \"remote\", "
                 "\"url\": \"https://old.test/mcp\", \"enabled\": false}\n  }\n}\n");
  opts_.Force = true;
  Item item = Connect("opencode");
  EXPECT_EQ(item.action, "replace");
  ASSERT_FALSE(item.Err) << item.Err->Message();
  const std::string text = ReadFileOrDie(path);
  EXPECT_NE(text.find("// servers"), std::string::npos);
  const json::Value servers = detail::dig(*jsonc::Decode(text), {"mcp"});
  const json::Value* entry = servers.Find(kServerName);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Find("url")->text(), kURL);
  EXPECT_FALSE(entry->Find("enabled")->AsBool());
  EXPECT_TRUE(entry->Find("enabled")->is_bool());
}

TEST_F(McpConnectTest, VSCodeTokenInputIsCreatedAndRemoved) {
  const fs::path path = PathOf("vscode");
  WriteFileOrDie(path, "{\n  \"servers\": {}\n}\n");
  opts_.TokenEnv = "MY_TOKEN";
  Item item = Connect("vscode");
  ASSERT_FALSE(item.Err) << item.Err->Message();
  const Record r = LoadedManifest().Records.at(0);
  EXPECT_TRUE(r.CreatedInputs);
  EXPECT_EQ(r.TokenEnv, "MY_TOKEN");
  auto doc = *jsonc::Decode(ReadFileOrDie(path));
  ASSERT_EQ(doc.Find("inputs")->size(), 1u);
  EXPECT_EQ(detail::normalizeValue(doc.Find("inputs")->items()[0]),
            detail::normalizeValue(jsonc::Normalize(detail::vscodeInput())));
  EXPECT_EQ(detail::dig(doc, {"servers"}).Find(kServerName)->Find("headers")->Find("Authorization")->text(),
            "Bearer ${input:wispen-managed-token}");
  // A hand edit forces the entry-by-entry removal, which drops the list it made.
  WriteFileOrDie(path, "// note\n" + ReadFileOrDie(path));
  auto gone = DisconnectAll("vscode");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Detail, "removed Wispen's entry");
  doc = *jsonc::Decode(ReadFileOrDie(path));
  EXPECT_EQ(doc.Find("inputs"), nullptr);
  EXPECT_EQ(detail::dig(doc, {"servers"}).size(), 0u);
}

TEST_F(McpConnectTest, VerificationRefusesAWiderChange) {
  const Target& cursor = T("cursor");
  auto st = detail::verifyConnect(R"({"a":1})", std::string(R"({"a":2,"mcpServers":{"wispen-managed":{"url":")") + kURL + "\"}}}",
                                  cursor, opts_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Wispen's edit would have changed more than its own wispen-managed entry");
  auto ok = detail::verifyConnect(R"({"a":1})", std::string(R"({"a":1,"mcpServers":{"wispen-managed":{"url":")") + kURL + "\"}}}",
                                  cursor, opts_);
  EXPECT_TRUE(ok);
  auto unparsable = detail::verifyConnect("{}", "{", cursor, opts_);
  EXPECT_TRUE(unparsable.error().Message().starts_with("Wispen's edit would not parse ("));
}

TEST_F(McpConnectTest, ManualStatusAndUserChangedURL) {
  // A user who changed the URL keeps the entry; the record is forgotten.
  const fs::path path = PathOf("cursor");
  ASSERT_FALSE(Connect("cursor").Err);
  WriteFileOrDie(path, R"({"mcpServers":{"wispen-managed":{"url":"https://mine.test/mcp"}}})");
  auto statuses = Inspect({&T("cursor"), &T("antigravity"), &T("kiro")}, opts_);
  ASSERT_TRUE(statuses);
  EXPECT_TRUE((*statuses)[0].Configured);
  EXPECT_FALSE((*statuses)[0].ByWispen);
  EXPECT_EQ((*statuses)[1].Next,
            "Run `wispen mcp connect --harness antigravity-cli` for the steps to add it.");
  EXPECT_EQ((*statuses)[2].Auth, "manual");
  auto gone = DisconnectAll("cursor");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].action, "absent");
  EXPECT_EQ(gone[0].Detail,
            "the wispen-managed entry now points at https://mine.test/mcp, not the URL Wispen "
            "wrote; left alone");
  EXPECT_FALSE(fs::exists(detail::manifestPath(Home().string())));
  EXPECT_NE(ReadFileOrDie(path).find("mine.test"), std::string::npos);
}

class McpClaudeTest : public McpConnectTest {
 protected:
  void SetUp() override {
    McpConnectTest::SetUp();
    opts_.LookPath = [](const std::string& name) -> Result<std::string> {
      return "/fake/bin/" + name;
    };
    opts_.Run = [this](const context::Context&, const std::string& exe,
                       const std::vector<std::string>& args) {
      calls_.push_back(exe);
      for (const auto& a : args) calls_.back() += " " + a;
      if (args.at(1) == "remove") {
        WriteFileOrDie(PathOf("claude"), R"({"numStartups": 3, "mcpServers": {}})");
        return RunOutput{};
      }
      if (add_fails_) return RunOutput{"boom\n", Error("exit status 1")};
      WriteFileOrDie(PathOf("claude"), std::string(R"({"numStartups": 3, "mcpServers": {"wispen-managed": {"type": "http", "url": ")") + kURL + "\"}}}");
      return RunOutput{};
    };
  }
  std::vector<std::string> calls_;
  bool add_fails_ = false;
};

TEST_F(McpClaudeTest, ConnectAndDisconnectThroughTheCLI) {
  WriteFileOrDie(PathOf("claude"), R"({"numStartups": 3})");
  auto plan = PlanFor("claude");
  EXPECT_EQ(plan[0].Method, "claude CLI");
  Item item = Connect("claude");
  ASSERT_FALSE(item.Err) << item.Err->Message();
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        std::string("/fake/bin/claude mcp add --transport http --scope user "
                                    "wispen-managed ") + kURL}));
  const Record r = LoadedManifest().Records.at(0);
  EXPECT_EQ(r.Method, "claude-cli");
  EXPECT_EQ(r.AfterSHA256, "");
  EXPECT_FALSE(r.Backup.empty());
  auto gone = DisconnectAll("claude");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Detail, "removed with `claude mcp remove`");
  EXPECT_EQ(calls_.back(), "/fake/bin/claude mcp remove wispen-managed --scope user");
}

TEST_F(McpClaudeTest, FailedAddPutsThePreviousEntryBack) {
  const std::string original =
      R"({"numStartups": 3, "mcpServers": {"wispen-managed": {"type": "http", "url": "https://old.test/mcp"}}})";
  WriteFileOrDie(PathOf("claude"), original);
  opts_.Force = true;
  add_fails_ = true;
  Item item = Connect("claude");
  ASSERT_TRUE(item.Err);
  EXPECT_EQ(item.Err->Message(),
            "`claude mcp add` failed: exit status 1: boom; the previous wispen-managed entry was "
            "put back");
  EXPECT_EQ(detail::normalizeValue(*jsonc::Decode(ReadFileOrDie(PathOf("claude")))),
            detail::normalizeValue(*jsonc::Decode(original)));
  EXPECT_FALSE(fs::exists(detail::manifestPath(Home().string())));
}

TEST_F(McpConnectTest, ClaudeStateFileChangedWhileEditingIsLeftAlone) {
  const fs::path path = PathOf("claude");
  WriteFileOrDie(path, R"({"numStartups": 3})");
  testutil::Override hook{detail::beforeReplace, [&](const std::string&) {
                            WriteFileOrDie(path, R"({"numStartups": 4})");
                          }};
  Item item = Connect("claude");
  ASSERT_TRUE(item.Err);
  EXPECT_EQ(item.Err->Message(), path.string() +
                                     " changed while Wispen was editing it; the file was left "
                                     "unchanged");
  EXPECT_EQ(ReadFileOrDie(path), R"({"numStartups": 4})");
  EXPECT_FALSE(fs::exists(detail::manifestPath(Home().string())));
  for (const auto& e : fs::directory_iterator(Home())) {
    EXPECT_EQ(e.path().filename().string().find(".wispen-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace wispen::mcpconnect
