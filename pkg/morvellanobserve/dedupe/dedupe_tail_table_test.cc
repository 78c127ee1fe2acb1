// The first check of a log against the check that decodes every line of the
// tail, over a table of tails: the same verdict, whichever way the tail is
// scanned, wherever the repeated line lies against the window and the blocks
// the scan and its filter read; and the block filter never rules out a block
// in which a line may pass the line filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"
#include "pkg/morvellanobserve/dedupe/dedupe_detail.h"
#include "pkg/morvellanobserve/dedupe/dedupe_fixture_test.h"
#include "pkg/morvellanobserve/dedupe/dedupe_scan.h"

namespace wispen::morvellanobserve {
namespace {

// Lines of other sessions, some with the fresh session's letters, enough of
// them to fill more than the searched tail.
std::string OtherSessionsBytes(int64_t at_least) {
  std::string out;
  for (int i = 0; static_cast<int64_t>(out.size()) < at_least; ++i) {
    out += Line({.session = "other-" + std::to_string(i % 7),
                 .extra = R"("command":{"command":"make s )" + std::string(300 + i % 50, 'q') +
                          R"("})"}) +
           "\n";
  }
  return out;
}

// A line of filler exactly `bytes` long with its line break.
std::string FillerLine(size_t bytes) {
  return R"({"n":")" + std::string(bytes - 9, 'n') + "\"}\n";
}

class DedupeTailTableTest : public DedupeTest {
 protected:
  // The verdicts of the first check (both scans) and of the decoding check
  // for the log `log` and the line `fresh`, which must all be `want`.
  void Expect(const std::string& name, const std::string& log, const std::string& fresh,
              bool want) {
    testutil::WriteFileOrDie(LogPath(), log);
    Expect(name, fresh, want);
  }
  void Expect(const std::string& name, const std::string& fresh, bool want) {
    for (const detail::TailScan how : kBothTailScans) {
      testutil::Override scan{detail::TailScanForTests, how};
      ResetDedupeTailCache();
      EXPECT_EQ(IsDuplicateEndpointEvent(LogPath(), fresh, kDefaultDedupeWindowNanos), want)
          << name << TailScanName(how);
    }
    EXPECT_EQ(detail::IsDuplicateEndpointEventByDecoding(LogPath(), fresh,
                                                          kDefaultDedupeWindowNanos),
              want)
        << name << " (decoding)";
  }
};

TEST_F(DedupeTailTableTest, FirstCheckAgreesWithDecodingOverATableOfTails) {
  const std::string fresh = Line({.harness = "codex_cli", .time = "2026-03-01T08:00:01Z"});
  const std::string fresh_call =
      Line({.time = "2026-03-01T08:09:00Z", .call_id = "toolu_01ABC"});
  const std::string earlier = Line({});
  const std::string earlier_call = Line({.time = "2026-03-01T07:00:00Z", .call_id = "toolu_01ABC"});
  const std::string before = OtherSessionsBytes(kDedupeTailBytes + 4096);
  const std::string few = OtherSessionsBytes(20000);
  // The earlier line spelled inside another member's string: no repeat.
  std::string quoted = earlier;
  for (size_t q = quoted.find('"'); q != std::string::npos; q = quoted.find('"', q + 2)) {
    quoted.insert(q, "\\");
  }
  const std::string inside_string =
      Line({.session = "s9", .extra = R"("message":")" + quoted + R"(")"});
  // Keys written with escapes: the same members.
  std::string escaped_keys = earlier;
  escaped_keys.replace(escaped_keys.find(R"("session")"), 9, R"("\u0073ession")");
  escaped_keys.replace(escaped_keys.find(R"("harness")"), 9, R"("h\u0061rness")");
  std::string escaped_session = earlier;
  escaped_session.replace(escaped_session.find(R"("id":"s1")"), 9, R"("id":"\u0073\u0031")");
  // A line that names the same session and harness but another action.
  const std::string other_action = Line({.action = "file.read", .extra = R"("file":{"path":"/a"})"});

  struct Row {
    std::string name;
    std::string log;
    const std::string* fresh;
    bool duplicate;
  };
  // The tail starts kDedupeTailBytes before the end: a line that ends
  // `room` bytes into it.
  auto at_window_start = [&](const std::string& line, int64_t room) {
    std::string log = before + line + "\n";
    // What follows the line makes the tail start `room` bytes before its end.
    const int64_t need = kDedupeTailBytes - room;
    std::string rest = before.substr(0, before.rfind('\n', static_cast<size_t>(need) - 100) + 1);
    rest += FillerLine(static_cast<size_t>(need) - rest.size());
    return log + rest;
  };
  std::vector<Row> rows = {
      {"a match at the tail's very end", before + earlier + "\n", &fresh, true},
      {"a match just after the tail's start",
       at_window_start(earlier, static_cast<int64_t>(earlier.size()) + 1), &fresh, true},
      {"a match cut by the tail's start",
       at_window_start(earlier, static_cast<int64_t>(earlier.size()) - 5), &fresh, false},
      {"a match just before the tail's start", at_window_start(earlier, 0), &fresh, false},
      {"a match by call id near the tail's start",
       at_window_start(earlier_call, static_cast<int64_t>(earlier_call.size()) + 1), &fresh_call,
       true},
      {"a match by call id at the end", before + earlier_call + "\n", &fresh_call, true},
      {"a match as a partial last line", before + earlier, &fresh, true},
      {"a partial last line cut short", before + earlier.substr(0, earlier.size() - 1), &fresh,
       false},
      {"a match followed by a partial line", before + earlier + "\n" + earlier.substr(0, 40),
       &fresh, true},
      {"the line inside another member's string", before + inside_string + "\n", &fresh, false},
      {"escaped keys", before + escaped_keys + "\n", &fresh, true},
      {"an escaped session id", before + escaped_session + "\n" + few, &fresh, true},
      {"another action of the session", before + other_action + "\n", &fresh, false},
      {"the same harness", before + Line({.harness = "codex_cli"}) + "\n", &fresh, false},
      {"another session only", before, &fresh, false},
      {"a short log", few + earlier + "\n" + few, &fresh, true},
      {"an empty log", "", &fresh, false},
      {"only line breaks", "\n\n\n", &fresh, false},
  };
  for (const Row& r : rows) Expect(r.name, r.log, *r.fresh, r.duplicate);
  // A match wherever it starts against the blocks the scan reads.
  for (size_t pad = 4096 - 64; pad <= 4096 + 64; pad += 7) {
    Expect("after " + std::to_string(pad) + " bytes", few + FillerLine(pad) + earlier + "\n" + few,
           fresh, true);
  }
  std::filesystem::remove(LogPath());
  Expect("a missing log", fresh, false);
}

