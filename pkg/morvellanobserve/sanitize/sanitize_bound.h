// An upper bound of a value's JSON encoding, computed by walking the value
// without writing anything, so that the sanitiser encodes an event a second
// time only when the bound says it might be too long. The per-type part of
// the walk (member names and their separators) is fixed at compile time
// from each record's field mapping.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event_json.h"

namespace wispen::morvellanobserve {

namespace detail {

// Deeper values are not bounded; the caller encodes instead.
inline constexpr int kMaxBoundDepth = 100;

// The bytes a JSON name takes quoted, with its colon and the comma after it.
constexpr int64_t NameBound(std::string_view key) {
  int64_t n = 2 + 2;
  for (char c : key) {
    auto b = static_cast<unsigned char>(c);
    n += (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&' || b >= 0x80)
             ? 6
             : 1;
  }
  return n;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<Boxed<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// The fixed part of a record's bound: its members and the bytes each
// member's name takes with its separators, computed once per type.
template <class T>
struct RecordBound {
  static constexpr auto kFields = JsonFields(json::Tag<T>{});
  static constexpr size_t kCount = json::kFieldCount<std::remove_const_t<decltype(kFields)>>;
  static constexpr std::array<int64_t, kCount> kNames = [] {
    std::array<int64_t, kCount> names{};
    size_t i = 0;
    json::ApplyFields([&](const auto&... field) { ((names[i++] = NameBound(field.key)), ...); },
                      kFields);
    return names;
  }();
};

// The running state of one bound: a total, the limit past which the walk
// stops adding, and whether something could not be bounded.
struct SizeBounder {
  int64_t total = 0;
  int64_t limit = 0;
  bool unbounded = false;

  bool Stopped() const { return unbounded || total > limit; }
  static int64_t String(size_t n) { return 6 * static_cast<int64_t>(n) + 2; }

  // A generic JSON value.
  void Any(const json::Value& v, int depth);
  // A map from text to generic values.
  void Object(const std::vector<json::Member>& members, int depth);

  // A value of a mapped type.
  template <class T>
  void Typed(const T& v, int depth) {
    if (Stopped()) return;
    if (depth > kMaxBoundDepth) {
      unbounded = true;
      return;
    }
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, BoxedText>) {
      total += String(v.size());
    } else if constexpr (std::is_same_v<T, bool>) {
      total += 5;
    } else if constexpr (std::is_arithmetic_v<T>) {
      total += 32;
    } else if constexpr (IsOptional<T>::value) {
      if (!v) {
        total += 4;
      } else {
        Typed(*v, depth + 1);
      }
    } else if constexpr (IsVector<T>::value) {
      total += 2;
      for (const auto& item : v) {
        if (Stopped()) return;
        total += 1;
        Typed(item, depth + 1);
      }
    } else if constexpr (IsMap<T>::value) {
      total += 2;
      for (const auto& [key, item] : v) {
        if (Stopped()) return;
        total += 6 * static_cast<int64_t>(key.size()) + 4;
        Typed(item, depth + 1);
      }
    } else if constexpr (std::is_same_v<T, json::Value>) {
      Any(v, depth + 1);
    } else {
      static_assert(json::Record<T>, "type has no JSON mapping");
      total += 2;
      Members(v, depth, std::make_index_sequence<RecordBound<T>::kCount>{});
    }
  }

  template <class T, size_t... I>
  void Members(const T& record, int depth, std::index_sequence<I...>) {
    using R = RecordBound<T>;
    ((Stopped() ? void()
                : (total += R::kNames[I],
                   Typed(record.*(json::FieldAt<I>(R::kFields).member), depth + 1))),
     ...);
  }
};

}  // namespace detail

// An upper bound of the length of `value` encoded as JSON, and whether it is
// at most `limit`. Members left out when empty are counted all the same.
// When the walk meets what it cannot bound (nesting past 100 levels) the
// flag is false; when the total passes the limit the flag is false and the
// total is only a partial sum already above the limit.
template <class T>
std::pair<int64_t, bool> jsonSizeBound(const T& value, int64_t limit) {
  detail::SizeBounder b;
  b.limit = limit;
  b.Typed(value, 0);
  return {b.total, !b.unbounded && b.total <= limit};
}

}  // namespace wispen::morvellanobserve
