// Device enrolment against the loopback stand-in cloud.
#include "internal/endpoint/morvellan/enroll.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/account/cloudfake/cloudfake_test.h"
#include "lib/context/context.h"
#include "lib/http/http.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::morvellan {
namespace {

namespace cf = account::cloudfake;

const std::string kGoodAnswer =
    R"({"device_id":"d1","device_key":"wsp_device_abc","key_prefix":"wsp_device_ab",)"
    R"("ingest_url":"https://ingest.example.invalid/","organization_id":"o1",)"
    R"("organization_name":"Org","email":"a@example.invalid","scopes":["ingest"],"expires_at":null})";

DeviceInfo TestDevice() {
  return DeviceInfo{"inst-1", "host-a", "linux", "amd64", "1.2.3", "user", "standard"};
}

class EnrollTest : public testutil::TempHomeTest {
 protected:
  Result<EnrollResult> Account(std::string token = "wsp_cli_tok") {
    AccountEnrollOptions o;
    o.BaseURL = cloud_.BaseURL() + "/";
    o.AccessToken = std::move(token);
    o.Device = TestDevice();
    return EnrollAccount(context::Context::Background(), o);
  }
  cf::FakeCloud cloud_;
  const std::string kAccount = "/api/cli/enroll/account";
};

TEST_F(EnrollTest, AccountEnrollment) {
  cloud_.ScriptOnce(kAccount, {200, kGoodAnswer});
  auto r = Account();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->DeviceKey, "wsp_device_abc");
  EXPECT_EQ(r->IngestURL, "https://ingest.example.invalid");
  EXPECT_FALSE(r->ExpiresAt);
  auto sent = cloud_.RequestsTo(kAccount);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer wsp_cli_tok");
  EXPECT_EQ(sent[0].Header("User-Agent"), "wispen-cli");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
  EXPECT_EQ(sent[0].body,
            R"({"device":{"install_id":"inst-1","hostname":"host-a","os":"linux","arch":"amd64",)"
            R"("wispen_version":"1.2.3","install_mode":"user","privacy_mode":"standard"}})");
  EXPECT_EQ(EnrollResultDisplayJSON(*r).find("wsp_device_abc"), std::string::npos);
  EXPECT_EQ(DescribeDevice("i", "v", false, "").OS, "linux");

  // A token of another form is refused before any request.
  auto bad_token = Account("wsp_device_x");
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().Message(), "account enrollment needs a Wispen CLI access token");
  EXPECT_EQ(cloud_.RequestsTo(kAccount).size(), 1u);

  struct Case {
    cf::Answer answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{302, "", {{"Location", "https://elsewhere.invalid/"}}},
       "account device enrollment rejected: HTTP 302"},
      {{403, R"({"detail":" not in this organization ","error":"x"})"},
       "account device enrollment rejected: not in this organization"},
      {{500, R"({"error":"down"})"}, "account device enrollment rejected: down"},
      {{200, R"({"device_id":"d","device_key":"wsp_cli_x","organization_id":"o",)"
             R"("ingest_url":"https://i.invalid"})"},
       "exchange response did not include a device key"},
      {{200, R"({"device_id":"d","device_key":"wsp_device_x","ingest_url":"https://i.invalid"})"},
       "exchange response is missing the device or organization id"},
      {{200, R"({"device_id":"d","device_key":"wsp_device_x","organization_id":"o",)"
             R"("ingest_url":"http://ingest.example.invalid"})"},
       "exchange response ingest URL must use https://: \"http://ingest.example.invalid\""},
  };
  for (const auto& c : cases) {
    cloud_.ScriptOnce(kAccount, c.answer);
    auto failed = Account();
    ASSERT_FALSE(failed) << c.want;
    EXPECT_EQ(failed.error().Message(), c.want);
  }
}

// A writer the enrolment prints to while the test reads it from its thread.
class SharedWriter : public cli::Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ += text;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until the text holds `needle`.
  bool WaitFor(std::string_view needle) {
    for (int i = 0; i < 500; ++i) {
      if (Text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(EnrollTest, BrowserEnrollment) {
  cloud_.Script("/api/cli/enroll/init", {200, "{}"});
  cloud_.Script("/api/cli/enroll/exchange", {200, kGoodAnswer});
  SharedWriter out;
  EnrollOptions o;
  o.BaseURL = cloud_.BaseURL();
  o.Device = TestDevice();
  o.NoBrowser = true;
  o.Out = &out;
  o.ApprovalTimeout = std::chrono::seconds(20);
  bool opened = false;
  o.Opener = [&](const std::string&) -> Status {
    opened = true;
    return {};
  };
  std::optional<Result<EnrollResult>> result;
  std::thread run([&] { result = Enroll(context::Context::Background(), o); });
  ASSERT_TRUE(out.WaitFor("approve this device...\n"));
  const std::string text = out.Text();
  const std::string intro = "Open this URL in a browser where you are signed in to Morvellan:\n";
  ASSERT_TRUE(text.starts_with(intro)) << text;
  const std::string address = text.substr(intro.size(), text.find('\n', intro.size()) - intro.size());
  EXPECT_EQ(text, intro + address +
                      "\nWaiting for a member of your organization to approve this device...\n");
  auto init = json::Parse(cloud_.RequestsTo("/api/cli/enroll/init").at(0).body);
  ASSERT_TRUE(init);
  const std::string state = init->Find("state")->text();
  const int port = static_cast<int>(*init->Find("redirect_port")->AsInt64());
  EXPECT_EQ(address, buildEnrollURL(cloud_.BaseURL(), state, port));
  EXPECT_EQ(address, cloud_.BaseURL() + "/cli/enroll?port=" + std::to_string(port) + "&state=" + state);
  EXPECT_EQ(init->Find("code_challenge_method")->text(), "S256");

  auto callback = [&](std::string_view query) {
    http::Request req;
    req.url = *http::ParseUrl("http://127.0.0.1:" + std::to_string(port) + "/callback?" +
                              std::string(query));
    return http::Get(req);
  };
  auto wrong = callback("state=not-it&exchange_code=c1");
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->body.find("Security error: state mismatch"), std::string::npos);
  EXPECT_TRUE(cloud_.RequestsTo("/api/cli/enroll/exchange").empty());
  auto right = callback("state=" + state + "&exchange_code=c1");
  ASSERT_TRUE(right);
  run.join();
  ASSERT_TRUE(result && *result) << (result ? result->error().Message() : "no result");
  EXPECT_EQ((*result)->OrganizationID, "o1");
  EXPECT_FALSE(opened);
  auto exchanges = cloud_.RequestsTo("/api/cli/enroll/exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  auto ex = json::Parse(exchanges[0].body);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Find("exchange_code")->text(), "c1");
  EXPECT_EQ(auth::PKCEChallenge(ex->Find("code_verifier")->text()),
            init->Find("code_challenge")->text());
}

TEST_F(EnrollTest, FailingOpenerPrintsTheAddress) {
  cloud_.Script("/api/cli/enroll/init", {200, "{}"});
  SharedWriter out;
  EnrollOptions o;
  o.BaseURL = cloud_.BaseURL();
  o.Device = TestDevice();
  o.Out = &out;
  o.ApprovalTimeout = std::chrono::milliseconds(300);
  o.Opener = [](const std::string&) -> Status { return errors::New("no display"); };
  auto r = Enroll(context::Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "timeout waiting for the browser to finish");
  const std::string text = out.Text();
  EXPECT_TRUE(text.starts_with("Opening " + cloud_.BaseURL() +
                               "/cli/enroll in your browser...\nCould not open a browser "
                               "automatically.\nOpen this URL in a browser where you are signed "
                               "in to Morvellan:\n" +
                               cloud_.BaseURL() + "/cli/enroll?port="))
      << text;
  EnrollOptions plain = o;
  plain.BaseURL = "http://dashboard.example.invalid";
  EXPECT_EQ(Enroll(context::Context::Background(), plain).error().Message(),
            "dashboard URL must use https://: http://dashboard.example.invalid");
}

}  // namespace
}  // namespace wispen::endpoint::morvellan
