// The object adapter: turns host records (the event and every record reachable
// from it) into expression values whose members are converted on first read
// and kept per object, reads absent references null-safely, answers `has()`
// by the zero-value rule, and describes the member types to the checker.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/cel/types.h"
#include "lib/cel/value.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/threatrules/engine/schema.h"

namespace wispen::morvellanobserve::threatrules {

class FastAdapter;

// A member read through a slot: its declaration position and its slot
// (numbered from 0 in declaration order among the record's slotted members).
struct FastField {
  size_t index = 0;
  size_t slot = 0;
};

// Hashes names for lookups by string_view without a copy.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A fixed set of names (member and type names, a few dozen at most) to
// values, looked up on every member read of every evaluation: one
// open-addressed table with a short inline hash, probed linearly. The names
// are views of strings that outlive the table (the keys of the maps it
// indexes).
template <class V>
class NameTable {
 public:
  void Build(const std::vector<std::pair<std::string_view, V>>& entries) {
    size_t cap = 8;
    while (cap < entries.size() * 2) cap *= 2;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (const auto& [name, value] : entries) {
      size_t at = Hash(name) & mask_;
      while (slots_[at].used && slots_[at].name != name) at = (at + 1) & mask_;
      slots_[at] = Slot{name, value, true};
    }
  }
  // The value of `name`, or null when the table does not hold it.
  const V* Find(std::string_view name) const {
    if (slots_.empty()) return nullptr;
    for (size_t at = Hash(name) & mask_;; at = (at + 1) & mask_) {
      const Slot& s = slots_[at];
      if (!s.used) return nullptr;
      if (s.name == name) return &s.value;
    }
  }

 private:
  struct Slot {
    std::string_view name;
    V value{};
    bool used = false;
  };
  // The length and the first and last (up to) eight bytes: names that
  // share all three only probe further.
  static size_t Hash(std::string_view s) {
    if (s.empty()) return 0;
    uint64_t head = 0, tail = 0;
    const size_t n = s.size() < 8 ? s.size() : 8;
    std::memcpy(&head, s.data(), n);
    std::memcpy(&tail, s.data() + s.size() - n, n);
    uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ s.size()) * 0xFF51AFD7ED558CCDull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// One registered record type.
struct FastType {
  const FastAdapter* a = nullptr;
  const RecordType* decl = nullptr;
  // The record's expression type name.
  std::string cel;
  // Expression member name to its slot; an empty entry for a member that
  // exists but is not readable (not exported, or of an unsupported type).
  std::unordered_map<std::string, std::optional<FastField>, NameHash, std::equal_to<>> fields;
  // `fields` for lookups, built once every type is registered.
  NameTable<const std::optional<FastField>*> field_index;
  size_t slots = 0;
  // Declaration positions of the members whose type the checker knows, in
  // order: what the size walk visits.
  std::vector<size_t> sized;
  // The visible member names, in declaration order.
  std::vector<std::string> names;
};

// One record as an expression sees it. Used by one evaluation at a time.
class FastObj : public cel::Object {
 public:
  // `rv` null stands for an absent reference: every member reads as absent.
  FastObj(const FastType* t, std::shared_ptr<const HostRecord> rv)
      : t_(t), rv_(std::move(rv)) {}

  std::string_view TypeName() const override { return t_->cel; }
  cel::Value Get(std::string_view field) const override;
  cel::Value Has(std::string_view field) const override;
  bool Equals(const cel::Object& other) const override;
  // True when every member of the record is its zero value.
  bool IsZeroValue() const;

  const FastType& type() const { return *t_; }
  const std::shared_ptr<const HostRecord>& record() const { return rv_; }

 private:
  cel::Value SlotRead(const FastField& f) const;
  const HostValue& Raw(size_t index) const;

  const FastType* t_;
  std::shared_ptr<const HostRecord> rv_;
  mutable std::vector<std::optional<cel::Value>> read_;
};

// The size class of an event variant: four counters bucketed into tiers.
inline constexpr int kSizeClasses = 4 * 6 * 8 * 7;

class FastAdapter {
 public:
  // Registers the schema's root and every record type reachable from it.
  // Fails when a member names a record type the schema does not have.
  static Result<std::shared_ptr<const FastAdapter>> New(const Schema& schema);

  // The root record as a value (a FastObj).
  cel::Value Wrap(std::shared_ptr<const HostRecord> record) const;
  // A member value converted for expressions, null-safe: an absent value of
  // a reference reads as the referenced type's zero value (an empty record,
  // 0, false, ""), an absent timestamp as the Unix epoch, an absent list or
  // map as an empty one.
  cel::Value NativeToValue(const HostValue& v, const HostType& t) const;
  // The type provider for the checker (member types of every record).
  std::shared_ptr<const cel::TypeProvider> provider() const { return provider_; }
  // The expression type name of the root record.
  const std::string& root_type() const { return root_cel_; }
  const FastType* TypeByKey(std::string_view key) const;
  const FastType* TypeByCelName(std::string_view name) const;

  // The size class of a variant whose `e` is `value`: nullopt when it is
  // not a FastObj, holds a value the walk cannot measure, or exceeds the
  // largest tier.
  std::optional<int> SizeClass(const cel::Value& value) const;

  // Whether a member type has a slot (nothing unsupported anywhere in it).
  static bool SupportedType(const HostType& t);
  // The expression type of a member type, or nullopt when it has none.
  static std::optional<cel::Type> CelType(const HostType& t, const Schema& schema);

 private:
  friend class FastObj;
  Status Register(const HostType& t);
  Status RegisterRecord(const std::string& key);
  bool IsZero(const HostValue& v, const HostType& t) const;
  bool Walk(const HostValue& v, int depth, uint64_t counters[4]) const;

  Schema schema_;
  std::string root_cel_;
  std::unordered_map<std::string, std::unique_ptr<FastType>, NameHash, std::equal_to<>> types_;
  NameTable<const FastType*> type_index_;  // types_ for lookups
  std::unordered_map<std::string, const FastType*, NameHash, std::equal_to<>> by_cel_;
  std::shared_ptr<cel::TypeProvider> provider_;
};

}  // namespace wispen::morvellanobserve::threatrules
