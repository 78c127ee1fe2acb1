#include "internal/runtimelog/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::runtimelog::config {
namespace {

namespace fs = std::filesystem;

uint32_t ModeOf(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

class ConfigTest : public testutil::TempHomeTest {};

TEST_F(ConfigTest, Places) {
  EXPECT_EQ(SystemBaseDir(), ProgramData() / "Wispen" / "Endpoint");
  EXPECT_EQ(SystemLogPath(), ProgramData() / "Wispen" / "Endpoint" / "logs" / "runtime.jsonl");
  EXPECT_EQ(ConfigPath(true), Home() / ".wispen" / "endpoint" / "config.json");
  EXPECT_EQ(OTLPForwardSecretsPath(false),
            ProgramData() / "Wispen" / "Endpoint" / "otlp-forward-headers.json");
  EXPECT_EQ(DashboardMarkerPath("/x/config.json"), fs::path("/x/dashboard-disabled"));
  EXPECT_EQ(HistoryStorePath(), Home() / ".wispen" / "endpoint" / "history.db");
  SetEnv("WISPEN_HISTORY_DB", "/data/h.db");
  EXPECT_EQ(HistoryStorePath(), fs::path("/data/h.db"));
  SetEnv("WISPEN_HISTORY_DB", "  /data/h.db \t");
  EXPECT_EQ(HistoryStorePath(), fs::path("/data/h.db"));
  SetEnv("WISPEN_HISTORY_DB", "   ");
  EXPECT_EQ(HistoryStorePath(), Home() / ".wispen" / "endpoint" / "history.db");
  SetEnv("WISPEN_HISTORY_DB", "/data/h.db");
  SetEnv("ProgramData", std::nullopt);
  EXPECT_EQ(SystemBaseDir(), fs::path("/var/lib/wispen/endpoint"));
  SetEnv("HOME", std::nullopt);
  EXPECT_EQ(BaseDir(true), fs::path(".wispen/endpoint"));
}

// The base folders join their parts as std::filesystem does, whatever the
// home or the ProgramData folder ends with.
TEST_F(ConfigTest, PlacesJoinLikePaths) {
  for (const char* dir : {"/h", "/h/", "/", "//h//", "rel", "rel/", "/h/.", "/h/..", " /h "}) {
    SCOPED_TRACE(dir);
    SetEnv("HOME", dir);
    EXPECT_EQ(runtimelog::config::UserBaseDir().string(), (fs::path(dir) / ".wispen" / "endpoint").string());
    EXPECT_EQ(ConfigPath(true).string(),
              (fs::path(dir) / ".wispen" / "endpoint" / "config.json").string());
    SetEnv("ProgramData", dir);
    EXPECT_EQ(SystemBaseDir().string(), (fs::path(dir) / "Wispen" / "Endpoint").string());
  }
}

TEST(Validation, Messages) {
  auto otlp = [](std::string endpoint, std::string protocol,
                 std::map<std::string, std::string> headers = {}) {
    Destinations d;
    d.otlp_forward = OTLPForward{};
    d.otlp_forward->enabled = true;
    d.otlp_forward->endpoint = std::move(endpoint);
    d.otlp_forward->protocol = std::move(protocol);
    d.otlp_forward->headers = std::move(headers);
    return std::optional<Destinations>(d);
  };
  auto hec = [](bool splunk, std::string endpoint, std::string token, std::string index = "") {
    Destinations d;
    HECDestination h;
    h.endpoint = std::move(endpoint);
    h.token = std::move(token);
    h.index = std::move(index);
    (splunk ? d.splunk_hec : d.falcon_hec) = h;
    return std::optional<Destinations>(d);
  };
  struct Case {
    std::optional<Destinations> d;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {otlp("  ", "grpc"), "OTLP forward endpoint is required when OTLP forwarding is configured"},
      {otlp("h:4317", "thrift"),
       "unsupported OTLP forward protocol \"thrift\": use \"grpc\" or "
       "\"http/protobuf\""},
      {otlp("collector:4318", "http/protobuf"),
       "OTLP forward endpoint \"collector:4318\" must be an http:// or https:// URL for the "
       "http/protobuf protocol"},
      {otlp("HTTPS://x", "http/protobuf"),
       "OTLP forward endpoint \"HTTPS://x\" must be an http:// or https:// URL for the "
       "http/protobuf protocol"},
      {otlp("collector:4317", "grpc"), ""},
      {otlp("https://x", "http/protobuf"), ""},
      {otlp("h:1", "grpc", {{"a:b", "v"}}), "invalid OTLP forward header name \"a:b\""},
      {otlp("h:1", "grpc", {{" ", "v"}}), "invalid OTLP forward header name \" \""},
      {otlp("h:1", "grpc", {{"x-key", "v\r\n"}}),
       "OTLP forward header \"x-key\" has a line break in its value"},
      {hec(true, "", "tok"),
       "splunk HEC endpoint is required when Splunk forwarding is configured"},
      {hec(true, "https://s", ""),
       "splunk HEC token is required when Splunk forwarding is configured"},
      {hec(true, "", "", "main"),
       "splunk HEC endpoint is required when Splunk forwarding is configured"},
      {hec(true, "", ""), ""},
      {hec(false, "", "t"), "falcon HEC endpoint is required when Falcon forwarding is configured"},
      {hec(false, "https://f", ""),
       "falcon HEC token is required when Falcon forwarding is configured"},
  };
  for (const auto& c : cases) {
    auto s = ValidateDestinations(c.d);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.want;
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }

  struct PortCase {
    int64_t grpc, http, health;
    std::string want;
  } ports[] = {
      {4317, 4318, 0, ""},
      {0, 4318, 0,
       "collector OTLP gRPC port 0 is out of range; choose a port between 1 and 65535 "
       "with --otlp-grpc-port"},
      {4317, 70000, 0,
       "collector OTLP HTTP port 70000 is out of range; choose a port between 1 "
       "and 65535 with --otlp-http-port"},
      {4317, 4317, 0,
       "collector OTLP gRPC and HTTP ports are both 4317; choose different "
       "--otlp-grpc-port and --otlp-http-port values"},
      {4317, 4318, -1,
       "collector health-check port -1 is out of range; choose a port between 1 "
       "and 65535 with --health-port"},
      {13133, 4318, 0,
       "collector health-check port 13133 is also an OTLP receiver port; choose a "
       "different --health-port"},
      {4317, 4318, 4318,
       "collector health-check port 4318 is also an OTLP receiver port; choose "
       "a different --health-port"},
  };
  for (const auto& p : ports) {
    Collector c;
    c.grpc_port = p.grpc;
    c.http_port = p.http;
    c.health_port = p.health;
    auto s = ValidateCollectorPorts(c);
    if (p.want.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s) << p.want;
      EXPECT_EQ(s.error().Message(), p.want);
    }
  }

  auto bad = ParseDashboardMode(" Off ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "--dashboard must be enabled or disabled, not \" Off \"");
  EXPECT_EQ(*ParseDashboardMode(" DISABLED "), "disabled");
  EXPECT_EQ(*ParseDashboardMode(""), "");
}

TEST_F(ConfigTest, SavedBytesAndRoundTrip) {
  Config c = Default(true, "/logs/runtime.jsonl");
  auto path = Save(c);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, ConfigPath(true));
  std::string base = UserBaseDir().string();
  EXPECT_EQ(testutil::ReadFileOrDie(*path),
            "{\n"
            "  \"user_mode\": true,\n"
            "  \"log_path\": \"/logs/runtime.jsonl\",\n"
            "  \"collector\": {\n"
            "    \"config_path\": \"" +
                base +
                "/otelcol.yaml\",\n"
                "    \"grpc_port\": 4317,\n"
                "    \"http_port\": 4318,\n"
                "    \"spool_path\": \"" +
                base +
                "/spool/otlp.jsonl\"\n"
                "  },\n"
                "  \"harnesses\": [\n"
                "    \"claude\",\n"
                "    \"codex\"\n"
                "  ]\n"
                "}");
  EXPECT_EQ(ModeOf(*path), 0644u);
  auto loaded = Load(true);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->harnesses, c.harnesses);
  EXPECT_EQ(loaded->collector.spool_path, c.collector.spool_path);
  auto missing = Load(false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sys::ErrNotExist));
}

