#include <gtest/gtest.h>

#include <functional>

#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {
namespace {

Event ValidEvent() {
  Event e;
  e.vendor = "wispen";
  e.product = "endpoint-agent";
  e.schema_version = "1.0";
  e.event.kind = "agent_runtime";
  e.event.action = "tool.invoked";
  e.severity = "info";
  e.endpoint.os = "linux";
  e.harness.name = "claude_code";
  return e;
}

TEST(Validate, EachRuleAndItsMessage) {
  struct Row {
    const char* name;
    std::function<void(Event&)> change;
    const char* message;  // nullptr: valid
  } rows[] = {
      {"valid", [](Event&) {}, nullptr},
      {"vendor case", [](Event& e) { e.vendor = "Wispen"; }, "vendor must be wispen"},
      {"vendor blank", [](Event& e) { e.vendor = ""; }, "vendor must be wispen"},
      {"product", [](Event& e) { e.product = "endpoint-agent "; },
       "product must be endpoint-agent"},
      {"schema", [](Event& e) { e.schema_version = ""; }, "schema_version is required"},
      {"schema blanks pass", [](Event& e) { e.schema_version = "  "; }, nullptr},
      {"kind", [](Event& e) { e.event.kind = ""; }, "event.kind and event.action are required"},
      {"action", [](Event& e) { e.event.action = ""; }, "event.kind and event.action are required"},
      {"severity", [](Event& e) { e.severity = ""; }, "severity is required"},
      {"any severity text", [](Event& e) { e.severity = "weird"; }, nullptr},
      {"os", [](Event& e) { e.endpoint.os = ""; }, "endpoint.os is required"},
      {"harness", [](Event& e) { e.harness.name = ""; }, "harness.name is required"},
      {"origin", [](Event& e) { e.origin = "Local"; }, "origin must be local, cloud, or ci"},
      {"origins", [](Event& e) { e.origin = "cloud"; }, nullptr},
      {"ci", [](Event& e) { e.origin = "ci"; }, nullptr},
      {"fidelity", [](Event& e) { e.event.fidelity = "guessed"; },
       "event.fidelity must be observed or inferred"},
      {"fidelity inferred", [](Event& e) { e.event.fidelity = "inferred"; }, nullptr},
      {"collection", [](Event& e) { e.harness.collection_method = "push"; },
       "harness.collection_method must be hook, otlp, plugin, poll, gateway, or proxy"},
      {"collection proxy", [](Event& e) { e.harness.collection_method = "proxy"; }, nullptr},
      {"retention", [](Event& e) { e.content = ContentInfo{.retention = "partial"}; },
       "content.retention must be metadata, redacted, or full"},
      {"retention empty", [](Event& e) { e.content = ContentInfo{}; }, nullptr},
      {"retention metadata", [](Event& e) { e.content = ContentInfo{.retention = "metadata"}; },
       nullptr},
      {"timestamp not checked", [](Event& e) { e.timestamp = "yesterday"; }, nullptr},
  };
  for (const Row& r : rows) {
    Event e = ValidEvent();
    r.change(e);
    Status s = Validate(e);
    if (r.message == nullptr) {
      EXPECT_TRUE(s) << r.name << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << r.name;
      EXPECT_EQ(s.error().Message(), r.message) << r.name;
    }
  }
}

TEST(Validate, SeveralFaultsReportTheFirstInOrder) {
  Event e;  // everything empty: the vendor rule comes first
  EXPECT_EQ(Validate(e).error().Message(), "vendor must be wispen");
  e = ValidEvent();
  e.origin = "moon";
  e.event.fidelity = "guessed";
  e.harness.collection_method = "push";
  EXPECT_EQ(Validate(e).error().Message(), "origin must be local, cloud, or ci");
  e.origin = "";
  EXPECT_EQ(Validate(e).error().Message(), "event.fidelity must be observed or inferred");
  e = ValidEvent();
  e.severity = "";
  e.endpoint.os = "";
  e.harness.name = "";
  EXPECT_EQ(Validate(e).error().Message(), "severity is required");
}

TEST(Validate, ValueTests) {
  for (const char* ok : {"", "hook", "otlp", "plugin", "poll", "gateway", "proxy"}) {
    EXPECT_TRUE(ValidCollectionMethod(ok)) << ok;
  }
  for (const char* bad : {"Hook", " hook", "http"}) EXPECT_FALSE(ValidCollectionMethod(bad)) << bad;
  EXPECT_TRUE(ValidFidelity(""));
  EXPECT_TRUE(ValidFidelity("observed"));
  EXPECT_FALSE(ValidFidelity("Observed"));
}

}  // namespace
}  // namespace wispen::morvellanobserve
