// A stand-in for the event record: the shape of a small event (timestamp,
// sequence, event id and action, session, prompt, command with derived parsed
// commands, tool with a hidden argument, gen_ai with an untyped member,
// content with excerpts) and a record that holds its members by name, like a
// decoded JSON object. Tests use it for shapes the event record lacks (maps,
// hidden and unsupported members) and to count member reads.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/morvellanobserve/threatrules/engine/schema.h"

namespace wispen::morvellanobserve::threatrules {

// The package path the stand-in records are declared in.
inline constexpr std::string_view kStandInPackage = "wispen/pkg/morvellanobserve";

Schema StandInEventSchema();

// The key of a stand-in record type by name ("Event", "Command", ...).
std::string StandInKey(std::string_view name);

// A record whose members are set by their JSON or expression name; unset
// members are absent. Counts member reads, so tests can see conversions.
class StandInRecord : public HostRecord {
 public:
  StandInRecord(const Schema& schema, std::string_view type_name);
  // A copy with its own read count (for fillers that work on copies).
  StandInRecord(const StandInRecord& other)
      : key_(other.key_), type_(other.type_), members_(other.members_) {}
  StandInRecord& operator=(const StandInRecord&) = delete;

  // Sets a member by its expression name, or by its declared name.
  StandInRecord& Set(std::string_view name, HostValue value);
  StandInRecord& Set(std::string_view name, std::shared_ptr<const HostRecord> record);

  std::string_view TypeKey() const override { return key_; }
  const HostValue& Member(size_t index) const override;

  int reads() const { return reads_.load(); }

 private:
  std::string key_;
  const RecordType* type_;
  std::vector<HostValue> members_;
  mutable std::atomic<int> reads_{0};
};

}  // namespace wispen::morvellanobserve::threatrules
