// Declarative field mapping between C++ records and JSON. A record states its
// members once, in the order they are written:
//
//   struct ToolInfo { std::string name; std::optional<int64_t> port; };
//   constexpr auto JsonFields(json::Tag<ToolInfo>) {
//     return json::List{json::Field{"name", &ToolInfo::name, json::kOmitEmpty},
//                       json::Field{"port", &ToolInfo::port, json::kOmitEmpty}};
//   }
//
// (declared in the record's own namespace, found by argument lookup). Then
// `Marshal(record)` writes members in that order and `Unmarshal(text, record)`
// reads them back. Member types: std::string (or a text held out of line,
// see `kIsText`), bool, integers, double,
// std::optional, std::vector, std::map<std::string, X> (free-form objects,
// written in byte order of keys), json::Value, and other mapped records.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace wispen::json {

enum class Omit : uint8_t {
  // Always written.
  kNever,
  // Left out when it holds the empty text, zero, false, an absent optional,
  // an empty list or map, or a null `Value`. A mapped record held by value is
  // never empty in this sense: it is written as {} when all its members are.
  kEmpty,
};
inline constexpr Omit kOmitEmpty = Omit::kEmpty;

// One member: its JSON key, the C++ member, and its omit rule.
template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Omit omit = Omit::kNever;
};
template <class C, class M>
Field(const char*, M C::*) -> Field<C, M>;
template <class C, class M>
Field(const char*, M C::*, Omit) -> Field<C, M>;

namespace detail {
template <size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Seq, class... F>
struct FieldSlots;
template <size_t... I, class... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
  constexpr explicit FieldSlots(F... fields) : FieldSlot<I, F>{fields}... {}
};
}  // namespace detail

// A record's field list, what its `JsonFields` returns:
// `return json::List{json::Field{...}, ...};`. A flat list; a std::tuple of
// fields works too, but a tuple of many members resolves its constrained
// constructors level by level, which cost about as much compile time as
// encoding and decoding the record.
template <class... F>
struct List : detail::FieldSlots<std::index_sequence_for<F...>, F...> {
  constexpr List(F... fields)
      : detail::FieldSlots<std::index_sequence_for<F...>, F...>(fields...) {}
};
template <class... F>
List(F...) -> List<F...>;

// Calls `fn(field...)` with every field of a field list (a `List` or a
// std::tuple of fields), in order.
template <class Fn, size_t... I, class... F>
constexpr decltype(auto) ApplyFields(
    Fn&& fn, const detail::FieldSlots<std::index_sequence<I...>, F...>& fields) {
  return std::forward<Fn>(fn)(static_cast<const detail::FieldSlot<I, F>&>(fields).field...);
}
template <class Fn, class... F>
constexpr decltype(auto) ApplyFields(Fn&& fn, const std::tuple<F...>& fields) {
  return std::apply(std::forward<Fn>(fn), fields);
}

// The number of fields of a field list type.
template <class L>
inline constexpr size_t kFieldCount = std::tuple_size_v<L>;
template <class... F>
inline constexpr size_t kFieldCount<List<F...>> = sizeof...(F);

// Field I of a field list.
template <size_t I, class F>
constexpr const F& FieldAt(const detail::FieldSlot<I, F>& slot) {
  return slot.field;
}
template <size_t I, class... F>
constexpr const auto& FieldAt(const std::tuple<F...>& fields) {
  return std::get<I>(fields);
}

// The argument that selects a record's `JsonFields` overload.
template <class T>
struct Tag {};

template <class T>
concept Record = requires {
  JsonFields(Tag<T>{});
};

namespace detail {

// std::optional, or a type with its interface (an optional held out of line).
template <class T>
struct IsOptional
    : std::bool_constant<requires(T& t, const T& c) {
        typename T::value_type;
        { c.has_value() } -> std::same_as<bool>;
        *c;
        t.emplace();
        t.reset();
      }> {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// std::string, or a type holding one that says so with
// `using json_text_type = std::string;` (a text held out of line).
template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string> || requires {
  requires std::is_same_v<typename T::json_text_type, std::string>;
};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// True when the input `key` equals the ASCII `field` key under Unicode
// simple case folding: ASCII letters in either case, and the Kelvin sign and
// long s standing for k and s.
bool EqualFoldKey(std::string_view field, std::string_view key);

Error TypeError(Kind got, std::string_view want);

}  // namespace detail

// True when the omit rule would leave `v` out.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (detail::kIsText<T>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (detail::kIsInteger<T> || std::is_floating_point_v<T>) {
    return v == 0;
  } else if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else {
    static_assert(Record<T>, "type has no JSON mapping");
    return false;
  }
}

