#include "pkg/morvellanobserve/lens/lens_manifest.h"

#include <fmt/core.h>

#include <vector>

#include "lib/json/value.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/text/text_detail.h"
#include "pkg/morvellanobserve/text/utf8_text_detail.h"

namespace wispen::morvellanobserve {
namespace {

bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool ValidIcon(std::string_view icon) {
  if (icon.empty() || icon.size() > 32 || icon[0] < 'a' || icon[0] > 'z') return false;
  for (char c : icon) {
    if (!IsLowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

bool HasControl(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    size_t n = detail::DecodeUTF8(text.substr(i), r);
    if (n == 0) {
      ++i;
      continue;
    }
    if (r < 32 || r == 127) return true;
    i += n;
  }
  return false;
}

void TextProblems(std::vector<Error>& problems, std::string_view name, std::string_view value,
                  size_t max, bool required) {
  if (detail::TrimSpace(value).empty()) {
    if (required) problems.push_back(errors::Errorf("{} is required", name));
    return;
  }
  if (!detail::IsValidUTF8(value))
    problems.push_back(errors::Errorf("{} is not valid UTF-8", name));
  if (detail::CountRunes(value) > max) {
    problems.push_back(errors::Errorf("{} is longer than {} characters", name, max));
  }
  if (HasControl(value)) {
    problems.push_back(errors::Errorf("{} must be one line without control characters", name));
  }
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool KnownKey(std::string_view key) {
  bool known = false;
  json::ApplyFields(
      [&](const auto&... field) { ((known = known || EqualFoldAscii(field.key, key)), ...); },
      JsonFields(json::Tag<LensManifestV1>{}));
  return known;
}

// One JSON value into the manifest, then nothing but white space. The first
// problem of the value in member order (a key outside the record, a value of
// the wrong type) comes before any trailing data.
Status DecodeManifest(std::string_view text, LensManifestV1& out) {
  json::Reader reader(text);
  auto value = reader.Next();
  if (!value) return value.error();
  if (!value->is_object()) {
    Status s = json::DecodeFrom(*value, out);
    if (!s) return s;
  } else {
    for (const json::Member& m : value->members()) {
      if (!KnownKey(m.key)) return errors::Errorf("unknown field {}", textquote::Quote(m.key));
      Status s = json::DecodeFrom(json::Value::Object({m}), out);
      if (!s) return s;
    }
  }
  if (reader.More()) return Error(json::ErrTrailingData);
  return {};
}

}  // namespace

bool ValidLensID(std::string_view id) {
  if (id.empty() || id.size() > 63 || !IsLowerOrDigit(id[0])) return false;
  for (char c : id) {
    if (!IsLowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

Status LensManifestV1::Validate() const {
  std::vector<Error> problems;
  if (!ValidLensID(id)) {
    problems.push_back(errors::Errorf(
        "id {} must be 1-63 lowercase letters, digits or hyphens, starting with a letter or digit",
        textquote::Quote(id)));
  }
  TextProblems(problems, "title", title, 60, true);
  TextProblems(problems, "description", description, 280, false);
  TextProblems(problems, "author", author, 100, false);
  if (!icon.empty() && !ValidIcon(icon)) {
    problems.push_back(errors::Errorf(
        "icon {} must be one lowercase word (letters, digits, hyphens)", textquote::Quote(icon)));
  }
  if (version <= 0) problems.push_back(errors::New("version must be a positive integer"));
  if (api != kLensAPI) {
    problems.push_back(errors::Errorf("api {} is not supported (want {})", textquote::Quote(api),
                                      textquote::Quote(kLensAPI)));
  }
  if (problems.empty()) return {};
  if (problems.size() == 1) return problems.front();
  return errors::Join(std::move(problems));
}

Result<LensManifestV1> ParseLensManifest(std::string_view file) {
  size_t start = file.find(kLensManifestTag);
  if (start == std::string_view::npos) {
    return errors::Errorf("lens has no {} manifest", kLensManifestTag);
  }
  size_t content = start + kLensManifestTag.size();
  if (file.find(kLensManifestTag, content) != std::string_view::npos) {
    return errors::New("lens has more than one manifest element");
  }
  size_t end = file.find("</script>", content);
  if (end == std::string_view::npos) return errors::New("lens manifest element is not closed");
  LensManifestV1 manifest;
  Status s = DecodeManifest(file.substr(content, end - content), manifest);
  if (!s) return errors::Wrap(s.error(), "lens manifest");
  return manifest;
}

LensFileCheck CheckLensFile(std::string_view file) {
  LensFileCheck check;
  if (file.size() > kMaxLensBytes) {
    check.error =
        errors::Errorf("lens is {} bytes, over the {}-byte limit", file.size(), kMaxLensBytes);
    return check;
  }
  auto manifest = ParseLensManifest(file);
  if (!manifest) {
    check.error = manifest.error();
    return check;
  }
  Status valid = manifest->Validate();
  if (!valid) check.error = valid.error();
  check.manifest = std::move(*manifest);
  return check;
}

}  // namespace wispen::morvellanobserve