// Marks the line filter may let through, and bytes it passes over.
struct FilterMark {
  const char* name;
  std::string bytes;
  bool may_hold;
};

// Whether some line of `block` passes the line filter.
bool SomeLinePasses(std::string_view block, std::string_view needle, std::string_view action) {
  for (size_t from = 0;;) {
    const size_t nl = block.find('\n', from);
    if (detail::mayDuplicate(block.substr(from, nl - from), needle, action)) return true;
    if (nl == std::string_view::npos) return false;
    from = nl + 1;
  }
}

TEST(DedupeBlockFilter, NeverRulesOutABlockWithALineThatMayPass) {
  const std::string needle = "sess-42";
  const FilterMark marks[] = {
      {"the needle", needle, true},
      {"a backslash", "\\u0073", true},
      {"a letter that folds to ASCII", "\xC4\xB0", true},
      {"the Kelvin sign", "\xE2\x84\xAA", true},
      {"the needle's first and last bytes apart", "s-42", false},
      {"the needle less its last byte", "sess-4", false},
      {"another byte above ASCII", "\xC3\xA9", false},
  };
  for (const FilterMark& m : marks) {
    // Around the sizes where the filter's wide steps stop (a step reads 128
    // bytes and the needle's rest) and the rest is searched, and a whole
    // block of the scan.
    for (size_t size : {size_t{6}, size_t{7}, size_t{40}, size_t{134}, size_t{135}, size_t{300},
                        size_t{600}, size_t{4096}}) {
      for (size_t at = 0; at + m.bytes.size() <= size; ++at) {
        std::string block(size, 'e');
        bool split = false;
        for (size_t nl = 97; nl < size; nl += 211) {
          block[nl] = '\n';
          split = split || (nl >= at && nl < at + m.bytes.size());
        }
        if (split) continue;  // the mark would be cut by a line break
        block.replace(at, m.bytes.size(), m.bytes);
        const bool may = dedupescan::MayHoldCandidate(block, needle);
        // Never false where a line may pass; true where the mark is one.
        if (SomeLinePasses(block, needle, "tool.invoked")) {
          EXPECT_TRUE(may) << m.name << " at " << at << " of " << size;
        }
        if (m.may_hold) {
          EXPECT_TRUE(may) << m.name << " at " << at << " of " << size;
        } else {
          EXPECT_FALSE(may) << m.name << " at " << at << " of " << size;
        }
      }
    }
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve
