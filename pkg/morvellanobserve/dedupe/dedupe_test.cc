#include "pkg/morvellanobserve/dedupe/dedupe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/dedupe/dedupe_detail.h"
#include "pkg/morvellanobserve/dedupe/dedupe_fixture_test.h"

namespace wispen::morvellanobserve {
namespace {

TEST_F(DedupeTest, WindowsAndCallIds) {
  struct Row {
    const char* name;
    LineSpec earlier;
    LineSpec fresh;
    bool duplicate;
  };
  LineSpec hook{.action = "tool.invoked", .extra = R"("tool":{"name":"Bash"})", .call_id = "c1"};
  LineSpec collector = hook;
  collector.time = "2026-03-01T11:00:00Z";
  LineSpec cmd_a{};
  LineSpec cmd_b{.harness = "codex_cli", .time = "2026-03-01T08:00:01Z"};
  LineSpec cmd_late{.harness = "codex_cli", .time = "2026-03-01T08:00:03Z"};
  LineSpec cmd_before{.harness = "codex_cli", .time = "2026-03-01T07:59:59Z"};
  LineSpec same_harness{.time = "2026-03-01T08:00:00.5Z"};
  LineSpec done_a{.action = "tool.completed", .extra = R"("message":"Bash done")"};
  LineSpec done_b = done_a;
  done_b.harness = "codex_cli";
  done_b.time = "2026-03-01T08:00:08Z";
  LineSpec done_late = done_b;
  done_late.time = "2026-03-01T08:00:11Z";
  // A turn's end, fired through two hook files of one session.
  LineSpec turn_a{.action = "turn.completed", .extra = R"("message":"Agent turn completed")"};
  LineSpec turn_b = turn_a;
  turn_b.harness = "codex_cli";
  turn_b.time = "2026-03-01T08:00:08Z";
  LineSpec created_a{.action = "file.created", .extra = R"("file":{"path":"/w/a.py"})"};
  LineSpec created_b = created_a;
  created_b.harness = "codex_cli";
  created_b.time = "2026-03-01T08:00:01Z";
  LineSpec other_call = collector;
  other_call.call_id = "c2";
  LineSpec other_place{.harness = "codex_cli",
                       .time = "2026-03-01T08:00:01Z",
                       .extra = R"("command":{"command":"ls -la"},"repository":"/other")"};
  Row rows[] = {
      {"same call id hours apart, same harness", hook, collector, true},
      {"other call id, same harness", hook, other_call, false},
      {"two harnesses one second apart", cmd_a, cmd_b, true},
      {"earlier line after the new one", cmd_b, cmd_a, true},
      {"new line before the earlier one", cmd_a, cmd_before, true},
      {"two harnesses three seconds apart", cmd_a, cmd_late, false},
      {"same harness, no call id", cmd_a, same_harness, false},
      {"tool.completed eight seconds apart", done_a, done_b, true},
      {"tool.completed eleven seconds apart", done_a, done_late, false},
      {"turn.completed eight seconds apart", turn_a, turn_b, true},
      {"file.created one second apart", created_a, created_b, true},
      {"different place", cmd_a, other_place, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Duplicate({Line(r.earlier)}, Line(r.fresh)), r.duplicate) << r.name;
  }
  // A window of 0 or below means 2 seconds; a wider one is honoured.
  EXPECT_TRUE(Duplicate({Line(cmd_a)}, Line(cmd_b), 0));
  EXPECT_FALSE(Duplicate({Line(cmd_a)}, Line(cmd_late), -5));
  EXPECT_TRUE(Duplicate({Line(cmd_a)}, Line(cmd_late), 5'000'000'000));
}

// The first check stops reading an earlier line of the same harness and
// another call once nothing after can change either: a member that repeats
// the harness or the call later in the line, plainly or spelled with an
// escape, still counts, and a line broken after its harness is no repeat.
TEST_F(DedupeTest, LaterMembersStillCountAfterTheHarness) {
  // The new line: Codex, call c1.
  const std::string fresh = Line({.harness = "codex_cli", .time = "2026-03-01T08:00:01Z",
                                  .call_id = "c1"});
  // Earlier lines one second before, of the same session and command, whose
  // call and harness come first (as the writer orders members).
  struct Row {
    const char* name;
    std::string earlier;
    bool duplicate;
  };
  auto earlier = [](const std::string& harness, const std::string& tail) {
    return R"({"gen_ai":{"tool":{"call":{"id":"c9"}}},"harness":{"name":")" + harness +
           R"("},"timestamp":"2026-03-01T08:00:00Z",)"
           R"("event":{"kind":"agent_runtime","action":"command.executed"},)"
           R"("session":{"id":"s1"},"command":{"command":"ls -la"})" +
           tail + "}";
  };
  const std::string codex = "codex_cli";
  Row rows[] = {
      {"the same harness, another call", earlier(codex, ""), false},
      {"a later harness member", earlier(codex, R"(,"harness":{"name":"x"})"), true},
      {"a later escaped harness member", earlier(codex, R"(,"h\u0061rness":{"name":"x"})"),
       true},
      {"a later call member", earlier(codex, R"(,"gen_ai":{"tool":{"call":{"id":"c1"}}})"),
       true},
      {"broken after the harness", earlier(codex, R"(,"x":)"), false},
      {"another harness, broken after it", earlier("claude_code", R"(,"x":)"), false},
      {"another harness", earlier("claude_code", ""), true},
  };
  for (const Row& r : rows) {
    ResetDedupeTailCache();
    EXPECT_EQ(Duplicate({r.earlier}, fresh), r.duplicate) << r.name << ": " << r.earlier;
    EXPECT_EQ(detail::IsDuplicateEndpointEventByDecoding(LogPath(), fresh,
                                                          kDefaultDedupeWindowNanos),
              r.duplicate)
        << r.name;
  }
}

// The first check rules out most lines of a tail before reading them
// whole: a line of the same harness and no copy of the fresh call id's bytes
// is passed over at its harness, and one of another harness at its time
// outside the window. Lines whose call id or harness only decoding or
// lower-casing reveals, members of other writers in any order, and text
// that needs escapes are judged as decoding judges them.
TEST_F(DedupeTest, ShortcutsOfTheFirstCheckAgreeWithDecoding) {
  // Members in the writer's order (by name): a long content before the call
  // and the harness.
  auto written = [](const std::string& content, const std::string& call,
                    const std::string& harness, const std::string& time,
                    const std::string& tail = "") {
    return R"({"command":{"command":"ls -la"},"content":{"diff":")" + content +
           R"("},"event":{"action":"command.executed","kind":"agent_runtime"},)" + call +
           R"("harness":{"collection_method":"hook","name":")" + harness +
           R"("},"session":{"id":"s1"},"timestamp":")" + time + R"(","tool":{"note":")" +
           content + R"("})" + tail + "}";
  };
  auto call = [](const std::string& id) {
    return R"("gen_ai":{"tool":{"call":{"id":)" + id + "}}},";
  };
  const std::string diff = [] {
    std::string d;
    for (int i = 0; i < 200; ++i) d += "-value_" + std::to_string(i) + R"( = \"x\"\n)";
    return d;
  }();
  const std::string t0 = "2026-03-01T08:00:00Z";
  const std::string t_far = "2026-03-01T07:00:00Z";
  struct Row {
    const char* name;
    std::string earlier;
    std::string fresh_call;  // the fresh line's call id, "" for none
    bool duplicate;
    std::string fresh{};  // the fresh line when not the default one
  };
  const std::string cc = "claude_code";
  std::vector<Row> rows = {
      {"same harness, other call", written(diff, call(R"("toolu_9")"), cc, t0), "toolu_1", false},
      {"same harness, no call", written(diff, "", cc, t0), "toolu_1", false},
      {"same harness, neither has a call", written(diff, "", cc, t0), "", false},
      {"same call", written(diff, call(R"("toolu_1")"), cc, t_far), "toolu_1", true},
      {"same call, padded", written(diff, call(R"(" toolu_1 ")"), cc, t_far), "toolu_1", true},
      {"same call spelled with \\u", written(diff, call(R"("toolu_\u0031")"), cc, t_far),
       "toolu_1", true},
      {"same call spelled with \\/", written(diff, call(R"("a\/b")"), cc, t_far), "a/b", true},
      {"same call as a number", written(diff, call("100"), cc, t_far), "100", true},
      {"same call as a literal", written(diff, call("true"), cc, t_far), "true", true},
      {"call bytes only in the payload", written("toolu_1", call(R"("toolu_9")"), cc, t0),
       "toolu_1", false},
      {"a later call member", written(diff, "", cc, t_far, R"(,"gen_ai":{"tool":{"call":{"id":"toolu_1"}}})"),
       "toolu_1", true},
      {"same harness upper-cased", written(diff, "", "CLAUDE_CODE", t0), "toolu_1", false},
      {"another harness with a folding letter", written(diff, "", "\xE2\x84\xAA" "laude_code", t0),
       "", true},
      {"harness spelled with \\u", written(diff, "", R"(claude_cod\u0065)", t0), "toolu_1",
       false},
      {"another harness within the window", written(diff, "", "codex_cli", t0), "toolu_1", true},
      {"another harness upper-cased", written(diff, "", "CODEX_CLI", t0), "", true},
      {"another harness outside the window", written(diff, "", "codex_cli", t_far), "toolu_1",
       false},
      {"another harness, time spelled with \\/",
       written(diff, "", "codex_cli", R"(2026-03-01T08:00:00Z)", R"(,"x":"\/")"), "", true},
      {"another harness, time unreadable", written(diff, "", "codex_cli", "soon"), "", false},
      {"a later harness member",
       written(diff, "", cc, t0, R"(,"harness":{"name":"codex_cli"})"), "toolu_1", true},
      {"a later escaped harness member",
       written(diff, "", cc, t0, R"(,"h\u0061rness":{"name":"codex_cli"})"), "", true},
      {"a later time member", written(diff, "", "codex_cli", t_far, R"(,"timestamp":")" + t0 + "\""),
       "", true},
      {"content ending in an escaped backslash",
       written(R"(a\\)", "", "codex_cli", t0), "toolu_1", true},
      {"content ending in an escaped quote and backslash",
       written(R"(\"\\\")", "", cc, t0, R"(,"harness":{"name":"codex_cli"})"), "", true},
      {"invalid escape before the harness", written(R"(\q)", "", "codex_cli", t0), "", false},
      {"invalid escape, same harness", written(R"(\q)", "", cc, t0), "", false},
      {"broken after the harness", R"({"event":{"action":"command.executed"},"harness":{"name":"codex_cli"},"session":{"id":"s1"},"x":)",
       "", false},
      // Read from the line's end: what follows the harness decides, however
      // it is spelled; what only looks like a member does not.
      {"an escaped harness inside a later string",
       written(diff, "", "codex_cli", t0,
               R"(,"zz":"\",\"harness\":{\"name\":\"claude_code\"}")"),
       "toolu_1", true},
      {"an escaped other harness inside a later string",
       written(diff, "", cc, t0, R"(,"zz":"\",\"harness\":{\"name\":\"codex_cli\"}")"), "",
       false},
      {"a nested harness after the harness",
       written(diff, "", "codex_cli", t0, R"(,"raw":{"harness":{"name":"claude_code"}})"),
       "toolu_1", true},
      {"a nested other harness after the harness",
       written(diff, "", cc, t0, R"(,"raw":{"harness":{"name":"codex_cli"}})"), "", false},
      {"later strings ending in backslashes",
       written(diff, "", cc, t0, R"(,"x":"a\\","y":"\\\"","harness":{"name":"codex_cli"})"),
       "", true},
      {"a later time member spelled with \\u",
       written(diff, "", "codex_cli", t_far, R"(,"t\u0069mestamp":")" + t0 + "\""), "", true},
      {"a nested time after the root time",
       written(diff, "", "codex_cli", t0, R"(,"raw":{"timestamp":"2026-03-01T07:00:00Z"})"),
       "", true},
      {"a later harness that is no object", written(diff, "", cc, t0, R"(,"harness":"codex_cli")"),
       "toolu_1", true},
      {"a later harness without a name",
       written(diff, "", cc, t0, R"(,"harness":{"collection_method":"hook"})"), "", true},
      {"a later harness named twice",
       written(diff, "", "codex_cli", t0, R"(,"harness":{"name":"codex_cli","name":"claude_code"})"),
       "", false},
      {"same harness padded", written(diff, "", " claude_code ", t0), "toolu_1", false},
      {"blanks between the later members",
       written(diff, "", cc, t0, " , \"harness\" : { \"name\" : \"codex_cli\" } "), "", true},
      {"brackets inside later strings",
       written(diff, "", "codex_cli", t0, R"(,"raw":{"a":"}{][","b":["]",{"c":"{"}]})"),
       "toolu_1", true},
      {"numbers and literals after the harness",
       written(diff, "", "codex_cli", t0, R"(,"n":-1.5e3,"b":true,"z":null)"), "", true},
      {"a later value \"harness\"", written(diff, "", cc, t0, R"(,"x":"harness")"), "", false},
      {"a later value \"harness\", another harness",
       written(diff, "", "codex_cli", t0, R"(,"x":"harness")"), "toolu_1", true},
      {"a later key that is a quote and \"harness\"",
       written(diff, "", "codex_cli", t0, R"(,"\"harness":{"name":"claude_code"})"), "", true},
      {"a later value ending in \"harness\"",
       written(diff, "", cc, t0, R"(,"x":"\"harness")"), "toolu_1", false},
      {"a later harness key among nested brackets",
       written(diff, "", cc, t0, R"(,"raw":[{"a":"]"}],"harness":{"name":"codex_cli"},"z":[[]])"),
       "", true},
      // The string's opening quote and its brackets fall in different blocks
      // of sixteen bytes from the nested harness on.
      {"a nested harness, then brackets inside a string across blocks",
       written(diff, "", "codex_cli", t0,
               R"(,"raw":{"harness":{"name":"claude_code"},"s":"{{xxxxx"})"),
       "", true},
      {"time only before the harness, within the window",
       R"({"timestamp":"2026-03-01T08:00:00Z","command":{"command":"ls -la"},)"
       R"("event":{"action":"command.executed"},"harness":{"name":"codex_cli"},)"
       R"("session":{"id":"s1"}})",
       "", true},
      {"time only before the harness, outside the window",
       R"({"timestamp":"2026-03-01T07:00:00Z","command":{"command":"ls -la"},)"
       R"("event":{"action":"command.executed"},"harness":{"name":"codex_cli"},)"
       R"("session":{"id":"s1"}})",
       "", false},
      {"invalid before the harness, ending as an object",
       R"({"command":{"command":"ls -la"},"event":{"action":"command.executed"} )"
       R"("harness":{"name":"codex_cli"},"session":{"id":"s1"},)"
       R"("timestamp":"2026-03-01T08:00:00Z"})",
       "", false},
      {"cut off inside a later string",
       written(diff, "", "codex_cli", t0).substr(0, written(diff, "", "codex_cli", t0).size() - 8),
       "", false},
      // Another writer's order: the harness first, the call and time last.
      {"other order, same call",
       R"({"harness":{"name":"claude_code"},"content":")" + diff +
           R"(","event":{"action":"command.executed"},"session":{"id":"s1"},)"
           R"("command":{"command":"ls -la"},"timestamp":"2026-03-01T07:00:00Z",)"
           R"("gen_ai":{"tool":{"call":{"id":"toolu_1"}}}})",
       "toolu_1", true},
      {"other order, another harness, time last",
       R"({"harness":{"name":"codex_cli"},"content":")" + diff +
           R"(","event":{"action":"command.executed"},"session":{"id":"s1"},)"
           R"("command":{"command":"ls -la"},"timestamp":"2026-03-01T08:00:00Z"})",
       "toolu_1", true},
  };
  // The harness object holding brackets inside strings and a nested
  // object, at each place against blocks of sixteen bytes: its end is the
  // brace that closes it, whatever the strings before it hold.
  for (int pad = 0; pad < 17; ++pad) {
    const std::string inner = R"(","pad":")" + std::string(static_cast<size_t>(pad), 'p') +
                              R"(","x":"}]{[","meta":{"a":[1,{"b":"]"}]},"y":")";
    rows.push_back({"same harness, brackets within it", written(diff, "", cc + inner, t0), "",
                    false});
    rows.push_back({"another harness, brackets within it",
                    written(diff, "", "codex_cli" + inner, t0), "", true});
    rows.push_back({"same harness, a later harness after brackets in strings",
                    written(diff, "", cc + inner, t0,
                            R"(,"q":")" + std::string(static_cast<size_t>(pad), '}') +
                                R"(","harness":{"name":"codex_cli"})"),
                    "", true});
    // Counted as a bracket, the brace inside the string would make the
    // nested harness look like the line's own.
    rows.push_back({"a nested harness, then an open brace inside a string",
                    written(diff, "", "codex_cli", t0,
                            R"(,"raw":{"harness":{"name":"claude_code"},"s":")" +
                                std::string(static_cast<size_t>(pad), 'p') + R"({"})"),
                    "", true});
  }
  // A fresh line in the writer's order, without a backslash after its
  // harness: an earlier line that ends as it does from the harness on, but
  // for its time, names the same harness. What else it holds, or where the
  // ends would let another reading in, decides as decoding does.
  auto ordered = [](const std::string& harness, const std::string& time,
                    const std::string& tool = "Bash", const std::string& tail = "",
                    const std::string& call_id = "") {
    const std::string call =
        call_id.empty() ? "" : R"("gen_ai":{"tool":{"call":{"id":")" + call_id + R"("}}},)";
    return R"({"command":{"command":"ls -la"},"content":{"diff":"-x = \"a\"\n"},)"
           R"("event":{"action":"command.executed","kind":"agent_runtime"},)" +
           call + R"("harness":{"collection_method":"hook","name":")" + harness +
           R"("},"message":"Command","session":{"id":"s1"},"timestamp":")" + time +
           R"(","tool":{"name":")" + tool + R"("})" + tail + "}";
  };
  const std::string t1 = "2026-03-01T08:00:01Z";
  const std::string fresh_ordered = ordered(cc, t1);
  // The fresh line's end after its time, and an earlier line's of the same
  // length that names another harness after it.
  const std::string later_harness = R"(,"harness":{"name":"codex_cli"})";
  const std::string long_tool(later_harness.size() + 1, 'B');
  const std::vector<Row> same_end_rows = {
      {"the fresh line's end, another time", ordered(cc, t0), "", false, fresh_ordered},
      {"the fresh line's end, a longer time", ordered(cc, "2026-03-01T08:00:00.123456789Z"), "",
       false, fresh_ordered},
      {"the fresh line's end, a time with an escape", ordered(cc, R"(2026-03-01T08:00:00\u005a)"),
       "", false, fresh_ordered},
      {"the fresh line's end, an empty time", ordered(cc, ""), "", false, fresh_ordered},
      {"the fresh line's end, another harness", ordered("codex_cli", t0), "", true, fresh_ordered},
      {"the fresh line's end, another harness outside the window", ordered("codex_cli", t_far), "",
       false, fresh_ordered},
      {"the fresh line's end but a later harness of the same length",
       ordered(cc, t0, "B", later_harness), "", true, ordered(cc, t1, long_tool)},
      {"the fresh line's end but its time is an object",
       R"({"command":{"command":"ls -la"},"event":{"action":"command.executed"},)"
       R"("harness":{"collection_method":"hook","name":"codex_cli"},"message":"Command",)"
       R"("session":{"id":"s1"},"timestamp":{"x":"2026-03-01T08:00:00Z"},"tool":{"name":"Bash"}})",
       "", false, fresh_ordered},
      {"the fresh line's end after an invalid start", R"({"command":)" + ordered(cc, t0).substr(1),
       "", false, fresh_ordered},
      // Another command: the members after the time differ too.
      {"another command", ordered(cc, t0, "Edit"), "", false, fresh_ordered},
      {"another command and harness", ordered("codex_cli", t0, "Edit"), "", true, fresh_ordered},
      {"another command, a time with an escape",
       ordered(cc, R"(2026-03-01T08:00:00\u005a)", "Edit"), "", false, fresh_ordered},
      {"another command, then a later harness", ordered(cc, t0, "Edit", later_harness), "", true,
       fresh_ordered},
      {"another command, then a later time member",
       ordered(cc, t0, "Edit", R"(,"raw":{"timestamp":"x"})"), "", false, fresh_ordered},
      // The fresh line's end from the harness to the time, nested one level
      // deeper than the line's own harness of another name.
      {"the fresh line's head nested in a later member",
       R"({"timestamp":"2026-03-01T08:00:00Z","command":{"command":"ls -la"},)"
       R"("event":{"action":"command.executed"},"harness":{"name":"codex_cli"},"raw":{"x":0)" +
           fresh_ordered.substr(
               fresh_ordered.find(R"(,"harness")"),
               fresh_ordered.find(R"("timestamp":")") + 13 - fresh_ordered.find(R"(,"harness")")) +
           R"(2026-03-01T08:00:00Z","tool":{"name":"Edit"}},"session":{"id":"s1"}})",
       "", true, fresh_ordered},
      {"the fresh line's end, the same call", ordered(cc, t_far, "Bash", "", "toolu_1"), "", true,
       ordered(cc, t1, "Bash", "", "toolu_1")},
      {"the fresh line's end, another call", ordered(cc, t0, "Bash", "", "toolu_9"), "", false,
       ordered(cc, t1, "Bash", "", "toolu_1")},
      // No time after the harness of the default fresh line: its whole end
      // from the harness on is compared.
      {"the default line's end", Line({.time = t0}), "", false},
      {"the default line's end, another harness", Line({.harness = "codex_cli", .time = t0}), "",
       true},
      {"the default line's end, another time outside the window", Line({.time = t_far}), "", false},
  };
  rows.insert(rows.end(), same_end_rows.begin(), same_end_rows.end());
  for (const Row& r : rows) {
    const std::string fresh = !r.fresh.empty()
                                  ? r.fresh
                                  : Line({.time = "2026-03-01T08:00:01Z", .call_id = r.fresh_call});
    // Among lines of other sessions, before and after.
    const std::string other = Line({.session = "s2", .call_id = r.fresh_call});
    // The tail read into a buffer and mapped in memory.
    for (const detail::TailScan how : kBothTailScans) {
      testutil::Override scan{detail::TailScanForTests, how};
      ResetDedupeTailCache();
      EXPECT_EQ(Duplicate({other, r.earlier, other}, fresh), r.duplicate)
          << r.name << TailScanName(how);
    }
    EXPECT_EQ(detail::IsDuplicateEndpointEventByDecoding(LogPath(), fresh,
                                                          kDefaultDedupeWindowNanos),
              r.duplicate)
        << r.name;
    // The check of a process that remembers the tail agrees.
    EXPECT_EQ(IsDuplicateEndpointEvent(LogPath(), fresh, kDefaultDedupeWindowNanos),
              r.duplicate)
        << r.name << " (remembered)";
  }
}

