// The installed smoke-test script run with the system's sh, curl and gzip
// against a loopback TLS ingest service.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/endpoint/morvellan/forwarder_config.h"
#include "lib/compress/gzip.h"
#include "lib/sys/process.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::morvellan {
namespace {

namespace fs = std::filesystem;

struct IngestPost {
  std::string path, authorization, content_type, content_encoding, body;
};

// A TLS ingest service on 127.0.0.1 with a fresh self-signed certificate.
class FakeTlsIngest {
 public:
  explicit FakeTlsIngest(const fs::path& dir) {
    cert_ = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    sys::RunOptions o;
    o.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", key, "-out", cert_, "-days", "1", "-subj", "/CN=127.0.0.1",
              "-addext", "subjectAltName=IP:127.0.0.1"};
    o.search_path = true;
    o.deadline = std::chrono::seconds(30);
    EXPECT_TRUE(sys::RunProgram(o).Succeeded());
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key.c_str());
    server_->Get("/v1/ingest/health", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      health_auth_ = req.get_header_value("Authorization");
      res.status = health_status_;
      res.set_content("{}", "application/json");
    });
    auto post = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      IngestPost p{req.path, req.get_header_value("Authorization"),
                   req.get_header_value("Content-Type"), req.get_header_value("Content-Encoding"),
                   req.body};
      // The server may already have inflated the body.
      if (p.body.starts_with("\x1f\x8b")) {
        auto plain = compress::Gunzip(p.body, 1 << 20);
        p.body = plain ? *plain : "<bad gzip>";
      }
      posts_.push_back(std::move(p));
      res.set_content("{\"accepted\":1,\"rejected\":0}", "application/json");
    };
    server_->Post("/v1/ingest/runtime", post);
    server_->Post("/v1/ingest/inventory", post);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeTlsIngest() {
    server_->stop();
    thread_.join();
  }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& Cert() const { return cert_; }
  void SetHealth(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    health_status_ = status;
  }
  std::vector<IngestPost> Posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }
  std::string HealthAuth() {
    std::lock_guard<std::mutex> lock(mu_);
    return health_auth_;
  }

 private:
  std::string cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int health_status_ = 200;
  std::string health_auth_;
  std::vector<IngestPost> posts_;
};

class SmokeScriptTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    log_ = TempDir() / "logs" / "runtime.jsonl";
    std::string lines;
    for (int i = 1; i <= 120; ++i) lines += "{\"n\":" + std::to_string(i) + "}\n";
    testutil::WriteFileOrDie(log_, lines);
    testutil::WriteFileOrDie(TempDir() / "logs" / "inventory_state.jsonl",
                             "{\"i\":1}\n{\"i\":2}\n{\"i\":3}\n{\"i\":4}\n{\"i\":5}\n{\"i\":6}\n");
    secrets_ = TempDir() / "vector-secrets.json";
    testutil::WriteFileOrDie(secrets_, "{\"device_key\":\"wsp_device_SmokeKey123\"}\n");
    ASSERT_TRUE(InstallPack(TempDir() / "pack", log_.string()));
    // A curl that records its arguments before it runs.
    wrapper_ = TempDir() / "wrap";
    testutil::WriteFileOrDie(wrapper_ / "curl",
                             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                 (TempDir() / "curl-args").string() +
                                 "'; done\nexec /usr/bin/curl \"$@\"\n");
    fs::permissions(wrapper_ / "curl", fs::perms(0755));
  }

  sys::RunResult Run(std::vector<std::string> env) {
    env.push_back("PATH=" + wrapper_.string() + ":/usr/bin:/bin");
    env.push_back("HOME=" + Home().string());
    env.push_back("TMPDIR=" + TempDir().string());
    sys::RunOptions o;
    o.argv = {(TempDir() / "pack" / "morvellan-ingest-smoke-test.sh").string()};
    o.env = env;
    o.stderr_to = sys::RunOptions::Stderr::kCapture;
    o.deadline = std::chrono::seconds(60);
    return sys::RunProgram(o);
  }

  fs::path log_, secrets_, wrapper_;
};

