#include <gtest/gtest.h>

#include <string>

#include "internal/supplychain/purl.h"
#include "internal/supplychain/public_test.h"

namespace wispen::supplychain {
namespace {

using morvellanobserve::shellcmd::PackageInstall;

TEST(PURL, Installs) {
  TestPublic pub;
  struct Row {
    PackageInstall in;
    std::string url;  // empty: none made
    bool exact;
  } rows[] = {
      {{"npm", "@acme/left_pad@=1.2.3", "@acme/left_pad", "=1.2.3", "registry", ""},
       "pkg:npm/%40acme/left_pad@1.2.3", true},
      {{"npm", "left-pad@^1.2.3", "left-pad", "^1.2.3", "registry", ""}, "pkg:npm/left-pad", false},
      {{"npm", "x@latest", "x", "latest", "registry", ""}, "pkg:npm/x", false},
      {{"npm", "x@1.2", "x", "1.2", "registry", ""}, "pkg:npm/x", false},
      {{"npm", "a/b", "a/b", "", "registry", ""}, "pkg:npm/a%2Fb", false},
      {{"npm", "x@1.0.0-rc.1+b", "x", "1.0.0-rc.1+b", "registry", ""}, "pkg:npm/x@1.0.0-rc.1+b",
       true},
      {{"npm", "x", "x", "", "registry", "HTTPS://NPM.PUBLIC.INVALID/"}, "pkg:npm/x", false},
      {{"npm", "x", "x", "", "registry", "https://yarn.public.invalid"}, "pkg:npm/x", false},
      {{"npm", "x", "x", "", "registry", "https://npm.acme.test"}, "", false},
      {{"npm", "x", "x", "", "git", ""}, "", false},
      {{"npm", "x", "x", "", "url", ""}, "", false},
      {{"npm", "./x", "", "", "path", ""}, "", false},
      {{"npm", "", "", "", "registry", ""}, "", false},
      {{"pypi", "Requests_OAuth==2.1", "Requests_OAuth", "==2.1", "registry", ""},
       "pkg:pypi/requests-oauth@2.1", true},
      {{"pypi", "zope.interface===5.0", "zope.interface", "===5.0", "registry", ""},
       "pkg:pypi/zope.interface@5.0", true},
      {{"pypi", "x", "x", "2.1", "registry", ""}, "pkg:pypi/x@2.1", true},
      {{"pypi", "x", "x", ">=2.1", "registry", ""}, "pkg:pypi/x", false},
      {{"pypi", "x", "x", "==2.*", "registry", ""}, "pkg:pypi/x", false},
      {{"pypi", "x", "x", "==1,<2", "registry", ""}, "pkg:pypi/x", false},
      {{"pypi", "x", "x", "==dev", "registry", ""}, "pkg:pypi/x", false},
      {{"pypi", "x", "x", "", "registry", "--index-url=https://pypi.public.invalid/simple/"},
       "pkg:pypi/x", false},
      {{"pypi", "x", "x", "", "registry", "https://pypi-former.public.invalid/simple"}, "pkg:pypi/x",
       false},
      {{"pypi", "x", "x", "", "registry", "https://pypi.acme.test/simple"}, "", false},
      {{"cargo", "serde", "serde", "1.0.5", "registry", ""}, "pkg:cargo/serde", false},
      {{"cargo", "serde", "serde", "= 1.0.5", "registry", ""}, "pkg:cargo/serde@1.0.5", true},
      {{"cargo", "serde", "serde", "", "registry", "corp"}, "", false},
      {{"golang", "github.com/o/r/v2/cmd/x@v2.0.1", "github.com/o/r/v2/cmd/x", "v2.0.1", "registry",
        ""},
       "pkg:golang/github.com/o/r/v2@v2.0.1#cmd/x", true},
      {{"golang", "github.com/o/r@2.0.1", "github.com/o/r", "2.0.1", "registry", ""},
       "pkg:golang/github.com/o/r", false},
      {{"golang", "golang.org/x/tools/...", "golang.org/x/tools/...", "", "registry", ""},
       "pkg:golang/golang.org/x/tools", false},
      {{"golang", "golang.org/x/tools/cmd/...", "golang.org/x/tools/cmd/...", "", "registry", ""},
       "pkg:golang/golang.org/x/tools#cmd", false},
      {{"golang", "k8s.io/client-go/rest", "k8s.io/client-go/rest", "", "registry", ""},
       "pkg:golang/k8s.io/client-go#rest", false},
      {{"golang", "gopkg.in/yaml.v3", "gopkg.in/yaml.v3", "", "registry", ""},
       "pkg:golang/gopkg.in/yaml.v3", false},
      {{"golang", "gopkg.in/o/r.v1/sub", "gopkg.in/o/r.v1/sub", "", "registry", ""},
       "pkg:golang/gopkg.in/o/r.v1#sub", false},
      {{"golang", "example.test/a/b/c", "example.test/a/b/c", "", "registry", ""},
       "pkg:golang/example.test/a/b/c", false},
      {{"golang", "github.com/o/r/v1/x", "github.com/o/r/v1/x", "", "registry", ""},
       "pkg:golang/github.com/o/r#v1/x", false},
      {{"golang", "/abs", "/abs", "", "registry", ""}, "", false},
      {{"ruby", "x", "x", "", "registry", ""}, "", false},
  };
  for (const Row& row : rows) {
    PURLResult r = PURL(row.in);
    EXPECT_EQ(r.URL, row.url) << row.in.Spec;
    EXPECT_EQ(r.Made, !row.url.empty()) << row.in.Spec;
    EXPECT_EQ(r.Exact, row.exact) << row.in.Spec;
  }
}

TEST(PURL, EscapingAndRecords) {
  EXPECT_EQ(escapeSegment("a/b;c,d?e%f g\xc3\xa9@:=+&$~._-"),
            "a%2Fb%3Bc%2Cd%3Fe%25f%20g%C3%A9@:=+&$~._-");
  EXPECT_EQ(segmentsPath("a b/c"), "a%20b/c");
  EXPECT_EQ(recordPURL("npm", "@acme", "left_pad", "1.2.3"), "pkg:npm/%40acme/left_pad@1.2.3");
  EXPECT_EQ(recordPURL("npm", "", "x", ""), "pkg:npm/x");
  EXPECT_EQ(recordPURL("pypi", "ignored", "Foo_Bar", "1.0"), "pkg:pypi/foo-bar@1.0");
  EXPECT_EQ(recordPURL("golang", "github.com/o", "r", "v1.0.0"), "pkg:golang/github.com/o/r@v1.0.0");
}

TEST(PURL, Keys) {
  struct Row {
    std::string url;
    bool drop;
    std::string key;
  } rows[] = {
      {"pkg:npm/x@1.0.0", false, "pkg:npm/x@1.0.0"},
      {"pkg:npm/x@1.0.0", true, "pkg:npm/x"},
      {"pkg:npm/%40s/x@1.0.0?a=b#c", true, "pkg:npm/%40s/x"},
      {"pkg:golang/m@v1.0.0#sub", false, "pkg:golang/m@v1.0.0"},
      {"pkg:npm/x", true, "pkg:npm/x"},
      {"pkg@x", true, "pkg@x"},    // "@" at index 3: never a version
      {"pkg:@x", true, "pkg:@x"},  // index 4: still not
      {"pkg:a@x", true, "pkg:a"},  // index 5: a version separator
  };
  for (const Row& row : rows) EXPECT_EQ(purlKey(row.url, row.drop), row.key) << row.url;
}

}  // namespace
}  // namespace wispen::supplychain
