// Context the runtime put in front of the model without the user typing it
// (instruction files, attached files turned into text, skill listings),
// attached to an event as system-instruction parts within a byte budget, and
// skill listings cut into one entry per skill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {

// Context texts are split into parts of at most this many bytes.
inline constexpr size_t kContextPartBytes = 1024;
// All parts of one event together take at most this many bytes as JSON
// strings.
inline constexpr size_t kContextBudgetBytes = 49152;

// Attaches context texts to the event: blank texts are left out; each other
// text is redacted and split into parts of at most kContextPartBytes bytes,
// which become the event's gen_ai system instructions ({"type":"text",
// "content":part}) until the next part's JSON string would overrun the
// kContextBudgetBytes budget. The system context becomes {kind, source}, the
// content that of all kept texts joined with newlines, marked truncated
// exactly when the budget ran out. False, and the event unchanged, when no
// part was attached.
bool ApplyContext(Event& event, std::string_view kind, std::string_view source,
                  std::span<const std::string> texts);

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

  // Kind "skill_listing", this listing's source, and one skill reference
  // (name and SkillNameHash) per named entry, in entry order.
  SystemContextInfo SystemContext() const;

  // The content record of Text() (none when it is empty), marked truncated
  // when `max_entry` is positive and some entry's text is longer.
  std::optional<ContentInfo> Content(int64_t max_entry) const;

  // With entries: one system-instruction part per entry's text, the system
  // context and the content above. Without entries the event is unchanged.
  // The collectors pass a maximum of 2048.
  void Apply(Event& event, int64_t max_entry) const;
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
