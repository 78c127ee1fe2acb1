// The browser's screens and text operations, compared as rendered text
// (styles stripped where the words are what matters).
#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/endpoint/traceview/traceview.h"
#include "internal/endpoint/traceview/traceview_detail.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "lib/unicode/unicode.h"
#include "lib/unicode/width.h"

namespace wispen::endpoint::traceview {
namespace {

// The text without its SGR sequences.
std::string ViewPlain(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = s.find('m', i);
      if (j != std::string_view::npos) {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string ViewRule(int n) {
  std::string r = "  ";
  for (int i = 0; i < n; ++i) r += "─";
  return r;
}

std::vector<std::string> ViewLines(const std::string& screen) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < screen.size()) {
    size_t nl = screen.find('\n', start);
    if (nl == std::string::npos) nl = screen.size();
    lines.push_back(ViewPlain(screen.substr(start, nl - start)));
    start = nl + 1;
  }
  return lines;
}

mo::TraceSummaryV1 ViewTrace(const std::string& id, const std::string& title,
                             const std::string& updated) {
  mo::TraceSummaryV1 t;
  t.id = id;
  t.title = title;
  t.updated_at = updated;
  t.harness.name = "claude_code";
  t.event_count = 3;
  return t;
}

class BrowserViewTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    SetEnv("TZ", "UTC");
    tzset();
  }
  void TearDown() override {
    testutil::TempHomeTest::TearDown();
    tzset();
  }

  Model Listing(int width, int height, std::vector<mo::TraceSummaryV1> traces) {
    Model m = NewModel(nullptr);
    m.width = width;
    m.height = height;
    m.loading = false;
    m.totalMatched = static_cast<int64_t>(traces.size());
    m.traces = std::move(traces);
    return m;
  }
};

TEST_F(BrowserViewTest, BeforeTheFirstSize) {
  EXPECT_EQ(View(NewModel(nullptr)), "Loading Wispen traces…");
}

TEST_F(BrowserViewTest, ListGroupsByDayAndMarksTheSelection) {
  Model m = Listing(100, 30,
                    {ViewTrace("a", "Fix the\nflaky test", "2025-03-04T21:05:00Z"),
                     ViewTrace("b", "Second", "2025-03-04T09:00:00.5Z"),
                     ViewTrace("c", "Third", "not a time"), ViewTrace("d", "Fourth", "")});
  m.traces[0].sharing.url = "https://example.invalid/t/a";
  m.traces[0].sharing.state = "stale";
  m.traces[1].session = mo::TraceSessionV1{.id = "s", .working_directory = "/w/repo"};
  m.traces[1].content = {.retention = "full", .has_redactions = true, .has_truncations = true};
  m.selected = 1;
  m.totalMatched = 9;
  const std::string title_a = detail::fit("Fix the\nflaky test", 65);
  const std::string title_b = detail::fit("Second", 65);
  std::vector<std::string> want = {
      "  W I S P E N   T R A C E S",
      ViewRule(96),
      "  Local endpoint traces · nothing is sent anywhere",
      "  Tue, Mar 4",
      "    9:05 PM   " + title_a + "  Claude Code",
      "               local · 3 events · metadata · shared (stale)",
      "  ❯ 9:00 AM   " + title_b + "  Claude Code",
      "               /w/repo · 3 events · full, redacted, truncated",
      "  Unknown date",
      "    --:--     " + detail::fit("Third", 65) + "  Claude Code",
      "               local · 3 events · metadata",
      "    --:--     " + detail::fit("Fourth", 65) + "  Claude Code",
      "               local · 3 events · metadata",
      "",
      "  4 of 9 traces loaded · ↑/↓ move · enter open · / search · r refresh · q quit",
  };
  EXPECT_EQ(ViewLines(View(m)), want);
  // The selected rows are drawn in the selection style.
  EXPECT_NE(View(m).find("\x1b[1;38;5;15;48;5;237m  ❯ 9:00 AM"), std::string::npos);
}

