#include "internal/hookhandler/cloudshuttle/cloudshuttle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/hookhandler/cloudshuttle/cloudshuttle_detail.h"
#include "internal/hookhandler/cloudshuttle/fake_cloud_test.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/jwt.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::hookhandler::cloudshuttle {
namespace {

namespace fs = std::filesystem;
using fake::FakeCloud;
using fake::kRoot;
using fake::NumberedLines;
using fake::Str;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

const fs::path kLog = kRoot / "runtime.jsonl";
const fs::path kState = kRoot / "shuttle-state.json";

// 2026-03-04T05:06:07Z
constexpr int64_t kNowSeconds = 1772600767;

context::Context Limit(std::chrono::milliseconds d = std::chrono::seconds(30)) {
  return context::Context::WithTimeout(context::Context::Background(), d);
}

class ShuttleTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    std::error_code ec;
    fs::remove_all(kRoot, ec);
    fs::create_directories(kRoot);
    for (const char* v : {"WISPEN_ORIGIN",
                          "WISPEN_CLOUD_UPLOAD",
                          "WISPEN_CLOUD_LOG_PATH",
                          "WISPEN_ENDPOINT_LOG",
                          "WISPEN_LOG_PATH",
                          "WISPEN_RUNTIME_LOG",
                          "WISPEN_CLOUD_SHUTTLE_STATE",
                          "WISPEN_RUN_PROVIDER",
                          "WISPEN_RUN_ID",
                          "CLAUDE_CODE_REMOTE_SESSION_ID",
                          "AWS_REGION",
                          "AWS_DEFAULT_REGION",
                          "WISPEN_CLOUD_S3_REGION",
                          "AWS_ACCESS_KEY_ID",
                          "AWS_SECRET_ACCESS_KEY",
                          "AWS_SESSION_TOKEN",
                          "WISPEN_CLOUD_S3_ENDPOINT",
                          "WISPEN_CLOUD_INGEST_URL",
                          "WISPEN_CLOUD_DEVICE_KEY",
                          "WISPEN_CLOUD_S3_BUCKET",
                          "WISPEN_CLOUD_S3_PREFIX",
                          "WISPEN_CLOUD_GCS_BUCKET",
                          "WISPEN_CLOUD_GCS_PREFIX",
                          "WISPEN_CLOUD_GCS_ENDPOINT",
                          "WISPEN_CLOUD_GCS_CREDENTIALS_B64"}) {
      SetEnv(v, std::nullopt);
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(kRoot, ec);
    TempHomeTest::TearDown();
  }

  Config Managed(const FakeCloud& f) const {
    Config c;
    c.mode = "morvellan";
    c.ingest_url = f.Url();
    c.device_key = "wsp_device_k123";
    c.provider = "claude_code_web";
    c.run_id = "r1";
    return c;
  }
  Config S3(const FakeCloud& f) const {
    Config c;
    c.mode = "s3";
    c.bucket = "b";
    c.prefix = "runs/x";
    c.provider = "claude_code_web";
    c.run_id = "r1";
    c.region = "eu-west-3";
    c.access_key_id = "AKIDTEST";
    c.secret_access_key = "secret/test+key";
    c.s3_endpoint = f.Url();
    return c;
  }
  void AwsControl(const FakeCloud& f, const std::string& extra = "") const {
    f.Control(R"({"aws":{"key":"AKIDTEST","secret":"secret/test+key","region":"eu-west-3"})" +
              extra + "}");
  }

  testutil::Override<sys::Clock> clock_{
      sys::Now,
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds)); }};
};

std::string Body(const json::Value& request) { return Str(request, {"text"}); }

