// The endpoint routines many handlers share: lists, the configuration of a
// mode, the OTLP forward flags and the forwarding secrets' variables.
#include "cmd/endpoint/flags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/endpoint/hooks/hooks.h"
#include "internal/runtimelog/config/config.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

using Strings = std::vector<std::string>;

class EndpointFlagsTest : public testutil::TempHomeTest {
 protected:
  // Parses `args` with the install forwarding sets of a fresh command.
  void Parse(const Strings& args) {
    cmd_ = std::make_unique<cli::Command>("install", "test");
    registerEndpointModeFlags(*cmd_);
    registerSplunkFlags(*cmd_);
    registerFalconFlags(*cmd_);
    registerOTLPForwardFlags(*cmd_);
    cmd_->run = [](cli::Command&, const Strings&) -> Status { return {}; };
    cmd_->SetOut(&out_);
    cmd_->SetErr(&out_);
    ASSERT_TRUE(cmd_->Execute(args)) << out_.str();
  }
  std::unique_ptr<cli::Command> cmd_;
  cli::StringWriter out_;
};

TEST_F(EndpointFlagsTest, SplitLists) {
  struct Case {
    std::string text;
    Strings csv, harness;
  };
  const Case cases[] = {
      {"a, ,b,", {"a", "b"}, {"a", "b"}},
      {"  ", {}, {}},
      {"", {}, {}},
      {" claude ,codex", {"claude", "codex"}, {"claude", "codex"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitCSV(c.text), c.csv) << c.text;
    EXPECT_EQ(splitHarnessCSV(c.text), c.harness) << c.text;
  }
}

TEST_F(EndpointFlagsTest, OTLPForwardHarnesses) {
  struct Case {
    std::string text;
    Strings want;
  };
  const Case cases[] = {
      {"codex", {"codex_cli", "codex_desktop"}},
      {"codex_desktop,claude", {"codex_desktop", "codex_cli", "claude_code"}},
      {"claude, Claude Code ,codex,codex", {"claude_code", "codex_cli", "codex_desktop"}},
      {"", {}},
      {" , ", {}},
      // Unknown names are kept as written, trimmed.
      {" my-runtime ", {"my-runtime"}},
  };
  for (const Case& c : cases) {
    auto got = otlpForwardHarnesses(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST_F(EndpointFlagsTest, OTLPForwardOptions) {
  struct Case {
    std::string name;
    Strings args;
    std::optional<std::string> env_headers;
    std::string error;  // empty: success
    bool none = false;  // success with no destination
    std::string endpoint = {};
    std::string protocol = {};
    std::map<std::string, std::string> headers = {};
    Strings harnesses = {};
  };
  const Case cases[] = {
      {"no flags", {}, std::nullopt, "", true},
      {"grpc alone changes nothing", {"--otlp-forward-protocol", "grpc"}, std::nullopt, "", true},
      {"http alone lacks an endpoint",
       {"--otlp-forward-protocol", "http/protobuf"},
       std::nullopt,
       "--otlp-forward-endpoint is required with the other --otlp-forward flags"},
      {"blank endpoint with a header",
       {"--otlp-forward-endpoint", "  ", "--otlp-forward-header", "a=b"},
       std::nullopt,
       "--otlp-forward-endpoint is required with the other --otlp-forward flags"},
      {"remove alone", {"--no-otlp-forward"}, std::nullopt, "", false, "", "", {}, {}},
      {"remove with an endpoint",
       {"--no-otlp-forward", "--otlp-forward-endpoint", "h:24317"},
       std::nullopt,
       "--no-otlp-forward cannot be combined with --otlp-forward-endpoint"},
      {"headers split at the first =, later wins, commas kept",
       {"--otlp-forward-endpoint", "h:24317", "--otlp-forward-header", "a=b=c",
        "--otlp-forward-header", " k =v1", "--otlp-forward-header", "k= v2,x",
        "--otlp-forward-harness", "codex"},
       std::nullopt,
       "",
       false,
       "h:24317",
       "grpc",
       {{"a", "b=c"}, {"k", " v2,x"}},
       {"codex_cli", "codex_desktop"}},
      {"empty name",
       {"--otlp-forward-endpoint", "h", "--otlp-forward-header", "=x"},
       std::nullopt,
       "--otlp-forward-header \"=x\" must be name=value"},
      {"no =",
       {"--otlp-forward-endpoint", "h", "--otlp-forward-header", "x"},
       std::nullopt,
       "--otlp-forward-header \"x\" must be name=value"},
      {"headers from the variable",
       {"--otlp-forward-endpoint", "https://o", "--otlp-forward-protocol", "http/protobuf"},
       "authorization=Bearer s3cret\r\n\n x-team = a=b\n",
       "",
       false,
       "https://o",
       "http/protobuf",
       {{"authorization", "Bearer s3cret"}, {"x-team", " a=b"}},
       {}},
      {"a header flag wins over the variable",
       {"--otlp-forward-endpoint", "h", "--otlp-forward-header", "a=1"},
       "b=2",
       "",
       false,
       "h",
       "grpc",
       {{"a", "1"}},
       {}},
      {"the variable alone configures nothing", {}, "b=2", "", true},
      {"a bad line of the variable",
       {"--otlp-forward-endpoint", "h"},
       "novalue",
       "--otlp-forward-header \"novalue\" must be name=value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv(kOTLPForwardHeadersEnv, c.env_headers);
    Parse(c.args);
    auto got = otlpForwardOptions();
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (c.none) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const runtimelog::config::OTLPForward& f = **got;
    EXPECT_EQ(f.endpoint, c.endpoint);
    EXPECT_EQ(f.protocol, c.protocol);
    EXPECT_EQ(f.headers, c.headers);
    EXPECT_EQ(f.harnesses, c.harnesses);
    EXPECT_FALSE(f.enabled);
    EXPECT_TRUE(f.header_names.empty());
  }
}

// The secrets of the forwarding flags may come from variables instead of the
// command line; a given flag wins.
TEST_F(EndpointFlagsTest, SecretsFromTheEnvironment) {
  struct Case {
    std::string name;
    const char* variable;
    Strings args;
    std::string want;
  };
  auto splunk = [] { return splunkHECOptions().token; };
  auto falcon = [] { return falconHECOptions().token; };
  auto header = [] {
    auto f = otlpForwardOptions();
    return f && f->has_value() && (*f)->headers.count("h") ? (*f)->headers.at("h") : "";
  };
  const struct {
    Case c;
    std::function<std::string()> read;
  } cases[] = {
      {{"splunk from the variable", kSplunkTokenEnv, {"--splunk-hec-endpoint", "https://s"},
        "env-secret"},
       splunk},
      {{"splunk flag wins", kSplunkTokenEnv,
        {"--splunk-hec-endpoint", "https://s", "--splunk-hec-token", "flag-secret"},
        "flag-secret"},
       splunk},
      {{"falcon from the variable", kFalconTokenEnv, {"--falcon-hec-endpoint", "https://f"},
        "env-secret"},
       falcon},
      {{"falcon flag wins", kFalconTokenEnv,
        {"--falcon-hec-endpoint", "https://f", "--falcon-hec-token", "flag-secret"},
        "flag-secret"},
       falcon},
      {{"otlp header from the variable", kOTLPForwardHeadersEnv,
        {"--otlp-forward-endpoint", "h:1"}, "env-secret"},
       header},
      {{"otlp header flag wins", kOTLPForwardHeadersEnv,
        {"--otlp-forward-endpoint", "h:1", "--otlp-forward-header", "h=flag-secret"},
        "flag-secret"},
       header},
  };
  for (const auto& [c, read] : cases) {
    SCOPED_TRACE(c.name);
    SetEnv(kSplunkTokenEnv, std::nullopt);
    SetEnv(kFalconTokenEnv, std::nullopt);
    SetEnv(kOTLPForwardHeadersEnv, std::nullopt);
    SetEnv(c.variable, std::string(c.variable) == kOTLPForwardHeadersEnv ? "h=env-secret"
                                                                          : "env-secret");
    Parse(c.args);
    EXPECT_EQ(read(), c.want);
  }
  // The other fields come from the flags with their defaults.
  SetEnv(kSplunkTokenEnv, std::nullopt);
  Parse({"--splunk-hec-endpoint", "https://s"});
  runtimelog::config::HECDestination s = splunkHECOptions();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.endpoint, "https://s");
  EXPECT_EQ(s.token, "");
  EXPECT_EQ(s.source, "wispen-endpoint-agent");
  EXPECT_EQ(s.sourcetype, "wispen:endpoint");
  EXPECT_EQ(falconHECOptions().sourcetype, "json");
  EXPECT_FALSE(falconHECOptions().enabled);
}

TEST_F(EndpointFlagsTest, ConfigurationOfTheMode) {
  const auto path = runtimelog::config::ConfigPath(true);
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string log_flag;
    std::string want_log;
    std::vector<std::string> want_harnesses;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "", "", {"claude", "codex"}},
      {"missing with a log path", std::nullopt, "/l/x.jsonl", "/l/x.jsonl", {"claude", "codex"}},
      {"undecodable", "{not json", "", "", {"claude", "codex"}},
      {"valid", R"({"user_mode":true,"log_path":"/var/own.jsonl","harnesses":["cursor"]})", "",
       "/var/own.jsonl", {"cursor"}},
      {"valid with a log path",
       R"({"user_mode":true,"log_path":"/var/own.jsonl","harnesses":["cursor"]})", "/l/y.jsonl",
       "/l/y.jsonl", {"cursor"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (c.file) testutil::WriteFileOrDie(path, *c.file);
    runtimelog::config::Config got = loadConfigForMode(true, c.log_flag);
    EXPECT_TRUE(got.user_mode);
    EXPECT_EQ(got.harnesses, c.want_harnesses);
    if (c.want_log.empty()) {
      // The mode's default runtime log.
      EXPECT_FALSE(got.log_path.empty());
      EXPECT_EQ(got.log_path.rfind(UserBaseDir().string(), 0), 0u) << got.log_path;
    } else {
      EXPECT_EQ(got.log_path, c.want_log);
    }
    // The no-argument form reads the stored mode and --log-path.
    Parse({"--log-path", c.log_flag});
    EXPECT_EQ(loadOrDefaultConfig().log_path, got.log_path);
  }
  Parse({"--system"});
  EXPECT_FALSE(loadOrDefaultConfig().user_mode);
}

}  // namespace
}  // namespace wispen::cmd