TEST_F(ConfigTest, LoadNormalisesOtlpAndFiltersSpoolRoots) {
  testutil::WriteFileOrDie(ConfigPath(true), R"({
    "user_mode": true, "log_path": "/l", "unknown_key": [1, 2],
    "destinations": {"otlp_forward": {"endpoint": "  https://otel.example:4318  ", "protocol": "HTTP"},
                     "splunk_hec": {}},
    "workspace_spool_roots": ["relative/dir", " /abs/[unclosed ", "/abs/*/repos ", "", "/plain"]
  })");
  auto c = Load(true);
  ASSERT_TRUE(c) << c.error().Message();
  const auto& o = *c->destinations->otlp_forward;
  EXPECT_TRUE(o.enabled);
  EXPECT_EQ(o.endpoint, "https://otel.example:4318");
  EXPECT_EQ(o.protocol, "http/protobuf");
  EXPECT_EQ(o.harnesses, DefaultOTLPForwardHarnesses());
  EXPECT_EQ(DefaultOTLPForwardHarnesses(),
            (std::vector<std::string>{"claude_code", "codex_cli", "codex_desktop"}));
  EXPECT_FALSE(c->destinations->splunk_hec->enabled);
  EXPECT_EQ(c->workspace_spool_roots, (std::vector<std::string>{"/abs/*/repos", "/plain"}));

  testutil::WriteFileOrDie(ConfigPath(true), R"({"destinations": {"splunk_hec": {"token": "t"}}})");
  auto bad = Load(true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "splunk HEC endpoint is required when Splunk forwarding is configured");
}