TEST_F(ShuttleTest, ManagedSendsCompleteLinesAndResumesAfterThem) {
  FakeCloud f(TempDir() / "fake");
  const std::string three = NumberedLines(1, 3);
  WriteFileOrDie(kLog, three + "{\"n\":4");
  ASSERT_TRUE(Upload(Limit(), Managed(f), true).has_value());
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Str(reqs[0], {"method"}), "POST");
  EXPECT_EQ(Str(reqs[0], {"path"}), "/v1/ingest/runtime");
  EXPECT_EQ(Str(reqs[0], {"headers", "authorization"}), "Bearer wsp_device_k123");
  EXPECT_EQ(Str(reqs[0], {"headers", "content-type"}), "application/x-ndjson");
  EXPECT_EQ(Str(reqs[0], {"headers", "content-encoding"}), "gzip");
  EXPECT_EQ(Str(reqs[0], {"headers", "user-agent"}), "wispen-hooks-cloud");
  EXPECT_EQ(Body(reqs[0]), three);
  auto state = detail::ReadState(kState);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->last_size, static_cast<int64_t>(three.size()));
  EXPECT_EQ(state->last_object, f.Url("/v1/ingest/runtime"));
  EXPECT_EQ(state->last_upload, "2026-03-04T05:06:07Z");
  EXPECT_EQ(state->provider, "claude_code_web");
  EXPECT_EQ(state->run_id, "r1");
  EXPECT_EQ(ReadFileOrDie(kState),
            R"({"last_upload":"2026-03-04T05:06:07Z","last_size":24,"last_object":")" +
                f.Url("/v1/ingest/runtime") + R"(","provider":"claude_code_web","run_id":"r1"})");

  WriteFileOrDie(kLog, three + "{\"n\":4}\n{\"n\":5}\n");
  ASSERT_TRUE(Upload(Limit(), Managed(f), true).has_value());
  reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Body(reqs[1]), NumberedLines(4, 2));
  // Nothing new: nothing sent.
  ASSERT_TRUE(Upload(Limit(), Managed(f), true).has_value());
  EXPECT_EQ(f.Requests().size(), 2u);
  EXPECT_TRUE(fake::LeftoverCopies().empty());

  // Another provider's state starts the stream again at 0.
  Config other = Managed(f);
  other.provider = "cursor_cloud";
  ASSERT_TRUE(Upload(Limit(), other, true).has_value());
  reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(Body(reqs[2]), NumberedLines(1, 5));
}

TEST_F(ShuttleTest, ManagedBatchesCloseAtTheLineAndByteLimits) {
  FakeCloud f(TempDir() / "fake");
  const std::string big(1024 * 1024 + 10, 'x');
  struct Case {
    std::string log;
    std::vector<size_t> batch_lines;
  };
  std::string four_big;
  for (int i = 0; i < 5; ++i) four_big += "\"" + big + "\"\n";
  const Case cases[] = {
      {NumberedLines(0, 5001), {5000, 1}},
      {NumberedLines(0, 5000), {5000}},
      // Four lines of just over 1 MiB reach 4 MiB; the fifth begins a batch.
      {four_big, {4, 1}},
  };
  for (const Case& c : cases) {
    fs::remove(kState);
    const size_t before = f.Requests().size();
    WriteFileOrDie(kLog, c.log);
    ASSERT_TRUE(Upload(Limit(), Managed(f), true).has_value());
    auto reqs = f.Requests();
    ASSERT_EQ(reqs.size() - before, c.batch_lines.size());
    std::string all;
    for (size_t i = 0; i < c.batch_lines.size(); ++i) {
      std::string body = Body(reqs[before + i]);
      EXPECT_EQ(static_cast<size_t>(std::count(body.begin(), body.end(), '\n')), c.batch_lines[i]);
      all += body;
    }
    EXPECT_EQ(all, c.log);
    auto state = detail::ReadState(kState);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->last_size, static_cast<int64_t>(c.log.size()));
  }
}

TEST_F(ShuttleTest, ManagedFailuresKeepWhatWasAccepted) {
  FakeCloud f(TempDir() / "fake");
  WriteFileOrDie(kLog, NumberedLines(0, 2));
  struct Case {
    int status;
    std::string message;
  };
  const Case cases[] = {
      {401,
       "managed ingest rejected the device key (HTTP 401): revoked, expired, or its approver "
       "left the organization"},
      {500, "managed ingest upload failed: 500 Internal Server Error: answer 500"},
      {302, "managed ingest upload failed: 302 Found: answer 302"},
  };
  for (const Case& c : cases) {
    f.Control(R"({"status":{"/v1/ingest":)" + std::to_string(c.status) + "}}");
    auto st = Upload(Limit(), Managed(f), true);
    ASSERT_FALSE(st.has_value()) << c.status;
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_FALSE(fs::exists(kState));
  }
  // The second of two batches fails: the first stays recorded and the next
  // upload resumes after it.
  WriteFileOrDie(kLog, NumberedLines(0, 5003));
  const size_t before = f.Requests().size();
  f.Control(R"({"fail_after":{"/v1/ingest":)" + std::to_string(before + 1) + "}}");
  ASSERT_FALSE(Upload(Limit(), Managed(f), true).has_value());
  auto state = detail::ReadState(kState);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->last_size, static_cast<int64_t>(NumberedLines(0, 5000).size()));
  f.Control("{}");
  ASSERT_TRUE(Upload(Limit(), Managed(f), true).has_value());
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), before + 3);
  EXPECT_EQ(Body(reqs.back()), NumberedLines(5000, 3));
  EXPECT_TRUE(fake::LeftoverCopies().empty());
}

