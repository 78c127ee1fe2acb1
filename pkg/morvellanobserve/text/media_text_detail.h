// Private helpers of the attachment text reader (media_text.cc, png_text.cc,
// pdf_text.cc), exposed to the folder's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/morvellanobserve/text/media_text.h"
#include "pkg/morvellanobserve/text/utf8_text_detail.h"

namespace wispen::morvellanobserve::detail {

// Bytes as ISO-8859-1: tab and line feed stay, carriage return becomes line
// feed, 32..126 stay, 128..255 become U+0080..U+00FF, every other byte is
// dropped.
std::string Latin1(std::string_view bytes);

// The result of one zlib decompression.
struct Inflated {
  std::string data;
  bool usable = false;  // produced at least one byte, or ended without error
};

// Decompresses a zlib stream (RFC 1950, no preset dictionary) into at most
// `budget` bytes and lowers `budget` by the bytes produced. Nothing happens
// when the budget is zero or below.
Inflated Inflate(std::string_view data, int64_t& budget);

// The state of one extraction: the text built so far and the two
// decompression budgets.
class MediaTextReader {
 public:
  std::string text;
  int64_t content_budget = kMediaInflateBudget;
  int64_t object_stream_budget = kMediaInflateBudget;

  // The text holds kMaxMediaText bytes or more.
  bool Full() const { return text.size() >= kMaxMediaText; }

  // Adds one trimmed piece on its own line; a piece that does not fit is cut
  // to the room left, with a character split by the cut removed.
  void Add(std::string_view piece);

  // Reads the chunks of a PNG file (the bytes after its signature).
  void Png(std::string_view chunks);

  // Reads a whole PDF file.
  void Pdf(std::string_view data);

  // Reads the strings of PDF content-stream data (already decoded).
  void PdfStrings(std::string_view data);

  // Reads one PDF stream given its dictionary text and raw data.
  void PdfStreamText(std::string_view dict, std::string_view data);
};

}  // namespace wispen::morvellanobserve::detail