TEST_F(ConfigTest, CredentialsMakeTheFileOwnerOnly) {
  Config c = Default(true, "/l");
  c.destinations = Destinations{};
  c.destinations->splunk_hec = HECDestination{};
  c.destinations->splunk_hec->endpoint = "https://splunk:8088";
  c.destinations->splunk_hec->token = "secret-token";
  auto path = Save(c);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(ModeOf(*path), 0600u);
  auto loaded = Load(true);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->destinations->splunk_hec->source, "wispen-endpoint-agent");
  EXPECT_EQ(loaded->destinations->splunk_hec->sourcetype, "wispen:endpoint");
  c.destinations->splunk_hec->token.clear();
  c.destinations->splunk_hec.reset();
  ASSERT_TRUE(Save(c));
  EXPECT_EQ(ModeOf(*path), 0644u);
}

TEST_F(ConfigTest, HeadersGoToTheirOwnFileInByteOrder) {
  Config c = Default(false, "/l");
  c.destinations = Destinations{};
  c.destinations->otlp_forward = OTLPForward{};
  c.destinations->otlp_forward->endpoint = "otel:4317";
  c.destinations->otlp_forward->headers = {{"x-b", "2"}, {"X-A", "1"}, {"authorization", "<k>"}};
  ASSERT_TRUE(Save(c));
  fs::path secrets = OTLPForwardSecretsPath(false);
  EXPECT_EQ(
      testutil::ReadFileOrDie(secrets),
      "{\n  \"headers\": {\n    \"X-A\": \"1\",\n    \"authorization\": \"\\u003ck\\u003e\",\n"
      "    \"x-b\": \"2\"\n  }\n}");
  EXPECT_EQ(ModeOf(secrets), 0600u);
  std::string saved = testutil::ReadFileOrDie(ConfigPath(false));
  EXPECT_EQ(saved.find("<k>"), std::string::npos);
  EXPECT_NE(saved.find("\"header_names\": [\n        \"X-A\",\n        \"authorization\",\n"
                       "        \"x-b\"\n      ]"),
            std::string::npos)
      << saved;

  auto loaded = Load(false);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->destinations->otlp_forward->headers.at("authorization"), "<k>");
  EXPECT_FALSE(loaded->destinations->otlp_forward->headers_missing);

  fs::remove(secrets);
  loaded = Load(false);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->destinations->otlp_forward->headers_missing);
  EXPECT_TRUE(loaded->destinations->otlp_forward->headers.empty());

  // Without headers the secrets file is removed on save.
  testutil::WriteFileOrDie(secrets, "{}");
  c.destinations->otlp_forward->headers.clear();
  c.destinations->otlp_forward->header_names.clear();
  ASSERT_TRUE(Save(c));
  EXPECT_FALSE(fs::exists(secrets));
}

