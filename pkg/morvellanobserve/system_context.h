// Context the runtime put in front of the model without the user typing it
// (instruction files, attached files turned into text, skill listings),
// attached to an event as system-instruction parts within a byte budget, and
// skill listings cut into one entry per skill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wispen::morvellanobserve {

// Context texts are split into parts of at most this many bytes.
inline constexpr size_t kContextPartBytes = 1024;
// All parts of one event together take at most this many bytes as JSON
// strings.
inline constexpr size_t kContextBudgetBytes = 49152;

// The redaction applied to each context text before it is split. Replaceable;
// the default leaves the text unchanged.
std::string DefaultContextRedact(std::string_view text);
inline std::function<std::string(std::string_view)> ContextRedact = DefaultContextRedact;

// One skill of a listing: its name (empty for text before the first
// recognised skill) and its lines, header line included, trimmed.
struct SkillListingEntry {
  std::string name;
  std::string text;

  bool operator==(const SkillListingEntry&) const = default;
};

// A listing of installed skills as the runtime injected it.
struct SkillListing {
  std::string source;  // for example "transcript"
  std::vector<SkillListingEntry> entries;

  // The entries' texts joined with a newline.
  std::string Text() const;
};

// Cuts a listing into entries. With known skill names (empty ones ignored)
// a line "- NAME:..." starts an entry for the longest known name that fits,
// each name at most once; without them, a line "- NAME: ..." or "- NAME:"
// whose name holds no blank or tab does.
SkillListing ParseSkillListing(std::string_view source, std::string_view text,
                               std::span<const std::string> known_names);

// "sha256:" and the 64 lower-case hex digits of the name's SHA-256; the
// empty text for an empty name.
std::string SkillNameHash(std::string_view name);

}  // namespace wispen::morvellanobserve
