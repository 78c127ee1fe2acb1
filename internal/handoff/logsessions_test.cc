#include "internal/handoff/logsessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <filesystem>

#include "lib/testutil/testutil.h"

namespace wispen::handoff {
namespace {

namespace fs = std::filesystem;

std::string Line(std::string_view harness, std::string_view id, std::string_view ts,
                 std::string_view action = "prompt.submitted", std::string_view prompt = "",
                 std::string_view extra = "") {
  std::string out =
      fmt::format(R"({{"timestamp":"{}","event":{{"action":"{}"}},"harness":{{"name":"{}"}},)"
                  R"("session":{{"id":"{}","working_directory":"/w/{}"}})",
                  ts, action, harness, id, id);
  if (!prompt.empty()) out += fmt::format(R"(,"prompt":{{"text":"{}"}})", prompt);
  out += extra;
  return out + "}\n";
}

class FixedSource : public Source {
 public:
  explicit FixedSource(std::vector<Session> s) : sessions_(std::move(s)) {}
  std::string Harness() const override { return "claude_code"; }
  Listing List() const override { return {sessions_, std::nullopt}; }

 private:
  std::vector<Session> sessions_;
};

class LogSessionsTest : public testutil::TempHomeTest {
 protected:
  std::string Log(const std::string& body) {
    std::string path = (TempDir() / "logs" / "runtime.jsonl").string();
    testutil::WriteFileOrDie(path, body);
    return path;
  }
};

TEST_F(LogSessionsTest, KeysByHarnessAndSkipsBookkeeping) {
  std::string log = Log(
      Line("claude", "same-1", "2025-01-02T03:00:00Z", "prompt.submitted", "  first\\n  prompt ") +
      Line("claude_code", "same-1", "2025-01-02T04:00:00.25Z") +
      Line("codex", "same-1", "2025-01-02T02:00:00Z") +
      Line("qwen", "shared-only", "2025-01-02T05:00:00Z", "session.shared") +
      Line("qwen", "  ", "2025-01-02T05:00:00Z") + Line("gemini", "undated", "not a time") +
      "not json\n\n");
  auto got = LogSessions(log, {});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Harness, "claude_code");
  EXPECT_EQ((*got)[0].Title, "first prompt");
  EXPECT_EQ(FormatRFC3339Nano((*got)[0].UpdatedAt), "2025-01-02T04:00:00.25Z");
  EXPECT_TRUE((*got)[0].FromLog);
  EXPECT_EQ((*got)[1].Harness, "codex_cli");
  EXPECT_EQ((*got)[2].ID, "undated");
  EXPECT_TRUE((*got)[2].UpdatedAt.IsZero());
  ListOptions since;
  since.Since.unix_seconds = 0;
  auto dated = LogSessions(log, since);
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->size(), 2u);

  // Archives are read before the live log; a missing log lists nothing.
  testutil::WriteFileOrDie(log + ".2", Line("qwen", "archived-1", "2024-01-01T00:00:00Z"));
  auto with_archive = LogSessions(log, {});
  ASSERT_TRUE(with_archive);
  EXPECT_EQ(with_archive->size(), 4u);
  auto none = LogSessions((TempDir() / "nope.jsonl").string(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(LogSessionsTest, LinesAreReadAsTheEventDecoderReadsThem) {
  std::string log = Log(
      R"({"raw":{"a":[1,-2.5e3,{"b":[true,false,null]}],"s":"x\"}"},"timestamp":"2025-01-02T03:00:00Z",)"
      R"("event":{"action":"prompt.submitted"},"harness":{"name":"gemini"},)"
      R"("session":{"id":"esc-1","working_directory":"/w"},"prompt":{"text":"fix\u0020the \"bug\" \ud83d\ude00"}})"
      "\n"
      R"({"timestamp":"2025-01-02T03:00:00Z","harness":{"name":"gemini"},"session":{"id":"trailing"}} x)"
      "\n"
      R"({"timestamp":"2025-01-02T03:00:00Z","harness":{"name":"gemini"},"session":"wrong-type"})"
      "\n"
      R"({"timestamp":"2025-01-02T03:00:00Z","harness":{"name":"gemini"},"session":{"id":"bad-num"},"n":01})"
      "\n"
      R"({"timestamp":"2025-01-02T03:00:00Z","harness":null,"session":{"id":"no-harness"}})"
      "\n");
  auto got = LogSessions(log, {});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "esc-1");
  EXPECT_EQ((*got)[0].Title, "fix the \"bug\" \U0001F600");
}

