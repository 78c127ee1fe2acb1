// Pieces of duplicate detection exposed to tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve::detail {

struct DedupeCandidate {
  std::string action;   // trimmed, lower-cased
  std::string harness;  // trimmed, lower-cased harness name
  std::string session;  // trimmed session id
  std::string key;      // action NUL session NUL place NUL target
  std::string call_id;  // trimmed gen_ai.tool.call.id
  Time time;
};

bool DedupeAction(std::string_view lower_action);
std::string actionTarget(std::string_view action, const json::Value& line);
std::string joinCanonicalTarget(std::string_view prefix,
                                std::initializer_list<std::string_view> parts, bool mcp_folding);
// The candidate of a line, decoding the whole line: the reference form.
std::optional<DedupeCandidate> endpointDedupeCandidate(std::string_view line);
// The same answer, reading only the members compared.
std::optional<DedupeCandidate> skimDedupeCandidate(std::string_view line);
// The candidate of the line `event` encodes to (MarshalEvent), from the
// event's members: the same answer as skimming that line. The outer nullopt
// when a member it reads is not valid UTF-8 (the line must be skimmed then).
std::optional<std::optional<DedupeCandidate>> eventDedupeCandidate(const Event& event);
// The check as it is answered without remembering anything, decoding every
// line of the tail that passes the byte filter: the reference the remembering
// check must agree with.
bool IsDuplicateEndpointEventByDecoding(const std::filesystem::path& log_path,
                                        std::string_view line, int64_t window_nanos);
// How the first check of a log scans its tail: mapped or read as its size
// makes cheaper, or, in tests, always one way.
enum class TailScan { kChosen, kRead, kMapped };
extern TailScan TailScanForTests;
// Called, when set, by the scan of a mapped tail before it takes each block,
// with the block's file offset: tests cut the file there. A plain pointer: a
// function object would be built and destroyed with the program.
extern void (*BeforeMappedTailBlock)(int64_t offset);
int64_t endpointDedupeWindow(int64_t window_nanos, std::string_view action);
std::optional<std::string> dedupeSessionNeedle(std::string_view session);
bool mayDuplicate(std::string_view piece, std::string_view needle, std::string_view action);
bool duplicateEndpointEvents(int64_t window_nanos, const DedupeCandidate& earlier,
                             const DedupeCandidate& fresh);
bool containsFold(std::string_view text, std::string_view lower_needle);

}  // namespace wispen::morvellanobserve::detail
