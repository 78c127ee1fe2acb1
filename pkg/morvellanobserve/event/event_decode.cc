// The event's JSON decoding, kept apart from its encoding so that each
// translation unit instantiates only one direction of the field mapping,
// and the record of which lists the line held empty (the decoded lists alone
// cannot tell an empty list from a missing one).
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/event/event_json.h"
#include "pkg/morvellanobserve/event/subrecord_json.h"

namespace wispen::morvellanobserve {

namespace {

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// The record an optional member holds, or void.
template <class T>
struct Held {
  using type = void;
};
template <class T>
struct Held<std::optional<T>> {
  using type = T;
};
template <class T>
struct Held<Boxed<T>> {
  using type = T;
};

template <class T>
constexpr bool MayHoldList();

template <json::Record R>
constexpr bool RecordMayHoldList() {
  return json::ApplyFields(
      [](const auto&... f) {
        return (MayHoldList<std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>>() ||
                ...);
      },
      JsonFields(json::Tag<R>{}));
}

// True when a member of type T may hold a list of its own at some depth
// (lists inside list items have no path and are not followed).
template <class T>
constexpr bool MayHoldList() {
  if constexpr (IsList<T>::value) {
    return true;
  } else if constexpr (!std::is_void_v<typename Held<T>::type>) {
    return MayHoldList<typename Held<T>::type>();
  } else if constexpr (json::Record<T>) {
    return RecordMayHoldList<T>();
  } else {
    return false;
  }
}

template <json::Record R>
void MarkLists(const json::Value& object, std::string& path, PresentLists& out);

// Follows one member the way the decoder reads it into a T.
template <class T>
void MarkMember(const json::Value& v, std::string& path, PresentLists& out) {
  if constexpr (IsList<T>::value) {
    // The decoder clears the list first: only an empty array leaves it
    // present and empty; null or a value of another kind leaves none.
    out.Set(path, v.is_array() && v.items().empty());
  } else if constexpr (!std::is_void_v<typename Held<T>::type>) {
    // null resets the optional record; an object is read into it.
    if (v.is_null()) out.ClearBelow(path);
    if (v.is_object()) MarkLists<typename Held<T>::type>(v, path, out);
  } else if constexpr (json::Record<T>) {
    if (v.is_object()) MarkLists<T>(v, path, out);
  }
}

template <json::Record R, size_t... I>
void MarkField(size_t index, const json::Value& v, std::string& path, PresentLists& out,
               std::index_sequence<I...>) {
  static constexpr auto kFields = JsonFields(json::Tag<R>{});
  (
      [&] {
        using T =
            std::remove_cvref_t<decltype(std::declval<R&>().*(json::FieldAt<I>(kFields).member))>;
        if constexpr (MayHoldList<T>()) {
          if (index == I) MarkMember<T>(v, path, out);
        }
      }(),
      ...);
}

template <json::Record R>
constexpr auto KeysOf() {
  constexpr auto fields = JsonFields(json::Tag<R>{});
  return json::ApplyFields(
      [](const auto&... f) {
        return std::array<std::string_view, sizeof...(f)>{f.key...};
      },
      fields);
}

// The member a key is decoded into: exact match first, then ignoring case,
// as the decoder matches; the field count when none.
template <json::Record R>
size_t FieldIndex(std::string_view key) {
  static constexpr auto kKeys = KeysOf<R>();
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return i;
  }
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (json::detail::EqualFoldKey(kKeys[i], key)) return i;
  }
  return kKeys.size();
}

// Walks the members of one object in order, so that a later spelling of a
// member overrides an earlier one just as it does in decoding.
template <json::Record R>
void MarkLists(const json::Value& object, std::string& path, PresentLists& out) {
  static constexpr auto kKeys = KeysOf<R>();
  constexpr size_t n = kKeys.size();
  const size_t base = path.size();
  for (const json::Member& m : object.members()) {
    const size_t index = FieldIndex<R>(m.key);
    if (index == n) continue;
    path.resize(base);
    if (base != 0) path += '.';
    path += kKeys[index];
    MarkField<R>(index, m.value, path, out, std::make_index_sequence<n>{});
  }
  path.resize(base);
}

}  // namespace

Result<Event> UnmarshalEvent(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return v.error();
  PresentLists present;
  if (v->is_object()) {
    std::string path;
    MarkLists<Event>(*v, path, present);
  }
  Event event;
  Status s = json::DecodeFrom(std::move(*v), event);
  if (!s) return s.error();
  event.present_lists = std::move(present);
  return event;
}

// The sub-records' decoders are instantiated by UnmarshalEvent as members of
// the event.
Status DecodeSubRecord(json::Value&& value, ErrorInfo& out) {
  return json::DecodeFrom(std::move(value), out);
}
Status DecodeSubRecord(json::Value&& value, RunInfo& out) {
  return json::DecodeFrom(std::move(value), out);
}
Status DecodeSubRecord(json::Value&& value, HandoffInfo& out) {
  return json::DecodeFrom(std::move(value), out);
}
Status DecodeSubRecord(json::Value&& value, MCPInfo& out) {
  return json::DecodeFrom(std::move(value), out);
}
Status DecodeSubRecord(json::Value&& value, SystemContextInfo& out) {
  return json::DecodeFrom(std::move(value), out);
}
Status DecodeSubRecord(json::Value&& value, VCSInfo& out) {
  return json::DecodeFrom(std::move(value), out);
}
Status DecodeSubRecord(json::Value&& value, GenAIInfo& out) {
  return json::DecodeFrom(std::move(value), out);
}

}  // namespace wispen::morvellanobserve