template <class T>
void EncodeTo(Writer& w, const T& v);

template <Record T>
void EncodeRecord(Writer& w, const T& record) {
  w.BeginObject();
  ApplyFields(
      [&](const auto&... field) {
        (
            [&] {
              const auto& member = record.*(field.member);
              if (field.omit == Omit::kEmpty && IsEmptyValue(member)) return;
              w.Key(field.key);
              EncodeTo(w, member);
            }(),
            ...);
      },
      JsonFields(Tag<T>{}));
  w.EndObject();
}

// Writes one value of a supported type.
template <class T>
void EncodeTo(Writer& w, const T& v) {
  if constexpr (detail::kIsText<T>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (detail::kIsInteger<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (detail::kIsInteger<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.has_value()) {
      EncodeTo(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) EncodeTo(w, item);
    w.EndArray();
  } else if constexpr (detail::IsMap<T>::value) {
    // std::map orders std::string keys bytewise.
    w.BeginObject();
    for (const auto& [key, item] : v) {
      w.Key(key);
      EncodeTo(w, item);
    }
    w.EndObject();
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Write(v);
  } else {
    static_assert(Record<T>, "type has no JSON mapping");
    EncodeRecord(w, v);
  }
}

namespace detail {

// `Value&` when the decoder may move texts and values out of the source.
template <bool kMove>
using Source = std::conditional_t<kMove, Value&, const Value&>;

template <bool kMove, class T>
Status Decode(Source<kMove> v, T& out);

// Per record type: the keys in declared order and one decoder per member,
// so a key is found by a tight scan and decoded through one switch. The keys
// are held as one run of characters with the end of each, and the decoders
// are reached by index: the tables hold no addresses, so the loader has
// nothing to relocate in them when a program starts.
template <bool kMove, Record T>
struct RecordDecoder {
  static constexpr auto kFields = JsonFields(Tag<T>{});
  static constexpr size_t kCount = kFieldCount<std::remove_const_t<decltype(kFields)>>;
  // What Find answers for a key no member has.
  static constexpr size_t kNone = kCount;

  template <size_t I>
  static Status DecodeMember(Source<kMove> v, T& out) {
    return Decode<kMove>(v, out.*(FieldAt<I>(kFields).member));
  }
  template <size_t... I>
  static Status DecodeAt(size_t index, Source<kMove> v, T& out, std::index_sequence<I...>) {
    Status s;
    static_cast<void>(((index == I ? (s = DecodeMember<I>(v, out), true) : false) || ...));
    return s;
  }
  // Decodes `v` into the member at `index` (an answer of Find).
  static Status DecodeAt(size_t index, Source<kMove> v, T& out) {
    return DecodeAt(index, v, out, std::make_index_sequence<kCount>{});
  }

  template <size_t... I>
  static constexpr size_t KeyBytes(std::index_sequence<I...>) {
    return (size_t{0} + ... + std::string_view(FieldAt<I>(kFields).key).size());
  }
  static constexpr size_t kKeyBytes = KeyBytes(std::make_index_sequence<kCount>{});
  struct KeyTable {
    std::array<char, kKeyBytes + 1> text{};
    // Key i is text[ends[i], ends[i + 1]).
    std::array<uint32_t, kCount + 1> ends{};
  };
  template <size_t... I>
  static constexpr KeyTable MakeKeys(std::index_sequence<I...>) {
    KeyTable t{};
    uint32_t at = 0;
    size_t next = 0;
    [[maybe_unused]] auto add = [&](std::string_view key) {
      for (char c : key) t.text[at++] = c;
      t.ends[++next] = at;
    };
    (add(std::string_view(FieldAt<I>(kFields).key)), ...);
    return t;
  }
  static constexpr KeyTable kKeys = MakeKeys(std::make_index_sequence<kCount>{});
  static constexpr std::string_view Key(size_t i) {
    return {kKeys.text.data() + kKeys.ends[i], kKeys.ends[i + 1] - kKeys.ends[i]};
  }

  // The index of the member for `key`: exact match first, then ignoring
  // case; kNone when none matches.
  static size_t Find(std::string_view key) {
    for (size_t i = 0; i < kCount; ++i) {
      const std::string_view k = Key(i);
      if (k.size() == key.size() && (k.empty() || k[0] == key[0]) && k == key) return i;
    }
    for (size_t i = 0; i < kCount; ++i) {
      if (EqualFoldKey(Key(i), key)) return i;
    }
    return kNone;
  }
};

template <bool kMove, Record T>
Status DecodeRecord(Source<kMove> v, T& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v.kind(), "object");
  using D = RecordDecoder<kMove, T>;
  std::optional<Error> first;
  auto& members = [&]() -> auto& {
    if constexpr (kMove) {
      return v.mutable_members();
    } else {
      return v.members();
    }
  }
  ();
  for (auto& m : members) {
    const size_t index = D::Find(m.key);
    if (index == D::kNone) continue;
    Status s = D::DecodeAt(index, m.value, out);
    if (!s && !first) first = errors::Wrap(s.error(), "{}", D::Key(index));
  }
  if (first) return *first;
  return {};
}

template <bool kMove, class T>
Status Decode(Source<kMove> v, T& out) {
  if constexpr (detail::kIsText<T>) {
    if (v.is_null()) return {};
    if (!v.is_string()) return TypeError(v.kind(), "string");
    if constexpr (kMove) {
      out = std::move(*v.mutable_text());
    } else {
      out = v.text();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) return {};
    if (!v.is_bool()) return TypeError(v.kind(), "bool");
    out = v.AsBool();
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    if (v.is_null()) return {};
    auto n = v.AsInt64();
    if (!v.is_number() || !n || *n < std::numeric_limits<T>::min() ||
        *n > std::numeric_limits<T>::max()) {
      return TypeError(v.kind(), "integer");
    }
    out = static_cast<T>(*n);
  } else if constexpr (kIsInteger<T>) {
    if (v.is_null()) return {};
    auto n = v.AsUint64();
    if (!v.is_number() || !n || *n > std::numeric_limits<T>::max()) {
      return TypeError(v.kind(), "unsigned integer");
    }
    out = static_cast<T>(*n);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_null()) return {};
    auto d = v.AsDouble();
    if (!d) return TypeError(v.kind(), "number");
    out = static_cast<T>(*d);
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out.has_value()) out.emplace();
    return Decode<kMove>(v, *out);
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    if (v.is_null()) return {};
    if (!v.is_array()) return TypeError(v.kind(), "array");
    std::optional<Error> first;
    const size_t n = v.items().size();
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
      Status s = [&] {
        if constexpr (kMove) {
          return Decode<kMove>(v.mutable_items()[i], out[i]);
        } else {
          return Decode<kMove>(v.items()[i], out[i]);
        }
      }();
      if (!s && !first) first = s.error();
    }
    if (first) return *first;
  } else if constexpr (IsMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return TypeError(v.kind(), "object");
    std::optional<Error> first;
    auto& members = [&]() -> auto& {
      if constexpr (kMove) {
        return v.mutable_members();
      } else {
        return v.members();
      }
    }
    ();
    for (auto& m : members) {
      Status s = Decode<kMove>(m.value, out[m.key]);
      if (!s && !first) first = errors::Wrap(s.error(), "{}", m.key);
    }
    if (first) return *first;
  } else if constexpr (std::is_same_v<T, Value>) {
    if constexpr (kMove) {
      out = std::move(v);
    } else {
      out = v;
    }
  } else {
    static_assert(Record<T>, "type has no JSON mapping");
    return DecodeRecord<kMove>(v, out);
  }
  return {};
}

}  // namespace detail

