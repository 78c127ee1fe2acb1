// The event's JSON encoding, kept apart from its decoding so that each
// translation unit instantiates only one direction of the field mapping.
#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lib/json/append.h"
#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/event/event_json.h"
#include "pkg/morvellanobserve/event/subrecord_json.h"

namespace wispen::morvellanobserve {

namespace {

// MarshalEvent writes every line the writers append, so it walks the field
// mapping itself, straight into one string: each record key is written with
// its quotes and colon as one constant built at compile time, and commas
// follow from the member order, with no writer state to consult. The bytes
// are json::Marshal's (compact form): text through json::AppendQuoted, the
// same omit rules, free-form keys in byte order, generic values as
// json::Encode writes them.

// A key the writer copies as it stands: printable ASCII that needs no escape.
constexpr bool PlainKey(std::string_view key) {
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

template <class T>
using FieldsOf = decltype(JsonFields(json::Tag<T>{}));

// `?"key":` of member I of record T, where `?` is replaced by the brace
// that opens the record or the comma that follows an earlier member.
template <class T, size_t I>
constexpr auto kQuotedKey = [] {
  constexpr std::string_view key = json::FieldAt<I>(JsonFields(json::Tag<T>{})).key;
  static_assert(PlainKey(key), "a record key that needs escaping");
  std::array<char, key.size() + 4> out{};
  out[0] = ',';
  out[1] = '"';
  for (size_t i = 0; i < key.size(); ++i) out[i + 2] = key[i];
  out[key.size() + 2] = '"';
  out[key.size() + 3] = ':';
  return out;
}();

class LineEncoder {
 public:
  explicit LineEncoder(std::string& out) : out_(out) {}

  template <class T>
  void Value(const T& v) {
    if constexpr (json::detail::kIsText<T>) {
      Text(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v) {
        Put("true", 4);
      } else {
        Put("false", 5);
      }
    } else if constexpr (json::detail::kIsInteger<T> && std::is_signed_v<T>) {
      Digits(static_cast<int64_t>(v));
    } else if constexpr (json::detail::kIsInteger<T>) {
      Digits(static_cast<uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      out_ += json::FormatDouble(static_cast<double>(v));
    } else if constexpr (json::detail::IsOptional<T>::value) {
      if (v.has_value()) {
        Value(*v);
      } else {
        Put("null", 4);
      }
    } else if constexpr (json::detail::IsVector<T>::value) {
      out_ += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out_ += ',';
        first = false;
        Value(item);
      }
      out_ += ']';
    } else if constexpr (json::detail::IsMap<T>::value) {
      out_ += '{';
      bool first = true;
      for (const auto& [key, item] : v) {
        if (!first) out_ += ',';
        first = false;
        json::AppendQuoted(out_, key);
        out_ += ':';
        Value(item);
      }
      out_ += '}';
    } else if constexpr (std::is_same_v<T, json::Value>) {
      json::AppendEncoded(out_, v);
    } else {
      static_assert(json::Record<T>, "type has no JSON mapping");
      Record(v, std::make_index_sequence<json::kFieldCount<FieldsOf<T>>>{});
    }
  }

 private:
  void Text(std::string_view s) { json::AppendQuoted(out_, s); }

  // Appends the `n` bytes of a literal, whose length is known here (a
  // literal chosen at run time would be measured again on every append).
  void Put(const char* p, size_t n) { out_.append(p, n); }

  template <class N>
  void Digits(N n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;
    out_.append(buf, end);
  }

  template <class T, size_t... I>
  void Record(const T& record, std::index_sequence<I...>) {
    static constexpr FieldsOf<T> kFields = JsonFields(json::Tag<T>{});
    // The first member written opens the record along with its key.
    bool first = true;
    (Member<T, I>(record, json::FieldAt<I>(kFields), first), ...);
    if (first) {
      Put("{}", 2);
    } else {
      out_ += '}';
    }
  }

  template <class T, size_t I, class F>
  void Member(const T& record, const F& field, bool& first) {
    const auto& member = record.*(field.member);
    if (field.omit == json::Omit::kEmpty && json::IsEmptyValue(member)) return;
    const size_t at = out_.size();
    constexpr std::string_view key(kQuotedKey<T, I>.data(), kQuotedKey<T, I>.size());
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (json::detail::kIsText<M>) {
      // A text member's key and its text grow the line once.
      json::AppendRawThenQuoted(out_, key, member);
    } else {
      Put(key.data(), key.size());
    }
    if (first) out_[at] = '{';
    first = false;
    if constexpr (!json::detail::kIsText<M>) Value(member);
  }

  std::string& out_;
};

}  // namespace

std::string MarshalEvent(const Event& event) {
  std::string out;
  out.reserve(1024);
  LineEncoder(out).Value(event);
  return out;
}

void EncodeEvent(json::Writer& w, const Event& event) { json::EncodeTo(w, event); }

// The sub-records' encoders are instantiated above as members of the event.
std::string MarshalSubRecord(const ErrorInfo& record) { return json::Marshal(record); }
std::string MarshalSubRecord(const RunInfo& record) { return json::Marshal(record); }
std::string MarshalSubRecord(const HandoffInfo& record) { return json::Marshal(record); }
std::string MarshalSubRecord(const MCPInfo& record) { return json::Marshal(record); }
std::string MarshalSubRecord(const SystemContextInfo& record) { return json::Marshal(record); }
std::string MarshalSubRecord(const VCSInfo& record) { return json::Marshal(record); }
std::string MarshalSubRecord(const GenAIInfo& record) { return json::Marshal(record); }

}  // namespace wispen::morvellanobserve
