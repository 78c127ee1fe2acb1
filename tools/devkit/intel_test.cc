// The intel and launch subcommands through the built tool.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <tuple>

#include "lib/http/listener.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
namespace {

namespace fs = std::filesystem;

class DevkitIntelTest : public testutil::TempHomeTest {
 protected:
  // Runs the tool with a clean environment and `input` on standard input.
  std::tuple<int, std::string, std::string> Run(const std::string& env, const std::string& args,
                                                 const std::string& input = "") {
    fs::create_directories(TempDir());
    const std::string in = (TempDir() / "in").string(), out = (TempDir() / "out").string(),
                      err = (TempDir() / "err").string();
    testutil::WriteFileOrDie(in, input);
    std::string line = "env -i HOME='" + Home().string() + "' PATH=/usr/bin:/bin " + env +
                       " timeout 20 '" + WISPEN_BINARY_DIR + "/tools/wispen-devkit' " + args +
                       " <'" + in + "' >'" + out + "' 2>'" + err + "'";
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(out),
            testutil::ReadFileOrDie(err)};
  }
};

TEST_F(DevkitIntelTest, OfflineSubcommands) {
  struct Case {
    std::string args, input;
    int code;
    std::string out;  // stdout on success, stderr otherwise
  };
  const Case cases[] = {
      {"intel base 'https://Intel.test:8443/'", "", 0, "{\"origin\":\"https://Intel.test:8443\"}\n"},
      {"intel base intel.test", "", 1, "\"intel.test\" is not an absolute URL"},
      {"launch from-command npx -y @Scope/Pkg@latest", "", 0,
       "{\"ref\":\"npm:@scope/pkg\",\"version\":\"latest\",\"private\":false,\"found\":true}\n"},
      {"launch from-command uv run pkg", "", 0,
       "{\"ref\":\"\",\"version\":\"\",\"private\":false,\"found\":false}\n"},
      {"launch resolve",
       R"({"env":{"home":"HOMEDIR","system":false},"queries":[{"launch":{"command":"uvx","args":["--index-url","x","pkg==1.2"]}},{"launch":{"command":"node"}}]})",
       0,
       "[{\"package\":{\"ref\":\"pypi:pkg\",\"version\":\"==1.2\",\"private\":true},\"ok\":true},"
       "{\"package\":{\"ref\":\"\",\"version\":\"\",\"private\":false},\"ok\":false}]\n"},
      {"intel args lookup", R"({"q":" foo ","limit":7.0})", 0, "{\"q\":\"foo\",\"kind\":\"\",\"limit\":7}\n"},
      {"intel args lookup", R"({"query":"foo"})", 1, "query is not an argument here; use q, kind, limit"},
      {"intel args artifact", R"({"key":" mcp:o/r"})", 0, "{\"key\":\"mcp:o/r\"}\n"},
      {"intel args check", R"({"artifacts":["a",{"q":"b","kind":"skill"}]})", 0,
       "{\"artifacts\":[{\"q\":\"a\",\"kind\":\"\"},{\"q\":\"b\",\"kind\":\"skill\"}]}\n"},
      {"intel args check", R"({"artifacts":[42]})", 1, "artifacts[0] must be a string or a {q, kind} object"},
      {"intel installed",
       R"({"mcp_servers":[{"runtime":"cursor","server_name":"fs","source_scope":"user","command_present":true,)"
       R"("package":"npm:fs","package_registry":"public"},{"runtime":"cursor","server_name":"corp","source_scope":"user",)"
       R"("package_registry":"private","private_package":"npm:corp"}],"skills":[{"runtime":"agent_skills",)"
       R"("skill_name":"mine","source_scope":"user","exists":true}]})",
       0,
       R"({"items":[{"kind":"mcp","q":"npm:fs","basis":"npm package in its launch command","found_in":[{"runtime":"cursor","name":"fs","scope":"user"}]}],)"
       R"("skipped":[{"kind":"mcp","runtime":"cursor","name":"corp","reason":"its package comes from a private registry or index, so its name may be private; pass include_private_names to send it"},)"
       R"({"kind":"skill","runtime":"agent_skills","name":"mine","reason":"a skill's name may be one a person gave a private skill; pass include_private_names to check skills by name"}]})"
       "\n"},
      {"intel status", "", 1, "Wispen Intel is turned off (WISPEN_INTEL=0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string input = c.input;
    if (auto p = input.find("HOMEDIR"); p != std::string::npos) input.replace(p, 7, Home().string());
    auto [code, out, err] = Run("WISPEN_INTEL=off", c.args, input);
    EXPECT_EQ(code, c.code) << err;
    if (c.code == 0) {
      EXPECT_EQ(out, c.out);
    } else {
      EXPECT_EQ(err, "wispen-devkit " + c.args.substr(0, c.args.find(' ')) + ": " + c.out + "\n");
    }
  }
  auto [code, out, err] = Run("", "intel tools");
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(out.rfind("[{\"name\":\"intel_lookup\",\"title\":\"Look Up MCP Server or Skill\",", 0), 0u) << out;
  EXPECT_NE(out.find("{\"name\":\"intel_check\",\"title\":\"Check MCP Servers and Skills\""), std::string::npos);
}

TEST_F(DevkitIntelTest, ClientAgainstALoopbackFake) {
  auto l = http::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  std::unique_ptr<http::Listener> listener = std::move(*l);
  std::mutex mu;
  std::vector<std::string> targets;
  auto serving = std::async(std::launch::async, [&] {
    return listener->Serve([&](const http::Incoming& in, http::Answer& a) {
      std::lock_guard lock(mu);
      targets.push_back(in.method + " " + in.target + " " + in.Header("User-Agent") + " " + in.body);
      a.body = "{\"api\":\"intel.v1\", \"results\":[]}";
    });
  });
  const std::string env = "WISPEN_INTEL_URL=http://" + listener->Addr();
  auto [code, out, err] = Run(env, "intel lookup foo --kind mcp --limit 100");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "{\"api\":\"intel.v1\", \"results\":[]}");
  std::tie(code, out, err) = Run(env, "intel check", R"([{"q":"a","kind":"mcp"},{"q":"b"}])");
  EXPECT_EQ(code, 0) << err;
  std::tie(code, out, err) = Run(env, "intel artifact mcp:o/r");
  EXPECT_EQ(code, 0) << err;
  std::tie(code, out, err) = Run(env, "intel status");
  EXPECT_EQ(code, 0) << err;
  listener->Close();
  serving.wait();
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "GET /api/v1/lookup?kind=mcp&limit=25&q=foo wispen-devkit ",
                         "POST /api/v1/check wispen-devkit {\"artifacts\":[{\"q\":\"a\",\"kind\":\"mcp\"},{\"q\":\"b\"}]}",
                         "GET /api/v1/artifact?key=mcp%3Ao%2Fr wispen-devkit ",
                         "GET /api/v1/status wispen-devkit ",
                     }));
}

}  // namespace
}  // namespace wispen::devkit