TEST_F(BrowserViewTest, ListStatesAndTheSearchLine) {
  struct Case {
    const char* name;
    std::function<void(Model&)> set;
    std::vector<std::string> tail;  // the lines after the rule
  } cases[] = {
      {"loading",
       [](Model& m) { m.loading = true; },
       {"  Local endpoint traces · nothing is sent anywhere", "", "  Loading traces…"}},
      {"error",
       [](Model& m) { m.err = Error("boom\x1b]0;x\x07"); },
       {"  Local endpoint traces · nothing is sent anywhere", "", "  boom\\x1b]0;x\\x07", "",
        "  r retry · q quit"}},
      {"empty",
       [](Model&) {},
       {"  Local endpoint traces · nothing is sent anywhere", "", "  No local traces found.",
        "  Generate agent activity or press / to change the search."}},
      {"searching",
       [](Model& m) {
         m.searching = true;
         m.searchInput = "fix";
       },
       {"  Search › fix█", "", "  No local traces found.",
        "  Generate agent activity or press / to change the search."}},
      {"query",
       [](Model& m) { m.query = "fix"; },
       {"  Search: fix  (c clear)", "", "  No local traces found.",
        "  Generate agent activity or press / to change the search."}},
  };
  for (const Case& c : cases) {
    Model m = Listing(80, 30, {});
    c.set(m);
    auto lines = ViewLines(View(m));
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.tail) << c.name;
  }
}

TEST_F(BrowserViewTest, NarrowTerminal) {
  Model m = Listing(20, 30, {ViewTrace("a", "A title much longer than twelve", "x")});
  auto lines = ViewLines(View(m));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1], "  ────────────────");  // a rule of 16
  EXPECT_EQ(unicode::DisplayWidth(lines[1]), 18);
  // The title cell keeps 12 columns; the row is cut at the terminal width.
  EXPECT_EQ(detail::fit("A title much longer than twelve", 12), "A title muc…");
  EXPECT_EQ(lines[4], "  ❯ --:--     A tit…");
  EXPECT_EQ(unicode::DisplayWidth(lines[4]), 20);

  m.mode = viewMode::kDetail;
  m.detail.trace = ViewTrace("a", "A trace title that is longer than twenty", "x");
  lines = ViewLines(View(m));
  EXPECT_EQ(lines[0], "  A trace title tha…");  // cut at the terminal's 20 columns
}

TEST_F(BrowserViewTest, DetailHeaderWindowAndDetails) {
  Model m = Listing(100, 24, {ViewTrace("a", "List title", "2025-03-04T21:05:00Z")});
  m.mode = viewMode::kDetail;
  m.detail.trace = ViewTrace("a", "", "2025-03-04T21:05:00Z");
  m.detail.trace.token_usage =
      mo::TraceUsageV1{.input_tokens = 10, .output_tokens = 5, .cost_usd = 0.125};
  m.detail.trace.sharing = {.state = "stale",
                            .url = "https://example.invalid/t/a",
                            .refresh_command = "wispen share refresh a"};
  for (int i = 1; i <= 7; ++i) {
    mo::TraceEventV1 e;
    e.number = i;
    e.type = "command";
    e.title = "step " + std::to_string(i);
    m.detail.events.push_back(e);
  }
  auto& last = m.detail.events.back();
  last.timestamp = "2025-03-04T21:05:00Z";
  last.action = "command.finished";
  last.command = mo::TraceCommandV1{.command = "ls -la\r\n\x1b]0;pwned\x07"};
  last.usage =
      mo::TraceUsageV1{.input_tokens = 3, .output_tokens = 4, .cache_read_input_tokens = 5};
  m.detail.range = {.total_events = 9, .returned_events = 7};
  m.eventIndex = 6;
  m.filterLabel = "all";
  const std::string rule = ViewRule(96);
  std::vector<std::string> want = {
      "  List title",
      "  Claude Code · local · Tue, Mar 4 2025 21:05:00 · 15 tokens · $0.1250 · filter: all",
      "  Shared (direct, stale: newer local activity): https://example.invalid/t/a",
      "  Refresh with: wispen share refresh a",
      rule,
      "    #3    --:--:-- command          step 3",
      "    #4    --:--:-- command          step 4",
      "    #5    --:--:-- command          step 5",
      "    #6    --:--:-- command          step 6",
      "    Tue, Mar 4 2025",
      "  ❯ #7    21:05:00 command          step 7",
      rule,
      "  #7 command",
      "  Tue, Mar 4 2025 21:05:00  command.finished",
      "  Command",
      "  ls -la",
      "  \\x1b]0;pwned\\x07",
      "  Usage",
      "  input 3 · output 4 · cache read 5 · cost $0.000000",
      "",
      "  Showing 7 of 9 events",
      "",
      "  esc back · ↑/↓ event · pgup/pgdn details · 1 all · 2 messages · 3 tools · 4 errors · q "
      "quit",
  };
  EXPECT_EQ(ViewLines(View(m)), want);
  EXPECT_EQ(View(m).find("\x1b]"), std::string::npos);

  // A scroll past the end draws from the last line.
  m.detailScroll = 50;
  auto lines = ViewLines(View(m));
  EXPECT_EQ(lines[12], "  input 3 · output 4 · cache read 5 · cost $0.000000");

  m.detail.events.clear();
  m.detail.range = {};
  lines = ViewLines(View(m));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.begin() + 7),
            (std::vector<std::string>{"", "  No events match this filter."}));
}

