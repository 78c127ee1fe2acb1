#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/collector/collector.h"
#include "internal/endpoint/collector/collector_test_support.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/testutil/testutil.h"
#include "lib/yaml/tree.h"

namespace wispen::endpoint::collector {
namespace {

namespace fs = std::filesystem;

using testing::Hec;


// The document as JSON, read back with the YAML reader.
json::Value Parsed(const std::string& doc) {
  auto tree = yaml::ParseYaml(doc);
  EXPECT_TRUE(tree) << (tree ? "" : tree.error().Message()) << "\n" << doc;
  if (!tree) return {};
  auto v = yaml::YamlToJson(*tree);
  EXPECT_TRUE(v);
  return v ? *v : json::Value();
}

// The value at a dotted path ("exporters.wispenjson.path"), encoded; "<none>"
// when absent.
std::string At(const json::Value& root, const std::string& dotted) {
  const json::Value* v = &root;
  size_t start = 0;
  while (v && start <= dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    v = v->Find(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  return v ? json::Encode(*v) : "<none>";
}

std::string Canon(std::string_view json_text) {
  auto v = json::Parse(json_text);
  EXPECT_TRUE(v) << json_text;
  return v ? json::Encode(*v) : "";
}

class RenderTest : public testutil::TempHomeTest {
 protected:
  runtimelog::config::Config UserConfig() {
    return runtimelog::config::Default(true, (UserBaseDir() / "logs" / "runtime.jsonl").string());
  }
};

TEST_F(RenderTest, DefaultUserConfiguration) {
  auto cfg = UserConfig();
  const std::string log = cfg.log_path;
  auto doc = renderConfig({}, cfg);
  EXPECT_EQ(json::Encode(Parsed(doc)), Canon(R"({
    "receivers": {"otlp": {"protocols": {
      "grpc": {"endpoint": "127.0.0.1:4317"},
      "http": {"endpoint": "127.0.0.1:4318", "include_metadata": true,
               "auth": {"authenticator": "loopback_host"}}}}},
    "processors": {
      "memory_limiter": {"check_interval": "1s", "limit_mib": 128},
      "batch": {"timeout": "5s", "send_batch_size": 128},
      "claude_api_body": null},
    "exporters": {"wispenjson": {"path": ")" + log + R"(", "max_event_bytes": 65536,
      "rotate_bytes": 10485760, "redact_secrets": true}},
    "extensions": {"health_check": {"endpoint": "127.0.0.1:13133"}, "loopback_host": null},
    "service": {
      "telemetry": {"metrics": {"level": "none"}},
      "extensions": ["health_check", "loopback_host"],
      "pipelines": {
        "logs": {"receivers": ["otlp"], "processors": ["memory_limiter", "claude_api_body", "batch"],
                 "exporters": ["wispenjson"]},
        "traces": {"receivers": ["otlp"], "processors": ["memory_limiter", "batch"],
                   "exporters": ["wispenjson"]},
        "metrics": {"receivers": ["otlp"], "processors": ["memory_limiter", "batch"],
                    "exporters": ["wispenjson"]}}}})"));
  // The same input gives the same bytes.
  EXPECT_EQ(renderConfig({}, cfg), doc);
}

TEST_F(RenderTest, Variants) {
  const std::string plan_dir = (UserBaseDir() / "rules").string();
  const std::string sys_plan_dir = (ProgramData() / "Wispen" / "Endpoint" / "rules").string();
  struct Case {
    const char* name;
    std::function<void(runtimelog::config::Config&)> edit;
    Capabilities caps;
    std::vector<std::pair<std::string, std::string>> want;  // path, encoded value
  };
  const Case cases[] = {
      {"splunk on",
       [](runtimelog::config::Config& c) {
         auto h = Hec("https://hec.example:8088", "tok");
         h.index = "main";
         h.insecure_skip_verify = true;
         c.destinations.emplace().splunk_hec = h;
       },
       {},
       {{"processors.wispen_privacy", "{}"},
        {"exporters.splunk_hec.token", R"("tok")"},
        {"exporters.splunk_hec.source", R"("wispen-endpoint-agent")"},
        {"exporters.splunk_hec.sourcetype", R"("wispen:endpoint")"},
        {"exporters.splunk_hec.index", R"("main")"},
        {"exporters.splunk_hec.tls", R"({"insecure_skip_verify":true})"},
        {"service.pipelines.logs.processors",
         R"(["memory_limiter","claude_api_body","wispen_privacy","batch"])"},
        {"service.pipelines.traces.processors", R"(["memory_limiter","wispen_privacy","batch"])"},
        {"service.pipelines.metrics.exporters", R"(["wispenjson","splunk_hec"])"},
        {"service.pipelines.logs/forward", "<none>"}}},
      {"otlp forward over http/protobuf",
       [](runtimelog::config::Config& c) {
         auto& f = c.destinations.emplace().otlp_forward.emplace();
         f.endpoint = " https://otlp.example:4318 ";
         f.protocol = "HTTP";
         f.headers = {{"b", "two"}, {"a", "one \"quoted\""}};
       },
       {},
       {{"exporters.otlphttp/forward.endpoint", R"("https://otlp.example:4318")"},
        {"exporters.otlphttp/forward.headers", R"({"a":"one \"quoted\"","b":"two"})"},
        {"@text", "    headers:\n      \"a\": \"one \\\"quoted\\\"\"\n      \"b\": \"two\"\n"},
        {"@text", "    logs:\n      receivers: [otlp]\n      processors: [memory_limiter, "
                  "claude_api_body, batch]\n      exporters: [wispenjson]\n    traces:"},
        {"@text", "    metrics:\n      receivers: [otlp]\n      processors: [memory_limiter, batch]\n"
                  "      exporters: [wispenjson]\n    logs/forward:"},
        {"@text", "  traces/forward:"},
        {"exporters.otlphttp/forward.timeout", R"("10s")"},
        {"exporters.otlphttp/forward.sending_queue",
         R"({"enabled":true,"num_consumers":2,"queue_size":20})"},
        {"exporters.otlphttp/forward.retry_on_failure",
         R"({"enabled":true,"max_elapsed_time":"120s"})"},
        {"exporters.otlphttp/forward.tls", "<none>"},
        {"processors.wispen_privacy", "{}"},
        {"processors.wispen_forward_filter.harnesses",
         R"(["claude_code","codex_cli","codex_desktop"])"},
        {"service.pipelines.logs.processors", R"(["memory_limiter","claude_api_body","batch"])"},
        {"service.pipelines.logs.exporters", R"(["wispenjson"])"},
        {"service.pipelines.logs/forward.processors",
         R"(["memory_limiter","wispen_forward_filter","claude_api_body","wispen_privacy","batch"])"},
        {"service.pipelines.traces/forward.processors",
         R"(["memory_limiter","wispen_forward_filter","wispen_privacy","batch"])"},
        {"service.pipelines.metrics/forward.exporters", R"(["otlphttp/forward"])"}}},
      {"grpc forward with tls and falcon",
       [](runtimelog::config::Config& c) {
         auto& d = c.destinations.emplace();
         auto& f = d.otlp_forward.emplace();
         f.endpoint = "https://otlp.example:4317";
         f.harnesses = {"codex_cli"};
         f.insecure = true;
         f.ca_file = "/ca.pem";
         d.falcon_hec = Hec("https://f.example", "ft");
         d.falcon_hec->ca_file = "/f.pem";
         c.collector.include_codex_spans = true;
       },
       {},
       {{"exporters.otlp/forward.tls", R"({"insecure":true,"ca_file":"/ca.pem"})"},
        {"exporters.falcon_hec",
         R"({"token":"ft","endpoint":"https://f.example","include_codex_spans":true,)"
         R"("source":"wispen-endpoint-agent","sourcetype":"json","ca_file":"/f.pem"})"},
        {"exporters.wispenjson.include_codex_spans", "true"},
        {"processors.wispen_forward_filter.harnesses", R"(["codex_cli"])"},
        {"service.pipelines.logs.exporters", R"(["wispenjson","falcon_hec"])"},
        {"service.pipelines.traces.processors", R"(["memory_limiter","wispen_privacy","batch"])"},
        {"service.pipelines.logs/forward.exporters", R"(["otlp/forward"])"}}},
      {"peer capability",
       [](runtimelog::config::Config& c) {
         auto& d = c.destinations.emplace();
         d.falcon_hec = Hec("https://f.example", "ft");
         d.otlp_forward.emplace().endpoint = "https://otlp.example:4317";
       },
       {.peer_lookup = true},
       {{"receivers.otlp.protocols.http", "<none>"},
        {"receivers.wispen_otlp_http",
         R"({"endpoint":"127.0.0.1:4318","include_metadata":true,)"
         R"("auth":{"authenticator":"loopback_host"}})"},
        {"processors.wispen_peer", "{}"},
        {"exporters.wispenjson.peer_user", "true"},
        {"exporters.falcon_hec.peer_user", "true"},
        {"service.pipelines.logs.receivers", R"(["otlp","wispen_otlp_http"])"},
        {"service.pipelines.logs.processors",
         R"(["memory_limiter","wispen_peer","claude_api_body","wispen_privacy","batch"])"},
        {"service.pipelines.metrics/forward.receivers", R"(["otlp","wispen_otlp_http"])"},
        {"service.pipelines.metrics/forward.processors",
         R"(["memory_limiter","wispen_forward_filter","wispen_privacy","batch"])"}}},
      {"excerpt plan",
       [](runtimelog::config::Config& c) { c.claude_capture_model_context = true; },
       {.excerpt_plan = true},
       {{"processors.claude_api_body",
         R"({"capture_model_context":true,"excerpt_plan":")" + plan_dir +
             R"(/.excerpt-plan.json"})"},
        {"exporters.wispenjson.excerpt_plan", R"(")" + plan_dir + R"(/.excerpt-plan.json")"},
        {"exporters.wispenjson.capture_model_context", "true"},
        {"receivers.otlp.protocols.grpc.max_recv_msg_size_mib", "32"}}},
      {"excerpt and command output plans",
       [](runtimelog::config::Config&) {},
       {.excerpt_plan = true, .command_output_plan = true},
       {{"processors.claude_api_body.excerpt_plan",
         R"(")" + plan_dir + R"(/.excerpt-plan-2.json")"},
        {"exporters.wispenjson.excerpt_plan", R"(")" + plan_dir + R"(/.excerpt-plan-2.json")"}}},
      {"command output plan alone writes no plan",
       [](runtimelog::config::Config&) {},
       {.command_output_plan = true},
       {{"processors.claude_api_body", "null"}, {"exporters.wispenjson.excerpt_plan", "<none>"}}},
      {"restricted access in system mode",
       [](runtimelog::config::Config& c) {
         c = runtimelog::config::Default(false, "/var/log/w/runtime.jsonl");
         c.log_access = "  ReStricted ";
       },
       {.excerpt_plan = true},
       {{"extensions.wispen_ingest",
         R"({"log_path":"/var/log/w/runtime.jsonl","rotate_bytes":10485760})"},
        {"service.extensions", R"(["health_check","loopback_host","wispen_ingest"])"},
        {"exporters.wispenjson.excerpt_plan", R"(")" + sys_plan_dir + R"(/.excerpt-plan.json")"}}},
      {"restricted access in user mode adds nothing",
       [](runtimelog::config::Config& c) { c.log_access = "restricted"; },
       {},
       {{"extensions.wispen_ingest", "<none>"},
        {"service.extensions", R"(["health_check","loopback_host"])"}}},
      {"health port 0 and a log path with a quote and a backslash",
       [](runtimelog::config::Config& c) {
         c.collector.health_port = 0;
         c.log_path = R"(C:\logs\"odd".jsonl)";
       },
       {},
       {{"extensions.health_check.endpoint", R"("127.0.0.1:13133")"},
        {"exporters.wispenjson.path", R"("C:\\logs\\\"odd\".jsonl")"}}},
      {"custom ports",
       [](runtimelog::config::Config& c) {
         c.collector.grpc_port = 14317;
         c.collector.http_port = 14318;
         c.collector.health_port = 14133;
       },
       {},
       {{"receivers.otlp.protocols.grpc.endpoint", R"("127.0.0.1:14317")"},
        {"receivers.otlp.protocols.http.endpoint", R"("127.0.0.1:14318")"},
        {"extensions.health_check.endpoint", R"("127.0.0.1:14133")"}}},
  };
  for (const auto& c : cases) {
    auto cfg = UserConfig();
    c.edit(cfg);
    auto doc = renderConfig(c.caps, cfg);
    auto parsed = Parsed(doc);
    for (const auto& [path, want] : c.want) {
      if (path == "@text") {
        // Order matters here: the text itself must hold these lines.
        EXPECT_NE(doc.find(want), std::string::npos) << c.name << ": " << want << "\n" << doc;
        continue;
      }
      EXPECT_EQ(At(parsed, path), want == "<none>" ? want : Canon(want))
          << c.name << ": " << path << "\n" << doc;
    }
    EXPECT_EQ(renderConfig(c.caps, cfg), doc) << c.name;
  }
  // The Windows path is written with each backslash doubled in the text.
  auto cfg = UserConfig();
  cfg.log_path = R"(C:\logs\runtime.jsonl)";
  EXPECT_NE(renderConfig({}, cfg).find(R"(path: "C:\\logs\\runtime.jsonl")"), std::string::npos);
}

uint32_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(RenderTest, WriteConfigModes) {
  testutil::Override no_collector{binaryCandidates, [] { return std::vector<std::string>{}; }};
  testutil::Override no_sibling{siblingBinary, [] { return std::string(); }};
  SetEnv("PATH", std::nullopt);
  struct Case {
    const char* name;
    bool user_mode;
    std::function<void(runtimelog::config::Config&)> edit;
    uint32_t want;
  };
  const Case cases[] = {
      {"no secret", true, [](runtimelog::config::Config&) {}, 0644},
      {"splunk token", true,
       [](runtimelog::config::Config& c) {
         c.destinations.emplace().splunk_hec =
             Hec("https://h.example", "t");
       },
       0600},
      {"forward with header values", true,
       [](runtimelog::config::Config& c) {
         auto& f = c.destinations.emplace().otlp_forward.emplace();
         f.endpoint = "https://otlp.example:4317";
         f.headers = {{"x-key", "v"}};
       },
       0600},
      {"system mode falcon token", false,
       [](runtimelog::config::Config& c) {
         c.destinations.emplace().falcon_hec =
             Hec("https://f.example", "t");
       },
       0600},
  };
  for (const auto& c : cases) {
    auto cfg = runtimelog::config::Default(c.user_mode, (TempDir() / "runtime.jsonl").string());
    c.edit(cfg);
    const fs::path target = cfg.collector.config_path;
    // An older, wider file is already there.
    testutil::WriteFileOrDie(target, "old\n");
    fs::permissions(target, fs::perms(0644));
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    ASSERT_TRUE(WriteConfig(cfg)) << c.name;
    EXPECT_EQ(ModeOf(target), c.want) << c.name;
    EXPECT_TRUE(fs::is_directory(fs::path(cfg.collector.spool_path).parent_path())) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // Replaced by a new file, never rewritten in place.
    EXPECT_NE(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(testutil::ReadFileOrDie(target), renderConfig({}, cfg)) << c.name;
    fs::remove(target);
  }
}

TEST_F(RenderTest, WriteConfigRefusesInvalidDestinations) {
  struct Case {
    const char* name;
    std::function<void(runtimelog::config::Destinations&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"splunk without endpoint",
       [](runtimelog::config::Destinations& d) {
         d.splunk_hec = Hec("", "t");
         d.splunk_hec->enabled = true;
       },
       "splunk HEC endpoint is required when Splunk forwarding is configured"},
      // Header values without an endpoint leave forwarding off but still count
      // as secrets; the configuration is refused before anything is written.
      {"forward header values without an endpoint",
       [](runtimelog::config::Destinations& d) { d.otlp_forward.emplace().headers = {{"x-key", "v"}}; },
       "OTLP forward endpoint is required when OTLP forwarding is configured"},
  };
  for (const auto& c : cases) {
    auto cfg = UserConfig();
    c.edit(cfg.destinations.emplace());
    EXPECT_TRUE(carriesSecret(cfg)) << c.name;
    auto got = WriteConfig(cfg);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(cfg.collector.config_path)) << c.name;
    EXPECT_EQ(At(Parsed(renderConfig({}, cfg)), "exporters.otlp/forward"), "<none>") << c.name;
  }
}

}  // namespace
}  // namespace wispen::endpoint::collector
