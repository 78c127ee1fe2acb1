// What the duplicate check's test files share: runtime-log lines made to
// order, the lines that trip its shortcuts, and a fixture that writes a log.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"
#include "pkg/morvellanobserve/dedupe/dedupe_detail.h"

namespace wispen::morvellanobserve {

struct LineSpec {
  std::string action = "command.executed";
  std::string harness = "claude_code";
  std::string session = "s1";
  std::string time = "2026-03-01T08:00:00.000000000Z";
  std::string extra = R"("command":{"command":"ls -la"})";
  std::string call_id{};
};


inline std::string Line(const LineSpec& s) {
  std::string call =
      s.call_id.empty() ? "" : R"(,"gen_ai":{"tool":{"call":{"id":")" + s.call_id + R"("}}})";
  return R"({"timestamp":")" + s.time + R"(","event":{"kind":"agent_runtime","action":")" +
         s.action + R"("},"harness":{"name":")" + s.harness + R"("},"session":{"id":")" +
         s.session + R"("},)" + s.extra + call + "}";
}

// The first check's two ways of scanning a log's tail.
inline constexpr detail::TailScan kBothTailScans[] = {detail::TailScan::kRead, detail::TailScan::kMapped};

inline const char* TailScanName(detail::TailScan how) {
  return how == detail::TailScan::kMapped ? " (mapped)" : " (read)";
}

class DedupeTest : public testutil::TempHomeTest {
 protected:
  // Writes the earlier lines as the log and asks about `fresh`.
  bool Duplicate(const std::vector<std::string>& earlier, const std::string& fresh,
                 int64_t window = kDefaultDedupeWindowNanos) {
    std::string log;
    for (const std::string& l : earlier) log += l + "\n";
    testutil::WriteFileOrDie(LogPath(), log);
    return IsDuplicateEndpointEvent(LogPath(), fresh, window);
  }
  std::filesystem::path LogPath() const { return TempDir() / "runtime.jsonl"; }
};

// A DedupeTest whose process remembers no log's tail before or after it.
class FreshCacheDedupeTest : public DedupeTest {
 protected:
  void SetUp() override {
    DedupeTest::SetUp();
    ResetDedupeTailCache();
  }
  void TearDown() override {
    ResetDedupeTailCache();
    DedupeTest::TearDown();
  }
};