TEST_F(ShuttleTest, NothingIsSentUnlessConfiguredForcedAndThereIsALog) {
  FakeCloud f(TempDir() / "fake");
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    bool force = true;
    bool log = true;
  };
  const Case cases[] = {
      {"not forced", [](Config&) {}, false},
      {"http ingest off loopback", [](Config& c) { c.ingest_url = "http://10.0.0.1:1"; }},
      {"http ingest on 127.0.0.2", [](Config& c) { c.ingest_url = "http://127.0.0.2:1"; }},
      {"short key", [](Config& c) { c.device_key = "wsp_device"; }},
      {"foreign key", [](Config& c) { c.device_key = "sk_live_wsp_device_x"; }},
      {"s3 without bucket",
       [](Config& c) {
         c.mode = "s3";
         c.access_key_id = c.secret_access_key = "k";
       }},
      {"s3 without secret",
       [](Config& c) {
         c.mode = "s3";
         c.bucket = "b";
         c.access_key_id = "k";
       }},
      {"gcs without credentials",
       [](Config& c) {
         c.mode = "gcs";
         c.bucket = "b";
       }},
      {"missing log", [](Config&) {}, true, false},
      {"missing log folder", [](Config& c) { c.log_path = "/tmp/wispen/none/runtime.jsonl"; }},
  };
  for (const Case& c : cases) {
    fs::remove(kLog);
    if (c.log) WriteFileOrDie(kLog, NumberedLines(0, 1));
    Config cfg = Managed(f);
    c.change(cfg);
    EXPECT_TRUE(Upload(Limit(), cfg, c.force).has_value()) << c.name;
    EXPECT_TRUE(f.Requests().empty()) << c.name;
    EXPECT_FALSE(fs::exists(kState)) << c.name;
  }
  // An empty log takes the locks but sends nothing.
  WriteFileOrDie(kLog, "");
  EXPECT_TRUE(Upload(Limit(), Managed(f), true).has_value());
  EXPECT_TRUE(f.Requests().empty());
  EXPECT_FALSE(fs::exists(kState));
  EXPECT_TRUE(fake::LeftoverCopies().empty());
}

TEST_F(ShuttleTest, AHeldLockGivesUpAtTheLimit) {
  FakeCloud f(TempDir() / "fake");
  WriteFileOrDie(kLog, NumberedLines(0, 3));
  for (const fs::path& lock :
       {fs::path(kState.string() + ".lock"), fs::path(kLog.string() + ".lock")}) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto started = std::chrono::steady_clock::now();
    auto st = Upload(Limit(std::chrono::milliseconds(300)), Managed(f), true);
    auto took = std::chrono::steady_clock::now() - started;
    ::close(fd);
    ASSERT_FALSE(st.has_value()) << lock;
    EXPECT_TRUE(errors::Is(st.error(), context::ErrDeadlineExceeded)) << st.error().Message();
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(f.Requests().empty());
    EXPECT_TRUE(fake::LeftoverCopies().empty());
  }
}

