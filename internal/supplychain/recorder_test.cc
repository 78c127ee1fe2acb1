#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/supplychain/supplychain.h"
#include "internal/supplychain/supplychain_json.h"
#include "internal/supplychain/public_test.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"

namespace wispen::supplychain {
namespace {

namespace fs = std::filesystem;
using endpoint::inventory::MCPServer;

MCPServer Server(std::string runtime, std::string name, std::string scope, std::string package,
                 std::string command, std::vector<std::string> args,
                 std::string registry = "public") {
  MCPServer s;
  s.Runtime = std::move(runtime);
  s.ServerName = std::move(name);
  s.SourceScope = std::move(scope);
  s.Package = std::move(package);
  s.PackageRegistry = std::move(registry);
  json::Value launch = json::Value::Object();
  launch.Set("command", json::Value::String(std::move(command)));
  json::Value list = json::Value::Array();
  for (auto& a : args) list.Append(json::Value::String(std::move(a)));
  list.Append(json::Value::Number("7"));  // not text: passed over
  launch.Set("args", std::move(list));
  s.Launch = std::move(launch);
  return s;
}

std::string Encoded(const std::vector<ServerPackage>& list) {
  json::Writer w;
  w.BeginArray();
  for (const ServerPackage& p : list) EncodeServerPackage(w, p);
  w.EndArray();
  return w.Take();
}

TEST(ServerPackages, FromInventory) {
  TestPublic pub;
  endpoint::inventory::Result inv;
  inv.MCPServers = {
      Server("cursor", " fs ", "user", "npm:@acme/fs", "npx", {"-y", "@acme/fs@1.2.0"}),
      Server("claude_code", "files", "project", "npm:@acme/fs", "npx", {"@acme/fs@2.0.0"}),
      Server("claude_code", "files", "project", "npm:@acme/fs", "npx", {"@acme/fs@2.0.0"}),
      Server("cursor", "fs", "user", "npm:@acme/fs", "npx", {"@acme/fs@1.2.0"}),
      Server("cursor", "fetch", "user", "pypi:mcp-fetch", "uvx", {"mcp-fetch==2024.1"}),
      Server("cursor", "ranged", "user", "npm:r", "npx", {"r@^1"}),
      Server("cursor", "other", "user", "npm:mine", "npx", {"theirs@1.0.0"}),
      Server("cursor", "private", "user", "npm:p", "npx", {"p"}, "private"),
      Server("cursor", "noname", "user", "npm:", "npx", {"x"}),
      Server("cursor", "none", "user", "", "node", {"server.js"}),
  };
  EXPECT_EQ(Encoded(ServerPackages(inv)),
            R"([{"command":0,"ecosystem":"npm","spec":"@acme/fs@1.2.0","name":"@acme/fs","version":"1.2.0",)"
            R"("source":"registry","purl":"pkg:npm/%40acme/fs@1.2.0","exact":true,"found_in":[)"
            R"({"runtime":"cursor","name":"fs","scope":"user"}]},)"
            R"({"command":0,"ecosystem":"npm","spec":"@acme/fs@2.0.0","name":"@acme/fs","version":"2.0.0",)"
            R"("source":"registry","purl":"pkg:npm/%40acme/fs@2.0.0","exact":true,"found_in":[)"
            R"({"runtime":"claude_code","name":"files","scope":"project"}]},)"
            R"({"command":0,"ecosystem":"npm","spec":"mine","name":"mine","source":"registry",)"
            R"("purl":"pkg:npm/mine","exact":false,"found_in":[{"runtime":"cursor","name":"other","scope":"user"}]},)"
            R"({"command":0,"ecosystem":"npm","spec":"r@^1","name":"r","version":"^1","source":"registry",)"
            R"("purl":"pkg:npm/r","exact":false,"found_in":[{"runtime":"cursor","name":"ranged","scope":"user"}]},)"
            R"({"command":0,"ecosystem":"pypi","spec":"mcp-fetch==2024.1","name":"mcp-fetch","version":"==2024.1",)"
            R"("source":"registry","purl":"pkg:pypi/mcp-fetch@2024.1","exact":true,"found_in":[)"
            R"({"runtime":"cursor","name":"fetch","scope":"user"}]}])");

  // Two runtimes launching one release share the entry.
  inv.MCPServers = {
      Server("cursor", "b", "user", "npm:x", "npx", {"x@1.0.0"}),
      Server("claude_code", "a", "user", "npm:x", "npx", {"x@1.0.0"}),
  };
  auto shared = ServerPackages(inv);
  ASSERT_EQ(shared.size(), 1u);
  ASSERT_EQ(shared[0].FoundIn.size(), 2u);
  EXPECT_EQ(shared[0].FoundIn[0].Runtime, "claude_code");
  EXPECT_EQ(shared[0].FoundIn[1].Runtime, "cursor");
}

class RecorderTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    fs::create_directories(Home());
    fs::create_directories(TempDir());
  }
  Environment Env() const {
    Environment env;
    env.Registries = {Home().string(), "", {}, false};
    return env;
  }
  static std::chrono::system_clock::time_point At(int64_t s) {
    return std::chrono::system_clock::from_time_t(1700000000 + s);
  }
  TestPublic pub_;
};

