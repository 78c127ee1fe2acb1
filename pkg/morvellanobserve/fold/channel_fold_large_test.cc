// The channel fold over large folds, folds moved from, and folds set aside
// in a spill.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>

#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"
#include "pkg/morvellanobserve/fold/channel_fold_fixture_test.h"
#include "pkg/morvellanobserve/fold/fold_spill_test_support.h"

namespace wispen::morvellanobserve {
namespace {

using testsupport::FixtureEvents;
using testsupport::Note;

ChannelFoldFacts LargeFoldFacts(int kind, uint64_t key, const char* channel, int score) {
  ChannelFoldFacts f;
  f.kind = kind;
  f.key = key;
  f.channel = channel;
  f.score = score;
  return f;
}

Time LargeFoldTime(int64_t seconds, int32_t nanos) {
  Time t;
  t.unix_seconds = 1'767'000'000 + seconds;
  t.nanos = nanos;
  return t;
}

TEST(ChannelFoldTest, LargeFoldsAndTheirCopiesFoldAsSmallOnes) {
  constexpr int kActions = 10000;
  auto facts = [](uint64_t key, const char* channel, int score) { return LargeFoldFacts(2, key, channel, score); };
  auto at = LargeFoldTime;
  ChannelFold fold;
  std::optional<ChannelFold> copy;
  struct Offered {
    ChannelFoldFacts facts;
    Time at;
    ChannelVerdict verdict;
  };
  std::vector<Offered> after_copy;
  auto offer = [&](const ChannelFoldFacts& f, const Time& t) {
    ChannelVerdict v = fold.OfferFacts(f, t);
    if (copy) after_copy.push_back({f, t, v});
    return v;
  };
  for (int i = 0; i < kActions; ++i) {
    if (i == kActions / 2 + 7) copy = fold;
    ChannelVerdict v = offer(facts(1000 + i, "hook", 1), at(i, 0));
    EXPECT_EQ(v.row, i);
    EXPECT_FALSE(v.duplicate);
  }
  // The sync's record of each call a minute later (richer); then a
  // plug-in's: 120 s after the first (within the window), 120 s and 5 ns
  // after it written with a second in its nanoseconds (past it: a row of
  // its own), or 120 s after it written as 121 s less a second.
  int64_t rows = kActions;
  for (int i = 0; i < kActions; ++i) {
    ChannelVerdict v = offer(facts(1000 + i, "transcript", 2), at(i + 60, 0));
    EXPECT_EQ(v.row, i);
    EXPECT_TRUE(v.duplicate && v.richer);
    const Time plugin_at = i % 3 == 0   ? at(i + 120, 0)
                           : i % 3 == 1 ? at(i + 119, 1'000'000'005)
                                        : at(i + 121, -1'000'000'000);
    v = offer(facts(1000 + i, "plugin", 1), plugin_at);
    if (i % 3 == 1) {
      EXPECT_EQ(v.row, rows) << i;
      EXPECT_FALSE(v.duplicate);
      // The sync's record of that later call: the key's first row holds
      // one of its channel, the second row takes it.
      v = offer(facts(1000 + i, "transcript", 1), at(i + 150, 0));
      EXPECT_EQ(v.row, rows++) << i;
      EXPECT_TRUE(v.duplicate) << i;
    } else {
      EXPECT_EQ(v.row, i);
      EXPECT_TRUE(v.duplicate && !v.richer) << i;
    }
    EXPECT_EQ(fold.Channels(i), ChannelsNote(i % 3 == 1 ? std::vector<std::string>{"hook", "transcript"}
                                                        : std::vector<std::string>{"hook", "transcript", "plugin"}));
  }
  // A record without a time starts a row that nothing folds into by time.
  EXPECT_EQ(offer(facts(7, "hook", 1), Time{}).row, rows);
  EXPECT_FALSE(offer(facts(7, "plugin", 1), Time{}).duplicate);
  // The copy, offered what the fold was after it, gives the same verdicts.
  ASSERT_TRUE(copy);
  for (const Offered& o : after_copy) {
    ChannelVerdict v = copy->OfferFacts(o.facts, o.at);
    ASSERT_EQ(v.row, o.verdict.row);
    ASSERT_EQ(v.duplicate, o.verdict.duplicate);
    ASSERT_EQ(v.richer, o.verdict.richer);
  }
  for (int64_t r = 0; r <= rows; ++r) ASSERT_EQ(copy->Channels(r), fold.Channels(r)) << r;
}

// A row's first time is kept whole however far it lies from 1970: before
// it, past 2^32 seconds, and a day before the zero time. A record at the
// window's edge folds, one a nanosecond later does not.
TEST(ChannelFoldTest, RowTimesFarFromNowFoldAtTheWindowsEdge) {
  const int64_t firsts[] = {-86400, -62135596800 - 86400, int64_t{5} << 32,
                            (int64_t{1} << 32) - 60};
  uint64_t key = 1;
  for (const int64_t first : firsts) {
    ChannelFold fold;
    auto facts = [&](const char* channel) {
      ChannelFoldFacts f;
      f.kind = 2;  // a tool call without a call id: folds within the window
      f.key = key;
      f.channel = channel;
      f.score = 1;
      return f;
    };
    Time t;
    t.unix_seconds = first;
    t.nanos = 999'999'999;
    const int64_t row = fold.OfferFacts(facts("hook"), t).row;
    Time edge = t;
    edge.unix_seconds += kChannelFoldWindowNanos / 1'000'000'000;
    const ChannelVerdict in = fold.OfferFacts(facts("plugin"), edge);
    EXPECT_TRUE(in.duplicate) << first;
    EXPECT_EQ(in.row, row) << first;
    Time past = edge;
    past.unix_seconds += 1;
    past.nanos = 0;
    const ChannelVerdict out = fold.OfferFacts(facts("transcript"), past);
    EXPECT_FALSE(out.duplicate) << first;
    EXPECT_NE(out.row, row) << first;
    ++key;
  }
}

// A record offered to folds that are compared with each other.
struct FoldOffer {
  ChannelFoldFacts facts;
  Time at;
};

// The records of every fixture session, by their facts.
std::vector<FoldOffer> FixtureFoldOffers() {
  std::vector<FoldOffer> out;
  for (const char* fixture :
       {"claude_code.jsonl", "codex.jsonl", "opencode.jsonl", "pi.jsonl", "kilocode.jsonl",
        "recorded/codex.jsonl", "recorded/opencode.jsonl", "recorded/pi.jsonl",
        "recorded/kilocode.jsonl", "recorded/claude_code.jsonl"}) {
    for (Event& e : FixtureEvents(fixture)) {
      RelabelRuntimeNotices(e);
      Time at;
      if (auto t = ParseTimestamp(e.timestamp)) at = *t;
      out.push_back({ChannelFoldFactsOf(e), at});
    }
  }
  return out;
}

// The records LargeFoldsAndTheirCopiesFoldAsSmallOnes folds, for `actions`
// calls (keys with one row and with several, rows past a block, richer
// duplicates), with contexts with and without content among them and
// records that fold with nothing.
std::vector<FoldOffer> ManyActionFoldOffers(int actions) {
  auto facts = LargeFoldFacts;
  auto at = LargeFoldTime;
  std::vector<FoldOffer> out;
  for (int i = 0; i < actions; ++i) out.push_back({facts(2, 1000 + i, "hook", 1), at(i, 0)});
  for (int i = 0; i < actions; ++i) {
    out.push_back({facts(2, 1000 + i, "transcript", 2), at(i + 60, 0)});
    const Time plugin_at = i % 3 == 0   ? at(i + 120, 0)
                           : i % 3 == 1 ? at(i + 119, 1'000'000'005)
                                        : at(i + 121, -1'000'000'000);
    out.push_back({facts(2, 1000 + i, "plugin", 1), plugin_at});
    if (i % 3 == 1) out.push_back({facts(2, 1000 + i, "transcript", 1), at(i + 150, 0)});
    if (i % 40 == 0) {
      // A context with content, then another channel's bare one.
      ChannelFoldFacts full = facts(6, 500'000 + i, "transcript", 1);
      full.any = 42;
      out.push_back({full, at(i, 0)});
      ChannelFoldFacts bare = facts(6, 600'000 + i, i % 80 == 0 ? "hook" : "telemetry", 0);
      bare.any = 42;
      bare.bare = true;
      out.push_back({bare, Time{}});
      out.push_back({ChannelFoldFacts{}, at(i, 0)});
    }
  }
  return out;
}

// Gives the verdict's row a mark as a view would: the number of the record
// standing for it.
void MarkFoldOffer(ChannelFold& fold, const ChannelVerdict& v, size_t i) {
  if (v.row >= 0 && (!v.duplicate || v.richer)) fold.SetMark(v.row, static_cast<uint32_t>(i + 1));
}

// A fold set aside every `every` records, and a copy of it taken while it
// is set aside, fold each record, name each row's channels and keep each
// mark as a fold never set aside does. Every other time, the spilled fold's
// first use is a const one.
void ExpectSpilledFoldsAsOneNeverSpilled(const std::vector<FoldOffer>& offers, size_t every,
                                         const std::string& what) {
  SCOPED_TRACE(what + ", set aside every " + std::to_string(every));
  std::shared_ptr<FoldSpill> spill = FoldSpill::Open();
  ASSERT_TRUE(spill);
  ChannelFold plain, spilled;
  std::optional<ChannelFold> copy;
  int64_t last_row = 0;
  auto same = [](const ChannelVerdict& a, const ChannelVerdict& b) {
    return a.row == b.row && a.duplicate == b.duplicate && a.richer == b.richer;
  };
  for (size_t i = 0; i < offers.size(); ++i) {
    if (i > 0 && i % every == 0) {
      ASSERT_TRUE(spilled.SpillTo(spill)) << i;
      ASSERT_TRUE(spilled.Spilled()) << i;
      ASSERT_GT(spill->LiveBytes(), 0u) << i;
      if (!copy && i >= offers.size() / 2) {
        copy = spilled;
        ASSERT_TRUE(copy->Spilled());
      }
      if ((i / every) % 2 == 1) {
        ASSERT_EQ(spilled.Mark(last_row), plain.Mark(last_row)) << i;
        ASSERT_FALSE(spilled.Spilled()) << i;
        ASSERT_EQ(spilled.Channels(last_row), plain.Channels(last_row)) << i;
      }
    }
    const FoldOffer& o = offers[i];
    const ChannelVerdict want = plain.OfferFacts(o.facts, o.at);
    const ChannelVerdict got = spilled.OfferFacts(o.facts, o.at);
    ASSERT_TRUE(same(got, want)) << i << ": row " << got.row << " for " << want.row;
    MarkFoldOffer(plain, want, i);
    MarkFoldOffer(spilled, got, i);
    if (copy) {
      const ChannelVerdict c = copy->OfferFacts(o.facts, o.at);
      ASSERT_TRUE(same(c, want)) << "copy " << i << ": row " << c.row << " for " << want.row;
      MarkFoldOffer(*copy, c, i);
    }
    if (want.row >= 0) last_row = want.row;
  }
  ASSERT_TRUE(copy);
  ASSERT_TRUE(spilled.SpillTo(spill));
  ASSERT_TRUE(copy->SpillTo(spill));
  for (int64_t r = -1; r <= last_row + 1; ++r) {
    ASSERT_EQ(spilled.Channels(r), plain.Channels(r)) << r;
    ASSERT_EQ(spilled.Mark(r), plain.Mark(r)) << r;
    ASSERT_EQ(copy->Channels(r), plain.Channels(r)) << r;
    ASSERT_EQ(copy->Mark(r), plain.Mark(r)) << r;
  }
  EXPECT_FALSE(spilled.Lost() || copy->Lost());
  // Read back, the folds hold no region.
  EXPECT_EQ(spill->LiveBytes(), 0u);
}

// A fold moved from, set aside or not, goes on as a new fold; the one moved
// to goes on as the fold did.
TEST(ChannelFoldTest, AFoldMovedFromStartsOver) {
  const std::vector<FoldOffer> offers = ManyActionFoldOffers(2000);
  const size_t half = offers.size() / 2;
  for (bool set_aside : {false, true}) {
    SCOPED_TRACE(set_aside ? "set aside" : "in memory");
    testutil::TempDirectory tmp;
    testutil::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    ChannelFold plain, moved;
    for (size_t i = 0; i < half; ++i) {
      MarkFoldOffer(plain, plain.OfferFacts(offers[i].facts, offers[i].at), i);
      MarkFoldOffer(moved, moved.OfferFacts(offers[i].facts, offers[i].at), i);
    }
    if (set_aside) {
      ASSERT_TRUE(moved.SpillTo(FoldSpill::Open()));
    }
    ChannelFold to = std::move(moved);
    ChannelFold fresh;
    for (size_t i = half; i < offers.size(); ++i) {
      const ChannelVerdict want = plain.OfferFacts(offers[i].facts, offers[i].at);
      const ChannelVerdict got = to.OfferFacts(offers[i].facts, offers[i].at);
      ASSERT_EQ(got.row, want.row) << i;
      ASSERT_EQ(got.duplicate, want.duplicate) << i;
      const ChannelVerdict want_new = fresh.OfferFacts(offers[i].facts, offers[i].at);
      const ChannelVerdict got_new = moved.OfferFacts(offers[i].facts, offers[i].at);
      ASSERT_EQ(got_new.row, want_new.row) << i;
      ASSERT_EQ(got_new.duplicate, want_new.duplicate) << i;
      ASSERT_EQ(moved.Channels(got_new.row), fresh.Channels(want_new.row)) << i;
    }
    EXPECT_EQ(to.Mark(1), plain.Mark(1));
    EXPECT_EQ(moved.Mark(1), 0u);
  }
}

class ChannelFoldSpillTest : public testutil::TempHomeTest {};

TEST_F(ChannelFoldSpillTest, FoldsSetAsideFoldAsOnesNeverSetAside) {
  const std::vector<FoldOffer> fixtures = FixtureFoldOffers();
  const std::vector<FoldOffer> few = ManyActionFoldOffers(400);
  const std::vector<FoldOffer> many = ManyActionFoldOffers(6000);
  for (size_t every : {1, 2, 3, 7}) {
    ExpectSpilledFoldsAsOneNeverSpilled(fixtures, every, "the fixture sessions");
    ExpectSpilledFoldsAsOneNeverSpilled(few, every, "400 calls");
  }
  for (size_t every : {97, 5000}) ExpectSpilledFoldsAsOneNeverSpilled(many, every, "6000 calls");
}

// Folds of two sessions numbering channels in one table; one set aside is
// given a copy of the table (only the pointer changes: it stays aside) and
// goes on numbering in the copy as one never set aside does.
TEST_F(ChannelFoldSpillTest, SharesAChannelTableWhileSetAside) {
  std::shared_ptr<FoldSpill> spill = FoldSpill::Open();
  ASSERT_TRUE(spill);
  auto offer = [](uint64_t key, const char* channel, int64_t seconds) {
    ChannelFoldFacts f;
    f.kind = 1;  // by call id
    f.key = key;
    f.channel = channel;
    f.score = 1;
    Time t;
    t.unix_seconds = 1'767'000'000 + seconds;
    return FoldOffer{f, t};
  };
  const FoldOffer before[] = {offer(1, "hook", 0), offer(2, "plugin", 1), offer(1, "transcript", 2)};
  const FoldOffer after[] = {offer(3, "gateway", 3), offer(3, "hook", 4), offer(1, "proxy", 5)};
  auto table = std::make_shared<std::vector<std::string>>();
  ChannelFold other, plain, spilled;
  other.ShareChannelNames(table);
  plain.ShareChannelNames(table);
  spilled.ShareChannelNames(table);
  other.OfferFacts(offer(9, "telemetry", 0).facts, Time{});
  for (const FoldOffer& o : before) {
    plain.OfferFacts(o.facts, o.at);
    spilled.OfferFacts(o.facts, o.at);
  }
  ASSERT_TRUE(spilled.SpillTo(spill));
  auto own = std::make_shared<std::vector<std::string>>(*table);
  spilled.ShareChannelNames(own);
  EXPECT_TRUE(spilled.Spilled());
  plain.ShareChannelNames(std::make_shared<std::vector<std::string>>(*table));
  for (const FoldOffer& o : after) {
    const ChannelVerdict want = plain.OfferFacts(o.facts, o.at);
    const ChannelVerdict got = spilled.OfferFacts(o.facts, o.at);
    EXPECT_EQ(got.row, want.row);
    EXPECT_EQ(got.duplicate, want.duplicate);
  }
  for (int64_t r = 0; r < 3; ++r) EXPECT_EQ(spilled.Channels(r), plain.Channels(r)) << r;
  EXPECT_EQ(spilled.Channels(0), "hook + proxy + transcript");
  EXPECT_EQ(*own, (std::vector<std::string>{"telemetry", "hook", "plugin", "transcript", "gateway", "proxy"}));
  EXPECT_EQ(table->size(), 4u);
}

// A fold that cannot be set aside (no spill, a file that no longer takes
// writes) stays as it was; one whose file fails when it is read back starts
// over empty, lost, and folds what follows as a new fold would.
TEST_F(ChannelFoldSpillTest, AFailedSpillLeavesTheFoldAndAFailedReadLosesIt) {
  const std::vector<FoldOffer> offers = ManyActionFoldOffers(300);
  const size_t half = offers.size() / 2;
  for (bool broken_file : {false, true}) {
    SCOPED_TRACE(broken_file ? "a file that takes no writes" : "no spill");
    ChannelFold plain, kept;
    for (size_t i = 0; i < half; ++i) {
      MarkFoldOffer(plain, plain.OfferFacts(offers[i].facts, offers[i].at), i);
      MarkFoldOffer(kept, kept.OfferFacts(offers[i].facts, offers[i].at), i);
    }
    std::shared_ptr<FoldSpill> spill;
    if (broken_file) {
      spill = FoldSpill::Open();
      ASSERT_TRUE(spill);
      const std::vector<int> fds = testsupport::OpenFoldSpillDescriptors();
      ASSERT_EQ(fds.size(), 1u);
      ASSERT_TRUE(testsupport::BreakFoldSpillDescriptor(fds[0]));
    }
    EXPECT_FALSE(kept.SpillTo(spill));
    EXPECT_FALSE(kept.Spilled());
    for (size_t i = half; i < offers.size(); ++i) {
      const ChannelVerdict want = plain.OfferFacts(offers[i].facts, offers[i].at);
      const ChannelVerdict got = kept.OfferFacts(offers[i].facts, offers[i].at);
      ASSERT_EQ(got.row, want.row) << i;
      ASSERT_EQ(got.duplicate, want.duplicate) << i;
      ASSERT_EQ(got.richer, want.richer) << i;
      MarkFoldOffer(plain, want, i);
      MarkFoldOffer(kept, got, i);
    }
    for (int64_t r = 0; r < 400; ++r) ASSERT_EQ(kept.Mark(r), plain.Mark(r)) << r;
    EXPECT_FALSE(kept.Lost());
  }

  std::shared_ptr<FoldSpill> spill = FoldSpill::Open();
  ASSERT_TRUE(spill);
  ChannelFold lost, fresh;
  for (size_t i = 0; i < half; ++i) MarkFoldOffer(lost, lost.OfferFacts(offers[i].facts, offers[i].at), i);
  ASSERT_TRUE(lost.SpillTo(spill));
  ChannelFold copy = lost;
  const std::vector<int> fds = testsupport::OpenFoldSpillDescriptors();
  ASSERT_EQ(fds.size(), 1u);
  ASSERT_TRUE(testsupport::BreakFoldSpillDescriptor(fds[0]));
  EXPECT_FALSE(lost.Lost());
  EXPECT_EQ(lost.Mark(0), 0u);
  EXPECT_TRUE(lost.Lost());
  EXPECT_FALSE(lost.Spilled());
  EXPECT_TRUE(copy.Spilled());
  for (size_t i = half; i < offers.size(); ++i) {
    const ChannelVerdict want = fresh.OfferFacts(offers[i].facts, offers[i].at);
    const ChannelVerdict got = lost.OfferFacts(offers[i].facts, offers[i].at);
    ASSERT_EQ(got.row, want.row) << i;
    ASSERT_EQ(got.duplicate, want.duplicate) << i;
    ASSERT_EQ(got.richer, want.richer) << i;
  }
  EXPECT_TRUE(lost.Lost());
  EXPECT_EQ(copy.Channels(0), "");
  EXPECT_TRUE(copy.Lost());
  EXPECT_EQ(spill->LiveBytes(), 0u);
}

// A fold read from saved bytes straight into a spill is the fold they
// hold: it is set aside as those bytes, reads back as the fold read into
// memory does and folds what follows the same; a fold of a few rows, or
// with no file to go to, is read into memory instead.
TEST(ChannelFoldTest, SavedBytesSetAsideAsTheyLieFoldAsTheFoldTheyHold) {
  const std::vector<FoldOffer> offers = ManyActionFoldOffers(300);
  const size_t half = offers.size() / 2;
  ChannelFold plain;
  for (size_t i = 0; i < half; ++i)
    MarkFoldOffer(plain, plain.OfferFacts(offers[i].facts, offers[i].at), i);
  const std::string bytes = plain.SavedBytes();
  const size_t rows = plain.RowsInMemory();
  ASSERT_GT(rows, 100u);
  struct Case {
    const char* what;
    size_t few_rows;
    bool file;
    bool set_aside;
  };
  const Case cases[] = {
      {"more rows than a few", 8, true, true},
      {"no more rows than a few", rows, false, false},
      {"no file", 8, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<FoldSpill> spill = c.file ? FoldSpill::Open() : nullptr;
    int asked = 0;
    auto loaded = ChannelFold::FromSavedBytes(bytes, UINT64_MAX, c.few_rows, [&] {
      ++asked;
      return spill;
    });
    ASSERT_TRUE(loaded);
    EXPECT_EQ(asked, c.few_rows < rows ? 1 : 0);
    EXPECT_EQ(loaded->Spilled(), c.set_aside);
    if (c.set_aside) {
      EXPECT_EQ(spill->LiveBytes(), bytes.size());
    }
    ChannelFold want = plain;
    for (size_t i = half; i < offers.size(); ++i) {
      const ChannelVerdict w = want.OfferFacts(offers[i].facts, offers[i].at);
      const ChannelVerdict got = loaded->OfferFacts(offers[i].facts, offers[i].at);
      ASSERT_EQ(got.row, w.row) << i;
      ASSERT_EQ(got.duplicate, w.duplicate) << i;
      ASSERT_EQ(got.richer, w.richer) << i;
      MarkFoldOffer(want, w, i);
      MarkFoldOffer(*loaded, got, i);
    }
    EXPECT_FALSE(loaded->Lost());
    EXPECT_EQ(loaded->SavedBytes(), want.SavedBytes());
  }
}

// The marks are checked against the bound given, a row past the last mark
// set counting as marked 0; a spill is not asked for when they fail.
TEST(ChannelFoldTest, SavedBytesWithAMarkPastTheBoundAreRefused) {
  const std::vector<FoldOffer> offers = ManyActionFoldOffers(40);
  ChannelFold marked, unmarked;
  uint32_t most = 0;
  for (size_t i = 0; i < offers.size(); ++i) {
    const ChannelVerdict v = marked.OfferFacts(offers[i].facts, offers[i].at);
    MarkFoldOffer(marked, v, i);
    if (v.row >= 0) most = std::max(most, marked.Mark(v.row));
    unmarked.OfferFacts(offers[i].facts, offers[i].at);
  }
  struct Case {
    const ChannelFold* fold;
    uint64_t bound;
    bool accepted;
  };
  const Case cases[] = {
      {&marked, uint64_t{most} + 1, true},
      {&marked, most, false},
      {&marked, 0, false},
      {&unmarked, 1, true},
      {&unmarked, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.fold == &marked ? "marked, bound " : "unmarked, bound ") +
                 std::to_string(c.bound));
    std::shared_ptr<FoldSpill> spill = FoldSpill::Open();
    int asked = 0;
    auto loaded = ChannelFold::FromSavedBytes(c.fold->SavedBytes(), c.bound, 0, [&] {
      ++asked;
      return spill;
    });
    EXPECT_EQ(loaded.has_value(), c.accepted);
    EXPECT_EQ(asked, c.accepted ? 1 : 0);
  }
}

// Saved bytes changed anywhere are refused or taken exactly as the fold
// read into memory refuses or takes them, and what is taken reads back as
// the same bytes.
TEST(ChannelFoldTest, ChangedSavedBytesAreCheckedAsTheFoldReadIntoMemoryChecksThem) {
  const std::vector<FoldOffer> offers = ManyActionFoldOffers(12);
  ChannelFold fold;
  for (size_t i = 0; i < offers.size(); ++i)
    MarkFoldOffer(fold, fold.OfferFacts(offers[i].facts, offers[i].at), i);
  const std::string bytes = fold.SavedBytes();
  std::shared_ptr<FoldSpill> spill = FoldSpill::Open();
  ASSERT_TRUE(spill);
  auto agree = [&](const std::string& changed, const std::string& what) {
    const auto in_memory = ChannelFold::FromSavedBytes(changed);
    auto set_aside = ChannelFold::FromSavedBytes(changed, UINT64_MAX, 0, [&] { return spill; });
    ASSERT_EQ(set_aside.has_value(), in_memory.has_value()) << what;
    if (set_aside) {
      ASSERT_EQ(set_aside->SavedBytes(), in_memory->SavedBytes()) << what;
    }
  };
  agree(bytes, "unchanged");
  agree(bytes.substr(0, bytes.size() - 1), "one byte short");
  agree(bytes + "x", "one byte over");
  agree("", "empty");
  for (size_t at = 0; at < bytes.size(); ++at)
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      std::string changed = bytes;
      changed[at] = static_cast<char>(static_cast<unsigned char>(changed[at]) ^ flip);
      agree(changed, "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
    }
  EXPECT_EQ(spill->LiveBytes(), 0u);
}

}  // namespace
}  // namespace wispen::morvellanobserve
