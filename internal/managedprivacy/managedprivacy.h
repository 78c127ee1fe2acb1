// The privacy mode of cloud forwarding: "standard" sends events as they are
// logged, "metadata_only" keeps content out. Every reader of the setting goes
// through Normalize. Depends on lib/errors and lib/sys only.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace wispen::managedprivacy {

inline constexpr std::string_view kStandard = "standard";
inline constexpr std::string_view kMetadataOnly = "metadata_only";

// Trimmed and lower-cased: empty or "standard" gives "standard"; "metadata",
// "metadata-only" and "metadata_only" give "metadata_only"; anything else
// fails with `privacy mode must be "standard" or "metadata_only"`.
Result<std::string> Normalize(std::string_view mode);

// The label of normalised settings: "Standard" unless `mode` is
// "metadata_only"; then "Metadata only", with " (no hashes)" for the hash
// mode "omit" and " (keyed hashes)" for "keyed".
std::string LabelWithHash(std::string_view mode, std::string_view metadata_hash);

}  // namespace wispen::managedprivacy
