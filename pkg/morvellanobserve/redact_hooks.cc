#include "pkg/morvellanobserve/redact_hooks.h"

#include <utility>
#include <vector>

namespace wispen::morvellanobserve {

namespace {

// Moves `n` back so it does not split a UTF-8 sequence.
size_t BoundaryAtOrBefore(std::string_view text, size_t n) {
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

std::string DefaultRedactStringHook(std::string_view text) { return std::string(text); }

std::string DefaultTruncateStringHook(std::string_view text, int maximum) {
  if (maximum < 1) return "";
  if (text.size() <= static_cast<size_t>(maximum)) return std::string(text);
  if (maximum <= 31) return std::string(text.substr(0, BoundaryAtOrBefore(text, maximum)));
  std::string out(text.substr(0, BoundaryAtOrBefore(text, static_cast<size_t>(maximum) - 15)));
  out += "...[truncated]";
  return out;
}

json::Value DefaultSanitizeValueHook(const json::Value& value, bool redact, int maximum) {
  if (maximum <= 0) maximum = 4096;
  switch (value.kind()) {
    case json::Kind::kString:
      return json::Value::String(CleanText(value.text(), maximum, redact));
    case json::Kind::kArray: {
      std::vector<json::Value> items;
      items.reserve(value.items().size());
      for (const auto& item : value.items())
        items.push_back(DefaultSanitizeValueHook(item, redact, maximum));
      return json::Value::Array(std::move(items));
    }
    case json::Kind::kObject: {
      json::Value out = json::Value::Object();
      for (const auto& member : value.members())
        out.Set(member.key, DefaultSanitizeValueHook(member.value, redact, maximum));
      return out;
    }
    default:
      return value;
  }
}

std::string CleanText(std::string_view text, int maximum, bool redact) {
  if (redact) return TruncateStringHook(RedactStringHook(text), maximum);
  return TruncateStringHook(text, maximum);
}

}  // namespace wispen::morvellanobserve
