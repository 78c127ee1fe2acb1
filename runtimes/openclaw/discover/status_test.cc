// The OpenClaw Gateway setup text and integration status.
#include "runtimes/openclaw/discover/status.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/testutil/testutil.h"
#include "runtimes/openclaw/install/otel/otel.h"

namespace wispen::runtimes::openclaw::discover {
namespace {

TEST(OpenClawPrintConfig, WholeTextAndTrimmedNumbers) {
  std::string want = testutil::ReadFileOrDie(std::string(WISPEN_SOURCE_DIR) +
                                             "/runtimes/openclaw/testdata/setup.txt");
  want.replace(want.find("{docs}"), 6, install::otel::DocsURL());
  EXPECT_EQ(install::otel::PrintConfig("", "", "", "  ", "", false), want);

  struct Case {
    std::string sample, flush;
    bool capture;
    std::string want_sample, want_flush, want_capture;
  } cases[] = {
      {" 0.5 ", "\t1000 ", true, "sampleRate: 0.5,", "flushIntervalMs: 1000,", "enabled: true,"},
      {"", " ", false, "sampleRate: 1.0,", "flushIntervalMs: 60000,", "enabled: false,"},
  };
  for (const Case& k : cases) {
    const std::string text =
        install::otel::PrintConfig("http://e\"x", "grpc", "gw", k.sample, k.flush, k.capture);
    EXPECT_NE(text.find("        " + k.want_sample + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("        " + k.want_flush + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("          " + k.want_capture + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(endpoint: "http://e\"x",)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(protocol: "grpc",)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(serviceName: "gw",)"), std::string::npos) << text;
  }
}

class OpenClawStatusTest : public testutil::TempHomeTest {};

TEST_F(OpenClawStatusTest, OnlyOTLPEventsCount) {
  const std::string log = (TempDir() / "runtime.jsonl").string();
  EXPECT_EQ(EncodeStatus(GetStatus(log)),
            R"({"name":"openclaw_gateway","display_name":"OpenClaw Gateway",)"
            R"("configuration":"gateway_configured","last_event_observed":false,)"
            R"("message":"Configure OpenClaw Gateway diagnostics-otel to export OTLP/HTTP to )"
            R"(Wispen's local collector"})");
  testutil::WriteFileOrDie(
      log,
      R"({"timestamp":"2026-05-01T10:00:00Z","harness":{"name":"openclaw_gateway","collection_method":"plugin"}})"
      "\n");
  EXPECT_FALSE(GetStatus(log).LastEventObserved);
  EXPECT_FALSE(HasOpenClawEventSince(log, runtimelog::logscan::Time{}));

  testutil::WriteFileOrDie(
      log,
      R"({"timestamp":"2026-05-01T10:00:00Z","harness":{"name":"openclaw","collection_method":"otlp"}})"
      "\n"
      R"({"timestamp":"2026-05-01T11:00:00Z","harness":{"name":"openclaw_gateway","collection_method":"plugin"}})"
      "\n");
  Status got = GetStatus(log);
  EXPECT_EQ(EncodeStatus(got),
            R"({"name":"openclaw_gateway","display_name":"OpenClaw Gateway",)"
            R"("configuration":"gateway_configured","last_event_observed":true,)"
            R"("last_event_observed_at":"2026-05-01T10:00:00Z",)"
            R"("message":"OpenClaw OTLP-derived events have been observed in the endpoint )"
            R"(runtime log"})");
  auto at = morvellanobserve::DefaultParseTimestamp("2026-05-01T10:00:00Z");
  ASSERT_TRUE(at);
  EXPECT_TRUE(HasOpenClawEventSince(log, *at));
  at->unix_seconds += 1;
  EXPECT_FALSE(HasOpenClawEventSince(log, *at));
}

}  // namespace
}  // namespace wispen::runtimes::openclaw::discover
