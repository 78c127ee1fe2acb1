#include "internal/sessionsync/fields.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

#include "lib/json/gfloat.h"
#include "lib/sys/sys.h"

namespace wispen::sessionsync {

using json::Value;

std::string TrimmedText(const Value* obj, std::string_view key) {
  const Value* v = obj != nullptr && obj->is_object() ? obj->Find(key) : nullptr;
  if (v == nullptr || !v->is_string()) return "";
  return std::string(sys::TrimSpace(v->text()));
}

std::string FirstTrimmedText(const Value* obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (std::string t = TrimmedText(obj, k); !t.empty()) return t;
  }
  return "";
}

std::string ValueText(const Value* v, MemberText members) {
  if (v == nullptr) return "";
  switch (v->kind()) {
    case json::Kind::kNull:
      return "";
    case json::Kind::kString:
      return v->text();
    case json::Kind::kBool:
      return v->AsBool() ? "true" : "false";
    case json::Kind::kNumber: {
      auto d = v->AsDouble();
      return d ? json::FormatGeneral(*d) : v->raw();
    }
    case json::Kind::kArray: {
      std::string out;
      bool first = true;
      for (const Value& el : v->items()) {
        std::string t = ValueText(&el, members);
        if (t.empty()) continue;
        if (!first) out += "\n";
        out += t;
        first = false;
      }
      return out;
    }
    case json::Kind::kObject:
      for (std::string_view key : {"text", "content", "value"}) {
        std::string t = members == MemberText::kTrimmed ? FirstValueText(v, {key}, members)
                                                        : ValueText(v->Find(key), members);
        if (!t.empty()) return t;
      }
      return "";
  }
  return "";
}

std::string FirstValueText(const Value* obj, std::initializer_list<std::string_view> keys,
                           MemberText members) {
  if (obj == nullptr || !obj->is_object()) return "";
  for (std::string_view key : keys) {
    const Value* v = obj->Find(key);
    if (v == nullptr) continue;
    std::string t(sys::TrimSpace(ValueText(v, members)));
    if (!t.empty()) return t;
  }
  return "";
}

std::string FirstRawValueText(const Value* obj, std::initializer_list<std::string_view> keys,
                              MemberText members) {
  if (obj == nullptr || !obj->is_object()) return "";
  for (std::string_view key : keys) {
    const Value* v = obj->Find(key);
    if (v == nullptr) continue;
    std::string t = ValueText(v, members);
    if (!t.empty()) return t;
  }
  return "";
}

const Value* ObjectMember(const Value* obj, std::string_view key) {
  const Value* v = obj != nullptr && obj->is_object() ? obj->Find(key) : nullptr;
  return v != nullptr && v->is_object() ? v : nullptr;
}

std::vector<std::string> ContentTexts(const Value* v,
                                      std::initializer_list<std::string_view> object_keys) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->is_string()) {
    if (!sys::TrimSpace(v->text()).empty()) out.push_back(v->text());
    return out;
  }
  if (!v->is_array()) return out;
  for (const Value& el : v->items()) {
    if (el.is_string()) {
      if (!sys::TrimSpace(el.text()).empty()) out.push_back(el.text());
    } else if (el.is_object()) {
      if (std::string t = FirstTrimmedText(&el, object_keys); !t.empty()) {
        out.push_back(std::move(t));
      }
    }
  }
  return out;
}

std::string LowerTrimmed(std::string_view s) {
  std::string out(sys::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Value ObjectOf(std::initializer_list<std::pair<const char*, Value>> members) {
  Value o = Value::Object();
  for (const auto& [k, v] : members) o.Set(k, v);
  return o;
}

Value OnePartMessages(std::string_view role, std::string_view type, std::string_view content) {
  return Value::Array({ObjectOf(
      {{"role", Value::String(std::string(role))},
       {"parts", Value::Array({ObjectOf({{"type", Value::String(std::string(type))},
                                         {"content", Value::String(std::string(content))}})})}})});
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t hit = s.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(s.substr(at));
  return out;
}

std::chrono::system_clock::time_point TimeFromNumber(double d) {
  if (!std::isfinite(d)) return sys::Now();
  if (d > 1e12) return sys::FromUnixMillis(static_cast<int64_t>(std::trunc(std::min(d, 9.2e18))));
  const double s = std::trunc(d);
  if (std::fabs(s) > 9.2e15) return sys::Now();
  return sys::FromUnixMillis(static_cast<int64_t>(s) * 1000);
}

std::chrono::system_clock::time_point TimeFromModMillis(int64_t ms) {
  return ms > 0 ? sys::FromUnixMillis(ms) : sys::Now();
}

}  // namespace wispen::sessionsync