// The first check passes over a block of the tail that holds neither the
// fresh session's id, nor a backslash, nor a letter that lower-cases to
// ASCII; the earlier line that repeats the fresh one is found wherever the
// id or the escape that spells it falls against the bytes the filter reads
// at a time, and at the tail's very end.
TEST_F(DedupeTest, TheBlockFilterFindsTheIdOrItsEscapeAnywhere) {
  const std::string session = "sess-needle-xyz";
  const std::string fresh =
      Line({.harness = "codex_cli", .session = session, .time = "2026-03-01T08:00:01Z"});
  std::vector<std::string> others;
  for (int i = 0; i < 12; ++i) {
    others.push_back(Line({.session = "other-" + std::to_string(i),
                           .extra = R"("command":{"command":"make )" + std::string(200, 'x') +
                                    R"("})"}));
  }
  const std::string plain = Line({.session = session});
  const std::string escaped = Line({.session = R"(\u0073ess-needle-xyz)"});
  const std::string elsewhere = Line({.session = "sess-needle-xy"});
  struct Row {
    const char* name;
    const std::string& earlier;
    bool duplicate;
  };
  const Row rows[] = {
      {"the id as it stands", plain, true},
      {"the id behind an escape", escaped, true},
      {"a shorter id", elsewhere, false},
  };
  for (const Row& r : rows) {
    for (int pad = 0; pad < 128; ++pad) {
      for (bool at_end : {false, true}) {
        std::vector<std::string> tail = others;
        tail.push_back(R"({"n":")" + std::string(static_cast<size_t>(pad), 'n') + R"("})");
        tail.push_back(r.earlier);
        if (!at_end) tail.insert(tail.end(), others.begin(), others.begin() + 3);
        for (const detail::TailScan how : kBothTailScans) {
          testutil::Override scan{detail::TailScanForTests, how};
          ResetDedupeTailCache();
          EXPECT_EQ(Duplicate(tail, fresh), r.duplicate)
              << r.name << ", pad " << pad << TailScanName(how);
        }
        EXPECT_EQ(detail::IsDuplicateEndpointEventByDecoding(LogPath(), fresh,
                                                              kDefaultDedupeWindowNanos),
                  r.duplicate)
            << r.name << ", pad " << pad;
      }
    }
    // The earlier line cut at every place by the end of the first block the
    // check reads (4 KiB), its id before or after the cut.
    for (size_t cut = 0; cut <= r.earlier.size(); ++cut) {
      const size_t filler = 4096 - cut;  // the filler line with its break
      const std::vector<std::string> tail = {R"({"n":")" + std::string(filler - 9, 'n') + R"("})",
                                             r.earlier, others[0]};
      for (const detail::TailScan how : kBothTailScans) {
        testutil::Override scan{detail::TailScanForTests, how};
        ResetDedupeTailCache();
        EXPECT_EQ(Duplicate(tail, fresh), r.duplicate) << r.name << ", cut " << cut
                                                       << TailScanName(how);
      }
    }
  }
}

