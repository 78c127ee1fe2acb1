// The Sumo Logic pack: its Vector configuration read back with a TOML reader,
// and its upload smoke test run by the system's sh and curl against a
// loopback HTTP source.
#include "internal/endpoint/sumo/sumo.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/endpoint/siempack/packtest/packtest.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "lib/toml/toml.h"

namespace wispen::endpoint::sumo {
namespace {

namespace fs = std::filesystem;
namespace packtest = siempack::packtest;
using packtest::At;

class SumoPackTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    box_.emplace(TempDir() / "box");
    box_->Record("curl");
    log_ = (TempDir() / "logs" / "runtime.jsonl").string();
    testutil::WriteFileOrDie(log_, "{\"n\":1}\n{\"n\":2}\n");
    ASSERT_TRUE(InstallPack(TempDir() / "pack", log_));
  }
  sys::RunResult Run(std::vector<std::string> env) {
    return box_->Run({(TempDir() / "pack" / "sumo-upload-smoke-test.sh").string()}, env);
  }
  std::optional<packtest::ScriptBox> box_;
  std::string log_;
};

TEST_F(SumoPackTest, VectorConfigSendsTheSourceHeaders) {
  auto doc = toml::Decode(testutil::ReadFileOrDie(TempDir() / "pack" / "vector.toml"));
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(At(*doc, {"data_dir"}).text(), "/var/lib/vector/wispen-sumo");
  const json::Value& sink = At(*doc, {"sinks", "sumo_http_logs"});
  EXPECT_EQ(At(sink, {"uri"}).text(), "${SUMO_URL}");
  const json::Value& headers = At(sink, {"request", "headers"});
  EXPECT_EQ(At(headers, {"X-Sumo-Category"}).text(), "${SUMO_SOURCE_CATEGORY:-security/agentwispen}");
  EXPECT_EQ(At(headers, {"X-Sumo-Fields"}).text(),
            "${SUMO_FIELDS:-product=agentwispen,telemetry=ai_agent,env=prod}");
  EXPECT_EQ(At(headers, {"x-sumo-token"}).text(), "${SUMO_TOKEN:-}");
}

TEST_F(SumoPackTest, UploadsTheLogAsTheBody) {
  packtest::Intake source;
  const std::string url = source.URL("/receiver/v1/http/presigned-code-9");
  struct Case {
    std::vector<std::string> env;
    std::string category, fields, token;
  };
  const Case cases[] = {
      {{"SUMO_URL=" + url},
       "security/agentwispen",
       "product=agentwispen,telemetry=ai_agent,env=prod",
       ""},
      {{"SUMO_URL=" + url, "SUMO_TOKEN=tok\"en\\9", "SUMO_SOURCE_CATEGORY=sec/x",
        "SUMO_FIELDS=a=b"},
       "sec/x",
       "a=b",
       "tok\"en\\9"},
      {{"SUMO_URL=" + url, "SUMO_TOKEN="},
       "security/agentwispen",
       "product=agentwispen,telemetry=ai_agent,env=prod",
       ""},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    sys::RunResult r = Run(c.env);
    ASSERT_EQ(r.ExitCode(), 0) << r.output << r.error_output;
    const auto requests = source.Requests();
    ASSERT_EQ(requests.size(), ++n);
    const packtest::Request& q = requests.back();
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.path, "/receiver/v1/http/presigned-code-9");
    EXPECT_EQ(q.body, "{\"n\":1}\n{\"n\":2}\n");
    EXPECT_EQ(q.Header("X-Sumo-Category"), c.category);
    EXPECT_EQ(q.Header("X-Sumo-Fields"), c.fields);
    EXPECT_EQ(q.Header("x-sumo-token"), c.token);
    EXPECT_EQ(q.headers.count("x-sumo-token"), c.token.empty() ? 0u : 1u);
    EXPECT_EQ(r.output.find("presigned-code"), std::string::npos);
  }
  for (const auto& call : box_->Calls("curl")) {
    for (const std::string& a : call) {
      EXPECT_EQ(a.find("presigned-code"), std::string::npos) << a;
      EXPECT_EQ(a.find("tok\"en"), std::string::npos) << a;
    }
  }
  EXPECT_TRUE(fs::is_empty(box_->Tmp()));
}

TEST_F(SumoPackTest, MissingRequirementsExitTwo) {
  sys::RunResult r = Run({});
  EXPECT_EQ(r.ExitCode(), 2);
  EXPECT_EQ(r.error_output,
            "SUMO_URL is required. Use the HTTP Logs & Metrics Source URL from Sumo Logic.\n");
  r = Run({"SUMO_URL=http://127.0.0.1:9/x", "WISPEN_LOG=/nonexistent/runtime.jsonl"});
  EXPECT_EQ(r.ExitCode(), 2);
  EXPECT_EQ(r.error_output, "Wispen runtime log is not readable: /nonexistent/runtime.jsonl\n");
}

}  // namespace
}  // namespace wispen::endpoint::sumo
