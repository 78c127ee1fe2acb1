#include "runtimes/cowork/cmd/tunnel.h"

#include <gtest/gtest.h>

#include <string>

namespace wispen::runtimes::cowork::tunnel {
namespace {

TEST(NgrokURL, FromLogLine) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"(t=1 lvl=info msg="started tunnel" url="https://abc.test" x=1)", "https://abc.test"},
      {"url=https://a.b/c?d addr=1", "https://a.b/c?d"},
      {"url=http://a", ""},
      {"url=http://a url=https://b", "https://b"},
      {"url=https:// url=\"https://c\"", "https://c"},
      {"URL=https://upper", ""},
      {"nothing", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(ngrokURLFromLine(k.line), k.want) << k.line;
}

}  // namespace
}  // namespace wispen::runtimes::cowork::tunnel