TEST_F(RecorderTest, DedupAndSightings) {
  Recorder rec(Env());
  const std::string dir = TempDir().string();
  rec.Add("npm i left-pad@1.3.0", dir, "call-1", At(50), "claude_code", "s1");
  rec.Add("npm i left-pad@1.3.0", dir, "call-1", At(99), "claude_code", "s1");  // same call
  rec.Add("npm i left-pad@1.3.0 left-pad@1.3.0", dir, "call-2", At(10), "cursor", "s2");
  rec.Add("npm i left-pad@1.3.0", dir, "", At(80), "", "");
  rec.Add("npm i left-pad@1.3.0", dir, "", At(80), "codex", "s3");  // equal time replaces
  rec.Add("pip install 'x", dir, "call-3", At(20), "", "");          // cannot be read to its end
  rec.Add("npm i ./a && git clone x", dir, "call-4", At(30), "", "");
  EXPECT_EQ(rec.Commands, 6);
  EXPECT_EQ(rec.IncompleteCommands, 1);
  auto list = rec.Recorded();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Package.PURL, "pkg:npm/left-pad@1.3.0");
  EXPECT_EQ(list[0].Installs, 5);
  EXPECT_EQ(list[0].First.When.Point(), At(10));
  EXPECT_EQ(list[0].First.Harness, "cursor");
  EXPECT_EQ(list[0].Last.When.Point(), At(80));
  EXPECT_EQ(list[0].Last.Harness, "codex");
  EXPECT_EQ(json::Marshal(list[0].Last), R"({"time":"2023-11-14T22:14:40Z","harness":"codex","session":"s3"})");
  EXPECT_EQ(list[1].Package.Skipped, "path");
  EXPECT_EQ(list[1].Installs, 1);
}

TEST_F(RecorderTest, VanishedDirectory) {
  Recorder rec(Env());
  const std::string gone = (TempDir() / "gone").string();
  rec.Add("npm i a@1.0.0; pip install b==1.0; cargo install c; go install example.test/m@v1.0.0",
          gone, "", At(0), "", "");
  rec.Add("npm i a@1.0.0", "", "", At(1), "", "");
  std::vector<std::string> skipped;
  for (const Recorded& r : rec.Recorded()) skipped.push_back(r.Package.Skipped + "|" + r.Package.PURL);
  EXPECT_EQ(skipped, (std::vector<std::string>{"configured_registry|", "configured_registry|",
                                               "configured_registry|",
                                               "|pkg:golang/example.test/m@v1.0.0"}));
}

}  // namespace
}  // namespace wispen::supplychain
