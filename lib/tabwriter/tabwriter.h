// Tab-aligned columns for text reports: each line's tab-terminated cells are
// padded so that the cells of a column line up across the neighbouring lines
// that have that column. The text after a line's last tab is not a cell and
// is never padded. Knows nothing of wispen; depends on nothing.
#pragma once

#include <string>
#include <string_view>

namespace wispen::tabwriter {

struct Options {
  // Smallest width of a column, padding included.
  int min_width = 0;
  // Kept for callers that state it; padding is always with `pad_char`, so
  // the tab width does not change the output.
  int tab_width = 8;
  // Added to the widest cell of a column.
  int padding = 1;
  char pad_char = ' ';
};

// The text with its tab-terminated cells aligned. A column block is a run of
// consecutive lines that all have a cell in that column; its width is the
// widest cell (in UTF-8 characters) plus `padding`, at least `min_width`. A
// line with no tab ends every block. The last line need not end with a line
// end; what it ends with is kept.
std::string Align(std::string_view text, const Options& options);

}  // namespace wispen::tabwriter