TEST_F(LogSessionsTest, StoreSessionsWinAndUntitledLogSessionsAreSubagents) {
  std::string log = Log(Line("claude", "in-both", "2025-01-02T03:00:00Z", "prompt.submitted", "x") +
                        Line("qwen", "untitled", "2025-01-02T03:00:00Z", "command.executed") +
                        Line("qwen", "titled", "2025-01-02T03:00:00Z", "prompt.submitted", "t"));
  Session store;
  store.Harness = "claude_code";
  store.ID = "in-both";
  store.Title = "from the store";
  SourceList sources{std::make_shared<FixedSource>(std::vector<Session>{store})};
  ListOptions opts;
  opts.UntitledLogAsSubagent = true;
  ListResult r = ListWithLog(sources, log, opts);
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.sessions.size(), 2u);
  for (const auto& s : r.sessions) {
    if (s.ID == "in-both") {
      EXPECT_EQ(s.Title, "from the store");
      EXPECT_FALSE(s.FromLog);
    } else {
      EXPECT_EQ(s.ID, "titled");
      EXPECT_TRUE(s.FromLog);
    }
  }
  opts.Subagents = true;
  EXPECT_EQ(ListWithLog(sources, log, opts).sessions.size(), 3u);
  EXPECT_EQ(ListWithLog(sources, "", opts).sessions.size(), 1u);

  // An unreadable log keeps the store sessions and says why.
  fs::create_directories(TempDir() / "dirlog");
  ListResult bad = ListWithLog(sources, (TempDir() / "dirlog").string(), opts);
  EXPECT_EQ(bad.sessions.size(), 1u);
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(bad.error->Message().starts_with("runtime log " + (TempDir() / "dirlog").string()))
      << bad.error->Message();
}

TEST_F(LogSessionsTest, OneSessionByIdOrPrefixAndNeverTwoRuntimes) {
  std::string log =
      Log(Line("qwen", "abcdef-1", "2025-01-02T03:00:00Z", "prompt.submitted", "q1") +
          Line("claude", "abcdef-2", "2025-01-02T03:00:00Z") +
          Line("qwen", "abcdef-1", "2025-01-02T03:09:00Z", "command.executed", "",
               R"(,"branch":"dev")") +
          Line("qwen", "twice-99", "2025-01-02T03:00:00Z", "prompt.submitted", "from qwen") +
          Line("gemini", "twice-99", "2025-01-02T04:00:00Z", "prompt.submitted", "from gemini") +
          Line("qwen", "twice-99", "2025-01-02T03:30:00Z", "command.executed"));
  auto exact = LogSession(log, "abcdef-1", "");
  ASSERT_TRUE(exact.found);
  EXPECT_EQ(exact.session.Harness, "qwen_code");
  EXPECT_EQ(exact.session.Branch, "dev");
  EXPECT_EQ(exact.session.Directory, "/w/abcdef-1");
  EXPECT_EQ(FormatRFC3339(exact.session.UpdatedAt), "2025-01-02T03:09:00Z");
  EXPECT_EQ(exact.events.size(), 2u);

  EXPECT_FALSE(LogSession(log, "abcde", "").found);
  auto ambiguous = LogSession(log, "abcdef", "");
  ASSERT_TRUE(ambiguous.ambiguous);
  EXPECT_EQ(ambiguous.ambiguous->ToError().Message(),
            "session \"abcdef\" matches 2 sessions (qwen_code abcdef-1, claude_code abcdef-2); "
            "pass the full id or --harness");
  auto narrowed = LogSession(log, "abcdef", "claude_code");
  ASSERT_TRUE(narrowed.found);
  EXPECT_EQ(narrowed.session.ID, "abcdef-2");

  // One id under two runtimes: ambiguous without a harness, one runtime's
  // events only with it.
  auto both = LogSession(log, "twice-99", "");
  ASSERT_TRUE(both.ambiguous);
  EXPECT_EQ(both.ambiguous->Candidates.size(), 2u);
  auto qwen = LogSession(log, "twice-99", "qwen_code");
  ASSERT_TRUE(qwen.found);
  ASSERT_EQ(qwen.events.size(), 2u);
  for (const auto& e : qwen.events) EXPECT_EQ(canonicalHarness(e.harness.name), "qwen_code");
  EXPECT_EQ(FormatRFC3339(qwen.session.UpdatedAt), "2025-01-02T03:30:00Z");
}

// The reader keeps the canonical name of the last line's harness: a session
// whose lines switch between names, aliases of one runtime or not, groups
// every line under the runtime its own name names.
TEST_F(LogSessionsTest, EachLineGoesToTheRuntimeItsOwnHarnessNames) {
  const std::vector<std::string> names = {"qwen",   "qwen",   "qwen_code", "gemini", "Qwen",
                                          "gemini", "claude", "qwen",      "claude", "gemini"};
  std::string body;
  for (size_t i = 0; i < names.size(); ++i) {
    body += Line(names[i], "mixed-7", fmt::format("2025-01-02T03:00:{:02d}Z", i),
                 "prompt.submitted", fmt::format("p{}", i));
  }
  std::string log = Log(body);
  std::map<std::string, std::vector<std::string>> want;
  for (size_t i = 0; i < names.size(); ++i) {
    want[canonicalHarness(names[i])].push_back(fmt::format("p{}", i));
  }
  ASSERT_EQ(want.size(), 3u);
  for (const auto& [harness, prompts] : want) {
    SCOPED_TRACE(harness);
    auto got = LogSession(log, "mixed-7", harness, true);
    ASSERT_TRUE(got.found);
    EXPECT_EQ(got.session.Harness, harness);
    std::vector<std::string> texts;
    for (const auto& e : got.events) texts.push_back(e.prompt ? e.prompt->text : "");
    EXPECT_EQ(texts, prompts);
    EXPECT_EQ(got.lines.size(), got.events.size());
  }
}