TEST_F(DedupeTest, ActionsThatNeverRepeat) {
  for (const char* action :
       {"prompt.submitted", "agent.message", "token.usage", "session.started"}) {
    LineSpec a{.action = action, .extra = R"("message":"m")", .call_id = "c"};
    EXPECT_FALSE(Duplicate({Line(a)}, Line(a))) << action;
  }
  // file.read without a path has an empty target.
  LineSpec read{.action = "file.read", .extra = R"("file":{})", .call_id = "c"};
  EXPECT_FALSE(Duplicate({Line(read)}, Line(read)));
  LineSpec read_path{
      .action = "File.Read", .extra = R"("file":{"path":"C:\\Repo\\README.md"})", .call_id = "c"};
  EXPECT_TRUE(Duplicate({Line(read_path)}, Line(read_path)));
  // No session id, or an unusable timestamp: never a candidate.
  LineSpec no_session{.session = " ", .call_id = "c"};
  EXPECT_FALSE(Duplicate({Line(no_session)}, Line(no_session)));
  LineSpec zero{.time = "0001-01-01T00:00:00Z", .call_id = "c"};
  EXPECT_FALSE(Duplicate({Line(zero)}, Line(zero)));
  LineSpec bad_time{.time = "yesterday", .call_id = "c"};
  EXPECT_FALSE(Duplicate({Line(bad_time)}, Line(bad_time)));
}

