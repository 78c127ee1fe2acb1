#include "pkg/morvellanobserve/threatrules/engine/event_record.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/event/event_json.h"

namespace wispen::morvellanobserve::threatrules {

namespace {

// ---------------------------------------------------------------------------
// Member tables: every member of every record in declaration order, as plain
// rows built at compile time. The schema and the host records walk the rows
// at run time; the code that depends on a member's type is compiled once per
// type (TypeOps), and a member adds only its row and the accessor that finds
// it in its record.

enum class Form {
  kPlain,
  kNamedText,   // a named text type (Severity, Origin)
  kUnexported,  // internal state: no json tag, not visible
};

// Where a value sits in the event: the JSON path of the member and the
// lists the decoded line held empty. Items of lists have no path.
struct Where {
  const PresentLists* present = nullptr;
  std::string path;

  Where Child(std::string_view json_tag) const {
    if (present == nullptr || present->empty()) return {};
    Where w{present, path};
    if (!w.path.empty()) w.path += '.';
    w.path += json_tag.substr(0, json_tag.find(','));
    return w;
  }
};

// What the schema and the host records do with a member of one type.
struct TypeOps {
  HostType (*type)(Schema& s);
  HostValue (*value)(const std::shared_ptr<const void>& owner, const void* v, const Where& where);
  bool (*sizes)(const void* v, int depth, uint64_t counters[4], const HostRecord::SizedMembers& of);
};

template <class T>
HostType TypeOfMember(Schema& s);
template <class T>
HostValue ValueOfMember(const std::shared_ptr<const void>& owner, const void* v,
                        const Where& where);

template <class T>
bool SizesOfMember(const void* v, int depth, uint64_t counters[4], const HostRecord::SizedMembers& of);

template <class T>
inline constexpr TypeOps kOps{&TypeOfMember<T>, &ValueOfMember<T>, &SizesOfMember<T>};

// One member: its name, its tags, its type's operations and the accessor
// that finds it in a record.
struct Row {
  std::string_view name;
  std::string_view json;
  std::string_view cel;
  std::string_view spec;
  Form form;
  const TypeOps* ops;
  const void* (*field)(const void* rec);
};

template <class P>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
  using Type = T;
};

template <auto P>
const void* FieldAt(const void* rec) {
  using R = typename MemberPointer<decltype(P)>::Record;
  return &(static_cast<const R*>(rec)->*P);
}

template <auto P>
constexpr Row MakeRow(std::string_view name, std::string_view json, std::string_view cel,
                      std::string_view spec, Form form) {
  using T = typename MemberPointer<decltype(P)>::Type;
  return Row{name, json, cel, spec, form, &kOps<T>, &FieldAt<P>};
}

template <auto P>
constexpr Row M(std::string_view name, std::string_view json, std::string_view cel = {},
                std::string_view spec = {}) {
  return MakeRow<P>(name, json, cel, spec, Form::kPlain);
}

template <auto P>
constexpr Row Named(std::string_view name, std::string_view json) {
  return MakeRow<P>(name, json, {}, {}, Form::kNamedText);
}

template <auto P>
constexpr Row Unexported(std::string_view name) {
  return MakeRow<P>(name, {}, {}, {}, Form::kUnexported);
}

// Desc<R>::kName and Desc<R>::Members() for each record type R.
template <class R>
struct Desc {};

#include "pkg/morvellanobserve/threatrules/engine/event_record_rows.inc"

template <class T>
concept Record = requires {
  Desc<T>::Members();
};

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
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};

template <Record R>
const std::string& KeyOf() {
  static const std::string key = EventTypeKey(Desc<R>::kName);
  return key;
}

// A short text held inside its row, so that the kept rows hold no address
// and sit in read-only data that the loader leaves alone at start.
template <size_t N>
struct InlineText {
  char chars[N] = {};
  uint8_t size = 0;

  static constexpr InlineText Of(std::string_view text) {
    if (text.size() > N) throw "a member table text is longer than its row has room for";
    InlineText t;
    for (size_t i = 0; i < text.size(); ++i) t.chars[i] = text[i];
    t.size = static_cast<uint8_t>(text.size());
    return t;
  }
  constexpr std::string_view view() const { return {chars, size}; }
};

// The kept form of a row: its texts and form, then (in a table of their
// own, so the few addresses of a record's members lie together) its type's
// operations and accessor.
struct RowText {
  InlineText<32> name;
  InlineText<40> json;
  InlineText<32> cel;
  InlineText<8> spec;
  Form form;
};
struct RowCalls {
  const TypeOps* ops;
  const void* (*field)(const void* rec);
};