TEST_F(ShuttleTest, S3PutsOneSignedObjectPerRunAndRewritesIt) {
  FakeCloud f(TempDir() / "fake");
  const std::string key = "runs/x/runtime/date=2026-03-04/" + std::to_string(kNowSeconds) +
                          "-claude_code_web-r1.jsonl.gz";
  struct Case {
    std::string token;
  };
  for (const Case& c : {Case{""}, Case{"session/token=="}}) {
    fs::remove(kState);
    const size_t before = f.Requests().size();
    AwsControl(f);
    Config cfg = S3(f);
    cfg.session_token = c.token;
    WriteFileOrDie(kLog, NumberedLines(0, 2));
    ASSERT_TRUE(Upload(Limit(), cfg, true).has_value());
    // Later in the session the same key gets the grown log.
    testutil::Override<sys::Clock> later(sys::Now, [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds + 600));
    });
    WriteFileOrDie(kLog, NumberedLines(0, 3));
    ASSERT_TRUE(Upload(Limit(), cfg, true).has_value());
    auto reqs = f.Requests();
    ASSERT_EQ(reqs.size(), before + 2);
    for (size_t i = before; i < reqs.size(); ++i) {
      const json::Value& r = reqs[i];
      EXPECT_EQ(Str(r, {"method"}), "PUT");
      EXPECT_EQ(Str(r, {"path"}), "/b/" + key);
      EXPECT_TRUE(fake::Flag(r, "sigv4_ok")) << json::Encode(r);
      EXPECT_EQ(Str(r, {"headers", "x-amz-content-sha256"}), Str(r, {"sha256"}));
      EXPECT_EQ(Str(r, {"headers", "content-encoding"}), "gzip");
      EXPECT_EQ(Str(r, {"headers", "content-type"}), "application/x-ndjson");
      EXPECT_EQ(Str(r, {"headers", "x-amz-security-token"}), c.token);
      const std::string auth = Str(r, {"headers", "authorization"});
      EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDTEST/"));
      EXPECT_EQ(auth.find("x-amz-security-token") != std::string::npos, !c.token.empty()) << auth;
    }
    EXPECT_EQ(Str(reqs[before], {"headers", "x-amz-date"}), "20260304T050607Z");
    EXPECT_EQ(Body(reqs[before]), NumberedLines(0, 2));
    EXPECT_EQ(Body(reqs[before + 1]), NumberedLines(0, 3));
    auto state = detail::ReadState(kState);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->last_object, key);
    EXPECT_EQ(state->last_size, static_cast<int64_t>(NumberedLines(0, 3).size()));
  }
  // A bad signature is what the fake would refuse: a wrong secret fails its check.
  fs::remove(kState);
  Config wrong = S3(f);
  wrong.secret_access_key = "other";
  ASSERT_TRUE(Upload(Limit(), wrong, true).has_value());
  EXPECT_FALSE(fake::Flag(f.Requests().back(), "sigv4_ok"));
  // A refused PUT reports the answer and keeps the state.
  f.Control(R"({"status":{"/b/":403}})");
  fs::remove(kState);
  auto st = Upload(Limit(), S3(f), true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "S3 upload failed: 403 Forbidden: answer 403");
  EXPECT_FALSE(fs::exists(kState));
  // An answer that quotes the request never carries its credentials on.
  f.Control(R"({"status":{"/b/":403,"/v1/":500},"echo":true})");
  Config echoed = S3(f);
  echoed.session_token = "tok/SECRET+1";
  st = Upload(Limit(), echoed, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().find("SECRET"), std::string::npos) << st.error().Message();
  EXPECT_NE(st.error().Message().find(R"("x-amz-security-token": "[REDACTED]")"), std::string::npos)
      << st.error().Message();
  st = Upload(Limit(), Managed(f), true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().find("wsp_device_k123"), std::string::npos)
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("Bearer [REDACTED]"), std::string::npos);
  EXPECT_TRUE(fake::LeftoverCopies().empty());
}

TEST_F(ShuttleTest, CleartextEndpointsOffLoopbackAreRefusedBeforeSending) {
  FakeCloud elsewhere(TempDir() / "fake2", "127.0.0.2");
  WriteFileOrDie(kLog, NumberedLines(0, 1));
  Config s3 = S3(elsewhere);
  auto st = Upload(Limit(), s3, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "WISPEN_CLOUD_S3_ENDPOINT must be an https URL (plain http only for 127.0.0.1, "
            "localhost or ::1); nothing was sent");
  Config gcs = s3;
  gcs.mode = "gcs";
  gcs.gcs_credentials = "e30=";
  gcs.gcs_endpoint = elsewhere.Url();
  st = Upload(Limit(), gcs, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "WISPEN_CLOUD_GCS_ENDPOINT must be an https URL (plain http only for 127.0.0.1, "
            "localhost or ::1); nothing was sent");
  s3.s3_endpoint = "";
  s3.region = "x.example/";
  st = Upload(Limit(), s3, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "invalid S3 region \"x.example/\"");
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_FALSE(fs::exists(kState));
}