// Reads one value of a supported type into `out`. A record takes each key to
// the member with exactly that key, else to the first whose key matches it
// without ASCII case; unknown keys are ignored and missing members left as
// they are. A member of the wrong type is skipped and the first such failure
// returned after the rest has been read. Null leaves texts, numbers, flags
// and records unchanged, and clears optionals, lists, maps and values.
template <class T>
Status DecodeFrom(const Value& v, T& out) {
  return detail::Decode<false>(v, out);
}
// The same, moving texts and values out of `v` (left valid but unspecified).
template <class T>
Status DecodeFrom(Value&& v, T& out) {
  return detail::Decode<true>(v, out);
}

// The record (or any supported value) as JSON text.
template <class T>
std::string Marshal(const T& v, const WriteOptions& options = {}) {
  Writer w(options);
  EncodeTo(w, v);
  return w.Take();
}

// Parses `text` (exactly one value, see `Parse`) and decodes it into `out`.
template <class T>
Status Unmarshal(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return v.error();
  return DecodeFrom(std::move(*v), out);
}

// Like `Unmarshal`, but every repeated key is decoded in the order read, so
// the last one wins also when the repeats differ in letter case (see
// `ParseOptions::keep_duplicate_keys`).
template <class T>
Status UnmarshalLastWins(std::string_view text, T& out) {
  ParseOptions options;
  options.keep_duplicate_keys = true;
  auto v = Parse(text, options);
  if (!v) return v.error();
  return DecodeFrom(std::move(*v), out);
}

}  // namespace wispen::json
