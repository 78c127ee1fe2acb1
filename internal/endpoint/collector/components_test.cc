#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/collector/collector.h"
#include "internal/endpoint/collector/collector_test_support.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::collector {
namespace {

namespace fs = std::filesystem;

using testing::Hec;


class ComponentsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("FAKE_OTELCOL_COMPONENTS", std::nullopt);
    SetEnv("FAKE_OTELCOL_DROP", std::nullopt);
    SetEnv("FAKE_OTELCOL_ADD", std::nullopt);
  }
  runtimelog::config::Config UserConfig() {
    return runtimelog::config::Default(true, (UserBaseDir() / "logs" / "runtime.jsonl").string());
  }
  const std::string fake_ = WISPEN_FAKE_OTELCOL;
};

std::string Older(const std::string& path, const std::string& notes) {
  return "collector " + path + " is older than this wispen CLI: it has no " + notes +
         ", which the collector config needs; use the wispen-otelcol from the same Wispen "
         "release, or pass --collector with one";
}

TEST_F(ComponentsTest, CheckAgainstListings) {
  auto splunk = [](runtimelog::config::Config& c) {
    c.destinations.emplace().splunk_hec =
        Hec("https://h.example", "t");
  };
  auto forward = [](std::string protocol) {
    return [protocol](runtimelog::config::Config& c) {
      auto& f = c.destinations.emplace().otlp_forward.emplace();
      f.endpoint = "https://otlp.example";
      f.protocol = protocol;
    };
  };
  struct Case {
    const char* name;
    std::string mode, drop, add;
    std::function<void(runtimelog::config::Config&)> edit;
    std::string want_notes;  // empty: passes
  };
  const Case cases[] = {
      {"complete", "", "", "", [](runtimelog::config::Config&) {}, ""},
      {"no batch", "", "batch", "", [](runtimelog::config::Config&) {}, R"("batch" processor)"},
      {"no splunk_hec, splunk off", "", "splunk_hec", "", [](runtimelog::config::Config&) {}, ""},
      {"no splunk_hec, splunk on", "", "splunk_hec", "", splunk, R"("splunk_hec" exporter)"},
      {"http forward needs otlphttp", "", "otlphttp", "", forward("http/protobuf"),
       R"("otlphttp" exporter)"},
      {"http forward without otlp", "", "otlp", "", forward("http/protobuf"),
       R"("otlp" receiver)"},
      {"grpc forward needs otlp", "", "otlphttp", "", forward("grpc"), ""},
      {"peer lookup without its parts", "", "", "extension:wispen_peer_lookup",
       [](runtimelog::config::Config&) {}, R"("wispen_otlp_http" receiver, "wispen_peer" processor)"},
      {"peer lookup with its parts", "", "",
       "extension:wispen_peer_lookup,receiver:wispen_otlp_http,processor:wispen_peer",
       [](runtimelog::config::Config&) {}, ""},
      {"missing processors ascending", "", "memory_limiter,claude_api_body,batch,health_check", "",
       [](runtimelog::config::Config&) {},
       R"("batch" processor, "claude_api_body" processor, "memory_limiter" processor, )"
       R"("health_check" extension)"},
      {"excerpt plan listed", "", "", "extension:wispen_excerpt_plan", [](runtimelog::config::Config&) {}, ""},
      {"empty processor list", "empty-processors", "splunk_hec", "", splunk, ""},
      {"garbage", "garbage", "", "", splunk, ""},
      {"failing collector", "fail", "batch", "", [](runtimelog::config::Config&) {}, ""},
  };
  for (const auto& c : cases) {
    SetEnv("FAKE_OTELCOL_COMPONENTS", c.mode.empty() ? std::nullopt : std::optional(c.mode));
    SetEnv("FAKE_OTELCOL_DROP", c.drop);
    SetEnv("FAKE_OTELCOL_ADD", c.add);
    auto cfg = UserConfig();
    c.edit(cfg);
    auto got = CheckComponents(fake_, cfg);
    if (c.want_notes.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), Older(fake_, c.want_notes)) << c.name;
    }
  }
}

