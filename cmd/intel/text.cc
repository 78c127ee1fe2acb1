#include "cmd/intel/text.h"

#include <fmt/core.h>

#include <map>

#include "cmd/version.h"
#include "internal/intel/intel.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/tabwriter/tabwriter.h"
#include "lib/unicode/unicode.h"

namespace wispen::cmd {

std::string termLine(std::string_view text, size_t max) { return intelapi::clipLine(text, max); }

std::string orDash(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unicode::Decoded d = unicode::DecodeRune(text, i);
    i += static_cast<size_t>(d.width);
    if (!unicode::IsSpace(d.rune)) return std::string(text);
  }
  return "-";
}

std::string intelRisk(std::string_view risk, std::string_view coverage) {
  std::string out = termLine(orDash(risk), 16);
  if (coverage == "partial") out += " (partial)";
  return out;
}

void printIntelList(cli::Writer& out, std::string_view title,
                    const std::vector<std::string>& items) {
  if (items.empty()) return;
  std::string text = fmt::format("\n{}:\n", title);
  for (const std::string& item : items) text += "  - " + termLine(item, 300) + "\n";
  out.Write(text);
}

namespace {

// Code points that can reorder or hide text on a terminal; they can only
// stand inside JSON strings of the encoded answer.
bool escapedInJSON(char32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

Result<std::string> intelJSONText(std::string_view raw) {
  auto value = json::Parse(raw);
  if (!value) return value.error();
  json::WriteOptions opts;
  opts.indent = true;
  const std::string encoded = json::Encode(*value, opts) + "\n";
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size();) {
    const unsigned char c = static_cast<unsigned char>(encoded[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    unicode::Decoded d = unicode::DecodeRune(encoded, i);
    if (escapedInJSON(d.rune)) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(d.rune));
    } else {
      out.append(encoded, i, static_cast<size_t>(d.width));
    }
    i += static_cast<size_t>(d.width);
  }
  return out;
}

Status writeIntelJSON(cli::Writer& out, std::string_view raw) {
  auto text = intelJSONText(raw);
  if (!text) return text.error();
  out.Write(*text);
  return {};
}

std::optional<int> riskRank(std::string_view name) {
  static const std::map<std::string, int, std::less<>> kRanks = {
      {"unchecked", 0}, {"benign", 1}, {"low", 2}, {"medium", 3}, {"high", 4}};
  auto it = kRanks.find(name);
  if (it == kRanks.end()) return std::nullopt;
  return it->second;
}

std::optional<int> legacyRiskRank(std::string_view name) {
  static const std::map<std::string, int, std::less<>> kRanks = {
      {"malicious", 4}, {"suspicious", 3}, {"inconclusive", 2}};
  auto it = kRanks.find(name);
  if (it == kRanks.end()) return std::nullopt;
  return it->second;
}

std::string intelUserAgent(std::string_view product) {
  return intel::UserAgent(product, kBuildVersion);
}

std::function<Result<intelapi::Client>()> newIntelClient = [] {
  return intel::New(intelUserAgent("wispen"));
};

std::string alignedColumns(const std::vector<std::vector<std::string>>& rows) {
  std::string text;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      text += row[i];
      text += i + 1 < row.size() ? '\t' : '\n';
    }
    if (row.empty()) text += '\n';
  }
  return tabwriter::Align(text, {.min_width = 0, .tab_width = 8, .padding = 2, .pad_char = ' '});
}

}  // namespace wispen::cmd