TEST_F(ConfigTest, DashboardMarkerFollowsTheSystemSwitch) {
  Config c = Default(false, "/l");
  c.dashboard = "DISABLED";
  ASSERT_TRUE(Save(c));
  fs::path marker = DashboardMarkerPath(ConfigPath(false));
  std::string text = testutil::ReadFileOrDie(marker);
  EXPECT_EQ(text.size(), 97u);
  EXPECT_EQ(text,
            "The administrator disabled the local Wispen dashboard on this machine (config.json "
            "\"dashboard\").\n");
  EXPECT_EQ(ModeOf(marker), 0644u);
  EXPECT_TRUE(*SystemDashboardDisabled());
  c.dashboard.clear();
  ASSERT_TRUE(Save(c));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(*SystemDashboardDisabled());

  Config u = Default(true, "/l");
  u.dashboard = "disabled";
  ASSERT_TRUE(Save(u));
  EXPECT_FALSE(fs::exists(DashboardMarkerPath(ConfigPath(true))));
}

TEST_F(ConfigTest, OrdinaryUserLearnsTheSwitchFromTheMarker) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another account needs root";
  Config c = Default(false, "/l");
  c.dashboard = "disabled";
  c.destinations = Destinations{};
  c.destinations->falcon_hec = HECDestination{};
  c.destinations->falcon_hec->endpoint = "https://f";
  c.destinations->falcon_hec->token = "t";
  ASSERT_TRUE(Save(c));
  ASSERT_EQ(ModeOf(ConfigPath(false)), 0600u);
  // Let the ordinary account walk down to the files.
  for (fs::path p = ConfigPath(false).parent_path(); p != p.parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), ModeOf(p) | 0005);
    if (p == fs::temp_directory_path()) break;
  }
  auto as_nobody = [&]() -> int {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(9);
      auto r = DashboardDisabledAt(ConfigPath(false));
      _exit(!r ? 2 : (*r ? 1 : 0));
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WEXITSTATUS(st);
  };
  EXPECT_EQ(as_nobody(), 1);
  fs::remove(DashboardMarkerPath(ConfigPath(false)));
  EXPECT_EQ(as_nobody(), 0);
}

TEST_F(ConfigTest, RewriteConfigJudgesTheRawBytes) {
  fs::path p = TempDir() / "config.json";
  struct Case {
    std::string raw;
    bool force;
    uint32_t mode;
  } cases[] = {
      {"not json", false, 0600},
      {R"({"destinations": {"splunk_hec": {"token": "abc"}}})", false, 0600},
      {R"({"destinations": {"falcon_hec": {"token": 12}}})", false, 0600},
      {R"({"destinations": {"splunk_hec": {"token": ""}, "falcon_hec": {"token": null}}})", false,
       0644},
      {R"({"user_mode": "not a bool", "destinations": {}})", false, 0644},
      {R"({"log_path": "/l"})", true, 0600},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(RewriteConfig(true, p, c.raw, c.force));
    EXPECT_EQ(ModeOf(p), c.mode) << c.raw;
    EXPECT_EQ(testutil::ReadFileOrDie(p), c.raw);
  }
}

TEST_F(ConfigTest, DashboardModeAndLogAccess) {
  Config c;
  for (auto [text, want] :
       {std::pair{"", "enabled"}, {" Enabled ", "enabled"}, {"off", "disabled"}}) {
    c.dashboard = text;
    EXPECT_EQ(c.DashboardMode(), want);
  }
  c.log_access = " Restricted ";
  EXPECT_TRUE(c.RestrictedLogAccess());
  c.user_mode = true;
  EXPECT_FALSE(c.RestrictedLogAccess());
}

}  // namespace
}  // namespace wispen::runtimelog::config
