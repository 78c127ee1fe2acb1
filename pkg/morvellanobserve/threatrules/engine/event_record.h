// The event record as rule expressions see it: the shape of `Event` and of
// every record reachable from it, and the host record through which the
// adapter reads one event's members (texts are shared with the event, not
// copied).
#pragma once

#include <memory>
#include <string_view>

#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/threatrules/engine/schema.h"

namespace wispen::morvellanobserve::threatrules {

// The package path the event records are declared in.
inline constexpr std::string_view kEventPackage = "wispen/pkg/morvellanobserve";

// `Event` and every record type reachable from it, each member in declaration
// order with its json, cel and spec tags. `Severity` and `Origin` are named
// text types; optional sub-records and numbers are references; untyped JSON
// members have no expression form; internal state is not exported.
Schema EventSchema();

// The key of an event record type by name ("Event", "CommandInfo", ...).
std::string EventTypeKey(std::string_view name);

// The event as a host record. The record keeps the event alive and never
// writes it. An empty list or map member reads as absent: the event keeps
// no difference between an empty list and a missing one (the log leaves
// both out).
std::shared_ptr<const HostRecord> EventRecord(std::shared_ptr<const Event> event);

// The event behind a record made by EventRecord, or null for another record.
const Event* EventOf(const HostRecord& record);

namespace detail {

// Whether an event record measures its sizes for the adapter's size class
// from the event itself (HostRecord::MeasureSizes) rather than through its
// member values. Tests turn it off to compare the two.
inline bool measure_records_in_place = true;

}  // namespace detail

}  // namespace wispen::morvellanobserve::threatrules