// Lines that probe every way the skim could read a line differently from the
// full decoder: escapes in keys and values, repeated keys and steps, values
// of other kinds, white space, Unicode case and trimming, invalid JSON.
inline std::vector<std::string> TrickyLines() {
  const std::string t = R"("timestamp":"2026-03-01T08:00:00Z")";
  const std::string base = R"("event":{"action":"tool.invoked"},"harness":{"name":"h1"},)"
                           R"("session":{"id":"s1"},"tool":{"name":"Bash"})";
  std::vector<std::string> out = {
      "{" + t + "," + base + "}",
      "  {" + t + "," + base + "}  ",
      "\t{" + t + " , " + base + " }\r",
      "{" + t + "," + base + R"(,"gen_ai":{"tool":{"call":{"id":"c1"}}}})",
      "{" + t + "," + base + R"(,"gen_ai":{"tool":{"call":{"id":"c1"}}},"gen_ai":{}})",
      "{" + t + "," + base + R"(,"gen_ai":{"tool":{"call":{"id":"c1"}},"tool":5}})",
      "{" + t + "," + base + R"(,"gen_ai":{"tool":{"call":{"id":7}}}})",
      "{" + t + "," + base + R"(,"gen_ai":{"tool":{"call":{"id":{"b":1,"a":"<"}}}}})",
      "{" + t + "," + base + R"(,"gen_ai":{"tool":{"call":{"id":[" x ",null]}}}})",
      "{" + t + "," + base + R"(,"gen_ai":{"tool":{"call":{"id":null}}}})",
      "{" + t + "," + base + R"(,"gen_ai":{"tool":{"call":{"id":true}}}})",
      "{" + t + "," + base + R"(,"gen_ai":{"tool":{"call":{"id":-1.50e+3}}}})",
      "{" + t + "," + base + R"(,"session":{"id":"s2"}})",
      "{" + t + "," + base + R"(,"session":"s1"})",
      "{" + t + "," + base + R"(,"session":{"id":"s1"},"session":null})",
      "{" + t + "," + base + R"(,"\u0073ession":{"\u0069d":"s2"}})",
      "{" + t + "," + base + R"(,"Session":{"id":"s2"}})",
      "{" + t + "," + base + R"(,"tool":{"name":"B\u0061sh","path":" \/p "}})",
      "{" + t + "," + base + R"(,"tool":{"name":"Bash","argument":" a\nb "}})",
      "{" + t + "," + base + R"(,"tool":{"name":"\u00a0Bash\u3000"}})",
      "{" + t + "," + base + "," + R"("tool":{"name":"Bash )" "\xC2\xA0" R"("}})",
      "{" + t + "," + base + "," + R"("tool":{"name":"Ba)" "\xFF" R"(sh"}})",
      "{" + t + "," + base + "," + R"("tool":{"name":"Ba)" "\xED\xA0\x80" R"(sh"}})",
      "{" + t + "," + base + R"(,"tool":{"name":"\ud800Bash"}})",
      "{" + t + "," + base + R"(,"tool":{"name":"\ud83d\ude00"}})",
      "{" + t + "," + base + R"(,"message":"mcp__x__y","model":"M"})",
      "{" + t + R"(,"event":{"action":"TOOL.\u0130NVOKED"},"harness":{"name":"h2"},)"
                R"("session":{"id":"s1"},"tool":{"name":"Bash"}})",
      "{" + t + R"(,"event":{"action":"tool.invo)" "\xE2\x84\xAA" R"(ed"},"harness":{"name":"h2"},)"
                R"("session":{"id":"s1"},"tool":{"name":"Bash"}})",
      "{" + t + R"(,"event":{"action":" Tool.Invoked "},"harness":{"name":" H2 "},)"
                R"("session":{"id":" s1 ","working_directory":"/W"},"tool":{"name":"Bash"}})",
      "{" + t + R"(,"event":{"action":"command.executed"},"session":{"id":"s1"},)"
                R"("command":{"command":"ls"},"tool":{"command":"LS"},"repository":"/R"})",
      "{" + t + R"(,"event":{"action":"mcp.tool_invoked"},"session":{"id":"s1"},)"
                R"("mcp":{"server":"gh","tool":""},"tool":{"name":"mcp__gh__t"}})",
      "{" + t + R"(,"event":{"action":"tool.completed"},"session":{"id":"s1"},"model":"m"})",
      "{" + t + R"(,"event":{"action":"file.read"},"session":{"id":"s1"},"file":{"path":"/A"}})",
      R"({"timestamp":"2026-03-01T08:00:00.5+01:00",)" + base + "}",
      R"({"timestamp":"2026-03-01T08:00:00Z","timestamp":"bad",)" + base + "}",
      R"({"timestamp":20260301,)" + base + "}",
      // Not JSON, or not an object: never candidates.
      "{" + t + "," + base + ",}",
      "{" + t + "," + base,
      "{" + t + "," + base + "}}",
      "{" + t + "," + base + "} x",
      "[{" + t + "," + base + "}]",
      "{" + t + "," + base + R"(,"x":"a)" "\x01" R"("})",
      "{" + t + "," + base + R"(,"x":"\x"})",
      "{" + t + "," + base + R"(,"x":"\u12g4"})",
      "{" + t + "," + base + R"(,"x":01})",
      "{" + t + "," + base + R"(,"x":1.})",
      "{" + t + "," + base + R"(,"x":-})",
      "{" + t + "," + base + R"(,"x":1e})",
      "{" + t + "," + base + R"(,"x":tru})",
      "{" + t + "," + base + R"(,"x":[1,]})",
      "{" + t + "," + base + R"(,"x" 1})",
      "{" + t + "," + base + R"(,x:1})",
      "",
      "   ",
      "null",
      "\"s1 tool.invoked\"",
  };
  // Nesting at the reader's bound is accepted, one level deeper is not.
  for (int depth : {999, 1000}) {
    out.push_back("{" + t + "," + base + R"(,"x":)" + std::string(depth - 1, '[') +
                  std::string(depth - 1, ']') + "}");
  }
  return out;
}


}  // namespace wispen::morvellanobserve
