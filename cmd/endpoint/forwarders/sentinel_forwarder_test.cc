// `endpoint sentinel forwarder` as root with ProgramData in the test folder,
// the stand-in Vector and the directory stand-in of the service; and as an
// ordinary user through setpriv.
#include "cmd/endpoint/forwarders/sentinel_forwarder.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/sync/sessions.h"
#include "internal/endpoint/lifecycle/install.h"
#include "internal/endpoint/lifecycle/status.h"
#include "internal/endpoint/lifecycle/uninstall.h"
#include "internal/endpoint/morvellan/standin_forwarder.h"
#include "internal/endpoint/sentinel/sentinel_detail.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "lib/toml/toml.h"

namespace wispen::cmd::sentinel_forwarder_test {
namespace {

namespace fs = std::filesystem;
namespace sn = endpoint::sentinel;
namespace mv = endpoint::morvellan;

const std::string kFakeVector = std::string(WISPEN_BINARY_DIR) + "/testbin/fake-vector/vector";
const std::string kDCR = "dcr-0123456789abcdef0123456789abcdef";
const std::string kTenant = "72f988bf-86f1-41af-91ab-2d7cd011db47";
const std::string kClient = "11111111-2222-3333-4444-555555555555";
const auto kNow = std::chrono::sys_days(std::chrono::year(2026) / 5 / 11) + std::chrono::hours(22) +
                  std::chrono::minutes(20) + std::chrono::milliseconds(1500);

// A pipe holding `text` as standard input; the read end, the write end closed.
class Stdin {
 public:
  explicit Stdin(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Stdin() { ::close(fd_); }
  int fd() const { return fd_; }
  // What is left unread.
  std::string Rest() {
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
};

class SentinelForwarderTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* name : {"WISPEN_VECTOR_BIN", "AZURE_CLIENT_SECRET",
                             "AZURE_CLIENT_CERTIFICATE_PASSWORD", "FAKE_VECTOR_REFUSE",
                             "FAKE_VECTOR_RECORD"}) {
      SetEnv(name, std::nullopt);
    }
    SetEnv("FAKE_VECTOR_INTERVAL_MS", "40");
    testutil::WriteFileOrDie(Log(), "{\"event\":1}\n");
  }
  void TearDown() override {
    (void)Service()->Unload();
    TempHomeTest::TearDown();
  }
  fs::path Dir() const { return ProgramData() / "Wispen" / "Endpoint" / "forwarders" / "sentinel"; }
  fs::path Log() const { return TempDir() / "logs" / "runtime.jsonl"; }
  fs::path Services() const { return TempDir() / "services"; }
  std::unique_ptr<mv::DirectoryForwarder> Service() const {
    const auto spec = endpoint::service::SentinelForwarderSpec();
    return std::make_unique<mv::DirectoryForwarder>(Services(), spec.Label, spec.Args, spec.Env);
  }
  Status Run(std::vector<std::string> args, int in_fd = -1) {
    auto root = EndpointTestRoot(out_, err_);
    std::unique_ptr<Stdin> empty;
    if (in_fd < 0) {
      empty = std::make_unique<Stdin>("");
      in_fd = empty->fd();
    }
    root->SetIn(in_fd);
    args.insert(args.begin(), {"endpoint", "sentinel", "forwarder"});
    return root->Execute(args);
  }
  std::vector<std::string> Install(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"install",     "--system",         "--endpoint",
                                  "https://dce.example.test/", "--dcr-immutable-id", kDCR,
                                  "--tenant-id", kTenant,            "--client-id",
                                  kClient,       "--vector",         kFakeVector,
                                  "--log-path",  Log().string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  Status InstallWithSecret(const std::string& secret, std::vector<std::string> more = {}) {
    more.push_back("--client-secret-stdin");
    Stdin in(secret);
    return Run(Install(more), in.fd());
  }
  json::Value Settings() {
    auto v = json::Parse(testutil::ReadFileOrDie(Dir() / "forwarder.json"));
    EXPECT_TRUE(v);
    return v ? std::move(*v) : json::Value();
  }
  uint32_t Mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  // Nothing of a forwarder was written.
  void ExpectNothingWritten() {
    EXPECT_FALSE(fs::exists(ProgramData() / "Wispen" / "Endpoint" / "forwarders"));
  }

  cli::StringWriter out_, err_;
  testutil::Override<std::function<bool()>> root_{hasSystemPrivileges, [] { return true; }};
  testutil::Override<std::function<std::unique_ptr<mv::Forwarder>(
      const endpoint::service::ForwarderSpec&)>>
      service_{sn::newForwarderService,
               [this](const endpoint::service::ForwarderSpec& spec) -> std::unique_ptr<mv::Forwarder> {
                 return std::make_unique<mv::DirectoryForwarder>(Services(), spec.Label, spec.Args,
                                                                 spec.Env);
               }};
  testutil::Override<std::function<std::chrono::system_clock::time_point()>> clock_{
      sn::detail::now, [] { return std::chrono::system_clock::time_point(kNow); }};
};

TEST_F(SentinelForwarderTest, UserModeIsRefusedBeforeStdinIsRead) {
  Stdin in("s3cret\n");
  std::vector<std::string> args = Install({"--client-secret-stdin"});
  args.erase(args.begin() + 1);  // --system
  auto st = Run(args, in.fd());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the Sentinel forwarder runs only with a system install; pass --system");
  EXPECT_EQ(in.Rest(), "s3cret\n");
  for (const char* verb : {"remove", "reconcile", "status"}) {
    auto other = Run({verb});
    ASSERT_FALSE(other) << verb;
    EXPECT_EQ(other.error().Message(),
              "the Sentinel forwarder runs only with a system install; pass --system");
  }
  ExpectNothingWritten();
}

TEST_F(SentinelForwarderTest, AnOrdinaryUserGetsTheElevationMessage) {
  ASSERT_EQ(::geteuid(), 0u) << "the test drops root with setpriv";
  const std::string out = (TempDir() / "out").string();
  ::chmod(TempDir().c_str(), 0777);
  struct Case {
    std::string args, verb;
  };
  const std::vector<Case> cases = {
      {"install --system --endpoint https://h --dcr-immutable-id " + kDCR + " --tenant-id " +
           kTenant + " --client-id " + kClient + " --client-secret-stdin",
       "installing"},
      {"remove --system", "removing"},
      {"reconcile --system", "reconciling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const std::string line = "printf 'sec\\n' | env HOME=/nonexistent ProgramData='" +
                             ProgramData().string() +
                             "' setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                             std::string(WISPEN_BINARY_DIR) + "/cmd/wispen' endpoint sentinel "
                             "forwarder " + c.args + " >'" + out + "' 2>&1";
    const int status = std::system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(testutil::ReadFileOrDie(out),
              "Error: " + c.verb +
                  " the Sentinel forwarder needs elevated privileges; run this as root (for "
                  "example with sudo)\n");
  }
  ExpectNothingWritten();
}

TEST_F(SentinelForwarderTest, RefusedOptionsChangeNothing) {
  const std::string refused_secret =
      "the client secret contains three single quotes in a row or a control character, which "
      "Vector cannot take from its secret store";
  const fs::path certs = TempDir() / "certs";
  testutil::WriteFileOrDie(certs / "big.pfx", std::string((1 << 20) + 1, 'x'));
  testutil::WriteFileOrDie(certs / "empty.pfx", "");
  fs::create_directories(certs / "folder.pfx");
  auto cert_message = [&](const char* name) {
    return "--client-certificate " + (certs / name).string() + " must be a PFX file of at most 1 MB";
  };
  struct Case {
    std::string name;
    std::vector<std::string> flags;  // replacing the Install() defaults of the same name
    std::optional<std::string> stdin_secret;
    std::string message;
  };
  const std::string upper = "dcr-0123456789ABCDEF0123456789ABCDEF";
  const std::vector<Case> cases = {
      {"path", {"--endpoint", "https://h/x"}, "sec",
       R"(--endpoint "https://h/x" must be the DCR's logs ingestion URL alone, with no path)"},
      {"http", {"--endpoint", "http://h"}, "sec", R"(--endpoint "http://h" must be an https URL)"},
      {"user info", {"--endpoint", "https://u@h"}, "sec",
       R"(--endpoint "https://u@h" must be an https URL)"},
      {"query", {"--endpoint", "https://h?x=1"}, "sec",
       R"(--endpoint "https://h?x=1" must be an https URL)"},
      {"capitals", {"--dcr-immutable-id", upper}, "sec",
       "--dcr-immutable-id \"" + upper +
           "\" is not a DCR immutable ID (dcr- followed by 32 hex digits)"},
      {"braces", {"--dcr-immutable-id", "{" + kDCR + "}"}, "sec",
       "--dcr-immutable-id \"{" + kDCR +
           "}\" is not a DCR immutable ID (dcr- followed by 32 hex digits)"},
      {"tenant", {"--tenant-id", "contoso.example"}, "sec",
       R"(--tenant-id "contoso.example" is not a GUID)"},
      {"read-from", {"--read-from", "End"}, "sec", R"(--read-from must be beginning or end, not "End")"},
      {"no credential", {}, std::nullopt,
       "no credential: set AZURE_CLIENT_SECRET (or pass --client-secret-stdin), or pass "
       "--client-certificate with a PFX file"},
      {"quotes", {}, "a'''b\n", refused_secret},
      {"tab", {}, "a\tb", refused_secret},
      {"newline", {}, "a\nb\n", refused_secret},
      {"empty stdin", {}, "", "nothing on stdin"},
      {"line breaks only", {}, "\r\n\n", "nothing on stdin"},
      {"big certificate", {"--client-certificate", (certs / "big.pfx").string()}, std::nullopt,
       cert_message("big.pfx")},
      {"empty certificate", {"--client-certificate", (certs / "empty.pfx").string()}, std::nullopt,
       cert_message("empty.pfx")},
      {"folder certificate", {"--client-certificate", (certs / "folder.pfx").string()},
       std::nullopt, cert_message("folder.pfx")},
      {"stdin and certificate",
       {"--client-certificate", (certs / "big.pfx").string(), "--client-secret-stdin"}, "sec",
       "if any flags in the group [client-secret-stdin client-certificate] are set none of the "
       "others can be; [client-secret-stdin client-certificate] were all set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = Install();
    for (size_t i = 0; i < c.flags.size(); ++i) {
      auto it = std::find(args.begin(), args.end(), c.flags[i]);
      const bool valued = i + 1 < c.flags.size() && !c.flags[i + 1].starts_with("--");
      if (it != args.end() && valued) {
        *(it + 1) = c.flags[++i];
      } else {
        args.push_back(c.flags[i]);
        if (valued) args.push_back(c.flags[++i]);
      }
    }
    if (c.stdin_secret && std::find(args.begin(), args.end(), "--client-secret-stdin") == args.end()) {
      args.push_back("--client-secret-stdin");
    }
    Stdin in(c.stdin_secret.value_or(""));
    auto st = Run(args, in.fd());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    ExpectNothingWritten();
  }
  std::vector<std::string> no_tenant = Install({"--client-secret-stdin"});
  no_tenant.erase(std::find(no_tenant.begin(), no_tenant.end(), "--tenant-id"), 
                  std::find(no_tenant.begin(), no_tenant.end(), "--tenant-id") + 2);
  auto st = Run(no_tenant);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "required flag(s) \"tenant-id\" not set");
  ExpectNothingWritten();
}

TEST_F(SentinelForwarderTest, InstallWritesTheForwarderAndStartsVector) {
  const fs::path record = TempDir() / "validated";
  fs::create_directories(record);
  SetEnv("FAKE_VECTOR_RECORD", record.string());
  ASSERT_TRUE(InstallWithSecret("s3cr$t\r\n")) << err_.str();
  const std::string config = (Dir() / "vector.toml").string();
  EXPECT_EQ(out_.str(),
            "Sentinel forwarder installed.\n"
            "  Service: com.wispen.endpoint.sentinel-forwarder (running=true)\n"
            "  Config:  " + config + "\n"
            "  Vector:  " + kFakeVector + "\n"
            "Check delivery: write a validation event with `wispen endpoint sentinel validate "
            "--system`, then run in Log Analytics:\n"
            "  WispenRuntime_CL | where Message has \"Wispen endpoint Sentinel validation event\"\n");

  EXPECT_EQ(testutil::ReadFileOrDie(Dir() / "secrets.json"), R"({"client_secret":"s3cr$t"})");
  EXPECT_EQ(testutil::ReadFileOrDie(Dir() / "forwarder.json"),
            "{\n  \"version\": 1,\n  \"endpoint\": \"https://dce.example.test\",\n"
            "  \"dcr_immutable_id\": \"" + kDCR + "\",\n  \"tenant_id\": \"" + kTenant +
                "\",\n  \"client_id\": \"" + kClient +
                "\",\n  \"credential\": \"client_secret\",\n  \"read_from\": \"beginning\",\n"
                "  \"log_path\": \"" + Log().string() + "\",\n  \"vector_bin\": \"" + kFakeVector +
                "\",\n  \"installed_at\": \"2026-05-11T22:20:01Z\"\n}\n");
  EXPECT_EQ(Mode(Dir()), 0700u);
  for (const char* name : {"forwarder.json", "vector.toml", "secrets.json"}) {
    EXPECT_EQ(Mode(Dir() / name), 0600u) << name;
  }
  EXPECT_EQ(Mode(Dir() / "data"), 0700u);
  EXPECT_EQ(Mode(Dir() / "logs"), 0700u);
  EXPECT_FALSE(fs::exists(Dir() / "client.pfx"));

  const std::string text = testutil::ReadFileOrDie(config);
  EXPECT_NE(text.find("azure_client_secret = '''SECRET[wispen_sentinel.client_secret]'''\n"),
            std::string::npos);
  EXPECT_EQ(text.find("s3cr"), std::string::npos);
  auto doc = toml::Decode(text);
  ASSERT_TRUE(doc) << doc.error().Message();
  const json::Value* sink = doc->Find("sinks")->Find("wispen_sentinel");
  EXPECT_EQ(sink->Find("type")->text(), "azure_logs_ingestion");
  EXPECT_EQ(sink->Find("endpoint")->text(), "https://dce.example.test");
  EXPECT_EQ(sink->Find("dcr_immutable_id")->text(), kDCR);
  EXPECT_EQ(sink->Find("stream_name")->text(), "Custom-WispenRuntimeRaw");
  EXPECT_EQ(sink->Find("auth")->Find("azure_client_secret")->text(),
            "SECRET[wispen_sentinel.client_secret]");
  std::vector<int64_t> codes;
  for (const json::Value& v : sink->Find("retry_strategy")->Find("status_codes")->items()) {
    int64_t n = 0;
    EXPECT_TRUE(toml::AsInteger(v, n));
    codes.push_back(n);
  }
  EXPECT_EQ(codes, (std::vector<int64_t>{401, 403, 408, 429, 500, 502, 503, 504}));
  int64_t max_bytes = 0;
  EXPECT_TRUE(toml::AsInteger(*sink->Find("batch")->Find("max_bytes"), max_bytes));
  EXPECT_EQ(max_bytes, 524288);
  EXPECT_EQ(doc->Find("secret")->Find("wispen_sentinel")->Find("path")->text(),
            (Dir() / "secrets.json").string());
  EXPECT_EQ(doc->Find("data_dir")->text(), (Dir() / "data").string());
  EXPECT_EQ(doc->Find("sinks")->Find("wispen_vector_log")->Find("path")->text(),
            (Dir() / "logs" / "vector-%Y-%m-%d.log").string());
  EXPECT_EQ(doc->Find("sources")->Find("wispen_runtime")->Find("include")->items()[0].text(),
            Log().string());

  // Vector saw the secret itself, "$" doubled; the stored one is unchanged.
  const std::string validated = testutil::ReadFileOrDie(record / "validate-1.toml");
  EXPECT_NE(validated.find("azure_client_secret = '''s3cr$$t'''"), std::string::npos);
  EXPECT_EQ(validated.find("SECRET["), std::string::npos);
  for (const auto& e : fs::directory_iterator(Dir())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with(".preflight-") || name.starts_with(".validate-")) << name;
  }

  auto unit = json::Parse(testutil::ReadFileOrDie(
      Services() / "com.wispen.endpoint.sentinel-forwarder" / "unit.json"));
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->Find("program")->text(), kFakeVector);
  EXPECT_EQ(unit->Find("config")->text(), config);
  std::vector<std::string> args;
  for (const json::Value& v : unit->Find("args")->items()) args.push_back(v.text());
  EXPECT_EQ(args, (std::vector<std::string>{"--graceful-shutdown-limit-secs", "10"}));
  EXPECT_TRUE(Service()->Status().Running);
}

TEST_F(SentinelForwarderTest, ACertificateWithoutPasswordHasNoSecretFile) {
  const fs::path cert = TempDir() / "app.pfx";
  testutil::WriteFileOrDie(cert, std::string(1 << 20, 'c'));
  SetEnv("AZURE_CLIENT_SECRET", "ignored-secret");
  ASSERT_TRUE(Run(Install({"--client-certificate", cert.string(), "--json"}))) << err_.str();
  auto result = json::Parse(out_.str());
  ASSERT_TRUE(result) << out_.str();
  EXPECT_EQ(result->Find("config")->text(), (Dir() / "vector.toml").string());
  EXPECT_TRUE(result->Find("service")->Find("running")->AsBool());
  EXPECT_EQ(testutil::ReadFileOrDie(Dir() / "client.pfx"), std::string(1 << 20, 'c'));
  EXPECT_EQ(Mode(Dir() / "client.pfx"), 0600u);
  EXPECT_FALSE(fs::exists(Dir() / "secrets.json"));
  const std::string text = testutil::ReadFileOrDie(Dir() / "vector.toml");
  EXPECT_EQ(text.find("[secret.wispen_sentinel]"), std::string::npos);
  EXPECT_EQ(text.find("ignored-secret"), std::string::npos);
  EXPECT_NE(text.find("certificate_path = \"" + (Dir() / "client.pfx").string() + "\""),
            std::string::npos);
  EXPECT_EQ(Settings().Find("credential")->text(), "client_certificate");
}

TEST_F(SentinelForwarderTest, StatusBeforeAndAfterInstall) {
  ASSERT_TRUE(Run({"status", "--system", "--json"}));
  auto before = json::Parse(out_.str());
  ASSERT_TRUE(before) << out_.str();
  EXPECT_FALSE(before->Find("installed")->AsBool());
  EXPECT_NE(before->Find("service"), nullptr);
  EXPECT_EQ(before->Find("settings"), nullptr);
  ASSERT_TRUE(Run({"status", "--system"}));
  EXPECT_EQ(out_.str(),
            "Sentinel forwarder: not installed (or this account cannot read its settings; run "
            "this as root (for example with sudo))\n");

  ASSERT_TRUE(InstallWithSecret("sec"));
  ASSERT_TRUE(Run({"status", "--system", "--json"}));
  auto after = json::Parse(out_.str());
  ASSERT_TRUE(after) << out_.str();
  EXPECT_TRUE(after->Find("installed")->AsBool());
  EXPECT_EQ(after->Find("settings")->Find("dcr_immutable_id")->text(), kDCR);

  testutil::WriteFileOrDie(Dir() / "logs" / "vector-2026-05-10.log", "old\n");
  testutil::WriteFileOrDie(
      Dir() / "logs" / "vector-2026-05-11.log",
      "{\"timestamp\":\"2026-05-11T22:21:00Z\",\"message\":\"HTTP 403 from the ingestion "
      "endpoint\",\"metadata\":{\"level\":\"ERROR\"}}\n");
  ASSERT_TRUE(Run({"status", "--system"}));
  EXPECT_EQ(out_.str(),
            "Sentinel forwarder: loaded=true running=true; Vector last reported: "
            "2026-05-11T22:21:00Z ERROR HTTP 403 from the ingestion endpoint\n"
            "  Endpoint:   https://dce.example.test\n"
            "  DCR:        " + kDCR + "\n"
            "  Credential: client_secret (app " + kClient + ")\n"
            "  Log:        " + Log().string() + "\n");
  testutil::WriteFileOrDie(Dir() / "logs" / "vector-2026-05-12.log", "  thread panicked  \n\n");
  ASSERT_TRUE(Run({"status", "--system"}));
  EXPECT_TRUE(out_.str().starts_with(
      "Sentinel forwarder: loaded=true running=true; Vector last reported: thread panicked\n"))
      << out_.str();
}

TEST_F(SentinelForwarderTest, ReconcileRestartsKeepsARefusedConfigAndFollowsTheLog) {
  ASSERT_TRUE(Run({"reconcile", "--system"}));
  EXPECT_EQ(out_.str(), "");
  ExpectNothingWritten();

  ASSERT_TRUE(InstallWithSecret("sec"));
  ASSERT_TRUE(Run({"reconcile", "--system", "--log-path", Log().string()})) << err_.str();
  EXPECT_EQ(out_.str(), "Sentinel forwarder: restarted\n");

  // A configuration edited by hand differs from the rendering; Vector refuses
  // the rendering, so the edit stays, and so does the recorded log path.
  const fs::path config = Dir() / "vector.toml";
  const std::string edited = testutil::ReadFileOrDie(config) + "# edited\n";
  testutil::WriteFileOrDie(config, edited);
  const fs::path other = TempDir() / "other" / "runtime.jsonl";
  testutil::WriteFileOrDie(other, "{\"event\":2}\n");
  SetEnv("FAKE_VECTOR_REFUSE", "unknown sink option");
  ASSERT_TRUE(Run({"reconcile", "--system", "--log-path", other.string()}));
  EXPECT_TRUE(out_.str().starts_with(
      "Sentinel forwarder: kept the previous config, which Vector still runs: vector validate "
      "failed for "))
      << out_.str();
  EXPECT_TRUE(out_.str().ends_with("unknown sink option\n")) << out_.str();
  EXPECT_EQ(testutil::ReadFileOrDie(config), edited);
  EXPECT_EQ(Settings().Find("log_path")->text(), Log().string());

  // Accepted: the new log is in the configuration and then in the settings.
  SetEnv("FAKE_VECTOR_REFUSE", std::nullopt);
  auto age = [&](const char* name, std::chrono::hours hours) {
    const fs::path p = Dir() / "logs" / name;
    testutil::WriteFileOrDie(p, "x\n");
    const auto t = std::chrono::system_clock::time_point(kNow) - hours;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  };
  age("vector-2026-05-03.log", std::chrono::hours(24 * 8));
  age("vector-2026-05-05.log", std::chrono::hours(24 * 6));
  ASSERT_TRUE(Run({"reconcile", "--system", "--log-path", other.string()})) << err_.str();
  EXPECT_EQ(out_.str(), "Sentinel forwarder: restarted\n");
  EXPECT_NE(testutil::ReadFileOrDie(config).find("include = [\"" + other.string() + "\""),
            std::string::npos);
  EXPECT_EQ(Settings().Find("log_path")->text(), other.string());
  EXPECT_FALSE(fs::exists(Dir() / "logs" / "vector-2026-05-03.log"));
  EXPECT_TRUE(fs::exists(Dir() / "logs" / "vector-2026-05-05.log"));
  auto origin = sn::detail::readOrigin(Dir() / "data");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->LogPath, other.string());
}

TEST_F(SentinelForwarderTest, RemoveDeletesTheFolderAndRepeats) {
  ASSERT_TRUE(InstallWithSecret("sec"));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(Run({"remove", "--system"})) << err_.str();
    EXPECT_EQ(out_.str(), "Sentinel forwarder removed, with its settings and credential.\n");
    EXPECT_FALSE(fs::exists(Dir()));
    EXPECT_FALSE(Service()->Status().Running);
  }
}

// Endpoint install, status and uninstall reach the forwarder through the
// lifecycle's hooks.
TEST_F(SentinelForwarderTest, TheLifecycleReconcilesReportsAndRemovesIt) {
  namespace lc = endpoint::lifecycle;
  auto skipped = lc::defaultReconcileSentinel(Log().string(), true, false);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->Skipped);
  EXPECT_FALSE(lc::defaultSentinelStatus().Installed);

  ASSERT_TRUE(InstallWithSecret("sec"));
  auto deferred = lc::defaultReconcileSentinel(Log().string(), false, true);
  ASSERT_TRUE(deferred) << deferred.error().Message();
  EXPECT_TRUE(deferred->NotStarted);
  EXPECT_EQ(deferred->Warning, "");
  auto started = lc::defaultReconcileSentinel(Log().string(), true, false);
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE(started->Restarted);
  const lc::SentinelStatus status = lc::defaultSentinelStatus();
  EXPECT_TRUE(status.Installed);
  EXPECT_TRUE(status.Service.Running);
  EXPECT_EQ(status.Service.Label, "com.wispen.endpoint.sentinel-forwarder");

  ASSERT_TRUE(lc::defaultRemoveSentinel(true));
  EXPECT_TRUE(fs::exists(Dir() / "forwarder.json"));
  EXPECT_FALSE(Service()->Status().Running);
  ASSERT_TRUE(lc::defaultRemoveSentinel(false));
  EXPECT_FALSE(fs::exists(Dir()));
}

}  // namespace
}  // namespace wispen::cmd::sentinel_forwarder_test