TEST_F(DedupeTest, SessionIdsThatCannotBeANeedle) {
  for (const char* session : {R"(s\"q)", "s\xC3\xA9", "123", "-x", "true"}) {
    LineSpec a{.session = session, .call_id = "c"};
    EXPECT_TRUE(Duplicate({"garbage", Line(a)}, Line(a))) << session;
  }
}

TEST_F(DedupeTest, EscapesLetThePrefilterThrough) {
  // The earlier line spells the session and action with escapes; only
  // decoding shows they match.
  LineSpec a{.call_id = "c"};
  std::string escaped = Line(a);
  escaped.replace(escaped.find(R"("id":"s1")"), 9, R"("id":"\u0073\u0031")");
  escaped.replace(escaped.find("command.executed"), 16, R"(COMMAND\u002eexecuted)");
  EXPECT_TRUE(Duplicate({escaped}, Line(a)));
  // Upper-case action text without escapes passes the case-blind search.
  std::string upper = Line(a);
  upper.replace(upper.find("command.executed"), 16, "COMMAND.EXECUTED");
  EXPECT_TRUE(Duplicate({upper}, Line(a)));
}

TEST_F(DedupeTest, McpSpellingsFold) {
  auto mcp = [](const char* harness, const char* tool) {
    return Line(
        LineSpec{.action = "mcp.tool_invoked",
                 .harness = harness,
                 .extra = std::string(R"("mcp":{"server":"github","tool":")") + tool + "\"}"});
  };
  EXPECT_TRUE(Duplicate({mcp("claude_code", "mcp__github__create_issue")},
                        mcp("codex_cli", "mcp:github:create_issue")));
  EXPECT_FALSE(Duplicate({mcp("claude_code", "mcp__github__create_issue")},
                         mcp("codex_cli", "create_issue")));
}

