#include "internal/cloudsetup/cloudsetup.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace wispen::cloudsetup {
namespace {

TEST(CloudSetupScripts, HereDocumentBodies) {
  const std::pair<std::string, bool> cases[] = {
      {"{}\n", true},
      {"a\nWISPEN_HOOKS_X\n", true},
      {"", false},
      {"{}", false},
      {"WISPEN_HOOKS\n", false},
      {"a\nWISPEN_HOOKS\nb\n", false},
      {"a\nWISPEN_HOOKS\n", false},
  };
  for (const auto& [body, ok] : cases) {
    auto st = checkHereDocBody(body, "WISPEN_HOOKS");
    EXPECT_EQ(static_cast<bool>(st), ok) << body;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "hooks cannot be embedded in a WISPEN_HOOKS here-document");
    }
  }
}

TEST(CloudSetupGCS, NamesPrefixesAndConditionFlags) {
  EXPECT_EQ(serviceAccountEmail(" uploader ", "p1"), "uploader@p1.iam.gserviceaccount.com");
  EXPECT_EQ(serviceAccountEmail("u@other.test", "p1"), "u@other.test");
  EXPECT_EQ(serviceAccountID(" u@other.test"), "u");
  EXPECT_EQ(gcsUploaderPrefix(" /team a/../b\\c/ "), "team a/b-c");
  EXPECT_EQ(gcsPrefixConditionExpression("b", "team a/b-c"),
            R"(resource.name.startsWith("projects/_/buckets/b/objects/team a/b-c/"))");
  EXPECT_EQ(gcsPrefixConditionExpression("b", R"(q"x\y)"),
            R"(resource.name.startsWith("projects/_/buckets/b/objects/q\"x\\y/"))");
  const std::pair<std::string, std::string> flags[] = {
      {"a,b", "--condition=^;^expression=E a,b;title=T;description=D"},
      {"a,b;c", "--condition=^|^expression=E a,b;c|title=T|description=D"},
      {"a,b;c|~#!%+", "--condition=^@^expression=E a,b;c|~#!%+@title=T@description=D"},
      {"a,b;c|~#!%+@", ""},
      {"a,b^c", ""},
      {"a^c", "--condition=expression=E a^c,title=T,description=D"},
  };
  for (const auto& [expr, want] : flags) {
    EXPECT_EQ(gcsConditionFlag("E " + expr, "T", "D"), want) << expr;
  }
  EXPECT_TRUE(isNotFoundOutput("ERROR: (gcloud) NOT_FOUND"));
  EXPECT_TRUE(isAlreadyExistsOutput("EntityAlreadyExists"));
  EXPECT_FALSE(isNotFoundOutput("permission denied"));
}

}  // namespace
}  // namespace wispen::cloudsetup
