#include "internal/sessionwindow/sessionwindow.h"

#include <gtest/gtest.h>

#include <string>

namespace wispen::sessionwindow {
namespace {

struct Ref {
  std::string id;
  int64_t ms = 0;
};

std::vector<std::string> Ids(const std::vector<Ref>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.id);
  return out;
}

std::chrono::system_clock::time_point AtMs(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(RecentTest, Table) {
  struct Case {
    std::string name;
    std::vector<Ref> refs;
    std::optional<std::chrono::system_clock::time_point> since;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no since keeps order",
       {{"old", 100}, {"new", 300}, {"unknown", 0}},
       std::nullopt,
       {"old", "new", "unknown"}},
      {"window newest first then unknown",
       {{"unknown", 0}, {"old", 100}, {"at", 200}, {"new", 300}},
       AtMs(200),
       {"new", "at", "unknown"}},
      {"equal times keep store order",
       {{"a", 500}, {"b", 500}, {"c", 600}},
       AtMs(1),
       {"c", "a", "b"}},
      {"empty", {}, AtMs(1), {}},
      {"negative is unknown after zero",
       {{"neg", -5}, {"zero", 0}, {"known", 10}},
       AtMs(5),
       {"known", "zero", "neg"}},
  };
  for (const auto& c : cases) {
    auto got = Recent(c.refs, c.since, [](const Ref& r) { return r.ms; });
    EXPECT_EQ(Ids(got), c.want) << c.name;
  }
}

}  // namespace
}  // namespace wispen::sessionwindow