TEST_F(DedupeTest, OnlyTheTailIsSearched) {
  LineSpec a{.call_id = "old"};
  std::string target = Line(a);
  std::string filler_line(999, 'x');
  std::vector<std::string> lines = {target};
  while (lines.size() * 1000 < 300000) lines.push_back(filler_line);
  EXPECT_FALSE(Duplicate(lines, target));
  lines.push_back(target);
  EXPECT_TRUE(Duplicate(lines, target));
}

// The first check of a log passes over the tail's blocks in which no line
// holds the session needle, a backslash or the lead byte of a letter that
// folds to ASCII. The repeated line is found wherever it lies among other
// sessions' lines (escaped, non-ASCII, long ones that cross the read
// blocks), however it spells the session; nothing is found when it is
// absent, also where other lines hold the needle.
TEST_F(DedupeTest, RepeatFoundAmongOtherSessionsLines) {
  LineSpec a{.call_id = "c"};
  const std::string target = Line(a);
  std::string escaped_target = target;
  escaped_target.replace(escaped_target.find(R"("id":"s1")"), 9, R"("id":"\u0073\u0031")");
  LineSpec other{.session = "s2", .call_id = "c"};
  std::string escaped_other = Line(other);
  escaped_other.replace(escaped_other.find(R"("id":"s2")"), 9, R"("id":"\u0073\u0032")");
  const std::vector<std::string> noise = {
      Line(other), escaped_other, "{\"x\":\"caf\xC3\xA9 \xE2\x82\xAC \xC4\xB1\"}",
      "{\"pad\":\"" + std::string(5000, 'y') + "\"}", Line(LineSpec{.session = "s3"})};
  auto check = [&](const std::vector<std::string>& lines, size_t where,
                   const std::string& repeated) {
    std::string log;
    for (size_t i = 0; i < 120; ++i) {
      if (i == where) log += repeated + "\n";
      log += lines[i % lines.size()] + "\n";
    }
    if (where == 120) log += repeated + "\n";
    static int n = 0;
    const auto path = TempDir() / ("tail-" + std::to_string(n++) + ".jsonl");
    testutil::WriteFileOrDie(path, log);
    return IsDuplicateEndpointEvent(path, target, kDefaultDedupeWindowNanos);
  };
  for (const std::string& repeated : {target, escaped_target}) {
    for (size_t where : {size_t{0}, size_t{37}, size_t{120}}) {
      EXPECT_TRUE(check(noise, where, repeated))
          << "at line " << where << (repeated == target ? "" : ", escaped");
    }
  }
  // Plain lines only, so that the escape alone lets the block through.
  const std::vector<std::string> plain = {Line(other), std::string(3000, 'z')};
  EXPECT_TRUE(check(plain, 60, escaped_target));
  EXPECT_FALSE(check(noise, 200, target));
  EXPECT_FALSE(check({Line(LineSpec{.session = "s11"}), Line(other)}, 200, target));
}