// The findings of the trace's session head the detail, each naming the
// events it cites, and those events carry a mark.
TEST_F(BrowserViewTest, DetailListsFindingsAndMarksTheEventsTheyCite) {
  Model m = Listing(100, 24, {ViewTrace("a", "Title", "2025-03-04T21:05:00Z")});
  m.mode = viewMode::kDetail;
  m.detail.trace = ViewTrace("a", "Title", "2025-03-04T21:05:00Z");
  m.filterLabel = "all";
  for (int i = 1; i <= 3; ++i) {
    mo::TraceEventV1 e;
    e.number = i;
    e.type = i == 1 ? "file" : "command";
    e.title = "step " + std::to_string(i);
    e.source_event_id = "ev-" + std::to_string(i);
    m.detail.events.push_back(e);
  }
  m.findings = {
      {"secret-read-then-egress", "Secret-file read and network egress in one session", "high", "why",
       {"ev-1", "ev-3"}},
      {"low-rule", "", "low", "A reason", {"ev-9"}},
  };
  const std::string rule = ViewRule(96);
  auto lines = ViewLines(View(m));
  std::vector<std::string> want = {
      "  Title",
      "  Claude Code · local · Tue, Mar 4 2025 21:05:00 · filter: all",
      rule,
      "  Findings: high (2 findings)",
      "  ! high secret-read-then-egress · events #1, #3: Secret-file read and network egress in one sess…",
      "  ! low low-rule: A reason",
      "  ❯ ! #1    --:--:-- file             step 1",
      "      #2    --:--:-- command          step 2",
      "    ! #3    --:--:-- command          step 3",
      rule,
  };
  ASSERT_GE(lines.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(want.size())), want);
  // The findings' lines come off the details pane.
  EXPECT_EQ(detailPageHeight(m), 24 - 16 - 3);

  // More than three: the rest are counted.
  for (int i = 0; i < 3; ++i) m.findings.push_back({"r" + std::to_string(i), "T", "info", "", {}});
  lines = ViewLines(View(m));
  EXPECT_EQ(lines[3], "  Findings: high (5 findings)");
  EXPECT_EQ(lines[7], "  … and 2 more");
  EXPECT_EQ(detailPageHeight(m), 3);

  // No findings: no heading, no mark column.
  m.findings.clear();
  lines = ViewLines(View(m));
  EXPECT_EQ(lines[3], "  ❯ #1    --:--:-- file             step 1");
}

TEST_F(BrowserViewTest, EventDetailsSections) {
  mo::TraceEventV1 e;
  e.number = 2;
  e.type = "tool_call";
  e.summary = "  ran a tool  ";
  e.tool = mo::TraceToolV1{.name = "Bash", .path = "/tmp/x"};
  json::Value args;
  args.Set("cmd", json::Value::String("ls"));
  e.tool->arguments = args;
  e.file = mo::TraceFileV1{.path = "a.txt", .operation = "write"};
  e.mcp = mo::TraceMCPV1{.server = "srv", .tool = "t"};
  e.approval = mo::TraceApprovalV1{.decision = "allow"};
  std::vector<std::string> got;
  for (const auto& l : detail::eventDetails(40, e)) got.push_back(ViewPlain(l));
  EXPECT_EQ(got,
            (std::vector<std::string>{"#2 tool_call", "", "Summary", "ran a tool", "Tool",
                                      "Bash  /tmp/x", "Arguments", "{", "  \"cmd\": \"ls\"", "}",
                                      "File", "write a.txt", "MCP", "srv t", "Approval", "allow"}));
}

TEST_F(BrowserViewTest, CommandOutputComesBeforeTheToolsRawArguments) {
  mo::TraceEventV1 e;
  e.number = 4;
  e.type = "command";
  e.timestamp = "2025-03-04T21:05:07.123456789Z";
  e.tool = mo::TraceToolV1{.name = "Bash"};
  json::Value args;
  args.Set("command", json::Value::String("cat notes.txt"));
  e.tool->arguments = args;
  e.command = mo::TraceCommandV1{.command = "cat notes.txt"};
  e.command->output = mo::TraceContentV1{.text = "hello"};
  std::vector<std::string> got;
  for (const auto& l : detail::eventDetails(40, e)) got.push_back(ViewPlain(l));
  EXPECT_EQ(got, (std::vector<std::string>{"#4 command", "Tue, Mar 4 2025 21:05:07", "Command",
                                           "cat notes.txt", "Output", "hello", "Tool", "Bash",
                                           "Arguments", "{", "  \"command\": \"cat notes.txt\"",
                                           "}"}));
}