// A session that the hook and the transcript sync both recorded reads back
// for a brief with each step once, the sub-agent's task not as a prompt.
TEST_F(LogSessionsTest, ABriefReadsEachStepOnce) {
  std::string log = Log(testutil::ReadFileOrDie(
      std::string(WISPEN_SOURCE_DIR) + "/pkg/morvellanobserve/fold/testdata/channel_fold/claude_code.jsonl"));
  auto found = LogSession(log, "sess-10", "");
  ASSERT_TRUE(found.found);
  std::map<std::string, int> actions;
  for (const auto& e : found.events) ++actions[e.event.action];
  EXPECT_EQ(actions["prompt.submitted"], 1);
  EXPECT_EQ(actions["session.started"], 1);
  EXPECT_EQ(actions["command.executed"] + actions["file.modified"], 10);
  EXPECT_EQ(actions.count("tool.invoked"), 0u);
  EXPECT_EQ(actions["subagent.started"], 1);

  // A real run of the runtime with a background sub-agent: each call once
  // (the sub-agent call too, which both hooks record as an invocation), the
  // sub-agent's start and stop once.
  log = Log(testutil::ReadFileOrDie(std::string(WISPEN_SOURCE_DIR) +
                                    "/pkg/morvellanobserve/fold/testdata/channel_fold/recorded/claude_code.jsonl"));
  auto recorded = LogSession(log, "931c22ba-e7a1-480f-9e86-868d5ed432b2", "");
  ASSERT_TRUE(recorded.found);
  std::map<std::string, int> calls;
  actions.clear();
  for (const auto& e : recorded.events) {
    ++actions[e.event.action];
    if (e.gen_ai && e.gen_ai->tool && e.gen_ai->tool->call) ++calls[e.gen_ai->tool->call->id];
  }
  EXPECT_EQ(calls.size(), 9u);
  for (const auto& [id, n] : calls) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(actions["prompt.submitted"], 1);
  EXPECT_EQ(actions["subagent.started"], 1);
  EXPECT_EQ(actions["subagent.stopped"], 1);
}

// With its lines, a session's events are those read without them, and each
// event the channel fold left as it was has the line it is the decoding of;
// one the fold relabelled or noted has none.
TEST_F(LogSessionsTest, KeptLinesAreThoseOfTheEventsTheFoldLeftAsTheyWere) {
  struct Case {
    std::string file, id;
  } cases[] = {
      {"/pkg/morvellanobserve/fold/testdata/channel_fold/claude_code.jsonl", "sess-10"},
      {"/pkg/morvellanobserve/fold/testdata/channel_fold/recorded/claude_code.jsonl",
       "931c22ba-e7a1-480f-9e86-868d5ed432b2"},
      {"/pkg/morvellanobserve/fold/testdata/channel_fold/recorded/claude_code.jsonl", "931c22ba-e7a1"},
  };
  for (const auto& c : cases) {
    const std::string body = testutil::ReadFileOrDie(std::string(WISPEN_SOURCE_DIR) + c.file);
    const std::string log = Log(body);
    auto plain = LogSession(log, c.id, "");
    auto kept = LogSession(log, c.id, "", true);
    ASSERT_TRUE(kept.found) << c.id;
    EXPECT_TRUE(plain.lines.empty());
    ASSERT_EQ(kept.lines.size(), kept.events.size());
    ASSERT_EQ(kept.events.size(), plain.events.size());
    std::vector<morvellanobserve::Event> logged;
    for (size_t at = 0; at < body.size();) {
      const size_t end = std::min(body.find('\n', at), body.size());
      if (auto e = morvellanobserve::UnmarshalEvent(std::string_view(body).substr(at, end - at))) {
        logged.push_back(std::move(*e));
      }
      at = end + 1;
    }
    size_t with = 0, without = 0;
    for (size_t i = 0; i < kept.events.size(); ++i) {
      const morvellanobserve::Event& e = kept.events[i];
      EXPECT_TRUE(e == plain.events[i]) << i;
      if (kept.lines[i].empty()) {
        // Changed by the fold: no line of the log decodes to it.
        ++without;
        EXPECT_TRUE(std::none_of(logged.begin(), logged.end(),
                                 [&](const morvellanobserve::Event& l) { return l == e; }))
            << e.event.action;
        continue;
      }
      ++with;
      EXPECT_NE(body.find(kept.lines[i] + "\n"), std::string::npos) << kept.lines[i];
      auto decoded = morvellanobserve::UnmarshalEvent(kept.lines[i]);
      ASSERT_TRUE(decoded);
      EXPECT_TRUE(*decoded == e) << kept.lines[i];
    }
    EXPECT_GT(with, 0u) << c.id;
    EXPECT_GT(without, 0u) << c.id;
  }
}

}  // namespace
}  // namespace wispen::handoff
