#include "runtimes/cursor/cmd/usage.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/sync/collector_command_test.h"
#include "cmd/version.h"
#include "internal/sessionsync/sink.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/jwt.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/event/event_json.h"
#include "runtimes/cursor/store/usage/fake_admin_api_test.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;
namespace cu = cursorusage;
using cu::testing::FakeAdminAPI;

constexpr int64_t kNowMS = 1715299200000;  // 2024-05-10T00:00:00Z
constexpr int64_t kEventMS = kNowMS - 3600000;

const std::string kUsage = fmt::format(
    R"({{"timestamp":"{}","model":"gpt-5","kind":"Usage-based","maxMode":false,)"
    R"("isTokenBasedCall":true,"tokenUsage":{{"inputTokens":100,"outputTokens":20,)"
    R"("cacheReadTokens":5,"totalCents":1.5}},"chargedCents":2.5,"isChargeable":true,)"
    R"("isHeadless":false,"userEmail":"dev@example.invalid","userId":7}})",
    kEventMS);
const std::string kNoUsage = fmt::format(R"({{"timestamp":{},"model":"gpt-5"}})", kEventMS + 1);
const std::string kThree = "{\"usageEvents\":[" + kUsage + "," + kUsage + "," + kNoUsage + "]}";

class EndpointCursorUsageTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("CURSOR_ADMIN_API_KEY", " sk-secret-key ");
    state_ = TempDir() / "S.json";
    log_ = TempDir() / "L.jsonl";
  }
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), {"endpoint", "cursor", "usage"});
    return root->Execute(args);
  }
  std::vector<std::string> Sync(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"sync", "--team", "--base-url", fake_.Base(), "--state",
                                     state_.string(), "--log-path", log_.string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  static std::vector<mo::Event> Events(const std::string& data) {
    return testsupport::EventLines(data);
  }

  FakeAdminAPI fake_;
  fs::path state_, log_;
  cli::StringWriter out_;
  cli::StringWriter err_;
  std::vector<std::chrono::nanoseconds> waits_;
  testutil::Override<sys::Clock> now_{sys::Now, [] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMS));
  }};
  testutil::Override<std::function<Status(const context::Context&, std::chrono::nanoseconds)>>
      sleep_{cu::RetrySleep, [this](const context::Context&, std::chrono::nanoseconds d) -> Status {
               waits_.push_back(d);
               return {};
             }};
  testutil::Override<std::function<Status(mo::Event&)>> sanitize_{
      sessionsync::SanitizeForPrint, [](mo::Event&) -> Status { return {}; }};
};

