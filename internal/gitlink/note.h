// The text of a commit's link note under refs/notes/wispen: one line per
// linked session, "wispen:<harness>/<session id>" and optionally one blank
// and the session's share address. Lines of any other form are foreign text
// and stay where they are. Pure functions over texts; the only state is the
// process-wide set of hosts whose share addresses are accepted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gitlink/records.h"

namespace wispen::gitlink {

inline constexpr std::string_view kLinkPrefix = "wispen:";

// "wispen:" + key, then one blank and the URL when ValidShareURL accepts it.
std::string Line(const Link& link);

// The link a line names (trimmed; a blank or tab separates the address,
// which is kept only when acceptable), or nothing for foreign text.
std::optional<Link> ParseLine(std::string_view line);

// The links of a note, each key once in order of first appearance; a later
// line's address fills an earlier bare line of the same key.
std::vector<Link> ParseNote(std::string_view note);

// The note with `links` merged in: blank lines and trailing carriage returns
// dropped, a repeated key kept once (the first line, upgraded in place by a
// later one that has an address when it is bare), foreign lines kept, new
// valid links appended, a bare line upgraded with a new acceptable address.
// Empty when no line is left, else ending in one line feed.
std::string MergeNote(std::string_view note, const std::vector<Link>& links);

// The note tidied: MergeNote with no links.
std::string normalizeNote(std::string_view note);

// The note with addresses filled into bare link lines whose key the map
// holds (when acceptable); every other line is kept byte for byte. No
// addresses: the note unchanged.
std::string SetLinkURLs(std::string_view note, const std::map<std::string, std::string>& urls);

// True for 1 to 512 printable ASCII characters (no blank) that parse as an
// https URL with a host, no user information and no opaque part, whose host
// as written (port included), lower-cased, is an allowed share host.
bool ValidShareURL(std::string_view url);

// Adds a host (trimmed, lower-cased; empty ignored) to the allowed share
// hosts. The set starts with the product's public share host.
void AllowShareHost(std::string_view host);

}  // namespace wispen::gitlink
