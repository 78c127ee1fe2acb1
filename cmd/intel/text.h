// The shared pieces of the risk-index commands: every text the index (or any
// other remote party) returns is made one safe terminal line before it is
// printed, a blank value shows as "-", raw answers are re-encoded for
// --json with the characters that could reorder or hide text escaped, and
// the two risk-rank tables order risks for every --fail-on gate. Also the
// aligned-column writer of the intel, packages and MCP tables.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/intelapi/intelapi.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

// Remote text as one terminal line of at most `max` code points: controls,
// line and paragraph separators and bidirectional marks become one blank
// between kept characters (none at the ends), an invalid byte reads as
// U+FFFD, and a longer text is cut to `max` - 1 code points and "…".
std::string termLine(std::string_view text, size_t max);

// The text unchanged when it holds a non-blank character, else "-".
std::string orDash(std::string_view text);

// The risk column: the risk (a dash when blank) cut to 16, then
// " (partial)" when coverage is exactly "partial".
std::string intelRisk(std::string_view risk, std::string_view coverage);

// Nothing for an empty list; else a blank line, "TITLE:" and one
// "  - ITEM" line per item (each cut to 300).
void printIntelList(cli::Writer& out, std::string_view title,
                    const std::vector<std::string>& items);

// A raw index answer for --json: parsed (numbers keep their digits),
// written with two-space indentation and sorted keys, then every C1
// control and bidirectional or separator mark escaped as \uXXXX. A parse
// failure prints nothing and is returned.
Status writeIntelJSON(cli::Writer& out, std::string_view raw);
// The text writeIntelJSON prints.
Result<std::string> intelJSONText(std::string_view raw);

// The rank of a current risk name ("unchecked" 0 to "high" 4), and of a
// name of the earlier scheme ("inconclusive" 2, "suspicious" 3,
// "malicious" 4); none for any other name.
std::optional<int> riskRank(std::string_view name);
std::optional<int> legacyRiskRank(std::string_view name);

// "PRODUCT/VERSION (+SITE)", with this build's version and product site.
std::string intelUserAgent(std::string_view product);

// The risk-index client of the intel and packages commands, with the
// command line's User-Agent; replaceable in tests.
extern std::function<Result<intelapi::Client>()> newIntelClient;

// Rows as aligned columns: each column but the last is as wide as its
// widest cell (in code points) plus two spaces; the last is not padded.
// Every row ends with a line end.
std::string alignedColumns(const std::vector<std::vector<std::string>>& rows);

}  // namespace wispen::cmd
