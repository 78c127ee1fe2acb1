// Display width of terminal text: columns counted per grapheme cluster
// (East Asian wide and full-width characters and emoji take two, combining
// marks and format characters none), terminal escape sequences skipped, and
// the two layout operations built on it, truncation with a tail and hard
// wrapping. ICU stays inside width.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wispen::unicode {

// Terminal columns `text` takes. CSI sequences (ESC "[" ... final byte), OSC
// sequences (ESC "]" ... BEL or ESC "\") and other two-byte escapes take
// none, and so do control characters. Invalid UTF-8 bytes take one each.
int DisplayWidth(std::string_view text);

// `text` when it fits in `width` columns; otherwise the longest prefix of
// whole grapheme clusters that leaves room for `tail`, followed by `tail`.
// Escape sequences of the kept part stay. A `width` below 1 returns `text`
// unchanged; a `tail` wider than `width` is returned alone.
std::string TruncateWidth(std::string_view text, int width, std::string_view tail);

// `text` cut into lines of at most `width` columns, by grapheme cluster,
// words broken and spaces kept where they fall. A line feed also ends a
// line. A cluster wider than `width` stands on a line of its own. Empty
// text gives one empty line; a `width` below 1 gives the text whole.
std::vector<std::string> HardWrap(std::string_view text, int width);

}  // namespace wispen::unicode
