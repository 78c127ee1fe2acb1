// Fuzz target for reading command lines: every input must come back without
// a crash, a hang or unbounded memory, and the analysis must keep its shape.
// Seeds: fuzz/corpus/shell (commands of lib/shell/testdata/parser/*.txt).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lib/shell/parser.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto analysis = wispen::morvellanobserve::shellcmd::Read(line);
  size_t n = analysis.Commands.size();
  WISPEN_FUZZ_REQUIRE(analysis.Spans.size() == n && analysis.FileWrites.size() == n &&
                      analysis.FileEffects.size() == n && n <= 256);
  for (const auto& c : analysis.Commands) {
    WISPEN_FUZZ_REQUIRE(c.Offset >= 0 && static_cast<size_t>(c.Offset) <= size &&
                        c.end >= c.Offset && static_cast<size_t>(c.end) <= size);
  }
  auto parsed = wispen::shell::Parse(line.substr(0, size > 8192 ? 8192 : size));
  WISPEN_FUZZ_REQUIRE(!parsed.error || parsed.error->offset <= size);
  return 0;
}