TEST_F(ShuttleTest, RotatedLogNeverShrinksWhatWasShipped) {
  FakeCloud f(TempDir() / "fake");
  AwsControl(f);
  // Object store: the first object keeps its content; a new key holds the new log.
  WriteFileOrDie(kLog, NumberedLines(0, 4));
  ASSERT_TRUE(Upload(Limit(), S3(f), true).has_value());
  WriteFileOrDie(kLog, NumberedLines(0, 6));
  fs::rename(kLog, kLog.string() + ".1");
  WriteFileOrDie(kLog, NumberedLines(100, 1));
  ASSERT_TRUE(Upload(Limit(), S3(f), true).has_value());
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(Str(reqs[0], {"path"}), Str(reqs[1], {"path"}));
  EXPECT_EQ(Body(reqs[1]), NumberedLines(100, 1));
  // Named one second on, since the clock has not moved.
  EXPECT_NE(Str(reqs[1], {"path"}).find(std::to_string(kNowSeconds + 1) + "-claude_code_web-r1"),
            std::string::npos);

  // Managed: every complete line of both files arrives exactly once.
  fs::remove_all(kRoot);
  fs::create_directories(kRoot);
  FakeCloud m(TempDir() / "fake3");
  WriteFileOrDie(kLog, NumberedLines(0, 3));
  ASSERT_TRUE(Upload(Limit(), Managed(m), true).has_value());
  WriteFileOrDie(kLog, NumberedLines(0, 8));
  fs::rename(kLog, kLog.string() + ".1");
  WriteFileOrDie(kLog, NumberedLines(8, 2) + "{\"n\":10");
  ASSERT_TRUE(Upload(Limit(), Managed(m), true).has_value());
  WriteFileOrDie(kLog, NumberedLines(8, 4));
  ASSERT_TRUE(Upload(Limit(), Managed(m), true).has_value());
  std::string all;
  for (const auto& r : m.Requests()) all += Body(r);
  EXPECT_EQ(all, NumberedLines(0, 12));
  EXPECT_TRUE(fake::LeftoverCopies().empty());
}

// A service-account key file in Base64, as WISPEN_CLOUD_GCS_CREDENTIALS_B64 holds it.
std::string ServiceCredentials(const std::string& private_key, const std::string& token_uri) {
  return crypto::Base64Encode(json::Encode(json::Value::Object({
      {"client_email", json::Value::String("up@example.test")},
      {"private_key", json::Value::String(private_key)},
      {"token_uri", json::Value::String(token_uri)},
  })));
}

// A key made by the openssl tool for the Cloud Storage tests.
struct ServiceKey {
  explicit ServiceKey(const fs::path& dir) : pem(dir / "k.pem"), pub(dir / "pub.pem") {
    fs::create_directories(dir);
    const std::string cmd = "openssl genrsa -out '" + pem.string() +
                            "' 1024 2>/dev/null && openssl rsa -in '" + pem.string() +
                            "' -pubout -out '" + pub.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  fs::path pem, pub;
};

TEST_F(ShuttleTest, CloudStorageExchangesASignedAssertionThenPuts) {
  FakeCloud f(TempDir() / "fake");
  ServiceKey key(TempDir() / "key");
  f.Control(R"({"public_key":")" + key.pub.string() + R"(","token":"ya29.test"})");
  Config c;
  c.mode = "gcs";
  c.bucket = "gb";
  c.prefix = "p q";
  c.provider = "claude_code_web";
  c.run_id = "r1";
  c.gcs_endpoint = f.Url();
  c.gcs_credentials = ServiceCredentials(ReadFileOrDie(key.pem), f.Url("/token"));
  WriteFileOrDie(kLog, NumberedLines(0, 2));
  ASSERT_TRUE(Upload(Limit(), c, true).has_value());
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Str(reqs[0], {"path"}), "/token");
  EXPECT_TRUE(fake::Flag(reqs[0], "jwt_ok"));
  EXPECT_EQ(Str(reqs[0], {"form_grant"}), "urn:ietf:params:oauth:grant-type:jwt-bearer");
  EXPECT_EQ(Str(reqs[0], {"headers", "content-type"}), "application/x-www-form-urlencoded");
  const json::Value* claims = reqs[0].Find("claims");
  ASSERT_NE(claims, nullptr);
  EXPECT_EQ(Str(*claims, {"iss"}), "up@example.test");
  EXPECT_EQ(Str(*claims, {"aud"}), f.Url("/token"));
  EXPECT_EQ(Str(*claims, {"scope"}), "https://www.googleapis.com/auth/devstorage.read_write");
  EXPECT_EQ(claims->Find("iat")->AsInt64(), kNowSeconds);
  EXPECT_EQ(claims->Find("exp")->AsInt64(), kNowSeconds + 3600);
  EXPECT_EQ(Str(reqs[1], {"method"}), "PUT");
  EXPECT_EQ(Str(reqs[1], {"path"}), "/gb/p%20q/runtime/date=2026-03-04/" +
                                        std::to_string(kNowSeconds) +
                                        "-claude_code_web-r1.jsonl.gz");
  EXPECT_EQ(Str(reqs[1], {"headers", "authorization"}), "Bearer ya29.test");
  EXPECT_EQ(Str(reqs[1], {"headers", "content-encoding"}), "gzip");
  EXPECT_EQ(Body(reqs[1]), NumberedLines(0, 2));

