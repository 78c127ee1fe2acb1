// Lens manifests: the JSON record a lens file (one HTML page rendering a
// trace view in the dashboard) embeds to declare itself, how it is found in
// the file, the file's size limit and the validation rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/errors/errors.h"
#include "lib/json/mapping.h"

namespace wispen::morvellanobserve {

// The start tag of the manifest element, matched byte for byte.
inline constexpr std::string_view kLensManifestTag =
    "<script type=\"application/wispen-lens+json\">";
// The only supported manifest api.
inline constexpr std::string_view kLensAPI = "wispen.lens.v1";
// Lens files larger than this are refused.
inline constexpr size_t kMaxLensBytes = 16777216;  // 16 MiB

struct LensManifestV1 {
  std::string id;
  std::string title;
  std::string description;
  std::string icon;
  int64_t version = 0;
  std::string api;
  std::string author;

  // Every problem found, one message per line in a fixed order; no error
  // when the manifest is valid.
  Status Validate() const;

  bool operator==(const LensManifestV1&) const = default;
};

constexpr auto JsonFields(json::Tag<LensManifestV1>) {
  return json::List{json::Field{"id", &LensManifestV1::id},
                    json::Field{"title", &LensManifestV1::title},
                    json::Field{"description", &LensManifestV1::description, json::kOmitEmpty},
                    json::Field{"icon", &LensManifestV1::icon, json::kOmitEmpty},
                    json::Field{"version", &LensManifestV1::version},
                    json::Field{"api", &LensManifestV1::api},
                    json::Field{"author", &LensManifestV1::author, json::kOmitEmpty}};
}

// Finds the one manifest element of a lens file and decodes its JSON strictly:
// one object, no keys outside the record, nothing but white space after it.
// No HTML parsing: the start tag must match exactly.
Result<LensManifestV1> ParseLensManifest(std::string_view file);

// The size check, parsing and validation together. A file over the limit or
// without a readable manifest gives no manifest; a manifest that fails
// validation is returned beside the error.
struct LensFileCheck {
  std::optional<LensManifestV1> manifest;
  std::optional<Error> error;
};
LensFileCheck CheckLensFile(std::string_view file);

// 1 to 63 lower-case letters, digits and hyphens, the first a letter or digit.
bool ValidLensID(std::string_view id);

}  // namespace wispen::morvellanobserve
