#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {

bool ValidCollectionMethod(std::string_view method) {
  return method.empty() || method == "hook" || method == "otlp" || method == "plugin" ||
         method == "poll" || method == "gateway" || method == "proxy";
}

bool ValidFidelity(std::string_view fidelity) {
  return fidelity.empty() || fidelity == "observed" || fidelity == "inferred";
}

Status Validate(const Event& e) {
  if (e.vendor != kVendor) return errors::New("vendor must be wispen");
  if (e.product != kProduct) return errors::New("product must be endpoint-agent");
  if (e.schema_version.empty()) return errors::New("schema_version is required");
  if (e.event.kind.empty() || e.event.action.empty()) {
    return errors::New("event.kind and event.action are required");
  }
  if (e.severity.empty()) return errors::New("severity is required");
  if (e.endpoint.os.empty()) return errors::New("endpoint.os is required");
  if (e.harness.name.empty()) return errors::New("harness.name is required");
  if (!(e.origin.empty() || e.origin == "local" || e.origin == "cloud" || e.origin == "ci")) {
    return errors::New("origin must be local, cloud, or ci");
  }
  if (!ValidFidelity(e.event.fidelity)) {
    return errors::New("event.fidelity must be observed or inferred");
  }
  if (!ValidCollectionMethod(e.harness.collection_method)) {
    return errors::New(
        "harness.collection_method must be hook, otlp, plugin, poll, gateway, or proxy");
  }
  if (e.content) {
    const std::string& r = e.content->retention;
    if (!(r.empty() || r == "metadata" || r == "redacted" || r == "full")) {
      return errors::New("content.retention must be metadata, redacted, or full");
    }
  }
  return {};
}

}  // namespace wispen::morvellanobserve