  // Bad credentials and answers, each before anything is stored.
  auto b64 = [](const std::string& s) { return crypto::Base64Encode(s); };
  struct Case {
    std::string credentials;
    std::string control;
    std::string message;
  };
  const std::string pem = ReadFileOrDie(key.pem);
  auto* creds = &ServiceCredentials;
  const Case cases[] = {
      {"%%%", "", "decode GCS credentials: illegal base64 data at input byte 0"},
      {b64("{nope"), "", "parse GCS credentials: "},
      {b64(R"({"client_email":"a@b"})"), "", "GCS credentials missing client_email or private_key"},
      {creds("MIIB", f.Url("/token")), "", "GCS private key is not PEM encoded"},
      {creds("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", f.Url("/token")), "",
       "parse GCS private key"},
      {creds(pem, "http://127.0.0.2:9/token"), "",
       "GCS credentials token_uri must be an https URL (plain http only for 127.0.0.1, localhost "
       "or ::1); nothing was sent"},
      {creds(pem, f.Url("/token")), R"({"status":{"/token":500}})",
       "GCS token exchange failed: 500 Internal Server Error: answer 500"},
      {creds(pem, f.Url("/token")), R"({"status":{"/token":200},"public_key":"/nonexistent"})",
       "GCS token exchange failed: 400 Bad Request: answer 400"},
      {creds(pem, f.Url("/token")),
       R"({"public_key":")" + key.pub.string() + R"(","token":"t","status":{"/gb/":404}})",
       "GCS upload failed: 404 Not Found: answer 404"},
  };
  for (const Case& k : cases) {
    fs::remove(kState);
    f.Control(k.control.empty() ? "{}" : k.control);
    Config bad = c;
    bad.gcs_credentials = k.credentials;
    auto st = Upload(Limit(), bad, true);
    ASSERT_FALSE(st.has_value()) << k.message;
    EXPECT_TRUE(st.error().Message().starts_with(k.message)) << st.error().Message();
    EXPECT_FALSE(fs::exists(kState));
  }
  EXPECT_TRUE(fake::LeftoverCopies().empty());
}

TEST_F(ShuttleTest, SessionStartUploadsTheOldLogOnceThenForgetsIt) {
  FakeCloud f(TempDir() / "fake");
  AwsControl(f);
  SetEnv("WISPEN_ORIGIN", "cloud");
  SetEnv("WISPEN_CLOUD_UPLOAD", "s3");
  SetEnv("WISPEN_CLOUD_S3_ENDPOINT", f.Url());
  SetEnv("WISPEN_CLOUD_S3_BUCKET", "b");
  SetEnv("WISPEN_CLOUD_S3_PREFIX", "/runs/x/");
  SetEnv("WISPEN_CLOUD_S3_REGION", "eu-west-3");
  SetEnv("AWS_ACCESS_KEY_ID", "AKIDTEST");
  SetEnv("AWS_SECRET_ACCESS_KEY", "secret/test+key");
  SetEnv("WISPEN_RUN_ID", "r1");
  WriteFileOrDie(kLog, NumberedLines(0, 2));
  ASSERT_TRUE(MaybeUpload(Limit(), true).has_value());
  WriteFileOrDie(kLog, NumberedLines(0, 3));
  ASSERT_TRUE(ResetFromEnv().has_value());
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Str(reqs[1], {"path"}), Str(reqs[0], {"path"}));
  EXPECT_EQ(Body(reqs[1]), NumberedLines(0, 3));
  EXPECT_FALSE(fs::exists(kLog));
  EXPECT_FALSE(fs::exists(kState));
  // The next session's first upload begins a new key.
  testutil::Override<sys::Clock> later(sys::Now, [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds + 60));
  });
  WriteFileOrDie(kLog, NumberedLines(50, 1));
  ASSERT_TRUE(MaybeUpload(Limit(), true).has_value());
  reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(Str(reqs[2], {"path"}), Str(reqs[0], {"path"}));

  // Without an object to finish, or when the last upload fails, the log is
  // set aside; an empty log is simply removed.
  struct Case {
    const char* name;
    std::string log;
    bool drop_state;
    std::string control;
    bool set_aside;
  };
  const Case cases[] = {
      {"no state", NumberedLines(0, 1), true, "", true},
      {"upload fails", NumberedLines(0, 1), false, R"({"status":{"/b/":500}})", true},
      {"empty log", "", true, "", false},
  };
  for (const Case& c : cases) {
    for (const auto& e : fs::directory_iterator(kRoot)) {
      if (e.path().filename().string().starts_with("runtime.jsonl.previous-")) fs::remove(e.path());
    }
    AwsControl(f);
    WriteFileOrDie(kLog, NumberedLines(0, 1));
    ASSERT_TRUE(MaybeUpload(Limit(), true).has_value());
    if (c.drop_state) fs::remove(kState);
    if (!c.control.empty()) f.Control(c.control);
    WriteFileOrDie(kLog, c.log);
    ASSERT_TRUE(ResetFromEnv().has_value()) << c.name;
    EXPECT_FALSE(fs::exists(kLog)) << c.name;
    EXPECT_FALSE(fs::exists(kState)) << c.name;
    int aside = 0;
    for (const auto& e : fs::directory_iterator(kRoot)) {
      const std::string name = e.path().filename().string();
      if (name == "runtime.jsonl.previous-" + std::to_string(kNowSeconds + 60) + "000000000") {
        ++aside;
        EXPECT_EQ(ReadFileOrDie(e.path()), c.log) << c.name;
      }
    }
    EXPECT_EQ(aside, c.set_aside ? 1 : 0) << c.name;
  }
  EXPECT_TRUE(fake::LeftoverCopies().empty());
}