TEST_F(DedupeTest, UnreadableLogs) {
  LineSpec a{.call_id = "c"};
  EXPECT_FALSE(IsDuplicateEndpointEvent(TempDir() / "missing.jsonl", Line(a), 0));
  auto fifo = TempDir() / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(IsDuplicateEndpointEvent(fifo, Line(a), 0));  // neither hangs nor reads
  EXPECT_FALSE(Duplicate({}, "not json"));
}

TEST(DedupeParts, JoinCanonicalTarget) {
  using detail::joinCanonicalTarget;
  EXPECT_EQ(joinCanonicalTarget("file", {"C:\\Repo\\README.md"}, false),
            "file:c:\\repo\\readme.md");
  EXPECT_EQ(joinCanonicalTarget("mcp", {" GitHub ", "mcp__github__create_issue"}, true),
            "mcp:github|github:create_issue");
  EXPECT_EQ(joinCanonicalTarget("mcp", {"github", "mcp:github:create_issue"}, true),
            "mcp:github|github:create_issue");
  EXPECT_EQ(joinCanonicalTarget("tool", {"mcp:", "mcp__", "<nil>", " "}, true), "");
  EXPECT_EQ(joinCanonicalTarget("tool", {"mcp:x", "mcp__y", "mcp_"}, true), "tool:x|y|mcp_");
  EXPECT_EQ(joinCanonicalTarget("tool", {"a__b"}, false), "tool:a__b");
  EXPECT_EQ(joinCanonicalTarget("tool", {"", "<NIL>"}, true), "");
  EXPECT_EQ(joinCanonicalTarget("tool", {"x", "", "y"}, false), "tool:x|y");
}

TEST(DedupeParts, NestedStringAndTarget) {
  auto line = json::Parse(
      R"({"a":{"b":"  text  ","n":1.50,"t":true,"o":{"y":1,"x":"<"},"q":"\"quoted\""},"s":"str","z":null})");
  ASSERT_TRUE(line);
  EXPECT_EQ(nestedString(*line, {"a", "b"}), "text");
  EXPECT_EQ(nestedString(*line, {"a", "n"}), "1.50");
  EXPECT_EQ(nestedString(*line, {"a", "t"}), "true");
  EXPECT_EQ(nestedString(*line, {"a", "o"}), R"({"x":"\u003c","y":1})");
  EXPECT_EQ(nestedString(*line, {"a", "q"}), "\"quoted\"");
  EXPECT_EQ(nestedString(*line, {"s", "x"}), "");
  EXPECT_EQ(nestedString(*line, {"missing"}), "");
  EXPECT_EQ(nestedString(*line, {"z"}), "");

  auto tool =
      json::Parse(R"({"tool":{"name":"Edit","path":"/A","argument":" Arg "},"message":"m"})");
  EXPECT_EQ(dedupeTarget("tool.invoked", *tool), std::string("tool:edit|/a|m\0argument:Arg", 27));
  EXPECT_EQ(dedupeTarget("file.created", *tool), "");
  auto done = json::Parse(R"({"model":"Sonnet","message":"mcp__srv__t"})");
  EXPECT_EQ(dedupeTarget("tool.completed", *done), "tool.completed:sonnet|srv:t");
  auto cmd = json::Parse(R"({"tool":{"command":"LS"},"command":{"command":"ls"}})");
  EXPECT_EQ(dedupeTarget("command.executed", *cmd), "command:ls|ls");
  auto mcp = json::Parse(R"({"mcp":{"server":"s"},"tool":{"name":"T"},"message":"m"})");
  EXPECT_EQ(dedupeTarget("mcp.tool_invoked", *mcp), "mcp:s|t");
}

