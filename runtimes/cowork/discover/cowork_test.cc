// The Cowork setup text and status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/testutil/testutil.h"
#include "runtimes/cowork/discover/status.h"
#include "runtimes/cowork/install/otel/otel.h"

namespace wispen::runtimes::cowork::discover {
namespace {

std::string Fixture(const std::string& name) {
  std::string text =
      testutil::ReadFileOrDie(std::string(WISPEN_SOURCE_DIR) + "/runtimes/cowork/testdata/" + name);
  const std::string mark = "{admin}";
  text.replace(text.find(mark), mark.size(), install::otel::AdminSettingsURL());
  return text;
}

TEST(CoworkPrintConfig, WholeText) {
  EXPECT_EQ(install::otel::PrintConfig("https://c.example/v1", "HTTP/protobuf",
                                       " Authorization=Basic abc ", ""),
            Fixture("setup.txt"));
}

TEST(CoworkPrintConfig, DefaultsAndNone) {
  struct Case {
    std::string endpoint, protocol, headers, attributes;
    std::string want_endpoint, want_protocol, want_headers, want_attributes;
  } cases[] = {
      {"", "", " \t ", "", "http://127.0.0.1:4318", "HTTP/protobuf", "(none)", "(none)"},
      {" x ", "grpc", "a=b", " service.name=c ", " x ", "grpc", "a=b", " service.name=c "},
  };
  for (const Case& k : cases) {
    const std::string text =
        install::otel::PrintConfig(k.endpoint, k.protocol, k.headers, k.attributes);
    EXPECT_NE(text.find("OTLP endpoint:\n  " + k.want_endpoint + "\n\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("OTLP protocol:\n  " + k.want_protocol + "\n\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Headers:\n  " + k.want_headers + "\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Resource attributes:\n  " + k.want_attributes + "\n\n"), std::string::npos)
        << text;
  }
}

class CoworkStatusTest : public testutil::TempHomeTest {};

TEST_F(CoworkStatusTest, DesktopCandidates) {
  SetEnv("HOME", "/h");
  SetEnv("LOCALAPPDATA", "C:/Users/u/AppData/Local");
  EXPECT_EQ(DesktopPathsForOS("darwin"),
            (std::vector<std::string>{"/Applications/Claude.app", "/h/Applications/Claude.app"}));
  EXPECT_EQ(DesktopPathsForOS("windows"),
            (std::vector<std::string>{"C:/Users/u/AppData/Local/AnthropicClaude"}));
  SetEnv("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(DesktopPathsForOS("windows"),
            (std::vector<std::string>{"/h/AppData/Local/AnthropicClaude"}));
  EXPECT_TRUE(DesktopPathsForOS("linux").empty());
}

TEST_F(CoworkStatusTest, StatusFromLog) {
  // Even with the macOS folders present, Linux never detects Claude Desktop.
  std::filesystem::create_directories(Home() / "Applications" / "Claude.app");
  const std::string log = (TempDir() / "runtime.jsonl").string();
  Status none = GetStatus(log);
  EXPECT_EQ(EncodeStatus(none),
            R"({"name":"claude_cowork","display_name":"Claude Cowork","detected":false,)"
            R"("minimum_version":"1.1.4173","configuration":"admin_configured",)"
            R"("last_event_observed":false,)"
            R"("message":"Configure Claude Cowork in Claude Desktop organization settings"})");

  testutil::WriteFileOrDie(log, R"({"timestamp":"yesterday","harness":{"name":"claude_cowork"}})"
                                "\n");
  Status untimed = GetStatus(log);
  EXPECT_TRUE(untimed.LastEventObserved);
  EXPECT_EQ(untimed.LastEventObservedAt, "");
  EXPECT_EQ(untimed.Message, kObservedMessage);
  EXPECT_EQ(EncodeStatus(untimed).find("last_event_observed_at"), std::string::npos);

  testutil::WriteFileOrDie(
      log,
      R"({"timestamp":"2026-05-01T12:00:00.75+02:00","harness":{"name":"Cowork","collection_method":"otlp"}})"
      "\n"
      R"({"timestamp":"2026-04-01T00:00:00Z","harness":{"name":"claude_cowork"}})"
      "\n");
  Status timed = GetStatus(log);
  EXPECT_EQ(timed.LastEventObservedAt, "2026-05-01T10:00:00Z");
  EXPECT_NE(
      EncodeStatus(timed).find(
          R"("last_event_observed":true,"last_event_observed_at":"2026-05-01T10:00:00Z",)"
          R"("message":"Claude Cowork events have been observed in the endpoint runtime log"})"),
      std::string::npos);
}

}  // namespace
}  // namespace wispen::runtimes::cowork::discover
