// How rule expressions see host records: the declared shape of each record
// type reachable from the event (members in declaration order with their
// tags and types), the values a record hands over for its members, and the
// naming rules that turn record and member names into expression names.
// Knows nothing of the concrete event record: that registers its shape here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/cel/value.h"

namespace wispen::morvellanobserve::threatrules {

// The declared type of a member.
struct HostType {
  enum class Kind {
    kString,
    kNamedString,  // a named text type such as Severity; read as a string
    kBool,
    kInt,
    kUint,
    kDouble,
    kBytes,
    kTimestamp,
    kRecord,   // a record held by value
    kPointer,  // an optional reference (to `elem`)
    kList,     // of `elem`
    kMap,      // from `key` to `elem`
    kUntyped,  // an untyped JSON value: not visible to expressions
    kUnsupported,  // an address, complex number, channel or function
  };
  Kind kind = Kind::kString;
  // kRecord: the record type's key (see RecordType::Key).
  std::string record;
  std::shared_ptr<const HostType> elem;
  std::shared_ptr<const HostType> key;

  static HostType Of(Kind k) { return HostType{k, {}, nullptr, nullptr}; }
  static HostType Record(std::string key) { return HostType{Kind::kRecord, std::move(key), {}, {}}; }
  static HostType Pointer(HostType elem);
  static HostType List(HostType elem);
  static HostType Map(HostType key, HostType value);
};

// One member as declared: its own name, its tags and its type.
struct MemberDecl {
  std::string name;
  // The full `json` tag text ("command,omitempty"), or nullopt without one.
  std::optional<std::string> json;
  // The full `cel` tag text, or nullopt without one.
  std::optional<std::string> cel;
  // The `spec` tag ("v2.1": the rule spec version from which expressions
  // may name the member), or empty.
  std::string spec;
  bool exported = true;
  HostType type;
};

// A record type: the package path it is declared in, its name and members.
struct RecordType {
  std::string package_path;
  std::string name;
  std::vector<MemberDecl> members;

  // Identity used by HostType::record: package path, '.', name.
  std::string Key() const { return package_path + "." + name; }
};

// Every record type reachable from the root, and the root's key.
struct Schema {
  std::string root;
  std::vector<RecordType> types;

  const RecordType* Find(std::string_view key) const;
};

// The expression name of a record type: the last element of its package
// path, a point, and its name ("morvellanobserve.Event").
std::string CelObjectTypeName(const RecordType& type);

// The expression name of a member: the first element of its `cel` tag when
// present and not empty; else the first element of its `json` tag when that
// tag is present (possibly empty); else its declared name. An empty result
// or "-" means the member is not visible.
std::string CelFieldName(const MemberDecl& member);

class HostRecord;

struct HostEntry;

// What a record hands over for one member.
struct HostValue {
  enum class Kind {
    kAbsent,  // a missing reference, a missing list or map, the zero timestamp
    kString,
    kBool,
    kInt,
    kUint,
    kDouble,
    kBytes,
    kTimestamp,
    kRecord,
    kList,
    kMap,
    kUntyped,
  };
  Kind kind = Kind::kAbsent;
  // kString, kBytes: never null for those kinds. A record may alias its own
  // storage (shared_ptr's aliasing constructor) so reads need no copy.
  std::shared_ptr<const std::string> text;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  cel::TimeParts time;
  std::shared_ptr<const HostRecord> record;
  std::vector<HostValue> items;                            // kList
  std::vector<HostEntry> entries;                          // kMap

  static HostValue Absent();
  static HostValue String(std::string s);
  static HostValue String(std::shared_ptr<const std::string> s);
  static HostValue Bytes(std::string s);
  static HostValue Bool(bool b);
  static HostValue Int(int64_t i);
  static HostValue Uint(uint64_t u);
  static HostValue Double(double d);
  static HostValue Timestamp(cel::TimeParts t);
  static HostValue Record(std::shared_ptr<const HostRecord> r);
  static HostValue List(std::vector<HostValue> items);
};

// One entry of a map value (named as the pair it replaces; a pair of the
// class being defined is not a complete type in every compiler).
struct HostEntry {
  HostValue first;
  HostValue second;
};

inline HostValue HostValue::Absent() { return {}; }

// A record value. Immutable once handed to the adapter: rule evaluation
// never writes the event it is given.
class HostRecord {
 public:
  virtual ~HostRecord() = default;
  // The key of its record type (RecordType::Key).
  virtual std::string_view TypeKey() const = 0;
  // The member at declaration position `index` of its record type. The
  // reference stays valid as long as the record; a record may build its
  // member values on first request and keep them.
  virtual const HostValue& Member(size_t index) const = 0;

  // The members the adapter's size class measures of each record type
  // (SizedMembers::Find: null for a type it does not know).
  struct SizedMembers {
    const void* context = nullptr;
    const std::vector<size_t>* (*find)(const void* context, std::string_view type_key) = nullptr;
    const std::vector<size_t>* Find(std::string_view key) const { return find(context, key); }
  };
  // Folds the sizes of the members at `sized` into `counters` as the
  // adapter's walk over Member(i) does (texts, then lists and maps, by
  // depth; nested records by their own sized members), without building
  // the member values: whether every member could be measured (false for an
  // untyped value or a record type `of` does not know), or nullopt when the
  // record cannot tell (the walk then asks the members).
  virtual std::optional<bool> MeasureSizes(const std::vector<size_t>& sized, int depth, uint64_t counters[4],
                                           const SizedMembers& of) const {
    (void)sized, (void)depth, (void)counters, (void)of;
    return std::nullopt;
  }
};

}  // namespace wispen::morvellanobserve::threatrules
