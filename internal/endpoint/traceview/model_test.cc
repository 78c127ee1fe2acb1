// The browser's state machine driven as a person would: keys and load
// results fed to Update, commands run at once on the test's thread.
#include <gtest/gtest.h>

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/endpoint/traceview/traceview.h"
#include "internal/endpoint/traceview/traceview_detail.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::traceview {
namespace {

// A store over fixed traces that records what it was asked.
class modelFakeStore : public Store {
 public:
  Result<mo::TraceListResultV1> List(const std::string& query) const override {
    std::lock_guard lock(mu);
    queries.push_back(query);
    if (list_error) return Error(*list_error);
    mo::TraceListResultV1 r;
    r.traces = traces;
    r.total_matched = static_cast<int64_t>(traces.size());
    return r;
  }
  Result<ShowOutcome> Show(const std::string& id,
                           const std::vector<std::string>& types) const override {
    std::lock_guard lock(mu);
    shown.push_back(id);
    shown_types.push_back(types);
    auto it = details.find(id);
    if (it == details.end()) return ShowOutcome{};
    return ShowOutcome{it->second, true};
  }

  std::vector<mo::TraceSummaryV1> traces;
  std::map<std::string, mo::TraceShowResultV1> details;
  std::optional<std::string> list_error;
  mutable std::mutex mu;
  mutable std::vector<std::string> queries;
  mutable std::vector<std::string> shown;
  mutable std::vector<std::vector<std::string>> shown_types;
};

tui::Key ModelKey(const std::string& name) {
  static const std::map<std::string, tui::KeyType> kNamed = {
      {"enter", tui::KeyType::kEnter},  {"esc", tui::KeyType::kEsc},
      {"ctrl+c", tui::KeyType::kCtrlC}, {"ctrl+d", tui::KeyType::kCtrlD},
      {"ctrl+u", tui::KeyType::kCtrlU}, {"backspace", tui::KeyType::kBackspace},
      {"up", tui::KeyType::kUp},        {"down", tui::KeyType::kDown},
      {"pgup", tui::KeyType::kPgUp},    {"pgdown", tui::KeyType::kPgDown},
      {"left", tui::KeyType::kLeft},
  };
  if (auto it = kNamed.find(name); it != kNamed.end()) return tui::Key{.type = it->second};
  if (name == " ") return tui::Key{.type = tui::KeyType::kSpace, .runes = " "};
  return tui::Key{.type = tui::KeyType::kRunes, .runes = name};
}

mo::TraceSummaryV1 ModelTrace(const std::string& id) {
  mo::TraceSummaryV1 t;
  t.id = id;
  t.title = "title " + id;
  t.updated_at = "2025-03-04T21:05:00Z";
  return t;
}

mo::TraceShowResultV1 ModelDetail(const std::string& id, int events) {
  mo::TraceShowResultV1 d;
  d.trace = ModelTrace(id);
  for (int i = 1; i <= events; ++i) {
    mo::TraceEventV1 e;
    e.number = i;
    e.type = "tool_call";
    e.summary = std::string(static_cast<size_t>(400), 'x');
    d.events.push_back(e);
  }
  d.range.total_events = d.range.returned_events = events;
  return d;
}

// The model, the fake and helpers that run what Update asks for.
class BrowserModelTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    store_ = std::make_shared<modelFakeStore>();
    for (int i = 0; i < 12; ++i) store_->traces.push_back(ModelTrace("t" + std::to_string(i)));
    store_->details["t0"] = ModelDetail("t0", 7);
  }

  // A model sized 100x40 with the first list loaded.
  Model Started(int height = 40) {
    Model m = NewModel(store_);
    m = Feed(std::move(m), tui::WindowSize{100, height});
    // The first load's command before the model moves into Deliver: the
    // order a call's arguments are evaluated in differs between compilers.
    tui::Cmd init = Init(m);
    return Deliver(std::move(m), init);
  }

  // Update with one message; the command it returns is kept in last_.
  Model Feed(Model m, const tui::Msg& msg) {
    auto [next, cmd] = Update(std::move(m), msg);
    last_ = std::move(cmd);
    return std::move(next);
  }
  // Runs a command's work now and feeds its message back.
  Model Deliver(Model m, const tui::Cmd& cmd) {
    if (!cmd.run) return m;
    return Feed(std::move(m), cmd.run());
  }
  // Presses a key and completes whatever load it starts.
  Model Press(Model m, const std::string& key) {
    m = Feed(std::move(m), ModelKey(key));
    tui::Cmd cmd = last_;
    return Deliver(std::move(m), cmd);
  }

  std::shared_ptr<modelFakeStore> store_;
  tui::Cmd last_;
};

