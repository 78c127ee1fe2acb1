#include "runtimes/openclaw/discover/status.h"

#include <vector>

#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace wispen::runtimes::openclaw::discover {

namespace {

runtimelog::logscan::LastEvent LastOpenClawOTLPEvent(const std::string& log_path) {
  return runtimelog::logscan::LastHarnessEventByCollectionMethod(log_path, kHarnessName,
                                                                 kCollectionMethod);
}

}  // namespace

std::string EncodeStatus(const Status& s) {
  std::vector<json::Member> m;
  m.push_back({"name", json::Value::String(std::string(kHarnessName))});
  m.push_back({"display_name", json::Value::String("OpenClaw Gateway")});
  m.push_back({"configuration", json::Value::String("gateway_configured")});
  m.push_back({"last_event_observed", json::Value::Bool(s.LastEventObserved)});
  if (!s.LastEventObservedAt.empty()) {
    m.push_back({"last_event_observed_at", json::Value::String(s.LastEventObservedAt)});
  }
  m.push_back({"message", json::Value::String(s.Message)});
  json::WriteOptions in_order;
  in_order.keep_value_order = true;
  return json::Encode(json::Value::Object(std::move(m)), in_order);
}

Status GetStatus(const std::string& log_path) {
  Status s;
  runtimelog::logscan::LastEvent last = LastOpenClawOTLPEvent(log_path);
  if (last.Found) {
    s.LastEventObserved = true;
    if (!last.At.IsZero()) s.LastEventObservedAt = runtimelog::logscan::FormatSeconds(last.At);
    s.Message = std::string(kObservedMessage);
  }
  return s;
}

bool HasOpenClawEventSince(const std::string& log_path, const runtimelog::logscan::Time& since) {
  runtimelog::logscan::LastEvent last = LastOpenClawOTLPEvent(log_path);
  return last.Found && !last.At.IsZero() && !runtimelog::logscan::Before(last.At, since);
}

}  // namespace wispen::runtimes::openclaw::discover
