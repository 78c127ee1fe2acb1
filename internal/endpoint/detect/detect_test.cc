#include "internal/endpoint/detect/detect.h"

#include <gtest/gtest.h>

#include <fstream>

#include "lib/testutil/testutil.h"

namespace wispen::endpoint::detect {
namespace {

using morvellanobserve::Event;

Event At(std::string ts, uint64_t seq, std::string id) {
  Event e;
  e.timestamp = std::move(ts);
  e.sequence = seq;
  e.event.id = std::move(id);
  return e;
}

TEST(DetectTest, ParseSeverity) {
  EXPECT_EQ(ParseSeverity(" high "), std::make_pair(3, true));
  EXPECT_EQ(ParseSeverity("critical"), std::make_pair(4, true));
  EXPECT_EQ(ParseSeverity("HIGH"), std::make_pair(0, false));
  EXPECT_EQ(ParseSeverity(""), std::make_pair(0, false));
}

TEST(DetectTest, SortEventsByInstantThenSequence) {
  std::vector<Event> events = {
      At("2026-01-02T03:04:05+01:00", 0, "c"),  // 02:04:05Z
      At("2026-01-02T02:04:06Z", 2, "e"),
      At("2026-01-02T02:04:06Z", 1, "d"),
      At("not a time", 0, "f"),  // takes the time of "d" (the nearest earlier readable one)
      At("2026-01-02T02:04:06Z", 0, "b"),
      At("2026-01-02T01:00:00Z", 9, "a"),
  };
  tr::SortEvents(events);
  std::string order;
  for (const auto& e : events) order += e.event.id;
  EXPECT_EQ(order, "acfbde");
}

TEST(DetectTest, FindingsSortAndFailuresSum) {
  std::vector<tr::Finding> f = {{"b", "", "high", "", "", "", {}},
                                {"a", "", "high", "", "", "", {}},
                                {"z", "", "critical", "", "", "", {}},
                                {"a", "", "low", "", "s2", "", {}}};
  tr::SortFindings(f);
  EXPECT_EQ(f[0].rule_id, "z");
  EXPECT_EQ(f[1].rule_id, "a");
  EXPECT_EQ(f[2].rule_id, "b");
  EXPECT_EQ(tr::CountAtOrAbove(f, 3), 3);
  EXPECT_EQ(tr::FilterBySeverity(f, 4).size(), 1u);
  auto sums = tr::FailuresByRule({{"y", "e1", "", errors::New("x")},
                                  {"x", "e2", "", errors::New("y")},
                                  {"y", "e3", "", errors::New("z")}});
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0].rule_id, "y");
  EXPECT_EQ(sums[0].events, 2);
  EXPECT_EQ(sums[0].first.event_id, "e1");
}

class DetectStoreTest : public testutil::TempHomeTest {};

TEST_F(DetectStoreTest, EmptyStoreScansWithTheBaselineAndAnEmptyRulesDirHasNoRules) {
  EXPECT_EQ(StoreDir(true), UserBaseDir() / "rules");
  bool read = false;
  auto reader = [&]() -> Result<std::vector<Event>> {
    read = true;
    return std::vector<Event>{};
  };
  auto base = Scan(true, "", reader);
  ASSERT_TRUE(base) << base.error().Message();
  EXPECT_TRUE(read);
  read = false;
  auto empty = TempDir() / "no-rules";
  fs::create_directories(empty);
  auto r = Scan(true, empty.string(), reader);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrNoRules));
  EXPECT_FALSE(read);
  auto inv = InvalidRulesError({{"p", errors::New("x")}});
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->Message(),
            "1 rule file(s) in the store do not load and were left out (fix or remove them with `wispen rules "
            "add --force` or `wispen rules remove`)");
  cli::StringWriter w;
  WarnSkipped(w, {}, {{"p", errors::New("p: validate: title is required")}});
  EXPECT_EQ(w.str(), "warning: left out a rule that does not load: p: validate: title is required\n");
}

TEST_F(DetectStoreTest, ArchivesReadOldestFirst) {
  auto log = TempDir() / "runtime.jsonl";
  auto line = [](std::string id) { return morvellanobserve::MarshalEvent(At("", 0, id)) + "\n"; };
  std::ofstream(log.string() + ".2") << line("old");
  std::ofstream(log.string() + ".1") << line("mid");
  std::ofstream(log) << line("new") << "\n";
  auto events = ReadScanEvents(log, "", nullptr);
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].event.id, "old");
  EXPECT_EQ((*events)[2].event.id, "new");
  EXPECT_TRUE(ReadScanEvents(TempDir() / "missing.jsonl", "", nullptr));
}

}  // namespace
}  // namespace wispen::endpoint::detect