TEST_F(BrowserModelTest, NewModelAndFirstLoad) {
  Model m = NewModel(store_);
  EXPECT_TRUE(m.loading);
  EXPECT_EQ(m.filterLabel, "all");
  EXPECT_EQ(m.listRequest, 1u);
  EXPECT_EQ(m.width, 0);
  tui::Cmd init = Init(m);
  ASSERT_TRUE(init.run);
  m = Feed(std::move(m), init.run());
  EXPECT_FALSE(m.loading);
  EXPECT_EQ(m.traces.size(), 12u);
  EXPECT_EQ(m.totalMatched, 12);
  EXPECT_EQ(store_->queries, std::vector<std::string>{""});
}

TEST_F(BrowserModelTest, LateResultsAreDropped) {
  Model m = Started();
  // A list result of an older request changes nothing.
  listLoaded stale{.request = m.listRequest - 1};
  stale.result.traces = {ModelTrace("old")};
  m = Feed(std::move(m), std::any(stale));
  EXPECT_EQ(m.traces.size(), 12u);

  // A detail result in the list view, or of an overtaken request, is dropped.
  detailLoaded early{.request = m.detailRequest, .result = ModelDetail("t0", 2), .ok = true};
  m = Feed(std::move(m), std::any(early));
  EXPECT_TRUE(m.detail.events.empty());

  m = Feed(std::move(m), ModelKey("enter"));
  ASSERT_TRUE(last_.run);
  tui::Cmd first_load = last_;
  m = Press(std::move(m), "2");  // ignored while the detail loads
  EXPECT_EQ(m.filterLabel, "all");
  m = Feed(std::move(m), ModelKey("esc"));  // back before the result came
  EXPECT_EQ(m.mode, viewMode::kList);
  EXPECT_FALSE(m.loading);
  m = Deliver(std::move(m), first_load);
  EXPECT_TRUE(m.detail.events.empty());
  EXPECT_EQ(m.selected, 0);
}

TEST_F(BrowserModelTest, KeysThatDoNothing) {
  store_->traces.clear();
  Model m = Started();
  m = Feed(std::move(m), ModelKey("enter"));  // empty list
  EXPECT_FALSE(last_);
  EXPECT_EQ(m.mode, viewMode::kList);
  m = Feed(std::move(m), ModelKey("c"));  // no query to clear
  EXPECT_FALSE(last_);
  EXPECT_FALSE(m.loading);
  m = Feed(std::move(m), ModelKey("pgdown"));
  EXPECT_EQ(m.selected, 0);
}

TEST_F(BrowserModelTest, SearchLineTakesEveryKeyButCtrlC) {
  Model m = Started();
  m = Feed(std::move(m), ModelKey("/"));
  EXPECT_TRUE(m.searching);
  for (const char* k : {"q", " ", "é", "x", "up", "backspace"}) {
    m = Feed(std::move(m), ModelKey(k));
    EXPECT_FALSE(last_.quit) << k;
  }
  EXPECT_EQ(m.searchInput, "q é");
  m = Feed(std::move(m), ModelKey("esc"));  // edits discarded, nothing loaded
  EXPECT_FALSE(m.searching);
  EXPECT_EQ(m.searchInput, "");
  EXPECT_FALSE(last_);

  m = Feed(std::move(m), ModelKey("/"));
  for (const char* k : {" ", "f", "i", "x", " "}) m = Feed(std::move(m), ModelKey(k));
  m = Press(std::move(m), "enter");
  EXPECT_EQ(m.query, "fix");
  EXPECT_EQ(store_->queries.back(), "fix");
  EXPECT_EQ(m.listRequest, 2u);

  m = Press(std::move(m), "c");
  EXPECT_EQ(m.query, "");
  EXPECT_EQ(store_->queries.back(), "");

  // Only white space gives the empty query, which lists everything.
  m = Feed(std::move(m), ModelKey("/"));
  m = Feed(std::move(m), ModelKey(" "));
  m = Press(std::move(m), "enter");
  EXPECT_EQ(m.query, "");
  EXPECT_EQ(m.traces.size(), 12u);

  m = Feed(std::move(m), ModelKey("/"));
  m = Feed(std::move(m), ModelKey("ctrl+c"));
  EXPECT_TRUE(last_.quit);
  m = Feed(std::move(m), ModelKey("esc"));
  m = Feed(std::move(m), ModelKey("q"));
  EXPECT_TRUE(last_.quit);
}

