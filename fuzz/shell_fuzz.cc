// Fuzz target for reading command lines: every input must come back without
// a crash, a hang or unbounded memory, and the analysis must keep its shape:
// parallel lists, a bounded command count, and each command's span inside
// the text it was read from.
// Seeds: fuzz/corpus/shell (commands of lib/shell/testdata/parser/*.txt).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lib/shell/parser.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd.h"

WISPEN_FUZZ_TARGET(shell) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto analysis = wispen::morvellanobserve::shellcmd::Read(line);
  size_t n = analysis.Commands.size();
  WISPEN_FUZZ_REQUIRE(analysis.Spans.size() == n && analysis.FileWrites.size() == n &&
                      analysis.FileEffects.size() == n && n <= 256);
  // A command's offsets index the text it was read from: the line (or the
  // prefix of it that was read) for the line's own commands, the handed-on
  // script for a script's commands. A script can be longer than the line
  // (`watch x{1..9}` runs "x1 x2 ... x9"), so those are bounded by their
  // script, not by the line.
  for (const auto& c : analysis.Commands) {
    WISPEN_FUZZ_REQUIRE(c.source != nullptr);
    std::string_view text(*c.source);
    WISPEN_FUZZ_REQUIRE(c.InScript || line.starts_with(text));
    WISPEN_FUZZ_REQUIRE(c.Offset >= 0 && static_cast<size_t>(c.Offset) <= text.size() &&
                        c.end >= c.Offset && static_cast<size_t>(c.end) <= text.size());
  }
  auto parsed = wispen::shell::Parse(line.substr(0, size > 8192 ? 8192 : size));
  WISPEN_FUZZ_REQUIRE(!parsed.error || parsed.error->offset <= size);
  return 0;
}