template <size_t N>
constexpr std::array<RowText, N> TextsOf(const std::array<Row, N>& rows) {
  std::array<RowText, N> out{};
  for (size_t i = 0; i < N; ++i) {
    out[i] = RowText{InlineText<32>::Of(rows[i].name), InlineText<40>::Of(rows[i].json),
                     InlineText<32>::Of(rows[i].cel), InlineText<8>::Of(rows[i].spec),
                     rows[i].form};
  }
  return out;
}

template <size_t N>
constexpr std::array<RowCalls, N> CallsOf(const std::array<Row, N>& rows) {
  std::array<RowCalls, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = RowCalls{rows[i].ops, rows[i].field};
  return out;
}

// One record type: its name, its key and its rows in declaration order
// (texts[i] and calls[i] are member i).
struct RecordDesc {
  std::string_view name;
  const std::string& (*key)();
  std::span<const RowText> texts;
  std::span<const RowCalls> calls;
};

template <Record R>
constexpr RecordDesc MakeDesc();

template <Record R>
inline constexpr RecordDesc kDesc = MakeDesc<R>();

// ---------------------------------------------------------------------------
// The schema.

void AddRecord(Schema& s, const RecordDesc& desc);

template <class T>
HostType HostTypeOf(Schema& s) {
  using K = HostType::Kind;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, BoxedText>) {
    return HostType::Of(K::kString);
  } else if constexpr (std::is_same_v<T, bool>) {
    return HostType::Of(K::kBool);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return HostType::Of(K::kInt);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return HostType::Of(K::kUint);
  } else if constexpr (std::is_same_v<T, double>) {
    return HostType::Of(K::kDouble);
  } else if constexpr (IsOptional<T>::value) {
    return HostType::Pointer(HostTypeOf<typename T::value_type>(s));
  } else if constexpr (IsVector<T>::value) {
    return HostType::List(HostTypeOf<typename T::value_type>(s));
  } else if constexpr (IsMap<T>::value) {
    return HostType::Map(HostTypeOf<typename T::key_type>(s),
                         HostTypeOf<typename T::mapped_type>(s));
  } else if constexpr (Record<T>) {
    AddRecord(s, kDesc<T>);
    return HostType::Record(KeyOf<T>());
  } else {
    // json::Value, and the pair an internal member keeps: no expression form.
    return HostType::Of(K::kUntyped);
  }
}

void AddRecord(Schema& s, const RecordDesc& desc) {
  const std::string& key = desc.key();
  if (s.Find(key)) return;
  // Listed before its members so that a member referring back stops here.
  size_t at = s.types.size();
  s.types.push_back(RecordType{std::string(kEventPackage), std::string(desc.name), {}});
  std::vector<MemberDecl> members;
  members.reserve(desc.texts.size());
  for (size_t i = 0; i < desc.texts.size(); ++i) {
    const RowText& mem = desc.texts[i];
    MemberDecl d;
    d.name = std::string(mem.name.view());
    d.exported = mem.form != Form::kUnexported;
    if (d.exported) d.json = std::string(mem.json.view());
    if (!mem.cel.view().empty()) d.cel = std::string(mem.cel.view());
    d.spec = std::string(mem.spec.view());
    d.type = mem.form == Form::kNamedText ? HostType::Of(HostType::Kind::kNamedString)
                                          : desc.calls[i].ops->type(s);
    members.push_back(std::move(d));
  }
  s.types[at].members = std::move(members);
}

// True when the logged members of the table are, in order, the members of
// the record's JsonFields with the same keys and omit rules: a member added
// to the log but not here fails the build.
// Records without a JSON mapping pass trivially, so the mappings must be in
// sight here or the check would silently check nothing.
static_assert(json::Record<Event>, "event_json.h must be included for the JsonFields check");
template <Record R>
constexpr bool AgreesWithJson() {
  if constexpr (!json::Record<R>) {
    return true;
  } else {
    std::string_view tags[64];
    size_t n = 0;
    for (const Row& m : Desc<R>::Members()) {
      if (m.form != Form::kUnexported && m.json != "-") tags[n++] = m.json;
    }
    bool ok = true;
    size_t k = 0;
    json::ApplyFields(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (k >= n) {
              ok = false;
              return;
            }
            std::string_view tag = tags[k++];
            std::string_view key = tag.substr(0, tag.find(','));
            bool omit = tag.ends_with(",omitempty");
            if (key != field.key || omit != (field.omit == json::kOmitEmpty)) ok = false;
          };
          (one(f), ...);
        },
        JsonFields(json::Tag<R>{}));
    return ok && k == n;
  }
}