TEST_F(BrowserModelTest, MovingThroughTheListKeepsTheSelectionVisible) {
  Model m = Started(16);  // (16 - 7) / 3 = 3 rows a page
  EXPECT_EQ(visibleTraceCount(m), 3);
  struct Step {
    const char* key;
    int selected, offset;
  } steps[] = {
      {"down", 1, 0},    {"j", 2, 0},       {"j", 3, 1},     {"pgdown", 6, 4}, {"pgdown", 9, 7},
      {"pgdown", 11, 9}, {"pgdown", 11, 9}, {"down", 11, 9}, {"k", 10, 9},     {"pgup", 7, 7},
      {"pgup", 4, 4},    {"pgup", 1, 1},    {"pgup", 0, 0},  {"up", 0, 0},
  };
  for (const Step& s : steps) {
    m = Feed(std::move(m), ModelKey(s.key));
    EXPECT_EQ(m.selected, s.selected) << s.key;
    EXPECT_EQ(m.listOffset, s.offset) << s.key;
  }
  // A smaller terminal re-clamps the page at once.
  for (int i = 0; i < 5; ++i) m = Feed(std::move(m), ModelKey("down"));
  m = Feed(std::move(m), tui::WindowSize{100, 9});
  EXPECT_EQ(visibleTraceCount(m), 1);
  EXPECT_EQ(detailPageHeight(m), 3);
  EXPECT_EQ(m.listOffset, 5);
}

TEST_F(BrowserModelTest, DetailFiltersScrollAndReturn) {
  Model m = Started(20);  // detail pages of 4 lines
  m = Press(std::move(m), "enter");
  ASSERT_EQ(m.mode, viewMode::kDetail);
  EXPECT_FALSE(m.loading);
  EXPECT_EQ(m.detail.events.size(), 7u);

  m = Press(std::move(m), "3");
  EXPECT_EQ(m.filterLabel, "tools");
  EXPECT_EQ(store_->shown_types.back(),
            (std::vector<std::string>{"tool_call", "tool_result", "command", "file", "mcp"}));

  m = Feed(std::move(m), ModelKey("down"));
  m = Feed(std::move(m), ModelKey("down"));
  EXPECT_EQ(m.eventIndex, 2);
  // 400 characters wrapped at 96 make 5 summary lines after the heading,
  // the time line and the label: 8 lines, so the last page starts at 4.
  m = Feed(std::move(m), ModelKey("pgdown"));
  EXPECT_EQ(m.detailScroll, 4);
  m = Feed(std::move(m), ModelKey("ctrl+d"));
  EXPECT_EQ(m.detailScroll, 4);
  m = Feed(std::move(m), ModelKey("ctrl+u"));
  EXPECT_EQ(m.detailScroll, 0);
  m = Feed(std::move(m), ModelKey("pgdown"));
  m = Feed(std::move(m), ModelKey("up"));
  EXPECT_EQ(m.eventIndex, 1);
  EXPECT_EQ(m.detailScroll, 0);

  m = Feed(std::move(m), ModelKey("backspace"));
  EXPECT_EQ(m.mode, viewMode::kList);
  EXPECT_EQ(m.selected, 0);
  // The filter outlives the trace.
  m = Press(std::move(m), "enter");
  EXPECT_EQ(store_->shown_types.back().size(), 5u);
  m = Press(std::move(m), "1");
  EXPECT_TRUE(store_->shown_types.back().empty());
}

TEST_F(BrowserModelTest, VanishedTraceAndLoadErrors) {
  Model m = Started();
  m = Press(std::move(m), "enter");
  m = Feed(std::move(m), ModelKey("esc"));
  m = Press(std::move(m), "down");
  m = Press(std::move(m), "enter");  // t1 has no detail any more
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->Message(), "trace is no longer available");
  EXPECT_EQ(m.detail.trace.id, "t0");  // the previous detail stays

  store_->list_error = "runtime log unreadable";
  m = Feed(std::move(m), ModelKey("esc"));
  m = Press(std::move(m), "r");
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->Message(), "runtime log unreadable");
  EXPECT_EQ(m.traces.size(), 12u);
  store_->list_error.reset();
  m = Press(std::move(m), "r");
  EXPECT_FALSE(m.err);
}

}  // namespace
}  // namespace wispen::endpoint::traceview