TEST_F(ComponentsTest, CapabilitiesAndListingReads) {
  struct Case {
    const char* name;
    std::string mode, add;
    bool read;
    bool peer, excerpt, command;
  };
  const Case cases[] = {
      {"complete", "", "", true, false, false, false},
      {"all three", "",
       "extension:wispen_peer_lookup,extension:wispen_excerpt_plan,"
       "extension:wispen_command_output_plan",
       true, true, true, true},
      {"empty processors", "empty-processors", "extension:wispen_excerpt_plan", false, false, false,
       false},
      {"garbage", "garbage", "", false, false, false, false},
      {"exit 1", "fail", "extension:wispen_excerpt_plan", false, false, false, false},
  };
  for (const auto& c : cases) {
    SetEnv("FAKE_OTELCOL_COMPONENTS", c.mode.empty() ? std::nullopt : std::optional(c.mode));
    SetEnv("FAKE_OTELCOL_ADD", c.add);
    auto [listing, read] = readComponents(fake_);
    EXPECT_EQ(read, c.read) << c.name;
    auto caps = capabilitiesFor(fake_);
    EXPECT_EQ(caps.peer_lookup, c.peer) << c.name;
    EXPECT_EQ(caps.excerpt_plan, c.excerpt) << c.name;
    EXPECT_EQ(caps.command_output_plan, c.command) << c.name;
  }
  auto none = capabilitiesFor("");
  EXPECT_FALSE(none.peer_lookup || none.excerpt_plan || none.command_output_plan);

  // The configured collector decides what the rendered document holds; an
  // unusable one renders with every capability off.
  SetEnv("FAKE_OTELCOL_COMPONENTS", std::nullopt);
  SetEnv("FAKE_OTELCOL_ADD", "extension:wispen_excerpt_plan");
  auto cfg = UserConfig();
  cfg.collector.binary_path = fake_;
  EXPECT_TRUE(TakesExcerptPlan(cfg));
  EXPECT_NE(ConfigYAML(cfg).find("excerpt_plan:"), std::string::npos);
  cfg.collector.binary_path = TempDir().string();
  EXPECT_FALSE(TakesExcerptPlan(cfg));
  EXPECT_EQ(ConfigYAML(cfg).find("excerpt_plan:"), std::string::npos);
}

TEST_F(ComponentsTest, NeverEndingCollectorIsStoppedAndPasses) {
  testutil::Override deadline{componentsDeadline, std::chrono::milliseconds(300)};
  testutil::Override grace{componentsGrace, std::chrono::milliseconds(300)};
  SetEnv("FAKE_OTELCOL_COMPONENTS", "hang");
  auto run = defaultRunComponents(fake_);
  EXPECT_FALSE(run.exited_ok);
  auto cfg = UserConfig();
  cfg.destinations.emplace().splunk_hec =
      Hec("https://h.example", "t");
  EXPECT_TRUE(CheckComponents(fake_, cfg));

  // A program that ends but leaves a child holding its output open is
  // collected only for the grace period.
  fs::path script = TempDir() / "lingering";
  testutil::WriteFileOrDie(script, "#!/bin/sh\necho 'processors: [{name: batch}]'\nsleep 30 &\nexit 0\n");
  fs::permissions(script, fs::perms(0755));
  auto lingering = defaultRunComponents(script.string());
  EXPECT_FALSE(lingering.exited_ok);
  EXPECT_NE(lingering.output.find("batch"), std::string::npos);
}

TEST_F(ComponentsTest, ParseListing) {
  auto ok = parseComponentListing(
      "buildinfo: {command: x}\nreceivers: [{name: otlp}]\nprocessors:\n  - name: batch\n"
      "    stability: {logs: Beta}\nextensions: []\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->has("receiver", "otlp"));
  EXPECT_TRUE(ok->has("processor", "batch"));
  EXPECT_FALSE(ok->has("exporter", "batch"));
  EXPECT_FALSE(ok->has("nonsense", "batch"));
  for (std::string_view bad : {"just text", "receivers: otlp", "processors: [batch]", "[1, 2]"}) {
    EXPECT_FALSE(parseComponentListing(bad)) << bad;
  }
}

}  // namespace
}  // namespace wispen::endpoint::collector
