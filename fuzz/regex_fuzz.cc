// The regular-expression engine. The first line of the input is the
// pattern, the rest the text. After any input: a pattern compiles or is
// refused with a message; a compiled one matches the text with positions
// inside it, in order, the whole match first, and finding agrees with
// matching.
// Seeds: fuzz/corpus/regex (patterns and texts of lib/regex/testdata/cases.txt).
#include <string>

#include "fuzz/fuzz_check.h"
#include "lib/regex/regex.h"

WISPEN_FUZZ_TARGET(regex) {
  namespace regex = wispen::regex;
  if (size > 8192) return 0;
  std::string_view input = wispen::fuzz::Text(data, size);
  size_t nl = input.find('\n');
  std::string_view pattern = input.substr(0, nl);
  std::string_view text = nl == std::string_view::npos ? "" : input.substr(nl + 1);
  auto re = regex::Regex::Compile(pattern);
  if (!re) {
    WISPEN_FUZZ_REQUIRE(!re.error().Message().empty());
    return 0;
  }
  const bool matched = re->MatchString(text);
  regex::Match m = re->FindSubmatchIndex(text);
  WISPEN_FUZZ_REQUIRE(matched == !m.empty());
  if (!m.empty()) {
    WISPEN_FUZZ_REQUIRE(m.size() == 2 * static_cast<size_t>(re->NumSubexp() + 1));
    WISPEN_FUZZ_REQUIRE(m[0] >= 0 && m[0] <= m[1] && static_cast<size_t>(m[1]) <= text.size());
    for (size_t i = 2; i + 1 < m.size(); i += 2) {
      if (m[i] < 0) continue;
      WISPEN_FUZZ_REQUIRE(m[i] <= m[i + 1] && static_cast<size_t>(m[i + 1]) <= text.size());
    }
  }
  int last_end = -1;
  for (const auto& each : re->FindAllSubmatchIndex(text, 64)) {
    WISPEN_FUZZ_REQUIRE(each.size() >= 2 && each[0] >= last_end && each[0] <= each[1]);
    WISPEN_FUZZ_REQUIRE(static_cast<size_t>(each[1]) <= text.size());
    last_end = each[1];
  }
  return 0;
}
