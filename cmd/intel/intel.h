// The `intel` command group: lookup, show, check and status over the public
// risk index of MCP servers and agent skills. Nothing is stored locally;
// each command sends exactly what the user names.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/intelapi/intelapi.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewIntelCommand();

// The identity of a failed --fail-on gate of `intel check`.
inline constexpr errors::Sentinel ErrIntelCheckFailed{"intel check failed"};

// The gate of --fail-on: a matched artifact at or above `rank` fails it,
// and with `partial` also one whose coverage is not complete.
struct intelGate {
  std::string name;
  int rank = 0;
  bool partial = false;
};

// Empty gives no gate; "high", "medium", "low" and "partial" a gate; the
// earlier scheme's names and anything else an error naming what to use.
Result<std::optional<intelGate>> parseIntelFailOn(std::string_view value);

// Whether an answer uses the earlier rating scheme (its risks, or matched
// outcomes without coverage).
bool intelLegacyAnswer(const intelapi::CheckResult& result);

// Why one outcome fails the gate; empty when it does not.
std::string fails(const intelGate& gate, bool legacy, const intelapi::CheckOutcome& outcome);

// The artifacts of --file: "-" is `in_fd`, anything else a path. At most
// 1 MiB, lines up to 64 KiB; blank lines and "#" comment lines skipped.
Result<std::vector<std::string>> readIntelCheckFile(int in_fd, const std::string& path);

// "1 high, 2 not_found, 3 matched." and the partial sentence, or
// "Nothing checked.".
std::string intelCountsLine(const std::map<std::string, int64_t>& counts);

}  // namespace wispen::cmd
