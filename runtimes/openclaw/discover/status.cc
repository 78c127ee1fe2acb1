#include "runtimes/openclaw/discover/status.h"

#include <vector>

#include "internal/endpoint/harness/detect/observed.h"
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
  endpoint::harness::AppendObservedMembers(m, s);
  json::WriteOptions in_order;
  in_order.keep_value_order = true;
  return json::Encode(json::Value::Object(std::move(m)), in_order);
}

Status GetStatus(const std::string& log_path) {
  Status s;
  runtimelog::logscan::LastEvent last = LastOpenClawOTLPEvent(log_path);
  endpoint::harness::NoteLastEvent(s, last, kObservedMessage);
  return s;
}

bool HasOpenClawEventSince(const std::string& log_path, const runtimelog::logscan::Time& since) {
  runtimelog::logscan::LastEvent last = LastOpenClawOTLPEvent(log_path);
  return last.Found && !last.At.IsZero() && !runtimelog::logscan::Before(last.At, since);
}

}  // namespace wispen::runtimes::openclaw::discover
