#include "lib/shell/quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace wispen::shell {
namespace {

// Each quoted text, given to the real shell, comes back as the same one word.
TEST(SingleQuote, TheShellReadsBackTheSameWord) {
  const std::string cases[] = {
      "", "plain", "it's", "''", "a b\tc\nd", "$HOME `id` \\ \"x\"", "-n", "*?[a]", "\xc3\xa9\xff"};
  for (const std::string& text : cases) {
    std::string quoted = SingleQuote(text);
    ASSERT_EQ(quoted.front(), '\'');
    std::string cmd = "printf '%s|' " + quoted;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << cmd;
    EXPECT_EQ(out, text + "|") << quoted;
  }
  EXPECT_EQ(SingleQuote("it's"), "'it'\\''s'");
}

// The safe set stays bare; everything else is one single-quoted word. The
// rows of the install command's flag hints are kept here with the others.
TEST(ShellQuote, SafeWordsStayBareOthersAreQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"gcloud", "gcloud"},
      {"--project", "--project"},
      {"gs://bucket-1", "gs://bucket-1"},
      {"roles/storage.objectUser", "roles/storage.objectUser"},
      {"--condition=None", "--condition=None"},
      {"LocationConstraint=eu-west-1", "LocationConstraint=eu-west-1"},
      {"BlockPublicAcls=true,IgnorePublicAcls=true", "BlockPublicAcls=true,IgnorePublicAcls=true"},
      {"otel.example.test:4317", "otel.example.test:4317"},
      {"a,b-c/d=e@f_g", "a,b-c/d=e@f_g"},
      {"", "''"},
      {"a b", "'a b'"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"a=<value>", "'a=<value>'"},
      {"--format=value(uniform_bucket_level_access)", "'--format=value(uniform_bucket_level_access)'"},
      {"~/x", "'~/x'"},
      {"$HOME", "'$HOME'"},
      {"a+b", "'a+b'"},
      {"50%", "'50%'"},
      {"x*", "'x*'"},
      {"[a]", "'[a]'"},
      {"a\tb", "'a\tb'"},
      {"a\nb", "'a\nb'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"bad\xff", "'bad\xff'"},
      {R"({"Version":"2012-10-17"})", R"('{"Version":"2012-10-17"}')"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(shellQuote(word), want) << word;
}

TEST(ShellQuote, CommandJoinsQuotedWords) {
  EXPECT_EQ(shellCommand({"aws", "s3api", "head-bucket", "--bucket", "my bucket"}),
            "aws s3api head-bucket --bucket 'my bucket'");
  EXPECT_EQ(shellCommand({}), "");
  EXPECT_EQ(shellCommand({"", "x"}), "'' x");
}

}  // namespace
}  // namespace wispen::shell
