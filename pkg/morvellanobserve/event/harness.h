// Harness names: every known name of an agent runtime maps to one canonical
// harness id, so that keys, groupings and identifiers agree across producers.
#pragma once

#include <string>
#include <string_view>

namespace wispen::morvellanobserve {

// The canonical id of a harness name (a display name, a CLI's package or
// program name). The name is trimmed of white space and lower-cased to match the
// known names; a blank name gives "", and a name that matches nothing comes
// back exactly as given (neither trimmed nor lower-cased).
std::string NormalizeHarnessName(std::string_view name);

}  // namespace wispen::morvellanobserve