TEST_F(ShuttleTest, SessionStartFinishesAManagedStream) {
  FakeCloud f(TempDir() / "fake");
  SetEnv("WISPEN_ORIGIN", "cloud");
  SetEnv("WISPEN_CLOUD_UPLOAD", "morvellan");
  SetEnv("WISPEN_CLOUD_INGEST_URL", f.Url("/"));
  SetEnv("WISPEN_CLOUD_DEVICE_KEY", " wsp_device_k123 ");
  WriteFileOrDie(kLog, NumberedLines(0, 2));
  ASSERT_TRUE(MaybeUpload(Limit(), true).has_value());
  WriteFileOrDie(kLog, NumberedLines(0, 3));
  ASSERT_TRUE(ResetFromEnv().has_value());
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Body(reqs[1]), NumberedLines(2, 1));
  EXPECT_EQ(Str(reqs[1], {"headers", "authorization"}), "Bearer wsp_device_k123");
  EXPECT_FALSE(fs::exists(kLog));
  EXPECT_FALSE(fs::exists(kState));
}

TEST_F(ShuttleTest, OutsideASandboxNothingHappens) {
  FakeCloud f(TempDir() / "fake");
  for (const char* origin : {"", "local", "Cloud"}) {
    SetEnv("WISPEN_ORIGIN", *origin ? std::optional<std::string>(origin) : std::nullopt);
    SetEnv("WISPEN_CLOUD_UPLOAD", "morvellan");
    SetEnv("WISPEN_CLOUD_INGEST_URL", f.Url());
    SetEnv("WISPEN_CLOUD_DEVICE_KEY", "wsp_device_k123");
    fs::remove_all(kRoot);
    ASSERT_TRUE(MaybeUpload(Limit(), true).has_value());
    ASSERT_TRUE(ResetFromEnv().has_value());
    EXPECT_FALSE(fs::exists(kRoot)) << origin;
  }
  EXPECT_TRUE(f.Requests().empty());
}