TEST(DedupeParts, NeedleAndPrefilter) {
  using detail::dedupeSessionNeedle;
  EXPECT_EQ(dedupeSessionNeedle("abc-1"), "abc-1");
  for (const char* bad :
       {"true", "false", "null", "-a", "9a", "[a", "{a", "a\"b", "a\\b", "\xC3\xA9", "a\tb"}) {
    EXPECT_FALSE(dedupeSessionNeedle(bad).has_value()) << bad;
  }
  using detail::mayDuplicate;
  EXPECT_TRUE(mayDuplicate(R"(x "s1" TOOL.Invoked)", "s1", "tool.invoked"));
  EXPECT_FALSE(mayDuplicate(R"(x "s2" tool.invoked)", "s1", "tool.invoked"));
  EXPECT_FALSE(mayDuplicate(R"(x "s1" tool.failed)", "s1", "tool.invoked"));
  EXPECT_TRUE(mayDuplicate(R"(x \u0041)", "s1", "tool.invoked"));
  EXPECT_TRUE(mayDuplicate(R"(x \/)", "s1", "tool.invoked"));
  EXPECT_TRUE(mayDuplicate("x \xC4\xB0", "s1", "tool.invoked"));
  EXPECT_TRUE(mayDuplicate("x \xE2\x84\xAA", "s1", "tool.invoked"));

  using detail::containsFold;
  EXPECT_TRUE(containsFold("anything", ""));
  EXPECT_TRUE(containsFold("xxFILE.READyy", "file.read"));
  EXPECT_FALSE(containsFold("file.rea", "file.read"));
}

// The byte filter gives the answer of looking for each escape and letter on
// its own, whatever the line's length and wherever the mark lies: in the
// blocks the filter reads many bytes at a time, in the bytes after them, at
// the very end, and after other backslashes and bytes outside ASCII.
TEST(DedupeParts, MayDuplicateAgreesWithLookingForEachMark) {
  auto reference = [](std::string_view piece, std::string_view needle, std::string_view action) {
    for (std::string_view mark : {"\\u", "\\/", "\xC4\xB0", "\xE2\x84\xAA"}) {
      if (piece.find(mark) != std::string_view::npos) return true;
    }
    return piece.find(needle) != std::string_view::npos && detail::containsFold(piece, action);
  };
  const std::vector<std::string> marks = {"\\u", "\\/", "\\", "\\\\u", "\\n", "\xC4\xB0",
                                          "\xE2\x84\xAA", "\xC4", "\xE2\x84", "\xC3\xA9", "s1",
                                          "tool.invoked"};
  int cases = 0;
  for (size_t len : {0, 1, 7, 8, 15, 63, 64, 65, 127, 128, 200}) {
    for (const std::string& mark : marks) {
      for (size_t at = 0; at <= len; at += (len > 70 ? 7 : 1)) {
        std::string line(len, 'x');
        line.insert(at, mark);
        for (const std::string& extra : {std::string(), std::string("\\"), std::string("\xC4")}) {
          const std::string piece = line + extra;
          EXPECT_EQ(detail::mayDuplicate(piece, "s1", "tool.invoked"),
                    reference(piece, "s1", "tool.invoked"))
              << "len " << len << " mark at " << at;
          const std::string both = piece + " s1 TOOL.invoked";
          EXPECT_EQ(detail::mayDuplicate(both, "s1", "tool.invoked"),
                    reference(both, "s1", "tool.invoked"));
          ++cases;
        }
      }
    }
  }
  EXPECT_GT(cases, 1000);
}

// The search that starts only where the needle's first non-letter byte
// lies gives the answer of trying every start, over generated texts and
// needles (letters of both cases, dots, other bytes, needles of letters only
// and needles that begin with their non-letter).
TEST(DedupeParts, ContainsFoldAgreesWithTryingEveryStart) {
  auto every_start = [](std::string_view text, std::string_view needle) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (needle.empty()) return true;
    const char first = needle.front();
    const char first_upper =
        first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
      if (text[i] != first && text[i] != first_upper) continue;
      size_t k = 1;
      while (k < needle.size() && lower(text[i + k]) == lower(needle[k])) ++k;
      if (k == needle.size()) return true;
    }
    return false;
  };
  const std::string alphabet = "aAbBtT.._-\xC4\xB0 \"";
  std::mt19937 rng(11);
  auto draw = [&](size_t max_len) {
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  int found = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string needle = draw(4);
    std::string text = draw(24);
    // Plant the needle, with its letters' case flipped at random, in half the texts.
    if (round % 2 == 0 && !needle.empty() && needle.size() <= text.size()) {
      std::string planted = needle;
      for (char& c : planted) {
        if (rng() % 2 == 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
      }
      text.replace(rng() % (text.size() - needle.size() + 1), needle.size(), planted);
    }
    const bool want = every_start(text, needle);
    found += want;
    ASSERT_EQ(detail::containsFold(text, needle), want)
        << "text '" << text << "' needle '" << needle << "'";
  }
  EXPECT_GT(found, 2000);  // both answers are well represented
  EXPECT_LT(found, 18000);
}

