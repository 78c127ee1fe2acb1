#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/endpoint/inventory/inventory.h"
#include "internal/endpoint/inventory/inventory_detail.h"
#include "internal/endpoint/inventory/inventory_fixture_test.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace wispen::endpoint::inventory {
namespace {

using detail::candidate;
using detail::contentOptions;

TEST(HashTest, Digests) {
  EXPECT_EQ(detail::hashString(""), "");
  EXPECT_EQ(detail::hashString("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(detail::hashBytes(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(InventoryTest, FileOutcomes) {
  const std::string dir = TempDir().string() + "/files";
  std::filesystem::create_directories(dir + "/adir");
  testutil::WriteFileOrDie(dir + "/comma.json", "{\"a\":1,}");
  testutil::WriteFileOrDie(dir + "/exact.json", std::string(8388608, ' '));
  testutil::WriteFileOrDie(dir + "/over.json", std::string(8388609, ' '));
  testutil::WriteFileOrDie(dir + "/empty.json", "");
  testutil::WriteFileOrDie(dir + "/empty.yaml", "");
  testutil::WriteFileOrDie(dir + "/comments.yaml", "# nothing here\n");
  testutil::WriteFileOrDie(dir + "/empty.toml", "");
  testutil::WriteFileOrDie(dir + "/list.json", "[1]");
  testutil::WriteFileOrDie(dir + "/plain.ts", "export {}\n");
  ASSERT_EQ(::mkfifo((dir + "/pipe.json").c_str(), 0600), 0);

  struct Case {
    std::string file, format, status, reason;
    bool exists, readable, hashed;
  };
  const Case cases[] = {
      {"missing.json", "json", "not_found", "not found", false, false, false},
      {"adir", "json", "unsupported", "path is a directory", true, false, false},
      {"comma.json", "json", "parse_failed", "*", true, true, true},
      {"exact.json", "json", "parse_failed", "*", true, true, true},
      {"over.json", "json", "unreadable", "read " + dir + "/over.json: larger than 8388608 bytes",
       true, false, false},
      {"empty.json", "json", "parse_failed", "*", true, true, true},
      {"list.json", "json", "parse_failed", "*", true, true, true},
      {"empty.yaml", "yaml", "ok", "", true, true, true},
      {"comments.yaml", "yaml", "ok", "", true, true, true},
      {"empty.toml", "toml", "ok", "", true, true, true},
      {"plain.ts", "metadata_only", "ok", "", true, true, true},
      {"plain.ts", "x", "parse_failed", "unsupported config format \"x\"", true, true, true},
      {"pipe.json", "json", "unreadable", "read " + dir + "/pipe.json: not a regular file", true,
       false, false},
  };
  // A named pipe must not block the scan; the alarm ends the test if it does.
  ::alarm(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " as " + c.format);
    candidate row{"cursor", dir + "/" + c.file, "user", c.format, "native_config", false};
    auto [servers, cfg] = detail::inspectCandidate(contentOptions{}, row);
    EXPECT_TRUE(servers.empty());
    EXPECT_EQ(cfg.ParserStatus, c.status);
    if (c.reason == "*") {
      EXPECT_FALSE(cfg.Reason.empty());
    } else {
      EXPECT_EQ(cfg.Reason, c.reason);
    }
    EXPECT_EQ(cfg.Exists, c.exists);
    EXPECT_EQ(cfg.Readable, c.readable);
    EXPECT_EQ(!cfg.FileSHA256.empty(), c.hashed);
    EXPECT_EQ(!cfg.ModifiedAt.empty(), c.exists);
    EXPECT_EQ(cfg.MCPServerCount, 0);
    EXPECT_EQ(cfg.Redaction, "full");
  }
  ::alarm(0);
}

TEST(RedactTest, Texts) {
  struct Case {
    std::string name, in, want;
    int64_t count;
  };
  const Case cases[] = {
      {"double quotes", "api_key: \"abc\"\n", "api_key: \"[REDACTED]\"\n", 1},
      {"single quotes", "api_key: 'abc'\n", "api_key: '[REDACTED]'\n", 1},
      {"backticks", "api_key = `abc`\n", "api_key = `[REDACTED]`\n", 1},
      {"bare", "api_key=abc\n", "api_key=[REDACTED]\n", 1},
      {"quoted key", "{\"client_secret\": \"abc\", \"name\": \"x\"}",
       "{\"client_secret\": \"[REDACTED]\", \"name\": \"x\"}", 1},
      {"already redacted", "api_key: \"[REDACTED]\"\n", "api_key: \"[REDACTED]\"\n", 0},
      {"not a secret", "monkey_name: george\n", "monkey_name: george\n", 0},
      {"yaml block", "client_secret: |\n  line one\n  line two\n\nnext: 1\n",
       "client_secret: [REDACTED]\nnext: 1\n", 1},
      {"yaml indicator", "a:\n    client_secret: |2\n      x\n      y\n     kept: 1\n",
       "a:\n    client_secret: [REDACTED]\n     kept: 1\n", 1},
      {"yaml strip", "client_secret: |-\n  x\nnext: 1\n", "client_secret: [REDACTED]\nnext: 1\n", 1},
      {"yaml keep folded", "client_secret: >+\n  x\nnext: 1\n", "client_secret: [REDACTED]\nnext: 1\n", 1},
      {"yaml comment digit", "client_secret: | # 5 lines\n  x\n  y\nnext: 1\n",
       "client_secret: [REDACTED]\nnext: 1\n", 1},
      {"yaml plain key", "description: |\n  some text\nnext: 1\n",
       "description: |\n  some text\nnext: 1\n", 0},
      {"yaml list item", "- password: |\n    hunter2\n- other\n", "- password: [REDACTED]\n- other\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, count] = detail::redactSecrets(c.in);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(count, c.count);
  }
}

TEST(RedactTest, StructuredAndCut) {
  auto doc = json::Parse(
      R"({"command":"npx","args":["--api-key","sk-live-1","--token",5,"plain"],"env":{"API_TOKEN":"t0ps3cr3t","LOG_LEVEL":"debug"},"port":3})");
  ASSERT_TRUE(doc.has_value());
  json::Value r = detail::redactStructured(*doc);
  EXPECT_EQ(json::Encode(r),
            R"({"args":["--api-key","[REDACTED]","--token",5,"plain"],"command":"npx","env":{"API_TOKEN":"[REDACTED]","LOG_LEVEL":"debug"},"port":3})");

  // "ab€": the limit 3 falls inside the three-byte character.
  CapturedContent c = detail::captureContent("ab\xE2\x82\xAC", 3);
  EXPECT_EQ(c.Text, "ab");
  EXPECT_TRUE(c.Truncated);
  EXPECT_EQ(c.Bytes, 5);
  CapturedContent whole = detail::captureContent("ab\xE2\x82\xAC", 0);
  EXPECT_EQ(whole.Text, "ab\xE2\x82\xAC");
  EXPECT_FALSE(whole.Truncated);
}

}  // namespace
}  // namespace wispen::endpoint::inventory
