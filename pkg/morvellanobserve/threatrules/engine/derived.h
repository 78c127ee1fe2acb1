// The members of an event that only rules see: the commands a captured shell
// line would run, the tool call's arguments and result and the system
// instructions as plain text, and the presented texts (a long member's
// logged text followed by the excerpts the writers kept past its cut). All
// are pure functions of the event: the caller's event is never written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve::threatrules {

// Limits of the derived members.
inline constexpr int kDerivedTextCap = 4096;
inline constexpr int kDerivedWholeCap = 65536;
inline constexpr int kPresentedMaxExcerpts = 16;
inline constexpr int64_t kPresentedMaxEscaped = 8192;
// Placed between a member's text and each excerpt appended to it.
inline constexpr std::string_view kExcerptSeparator = "\n\xe2\x80\xa6\n";

// The excerpt fields in bit order of a presented-member set.
inline constexpr std::string_view kExcerptFieldNames[] = {
    "prompt.text", "gen_ai.tool.call.result_text", "gen_ai.tool.description", "command.output"};
inline constexpr uint8_t kPresentPrompt = 1, kPresentResult = 2, kPresentDescription = 4,
                         kPresentOutput = 8;

// The commands of a line and whether the reading stopped early.
using ParsedLine = std::pair<std::vector<ParsedCommand>, bool>;

// The default reading: the shell analysis of the line, one record per
// command in run order.
ParsedLine DefaultParsedCommandLine(std::string_view line);
// The reading behind ParsedCommandLine. Replaceable.
extern std::function<ParsedLine(std::string_view)> ParsedCommandLineHook;

// The commands of `line` through the hook. A fault inside the reading gives
// no commands and the incomplete flag, so a scan never stops on a line.
ParsedLine ParsedCommandLine(std::string_view line);

// Whether the event's content may be read by rules: no content record, or
// content included and not kept as metadata only.
bool ContentRetained(const Event& event);

// `gen_ai.tool.call.arguments` as text, only on an event naming an MCP server
// or tool whose content is retained; each string value capped at 4096 bytes
// and redacted, the whole capped at 65536 bytes.
std::string ToolCallArgumentsText(const Event& event);
// `gen_ai.tool.call.result` as plain text on ingested tool results whose
// content is retained; capped at 4096 bytes and redacted.
std::string ToolResultText(const Event& event);
// The text parts of `gen_ai.system_instructions`, one per line, each capped
// at 4096 bytes and redacted, the whole cut at 65536 bytes.
std::string SystemInstructionsText(const Event& event);

// The event with its parsed commands and three derived texts freshly
// computed; values already there are always replaced. Sub-records are
// created only where something must be set.
Event WithDerivedEvent(const Event& event);

// The presented members for which the content keeps non-empty excerpts.
uint8_t ExcerptFields(const Boxed<ContentInfo>& content);

// WithDerivedEvent, then the presented texts of the members in `set`.
Event WithPresentedEvent(uint8_t set, const Event& event);

// The text followed by the excerpts of `field` in offset order (stable), at
// most 16 and at most 8192 escaped bytes of excerpt text, each after the
// separator and redacted.
std::string PresentedText(std::string_view text, std::string_view field,
                          const std::vector<ContentExcerpt>& excerpts);

}  // namespace wispen::morvellanobserve::threatrules
