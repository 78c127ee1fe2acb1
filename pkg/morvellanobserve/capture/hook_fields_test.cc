#include "pkg/morvellanobserve/capture/hook_fields.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"

namespace wispen::morvellanobserve {
namespace {

json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(HookFieldsTest, CollectionMethod) {
  EXPECT_EQ(CollectionMethodForPlatform(""), "");
  EXPECT_EQ(CollectionMethodForPlatform(" PI "), "plugin");
  EXPECT_EQ(CollectionMethodForPlatform("kilo_code"), "plugin");
  EXPECT_EQ(CollectionMethodForPlatform("claude"), "hook");
  EXPECT_EQ(CollectionMethodForPlatform("whatever"), "hook");
}

TEST(HookFieldsTest, OrcaUserAgent) {
  struct Case {
    std::map<std::string, std::string> env;
    bool found;
    const char* version;
  };
  const Case cases[] = {
      {{}, false, ""},
      {{{"TERM_PROGRAM", " orca "}, {"TERM_PROGRAM_VERSION", "1.2"}}, true, "1.2"},
      {{{"CLAUDE_CODE_ENTRYPOINT", "ORCA"}, {"ORCA_APP_VERSION", "3"}, {"TERM_PROGRAM_VERSION", "9"}},
       true, "3"},
      {{{"CLAUDE_CODE_ENTRYPOINT", "orca"}, {"TERM_PROGRAM_VERSION", "9"}}, true, ""},
      {{{"ORCA_PANE_KEY", "k"}}, true, ""},
      {{{"ORCA_PANE_KEY", "k"}, {"TERM_PROGRAM", "iTerm"}}, false, ""},
      {{{"ORCA_STRUCTURED_SESSION", "1"}, {"ORCA_APP_VERSION", std::string(100, 'v')}}, true,
       nullptr},
  };
  for (const Case& c : cases) {
    auto ua = OrcaUserAgent([&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    ASSERT_EQ(ua.has_value(), c.found);
    if (!ua) continue;
    EXPECT_EQ(ua->name, "Orca");
    if (c.version != nullptr) {
      EXPECT_EQ(ua->version, c.version);
    } else {
      EXPECT_LE(ua->version.size(), 64u);
    }
  }
}

TEST(HookFieldsTest, MediaSummaries) {
  // "aGVsbG8=" is "hello".
  json::Value file = SummarizeFileMedia(J(R"({"file":{"base64":"aGVsbG8=","type":"text/plain"},"k":1})"));
  EXPECT_EQ(json::Encode(file),
            R"({"file":{"bytes":5,"sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","type":"text/plain"},"k":1})");
  EXPECT_EQ(json::Encode(SummarizeFileMedia(J(R"({"file":{"base64":"%%"}})"))), R"({"file":{"base64":"%%"}})");
  json::Value parts = SummarizeEncodedContent(
      J(R"([{"type":"text","text":"t"},{"type":"image","data":"aGVsbG8=","mimeType":"image/png"},{"type":"image","source":{"type":"base64","data":"aGVsbG8="}}])"));
  ASSERT_EQ(parts.items().size(), 3u);
  EXPECT_EQ(json::Encode(parts.items()[0]), R"({"text":"t","type":"text"})");
  EXPECT_EQ(json::Encode(parts.items()[1]),
            R"({"bytes":5,"sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","type":"image"})");
  EXPECT_EQ(parts.items()[1], parts.items()[2]);
}

TEST(HookFieldsTest, RetainedSections) {
  EXPECT_TRUE(RetainedContentFields("", 4096).is_null());
  json::Value c = RetainedContentFields("hello", 4096);
  EXPECT_EQ(json::Encode(c),
            R"({"bytes":5,"hash":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","included":true,"retention":"full"})");
  json::Value cut = RetainedContentFields(std::string(5000, 'x'), 4096);
  EXPECT_TRUE(cut.Find("truncated")->AsBool());
  EXPECT_TRUE(RetainedDiffFields("", 4096).is_null());
  json::Value d = RetainedDiffFields("-a\n+b", 4096);
  EXPECT_EQ(d.Find("diff")->text(), "-a\n+b");
  EXPECT_EQ(json::Encode(*d.Find("diff_bytes")), "5");
  json::Value big = RetainedDiffFields(std::string(9000, 'd'), 4096);
  EXPECT_LE(big.Find("diff")->text().size(), 4096u);
  EXPECT_EQ(json::Encode(*big.Find("diff_bytes")), "9000");
}

// A diff handed over is cleaned where it lies and kept as a copy of it
// would be: short and long, clean and holding a secret, cut or whole.
TEST(HookFieldsTest, RetainedOwnDiffIsTheCleanedDiff) {
  std::string lines;
  for (int i = 0; lines.size() < 3000; ++i) lines += "-value_" + std::to_string(i) + " = 1\n";
  const std::string secret = "+token=ghp_abcdefghijklmnopqrstuvwxyz0123456789AB\n";
  const std::string cases[] = {"-a\n+b", lines, lines + secret, secret, lines + lines + secret};
  for (const std::string& diff : cases) {
    for (int64_t limit : {int64_t{4096}, int64_t{64}}) {
      const std::string cleaned = CleanString(diff, INT32_MAX, true);
      json::Value want = json::Value::Object();
      want.Set("diff", json::Value::String(TruncateString(cleaned, static_cast<int>(limit))));
      want.Set("diff_hash", json::Value::String(crypto::Sha256Hex(cleaned)));
      want.Set("diff_bytes", json::Value::Int(static_cast<int64_t>(diff.size())));
      const json::Value got = RetainedOwnDiffFields(diff, limit);
      EXPECT_EQ(json::Encode(got), json::Encode(want)) << diff.size() << " " << limit;
      EXPECT_EQ(got.Find("diff")->text().find("ghp_abcdef"), std::string::npos);
    }
  }
  EXPECT_TRUE(RetainedOwnDiffFields("", 4096).is_null());
}

TEST(HookFieldsTest, IdentifierString) {
  EXPECT_EQ(identifierString(J(R"("abc")")), "abc");
  EXPECT_EQ(identifierString(J("42")), "42");
  EXPECT_EQ(identifierString(J("4.5")), "");
  EXPECT_EQ(identifierString(J("true")), "");
  EXPECT_EQ(identifierString(J("null")), "");
}

}  // namespace
}  // namespace wispen::morvellanobserve