TEST_F(SmokeScriptTest, RefusesMissingSettingsWithStatusTwo) {
  const std::string secrets = "WISPEN_MORVELLAN_SECRETS_FILE=" + secrets_.string();
  const std::vector<std::vector<std::string>> cases = {
      {secrets},
      {"WISPEN_MORVELLAN_INGEST_URL=https://127.0.0.1:1"},
      {"WISPEN_MORVELLAN_INGEST_URL=http://127.0.0.1:1", secrets},
      {"WISPEN_MORVELLAN_INGEST_URL=https://127.0.0.1:1", secrets,
       "WISPEN_LOG=" + (TempDir() / "no-such.jsonl").string()},
      {"WISPEN_MORVELLAN_INGEST_URL=https://127.0.0.1:1",
       "WISPEN_MORVELLAN_SECRETS_FILE=" + (TempDir() / "none.json").string()},
  };
  for (const auto& env : cases) {
    sys::RunResult r = Run(env);
    EXPECT_EQ(r.ExitCode(), 2) << env.front() << "\n" << r.output << r.error_output;
    EXPECT_NE(r.error_output.find("morvellan-ingest-smoke-test: "), std::string::npos);
  }
}

TEST_F(SmokeScriptTest, ChecksTheKeyAndPostsTheLastLines) {
  FakeTlsIngest ingest(TempDir());
  const std::vector<std::string> env = {"WISPEN_MORVELLAN_INGEST_URL=" + ingest.Origin() + "/",
                                        "WISPEN_MORVELLAN_SECRETS_FILE=" + secrets_.string(),
                                        "CURL_CA_BUNDLE=" + ingest.Cert()};
  sys::RunResult r = Run(env);
  ASSERT_EQ(r.ExitCode(), 0) << r.output << r.error_output;
  EXPECT_NE(r.output.find("Device key accepted (HTTP 200)."), std::string::npos) << r.output;
  EXPECT_EQ(ingest.HealthAuth(), "Bearer wsp_device_SmokeKey123");
  const auto posts = ingest.Posts();
  ASSERT_EQ(posts.size(), 2u);
  std::string last100;
  for (int i = 21; i <= 120; ++i) last100 += "{\"n\":" + std::to_string(i) + "}\n";
  EXPECT_EQ(posts[0].path, "/v1/ingest/runtime");
  EXPECT_EQ(posts[0].body, last100);
  EXPECT_EQ(posts[0].authorization, "Bearer wsp_device_SmokeKey123");
  EXPECT_EQ(posts[0].content_type, "application/x-ndjson");
  EXPECT_EQ(posts[1].path, "/v1/ingest/inventory");
  EXPECT_EQ(posts[1].body, "{\"i\":2}\n{\"i\":3}\n{\"i\":4}\n{\"i\":5}\n{\"i\":6}\n");
  // The key reached curl only through a header file, never its arguments.
  const std::string args = testutil::ReadFileOrDie(TempDir() / "curl-args");
  EXPECT_NE(args.find("/v1/ingest/health"), std::string::npos);
  EXPECT_NE(args.find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_EQ(args.find("SmokeKey123"), std::string::npos) << args;
  // Its temporary files are gone.
  for (const auto& e : fs::directory_iterator(TempDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("wispen-smoke.")) << e.path();
  }

  ingest.SetHealth(401);
  r = Run(env);
  EXPECT_EQ(r.ExitCode(), 1) << r.output << r.error_output;
  EXPECT_NE(r.error_output.find("rejected (HTTP 401)"), std::string::npos) << r.error_output;
  ingest.SetHealth(503);
  r = Run(env);
  EXPECT_EQ(r.ExitCode(), 1);
  EXPECT_NE(r.error_output.find("Unexpected health response HTTP 503"), std::string::npos);
  EXPECT_EQ(ingest.Posts().size(), 2u);
}

}  // namespace
}  // namespace wispen::endpoint::morvellan
