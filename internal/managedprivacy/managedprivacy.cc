#include "internal/managedprivacy/managedprivacy.h"

#include <cctype>

#include "lib/sys/sys.h"

namespace wispen::managedprivacy {

Result<std::string> Normalize(std::string_view mode) {
  std::string m(sys::TrimSpace(mode));
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (m.empty() || m == kStandard) return std::string(kStandard);
  if (m == "metadata" || m == "metadata-only" || m == kMetadataOnly) {
    return std::string(kMetadataOnly);
  }
  return errors::Errorf("privacy mode must be \"{}\" or \"{}\"", kStandard, kMetadataOnly);
}

std::string LabelWithHash(std::string_view mode, std::string_view metadata_hash) {
  if (mode != kMetadataOnly) return "Standard";
  if (metadata_hash == "omit") return "Metadata only (no hashes)";
  if (metadata_hash == "keyed") return "Metadata only (keyed hashes)";
  return "Metadata only";
}

}  // namespace wispen::managedprivacy