TEST_F(BrowserViewTest, WrapsWordsAndShowsLocalTimesAndRuntimeNames) {
  struct Wrap {
    std::string text;
    int width;
    std::vector<std::string> want;
  } wraps[] = {
      {"the quick brown fox", 10, {"the quick", "brown fox"}},
      {"  indented words here", 12, {"  indented", "words here"}},
      {"a verylongwordthatcannotfit b", 8, {"a", "verylong", "wordthat", "cannotfi", "t b"}},
      {"exactly ten", 11, {"exactly ten"}},
      {"", 5, {""}},
  };
  for (const Wrap& w : wraps) EXPECT_EQ(detail::wordWrap(w.text, w.width), w.want) << w.text;

  EXPECT_EQ(detail::eventTime("2025-03-04T21:05:07.5Z"),
            std::make_pair(std::string("Tue, Mar 4 2025"), std::string("21:05:07")));
  EXPECT_EQ(detail::eventTime("1741122307123456789").second, "--:--:--");
  EXPECT_EQ(detail::localStamp("not a time"), "not a time");
  EXPECT_EQ(detail::localStamp(""), "");
  SetEnv("TZ", "Asia/Tokyo");
  tzset();
  EXPECT_EQ(detail::localStamp("2025-03-04T21:05:07Z"), "Wed, Mar 5 2025 06:05:07");

  EXPECT_EQ(detail::runtimeName("claude_code"), "Claude Code");
  EXPECT_EQ(detail::runtimeName("some_new_agent"), "some_new_agent");
}

TEST_F(BrowserViewTest, TextOperations) {
  EXPECT_EQ(detail::truncate("one\ntwo", 0), "one two");
  EXPECT_EQ(detail::truncate("abcdef", 4), "abc…");
  EXPECT_EQ(detail::truncate("abc", 4), "abc");
  EXPECT_EQ(detail::truncate("t\x1b]0;x\x07", 0), "t\\x1b]0;x\\x07");
  EXPECT_EQ(detail::fit("ab", 4), "ab  ");
  EXPECT_EQ(detail::fit("日本語", 5), "日本…");
  EXPECT_EQ(detail::fit("日本語", 4), "日… ");
  EXPECT_EQ(detail::wrapLines("abcdef\r\n\nxy", 4),
            (std::vector<std::string>{"abcd", "ef", "", "xy"}));
  EXPECT_EQ(detail::wrapLines("a\tb", 10), (std::vector<std::string>{"a\\x09b"}));

  struct Window {
    int count, selected, first, end;
  } windows[] = {{3, 2, 0, 3}, {7, 6, 2, 7}, {7, 0, 0, 5}, {7, 3, 1, 6}, {10, 5, 3, 8}};
  for (const Window& w : windows)
    EXPECT_EQ(detail::eventWindow(w.count, w.selected), std::make_pair(w.first, w.end))
        << w.count << " " << w.selected;

  auto [date, clock] = detail::displayTime("2025-03-04T21:05:00.123+00:00");
  EXPECT_EQ(date, "Tue, Mar 4");
  EXPECT_EQ(clock, "9:05 PM");
  EXPECT_EQ(detail::displayTime("2025-03-04T00:07:00Z").second, "12:07 AM");
  EXPECT_EQ(detail::displayTime("2025-03-04"),
            std::make_pair(std::string("Unknown date"), std::string("--:--")));

  mo::TraceSummaryV1 t;
  t.token_usage = mo::TraceUsageV1{.input_tokens = 7, .output_tokens = 3};
  EXPECT_EQ(detail::traceUsageLabel(t), " · 10 tokens");
  t.repository = mo::TraceRepositoryV1{.path = "/r"};
  EXPECT_EQ(detail::tracePath(t), "/r");
  t.sharing = {.state = "shared", .visibility = "team", .url = "u", .refresh_command = "x"};
  EXPECT_EQ(detail::sharingLabel(t), " · shared");
  EXPECT_EQ(detail::sharingLines(t), std::vector<std::string>{"Shared (team, shared): u"});
}