TEST_F(EndpointCursorUsageTest, RefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> key;
    std::string want;
  };
  const std::string missing_db = (TempDir() / "none" / "state.vscdb").string();
  const std::string no_key =
      "no Cursor Admin API key: set CURSOR_ADMIN_API_KEY in your environment (create a key in "
      "the Cursor dashboard under Settings > Advanced > Admin API Keys)";
  const Case cases[] = {
      {{"--team"}, std::nullopt, no_key},
      {{"--team"}, "   ", no_key},
      {{"--team", "--api-key-env", "MY_KEY"}, "k",
       "no Cursor Admin API key: set MY_KEY in your environment (create a key in the Cursor "
       "dashboard under Settings > Advanced > Admin API Keys)"},
      {{"--team", "--api-key-env", "  "}, "k", "--api-key-env must name an environment variable"},
      {{"--team", "--email", "a@b.invalid"}, "k", "choose one of --email, --user-id, or --team"},
      {{"--global-db", missing_db}, "k",
       "no Cursor account is signed in on this machine: pass --email, --user-id, or --team to "
       "choose whose usage to collect"},
      {{"--team", "--since", "yesterday"}, "k",
       "invalid --since \"yesterday\": use YYYY-MM-DD or RFC 3339"},
      {{"--team", "--lookback", "0"}, "k", "--lookback must be positive"},
      {{"--team", "--base-url", "http://10.0.0.5"}, "k",
       "cursor Admin API URL must use https (plain http is allowed only to a loopback address)"},
      {{"--team", "--base-url", "https://u:p@api.example.invalid"}, "k",
       "cursor Admin API URL must not carry credentials"},
      {{"--team", "--base-url", "gopher://api.example.invalid"}, "k",
       "cursor Admin API URL must use https, got \"gopher\""},
      {{"--team", "--base-url", "https://api.example.invalid?x=1"}, "k",
       "cursor Admin API URL must not carry a query or fragment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    SetEnv("CURSOR_ADMIN_API_KEY", c.key);
    SetEnv("MY_KEY", std::nullopt);
    std::vector<std::string> args = {"sync", "--state", state_.string(), "--log-path",
                                     log_.string()};
    bool has_base = false;
    for (const std::string& a : c.args) has_base = has_base || a == "--base-url";
    if (!has_base) {
      args.push_back("--base-url");
      args.push_back(fake_.Base());
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto st = Run(args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(err_.str(), "Error: " + c.want + "\n");
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(EndpointCursorUsageTest, TeamSyncWritesEachRequestOnce) {
  fake_.Script({{200, kThree}});
  ASSERT_TRUE(Run(Sync())) << err_.str();
  const std::string summary =
      "cursor usage sync (team): 3 fetched, 2 written, 0 already collected, 1 without usage\n"
      "  window 2024-05-03T00:00:00Z .. 2024-05-10T00:00:00Z\n";
  EXPECT_EQ(out_.str(), summary);

  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/teams/filtered-usage-events");
  EXPECT_EQ(seen[0].authorization, "Basic " + crypto::Base64Encode("sk-secret-key:"));
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].user_agent, std::string("wispen/") + kBuildVersion);
  auto body = json::Parse(seen[0].body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (const auto& m : body->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"startDate", "endDate", "page", "pageSize"}));
  EXPECT_EQ(body->Find("startDate")->text(), std::to_string(kNowMS - 7 * 86400000LL));
  EXPECT_EQ(body->Find("endDate")->text(), std::to_string(kNowMS));
  EXPECT_EQ(body->Find("page")->text(), "1");
  EXPECT_EQ(body->Find("pageSize")->text(), "100");

  const std::string logged = testutil::ReadFileOrDie(log_);
  auto evs = Events(logged);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_NE(evs[0].event.id, evs[1].event.id);
  for (const mo::Event& e : evs) {
    EXPECT_EQ(e.event.action, "token.usage");
    EXPECT_EQ(e.harness.name, "cursor");
    EXPECT_EQ(e.model, "gpt-5");
    const mo::GenAIUsageInfo& u = *e.gen_ai->usage;
    EXPECT_EQ(u.input_tokens, 100);
    EXPECT_EQ(u.output_tokens, 20);
    EXPECT_EQ(u.cache_read->input_tokens, 5);
    EXPECT_FALSE(u.cache_creation);
    EXPECT_EQ(u.cost_usd, 0.025);
    EXPECT_EQ(json::Encode(e.raw.at("cursor")),
              R"({"chargeable":true,"charged_cents":2.5,"headless":false,"kind":"Usage-based",)"
              R"("max_mode":false,"source":"admin_api","token_based":true,"token_cents":1.5,)"
              R"("user_email":"dev@example.invalid","user_id":"7"})");
  }
  EXPECT_EQ(logged.find("sk-secret-key"), std::string::npos);

  // The remembered keys are the fingerprints, computed here independently.
  const std::string fp = crypto::Sha256Hex(fmt::format(
      "{}|gpt-5|Usage-based|false|true|100|20|0|5|1.5|2.5|-|-|true|false|7|dev@example.invalid",
      kEventMS));
  const std::string fp_none =
      crypto::Sha256Hex(fmt::format("{}|gpt-5||false|false|0|0|0|0|-|-|-|-|-|false||", kEventMS + 1));
  const std::string state_text = testutil::ReadFileOrDie(state_);
  auto state = json::Parse(state_text);
  ASSERT_TRUE(state) << state_text;
  const json::Value* remembered = state->Find("scopes")->Find("team")->Find("seen");
  ASSERT_NE(remembered, nullptr);
  keys.clear();
  for (const auto& m : remembered->members()) keys.push_back(m.key);
  std::vector<std::string> want = {fp + "#0", fp + "#1", fp_none + "#0"};
  std::sort(want.begin(), want.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(evs[0].event.id, crypto::FormatUuid(crypto::Uuid5(cu::kEventNamespace, fp + "#0")));
  EXPECT_EQ(evs[1].event.id, crypto::FormatUuid(crypto::Uuid5(cu::kEventNamespace, fp + "#1")));
  EXPECT_EQ(state_text.find("sk-secret-key"), std::string::npos);
  EXPECT_EQ((fs::status(state_).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(Run(Sync())) << err_.str();
  EXPECT_EQ(out_.str(),
            "cursor usage sync (team): 3 fetched, 0 written, 3 already collected, 0 without usage\n"
            "  window 2024-05-08T00:00:00Z .. 2024-05-10T00:00:00Z\n");
  EXPECT_EQ(testutil::ReadFileOrDie(log_), logged);

  const std::string state_before = testutil::ReadFileOrDie(state_);
  ASSERT_TRUE(Run({"sync", "--team", "--base-url", fake_.Base(), "--print"})) << err_.str();
  auto printed = Events(out_.str());
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0].event.id, evs[0].event.id);
  EXPECT_EQ(testutil::ReadFileOrDie(state_), state_before);
  EXPECT_EQ(testutil::ReadFileOrDie(log_), logged);
  EXPECT_FALSE(fs::exists(UserBaseDir() / "state" / "cursor-usage.json"));

  ASSERT_TRUE(Run(Sync({"--json"})));
  EXPECT_EQ(out_.str(),
            R"({"scope":"team","window_start":"2024-05-08T00:00:00Z","window_end":"2024-05-10T00:00:00Z",)"
            R"("fetched":3,"emitted":0,"duplicates":3,"no_usage":0})"
            "\n");
}

TEST_F(EndpointCursorUsageTest, HttpFailures) {
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::vector<FakeAdminAPI::Reply> script;
    size_t requests;
    std::vector<std::chrono::nanoseconds> waits;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"429 then success", {{429, "", {{"Retry-After", "1"}}}, {200, kThree}}, 2, {seconds(1)}, ""},
      {"four 503s",
       {{503, ""}},
       4,
       {seconds(2), seconds(2), seconds(2)},
       "cursor admin API returned 503 Service Unavailable"},
      {"401",
       {{401, ""}},
       1,
       {},
       "cursor admin API returned 401 Unauthorized: check that the key is a Cursor Admin API key "
       "for a team admin"},
      {"302", {{302, "", {{"Location", "https://elsewhere.invalid/"}}}}, 1, {},
       "cursor admin API returned 302 Found"},
      {"negative cents",
       {{200, fmt::format(R"({{"usageEvents":[{{"timestamp":{},"chargedCents":-1}}]}})", kEventMS)}},
       1,
       {},
       "cursor usage event 0: negative chargedCents -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state_);
    waits_.clear();
    fake_.Script(c.script);
    auto st = Run(Sync());
    EXPECT_EQ(fake_.Requests().size(), c.requests);
    EXPECT_EQ(waits_, c.waits);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << err_.str();
      EXPECT_TRUE(out_.str().starts_with("cursor usage sync (team): 3 fetched, 2 written"));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(out_.str(),
              "cursor usage sync (team): 0 fetched, 0 written, 0 already collected, 0 without usage\n"
              "  window 2024-05-03T00:00:00Z .. 2024-05-10T00:00:00Z\n");
    EXPECT_EQ(err_.str(), "Error: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(state_));
  }
}

TEST_F(EndpointCursorUsageTest, StatusIsOffline) {
  const std::string missing_db = (TempDir() / "none" / "state.vscdb").string();
  const std::vector<std::string> where = {"status", "--state", state_.string(), "--global-db",
                                          missing_db};
  SetEnv("CURSOR_ADMIN_API_KEY", std::nullopt);
  ASSERT_TRUE(Run(where)) << err_.str();
  EXPECT_EQ(out_.str(),
            "Cursor Admin API key: CURSOR_ADMIN_API_KEY is not set\n"
            "Scope: none (no Cursor account is signed in on this machine: pass --email, --user-id, "
            "or --team to choose whose usage to collect)\n"
            "State: " + state_.string() + "\n"
            "No Cursor usage collected yet.\n");
  std::vector<std::string> args = where;
  args.push_back("--json");
  ASSERT_TRUE(Run(args));
  EXPECT_EQ(out_.str(),
            R"({"api_key_env":"CURSOR_ADMIN_API_KEY","api_key_set":false,"scope_error":"no Cursor )"
            R"(account is signed in on this machine: pass --email, --user-id, or --team to choose )"
            R"(whose usage to collect","state_path":")" + state_.string() + R"(","scopes":[]})" "\n");

  SetEnv("CURSOR_ADMIN_API_KEY", "sk-secret-key");
  fake_.Script({{200, kThree}});
  ASSERT_TRUE(Run(Sync()));
  ASSERT_TRUE(Run({"status", "--state", state_.string(), "--email", " Dev@Example.Invalid "}));
  EXPECT_EQ(out_.str(),
            "Cursor Admin API key: CURSOR_ADMIN_API_KEY is set\n"
            "Scope: email:dev@example.invalid\n"
            "State: " + state_.string() + "\n"
            "  team  collected 2024-05-03T00:00:00Z .. 2024-05-10T00:00:00Z  last sync 2024-05-10T00:00:00Z\n");
  ASSERT_TRUE(Run({"status", "--state", state_.string(), "--team", "--json"}));
  EXPECT_EQ(out_.str().find("sk-secret-key"), std::string::npos);
  auto report = json::Parse(out_.str());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->Find("api_key_set")->AsBool());
  EXPECT_EQ(report->Find("default_scope")->text(), "team");
  EXPECT_EQ(report->Find("scopes")->items().at(0).Find("tracked_keys")->text(), "3");
  EXPECT_EQ(fake_.Requests().size(), 1u);

  // A state file that is not JSON.
  testutil::WriteFileOrDie(state_, "{oops");
  auto st = Run({"status", "--state", state_.string(), "--team"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("read Cursor usage collector state " + state_.string()))
      << st.error().Message();
  st = Run(Sync());
  ASSERT_FALSE(st);
  EXPECT_EQ(out_.str(),
            "cursor usage sync (): 0 fetched, 0 written, 0 already collected, 0 without usage\n");
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(EndpointCursorUsageTest, SinceStatePathAndQuery) {
  SetEnv("TZ", "EST5");
  tzset();
  auto local = parseCursorUsageSince(" 2024-05-01 ");
  ASSERT_TRUE(local);
  EXPECT_EQ(**local, std::chrono::system_clock::time_point(std::chrono::seconds(1714539600)));
  auto utc = parseCursorUsageSince("2024-05-01T00:00:00.5Z");
  ASSERT_TRUE(utc);
  EXPECT_EQ(**utc, std::chrono::system_clock::time_point(std::chrono::milliseconds(1714521600500)));
  EXPECT_FALSE(parseCursorUsageSince("2024-02-31"));
  auto none = parseCursorUsageSince("  ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  SetEnv("TZ", std::nullopt);
  tzset();

  EXPECT_EQ(resolveCursorUsageStatePath(" x.json", true), " x.json");
  EXPECT_EQ(resolveCursorUsageStatePath("", true),
            (UserBaseDir() / "state" / "cursor-usage.json").string());
  const std::string system = resolveCursorUsageStatePath("  ", false);
  EXPECT_EQ(fs::path(system).filename(), "cursor-usage-state.json");
  EXPECT_NE(system, resolveCursorUsageStatePath("", true));

  auto q = resolveCursorUsageQuery("", " 42 ", false, "");
  ASSERT_TRUE(q);
  EXPECT_EQ(cu::ScopeKey(*q), "user:42");
  EXPECT_FALSE(resolveCursorUsageQuery("", "42", true, ""));
}

}  // namespace
}  // namespace wispen::cmd