TEST_F(ShuttleTest, ConfigFromTheEnvironment) {
  SetEnv("WISPEN_CLOUD_UPLOAD", " S3 ");
  SetEnv("WISPEN_CLOUD_S3_BUCKET", "b");
  SetEnv("WISPEN_CLOUD_S3_PREFIX", "//runs/x//");
  SetEnv("WISPEN_CLOUD_GCS_BUCKET", "g");
  SetEnv("WISPEN_ENDPOINT_LOG", "/tmp/wispen/sub/../logs/r.jsonl");
  SetEnv("WISPEN_CLOUD_SHUTTLE_STATE", "relative.json");
  SetEnv("AWS_DEFAULT_REGION", "ap-south-1");
  SetEnv("CLAUDE_CODE_REMOTE_SESSION_ID", "sess");
  SetEnv("WISPEN_CLOUD_INGEST_URL", "https://in.example//");
  Config c = ConfigFromEnv();
  EXPECT_EQ(c.mode, "s3");
  EXPECT_EQ(c.bucket, "b");
  EXPECT_EQ(c.prefix, "runs/x");
  EXPECT_EQ(c.log_path, "/tmp/wispen/logs/r.jsonl");
  EXPECT_EQ(c.state_path, "/tmp/wispen/shuttle-state.json");
  EXPECT_EQ(c.region, "ap-south-1");
  EXPECT_EQ(c.provider, "claude_code_web");
  EXPECT_EQ(c.run_id, "sess");
  EXPECT_EQ(c.ingest_url, "https://in.example");
  EXPECT_EQ(c.gcs_endpoint, "https://storage.googleapis.com");
  SetEnv("WISPEN_CLOUD_UPLOAD", "ftp");
  SetEnv("WISPEN_CLOUD_LOG_PATH", "/tmp/wispen");
  c = ConfigFromEnv();
  EXPECT_EQ(c.mode, "gcs");
  EXPECT_EQ(c.bucket, "g");
  EXPECT_EQ(c.log_path, "/tmp/wispen/runtime.jsonl");
  for (const char* outside :
       {"/tmp/wispen/..", "/tmp/wispenx/r.jsonl", "/var/tmp/x.jsonl", "../r"}) {
    SetEnv("WISPEN_CLOUD_LOG_PATH", outside);
    EXPECT_EQ(ConfigFromEnv().log_path, "/tmp/wispen/runtime.jsonl") << outside;
  }
}

TEST(CloudShuttleRulesTest, SecureURLsAndStateMatching) {
  struct UrlCase {
    std::string_view url;
    bool ok;
  };
  const UrlCase urls[] = {
      {"https://in.example", true},
      {"HTTPS://in.example/x", true},
      {" http://127.0.0.1:8/ ", true},
      {"http://localhost:9", true},
      {"http://[::1]:9", true},
      {"http://127.0.0.2:9", false},
      {"http://in.example", false},
      {"ftp://in.example", false},
      {"https://", false},
      {"in.example", false},
      {"", false},
      {"http://LOCALHOST:9", false},
  };
  for (const UrlCase& c : urls) EXPECT_EQ(IsSecureIngestURL(c.url), c.ok) << c.url;

  Config cfg;
  cfg.provider = "claude_code_web";
  cfg.run_id = "r 1";
  struct StateCase {
    detail::State state;
    bool match;
  };
  const StateCase states[] = {
      {{"", 0, "", "", ""}, false},
      {{"", 0, "k/1-claude_code_web-r 1.jsonl.gz", "claude_code_web", "other"}, true},
      {{"", 0, "k/1-claude_code_web-r 1.jsonl.gz", "cursor_cloud", ""}, false},
      {{"", 0, "k/1-claude_code_web-r 1.jsonl.gz/", "", ""}, true},
      {{"", 0, "k/1-claude_code_web-r2.jsonl.gz", "", ""}, false},
  };
  for (const StateCase& c : states) {
    EXPECT_EQ(detail::StateObjectMatchesConfig(c.state, cfg), c.match) << c.state.last_object;
  }
  Config unknown;
  EXPECT_TRUE(
      detail::StateObjectMatchesConfig({"", 0, "x/9-unknown-unknown.jsonl.gz", "", ""}, unknown));

  EXPECT_EQ(detail::AwsCanonicalURI("/b/a%20b/c=d/%C3%A9/x~y*"), "/b/a%20b/c%3Dd/%C3%A9/x~y%2A");
  EXPECT_EQ(detail::AwsCanonicalURI(""), "/");
}

TEST(CloudShuttleRulesTest, ObjectNames) {
  testutil::Override<sys::Clock> clock(sys::Now, [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNowSeconds));
  });
  const std::string tail = "runtime/date=2026-03-04/" + std::to_string(kNowSeconds) + "-";
  struct Case {
    std::string prefix, provider, run_id, want;
  };
  const Case cases[] = {
      {"runs/x", "claude_code_web", "r1", "runs/x/" + tail + "claude_code_web-r1.jsonl.gz"},
      {"", "", "", tail + "unknown-unknown.jsonl.gz"},
      {"a/../b", " p ", "x\\y", "a/b/" + tail + "p-x-y.jsonl.gz"},
      {"", "p", "a/b", tail + "p-.jsonl.gz"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.prefix = c.prefix;
    cfg.provider = c.provider;
    cfg.run_id = c.run_id;
    EXPECT_EQ(ObjectName(cfg), c.want) << c.prefix;
  }
}

}  // namespace
}  // namespace wispen::hookhandler::cloudshuttle