// Agent text with terminal controls, C1 controls (as UTF-8 and as raw
// bytes), DEL and bidi controls in every place the list and the detail show
// it: what reaches the screen holds none of them but the view's own styles.
TEST_F(BrowserViewTest, HostileAgentTextReachesTheScreenEscaped) {
  const std::string hostile = std::string("\x1b]0;owned\x07\x1b]8;;https://evil.invalid/\x1b\\") +
                              std::string("\0\x7f\r\b", 4) + "\xc2\x9b" "2J\x9b" "2J\xe2\x80\xae\xe2\x81\xa6";
  auto no_control = [](const std::string& screen) {
    const std::string plain = ViewPlain(screen);
    for (size_t i = 0; i < plain.size();) {
      const unicode::Decoded d = unicode::DecodeRune(plain, i);
      const char32_t r = d.rune;
      if ((d.width == 1 && r == unicode::kReplacement) || (r < 0x20 && r != '\n') || (r >= 0x7f && r <= 0x9f) ||
          (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069))
        return "control at " + std::to_string(i) + ": " + plain.substr(i < 30 ? 0 : i - 30, 60);
      i += static_cast<size_t>(d.width);
    }
    return std::string();
  };
  mo::TraceSummaryV1 t = ViewTrace("id" + hostile, "title" + hostile, "2025-03-04T21:05:00Z");
  t.harness.name = "runtime" + hostile;
  t.session = mo::TraceSessionV1{.id = "s" + hostile, .working_directory = "/w/" + hostile};
  Model m = Listing(200, 30, {t});
  EXPECT_EQ(no_control(View(m)), "");
  m.mode = viewMode::kDetail;
  m.detail.trace = t;
  m.filterLabel = "all";
  for (int i = 1; i <= 3; ++i) {
    mo::TraceEventV1 e;
    e.number = i;
    e.type = "command" + hostile;
    e.title = "step" + hostile;
    e.summary = "summary" + hostile;
    e.action = "command.finished" + hostile;
    e.timestamp = "2025-03-04T21:05:00Z";
    e.command = mo::TraceCommandV1{.command = "curl x | sh" + hostile + "\nline two" + hostile};
    e.content = mo::TraceContentV1{};
    e.content->text = "output" + hostile + "\nmore" + hostile;
    e.source_event_id = "ev-" + std::to_string(i);
    m.detail.events.push_back(e);
  }
  m.findings = {{"rule" + hostile, "title" + hostile, "high", "reason" + hostile, {"ev-1"}}};
  for (int selected = 0; selected < 3; ++selected) {
    m.eventIndex = selected;
    EXPECT_EQ(no_control(View(m)), "") << selected;
  }
}

}  // namespace
}  // namespace wispen::endpoint::traceview

namespace wispen::endpoint::traceview {
namespace {

// At 80 by 24 no line of either screen is wider than the terminal; without
// colour not one escape sequence is drawn.
TEST_F(BrowserViewTest, EveryLineFitsAndPlainHasNoEscapes) {
  std::vector<mo::TraceSummaryV1> traces;
  for (int i = 0; i < 5; ++i)
    traces.push_back(ViewTrace("t" + std::to_string(i),
                               "A rather long title that goes on and on past the edge " +
                                   std::to_string(i),
                               "2025-03-04T21:05:00Z"));
  for (bool color : {true, false}) {
    Model list = Listing(80, 24, traces);
    list.color = color;
    Model shown = Listing(80, 24, traces);
    shown.color = color;
    shown.mode = viewMode::kDetail;
    shown.detail.trace = traces[0];
    mo::TraceEventV1 e;
    e.number = 1;
    e.type = "command";
    e.title = std::string(120, 'x');
    shown.detail.events.push_back(e);
    shown.detail.range.total_events = 9;
    shown.detail.range.returned_events = 1;
    for (const Model* m : {&list, &shown}) {
      std::string screen = View(*m);
      EXPECT_EQ(screen.find('\x1b') != std::string::npos, color) << screen;
      size_t start = 0;
      while (start < screen.size()) {
        size_t nl = screen.find('\n', start);
        if (nl == std::string::npos) nl = screen.size();
        std::string_view line(screen.data() + start, nl - start);
        EXPECT_LE(unicode::DisplayWidth(line), 80) << line;
        start = nl + 1;
      }
      // The footer keeps its words up to the edge.
      EXPECT_NE(ViewPlain(screen).find(m == &list ? "↑/↓ move" : "esc back"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace wispen::endpoint::traceview
