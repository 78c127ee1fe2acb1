#include "lib/tabwriter/tabwriter.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace wispen::tabwriter {

namespace {

struct Cell {
  std::string_view text;
  int width = 0;
};
using Line = std::vector<Cell>;

int Utf8Width(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

class Formatter {
 public:
  Formatter(const std::vector<Line>& lines, const Options& o, std::string& out)
      : lines_(lines), o_(o), out_(out) {}

  // Lays out lines [line0, line1) given the widths of the columns already
  // fixed by the enclosing blocks (the recursive block walk of elastic tabs).
  void Format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= lines_[cur].size()) continue;
      // A block of this column starts here: emit what comes before it.
      WriteLines(line0, cur);
      line0 = cur;
      int width = o_.min_width;
      for (; cur < line1; ++cur) {
        const Line& line = lines_[cur];
        if (column + 1 >= line.size()) break;
        width = std::max(width, line[column].width + o_.padding);
      }
      widths_.push_back(width);
      Format(line0, cur);
      widths_.pop_back();
      line0 = cur;
      if (cur >= line1) break;
    }
    WriteLines(line0, line1);
  }

 private:
  void WriteLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_.append(line[j].text);
        if (j < widths_.size() && j + 1 < line.size()) {
          out_.append(static_cast<size_t>(std::max(0, widths_[j] - line[j].width)), o_.pad_char);
        }
      }
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  const std::vector<Line>& lines_;
  const Options& o_;
  std::string& out_;
  std::vector<int> widths_;
};

}  // namespace

std::string Align(std::string_view text, const Options& options) {
  std::vector<Line> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line_text =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    Line line;
    size_t cell_start = 0;
    for (;;) {
      size_t tab = line_text.find('\t', cell_start);
      std::string_view cell = line_text.substr(
          cell_start, tab == std::string_view::npos ? std::string_view::npos : tab - cell_start);
      line.push_back(Cell{cell, Utf8Width(cell)});
      if (tab == std::string_view::npos) break;
      cell_start = tab + 1;
    }
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  Formatter f(lines, options, out);
  f.Format(0, lines.size());
  return out;
}

}  // namespace wispen::tabwriter