// ---------------------------------------------------------------------------
// Host records over the event.

class RecordView;

// The value of one member; `owner` keeps the event alive for aliased texts.
template <class T>
HostValue ValueOf(const std::shared_ptr<const void>& owner, const T& v, const Where& where = {}) {
  if constexpr (std::is_same_v<T, std::string>) {
    return HostValue::String(std::shared_ptr<const std::string>(owner, &v));
  } else if constexpr (std::is_same_v<T, BoxedText>) {
    // The empty text of an unset member is a static that outlives the event.
    return HostValue::String(std::shared_ptr<const std::string>(owner, &v.str()));
  } else if constexpr (std::is_same_v<T, bool>) {
    return HostValue::Bool(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return HostValue::Int(v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return HostValue::Uint(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return HostValue::Double(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return HostValue::Absent();
    return ValueOf(owner, *v, where);
  } else if constexpr (IsVector<T>::value) {
    // An empty list is absent unless the decoded line held it.
    if (v.empty()) {
      if (where.present != nullptr && where.present->Has(where.path)) return HostValue::List({});
      return HostValue::Absent();
    }
    std::vector<HostValue> items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(ValueOf(owner, item));
    return HostValue::List(std::move(items));
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return HostValue::Absent();
    HostValue out;
    out.kind = HostValue::Kind::kMap;
    out.entries.reserve(v.size());
    for (const auto& [k, val] : v) out.entries.emplace_back(ValueOf(owner, k), ValueOf(owner, val));
    return out;
  } else if constexpr (Record<T>) {
    return HostValue::Record(std::make_shared<const RecordView>(owner, &kDesc<T>, &v, where));
  } else if constexpr (std::is_same_v<T, json::Value>) {
    if (v.is_null()) return HostValue::Absent();
    HostValue out;
    out.kind = HostValue::Kind::kUntyped;
    return out;
  } else {
    HostValue out;
    out.kind = HostValue::Kind::kUntyped;
    return out;
  }
}

// The sizes the adapter's size class counts of one member, as its walk over
// the member's value (ValueOf above) would count them: texts by length at
// depth 0 and 1 (counters 0) or deeper (1), lists and maps by length at
// depth 0 (2) or deeper (3), records through their sized members; false for
// what the walk refuses (an untyped value, a record type it does not know).
template <class T>
bool SizesOf(const T& v, int depth, uint64_t c[4], const HostRecord::SizedMembers& of);

inline void CountText(size_t size, int depth, uint64_t c[4]) {
  uint64_t& slot = depth <= 1 ? c[0] : c[1];
  slot = std::max<uint64_t>(slot, size);
}

inline void CountItems(size_t n, int depth, uint64_t c[4]) {
  uint64_t& slot = depth == 0 ? c[2] : c[3];
  slot = std::max<uint64_t>(slot, n);
}

bool RecordSizes(const RecordDesc* desc, const void* rec, const std::vector<size_t>& sized, int depth,
                 uint64_t c[4], const HostRecord::SizedMembers& of) {
  for (size_t i : sized) {
    // A member past the record's own is absent, which counts nothing.
    if (i >= desc->calls.size()) continue;
    const RowCalls& m = desc->calls[i];
    if (!m.ops->sizes(m.field(rec), depth, c, of)) return false;
  }
  return true;
}

template <class T>
bool SizesOf(const T& v, int depth, uint64_t c[4], const HostRecord::SizedMembers& of) {
  if constexpr (std::is_same_v<T, std::string>) {
    CountText(v.size(), depth, c);
    return true;
  } else if constexpr (std::is_same_v<T, BoxedText>) {
    CountText(v.str().size(), depth, c);
    return true;
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                       std::is_same_v<T, double>) {
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    return SizesOf(*v, depth, c, of);
  } else if constexpr (IsVector<T>::value) {
    // An empty list is absent or an empty list: either counts nothing.
    if (v.empty()) return true;
    CountItems(v.size(), depth, c);
    for (const auto& item : v)
      if (!SizesOf(item, depth + 1, c, of)) return false;
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return true;
    CountItems(v.size(), depth, c);
    for (const auto& [k, val] : v)
      if (!SizesOf(k, depth + 1, c, of) || !SizesOf(val, depth + 1, c, of)) return false;
    return true;
  } else if constexpr (Record<T>) {
    const std::vector<size_t>* sized = of.Find(KeyOf<T>());
    if (sized == nullptr) return false;
    return RecordSizes(&kDesc<T>, &v, *sized, depth, c, of);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return v.is_null();
  } else {
    return false;
  }
}

// One record of the event. Each member value is built on its first read
// (once, also when several evaluations read it at the same time) and kept:
// a rule reads a few members of a few records, so the others (and the
// sub-records behind them) are never built.
class RecordView final : public HostRecord {
 public:
  RecordView(std::shared_ptr<const void> owner, const RecordDesc* desc, const void* rec,
             Where where)
      : owner_(std::move(owner)), desc_(desc), rec_(rec), where_(std::move(where)) {}

  std::string_view TypeKey() const override { return desc_->key(); }
  std::optional<bool> MeasureSizes(const std::vector<size_t>& sized, int depth, uint64_t counters[4],
                                   const SizedMembers& of) const override {
    if (!detail::measure_records_in_place) return std::nullopt;
    return RecordSizes(desc_, rec_, sized, depth, counters, of);
  }
  const RecordDesc* desc() const { return desc_; }
  const void* rec() const { return rec_; }

  ~RecordView() override {
    if (!members_) return;
    for (size_t i = 0; i < desc_->texts.size(); ++i) delete members_[i].load(std::memory_order_relaxed);
  }

  const HostValue& Member(size_t index) const override {
    static const HostValue kAbsent;
    const size_t n = desc_->texts.size();
    if (index >= n) return kAbsent;
    if (!sized_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      if (!sized_.load(std::memory_order_relaxed)) {
        members_ = std::make_unique<std::atomic<const HostValue*>[]>(n);
        sized_.store(true, std::memory_order_release);
      }
    }
    // A member's value is made once and never moves, so a reference handed
    // out stays valid while the record lives.
    const HostValue* v = members_[index].load(std::memory_order_acquire);
    if (v == nullptr) {
      std::lock_guard lock(mu_);
      v = members_[index].load(std::memory_order_relaxed);
      if (v == nullptr) {
        const RowCalls& m = desc_->calls[index];
        v = new HostValue(m.ops->value(owner_, m.field(rec_), where_.Child(desc_->texts[index].json.view())));
        members_[index].store(v, std::memory_order_release);
      }
    }
    return *v;
  }

 private:
  std::shared_ptr<const void> owner_;
  const RecordDesc* desc_;
  const void* rec_;
  Where where_;
  mutable std::atomic<bool> sized_{false};
  mutable std::mutex mu_;
  mutable std::unique_ptr<std::atomic<const HostValue*>[]> members_;  // owned; null until read
};

// ---------------------------------------------------------------------------
// Building the rows.

template <class T>
HostType TypeOfMember(Schema& s) {
  return HostTypeOf<T>(s);
}

template <class T>
HostValue ValueOfMember(const std::shared_ptr<const void>& owner, const void* v,
                        const Where& where) {
  return ValueOf(owner, *static_cast<const T*>(v), where);
}

template <class T>
bool SizesOfMember(const void* v, int depth, uint64_t counters[4], const HostRecord::SizedMembers& of) {
  return SizesOf(*static_cast<const T*>(v), depth, counters, of);
}

template <Record R>
inline constexpr auto kRowTexts = TextsOf(Desc<R>::Members());
template <Record R>
inline constexpr auto kRowCalls = CallsOf(Desc<R>::Members());

template <Record R>
constexpr RecordDesc MakeDesc() {
  static_assert(AgreesWithJson<R>(), "the member table disagrees with the record's JsonFields");
  return RecordDesc{Desc<R>::kName, &KeyOf<R>, kRowTexts<R>, kRowCalls<R>};
}

}  // namespace

std::string EventTypeKey(std::string_view name) {
  return std::string(kEventPackage) + "." + std::string(name);
}

Schema EventSchema() {
  Schema s;
  s.root = KeyOf<Event>();
  AddRecord(s, kDesc<Event>);
  return s;
}

std::shared_ptr<const HostRecord> EventRecord(std::shared_ptr<const Event> event) {
  if (!event) return nullptr;
  const Event* rec = event.get();
  return std::make_shared<const RecordView>(std::move(event), &kDesc<Event>, rec,
                                            Where{&rec->present_lists, ""});
}

const Event* EventOf(const HostRecord& record) {
  auto* r = dynamic_cast<const RecordView*>(&record);
  if (r != nullptr && r->desc() == &kDesc<Event>) return static_cast<const Event*>(r->rec());
  return nullptr;
}

}  // namespace wispen::morvellanobserve::threatrules