TEST(DedupeSkim, SameCandidatesAsDecoding) {
  auto same = [](const std::string& line) {
    auto want = detail::endpointDedupeCandidate(line);
    auto got = detail::skimDedupeCandidate(line);
    EXPECT_EQ(want.has_value(), got.has_value()) << line.substr(0, 300);
    if (!want || !got) return;
    EXPECT_EQ(want->action, got->action) << line;
    EXPECT_EQ(want->harness, got->harness) << line;
    EXPECT_EQ(want->session, got->session) << line;
    EXPECT_EQ(want->key, got->key) << line;
    EXPECT_EQ(want->call_id, got->call_id) << line;
    EXPECT_EQ(want->time, got->time) << line;
  };
  int candidates = 0;
  for (const std::string& line : TrickyLines()) {
    same(line);
    candidates += detail::endpointDedupeCandidate(line).has_value();
  }
  EXPECT_GT(candidates, 20);  // the table exercises the candidate path, not only refusals
  // Every prefix of a line: the torn lines a crash can leave.
  const std::string whole = TrickyLines()[3];
  for (size_t n = 0; n <= whole.size(); ++n) same(whole.substr(0, n));
}

// The candidate taken from an event's members is the one skimmed from the
// event's encoding, over events whose members are drawn from spellings that
// trim, fold, escape or are left out; members that are not valid UTF-8 leave
// the answer to the line.
TEST(DedupeSkim, EventCandidateIsTheLineCandidate) {
  const std::vector<std::string> texts = {
      "", " ", "x", "  Padded\t", "MiXeD Case", "tab\there", "quote\"back\\slash", "nul\0byte",
      "line\nbreak", "<a&b>", "\xe2\x80\xa8sep", "caf\xc3\xa9", "\xc3\x89T\xc3\x89", "\xff bad",
      "/srv/p/a.txt", "make -j4", "Bash", "Read", "claude-sonnet-4", "mcp__srv__tool"};
  const std::vector<std::string> actions = {
      "tool.invoked", "Tool.Completed ", "file.read", "file.modified", "command.executed",
      "mcp.tool_invoked", "tool.failed", "prompt.submitted", " FILE.READ", "tool.\xff"};
  const std::vector<std::string> times = {"2026-03-01T08:00:01Z", " 2026-03-01T08:00:01.5Z",
                                          "", "not a time", "0001-01-01T00:00:00Z"};
  std::mt19937 rng(5);
  auto pick = [&](const std::vector<std::string>& from) {
    std::string v = from[rng() % from.size()];
    if (v == "nul\0byte") v = std::string("nul\0byte", 8);
    return v;
  };
  int built = 0, refused = 0, fallbacks = 0;
  for (int i = 0; i < 4000; ++i) {
    Event e;
    e.timestamp = pick(times);
    e.event.action = pick(actions);
    e.harness.name = pick(texts);
    if (rng() % 5 != 0) {
      auto& session = e.session.emplace();
      session.id = rng() % 4 ? "s1" : pick(texts);
      session.working_directory = pick(texts);
    }
    e.repository = pick(texts);
    e.message = pick(texts);
    e.model = pick(texts);
    if (rng() % 3 != 0) {
      auto& tool = e.tool.emplace();
      tool.name = pick(texts);
      tool.path = pick(texts);
      tool.command = pick(texts);
      tool.argument = rng() % 2 ? "" : pick(texts);
    }
    if (rng() % 2) e.file.emplace().path = pick(texts);
    if (rng() % 3 == 0) e.command.emplace().command = pick(texts);
    if (rng() % 3 == 0) {
      auto& mcp = e.mcp.emplace();
      mcp.server = pick(texts);
      mcp.tool = pick(texts);
    }
    if (rng() % 2) e.gen_ai.emplace().tool.emplace().call.emplace().id = pick(texts);
    const std::string line = MarshalEvent(e);
    auto from_event = detail::eventDedupeCandidate(e);
    auto skimmed = detail::skimDedupeCandidate(line);
    if (!from_event) {
      ++fallbacks;
      continue;
    }
    ASSERT_EQ(from_event->has_value(), skimmed.has_value()) << line;
    if (!skimmed) {
      ++refused;
      continue;
    }
    ++built;
    const auto& got = **from_event;
    EXPECT_EQ(got.action, skimmed->action) << line;
    EXPECT_EQ(got.harness, skimmed->harness) << line;
    EXPECT_EQ(got.session, skimmed->session) << line;
    EXPECT_EQ(got.key, skimmed->key) << line;
    EXPECT_EQ(got.call_id, skimmed->call_id) << line;
    EXPECT_EQ(got.time, skimmed->time) << line;
  }
  // Each path is taken often.
  EXPECT_GT(built, 300);
  EXPECT_GT(refused, 300);
  EXPECT_GT(fallbacks, 300);
}

// Random lines over a few sessions, harnesses, targets and call ids, seconds
// apart, with tricky spellings and junk mixed in; padded so that a few
TEST(DedupeParts, ActionsThatCanNeverRepeatNeedNoRead) {
  struct Case {
    std::string action;
    bool may_repeat;
  };
  for (const Case& c : std::vector<Case>{{"tool.invoked", true},
                                         {" Tool.Invoked\t", true},
                                         {"FILE.READ", true},
                                         {"prompt.submitted", false},
                                         {"session.started", false},
                                         {"", false},
                                         {"tool.invoked.x", false},
                                         {"tool.\xC4\xB0nvoked", true},
                                         {"\xE2\x84\xAAind", true}}) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(ActionMayRepeat(c.action), c.may_repeat);
    if (!c.may_repeat) {
      std::string line = std::string(R"({"timestamp":"2026-03-01T08:05:09Z","event":{"action":)") +
                         json::Encode(json::Value::String(c.action)) +
                         R"(},"session":{"id":"s1"},"tool":{"name":"Bash"}})";
      EXPECT_FALSE(detail::skimDedupeCandidate(line).has_value()) << line;
    }
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve
