#include "internal/endpoint/netd/netd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/endpoint/netd/netd_detail.h"
#include "internal/endpoint/netd/netd_support_test.h"
#include "lib/http/server.h"

namespace wispen::endpoint::netd {
namespace {

using namespace std::chrono_literals;
using testing::NetdTest;
namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

const std::string kSha1 = "0123456789abcdef0123456789abcdef01234567";

TEST_F(NetdTest, ConflictChangesNothing) {
  mac_.proxies["Ethernet"].secure = true;
  mac_.proxies["Wi-Fi"] = {"http://corp/wpad.dat", false};  // off: no conflict
  auto got = Enable(log_path_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "wispen-netd cannot share these network services with another proxy, so nothing was "
            "changed: \"Ethernet\" uses an HTTPS proxy");
  EXPECT_EQ(mac_.Count("networksetup -setautoproxyurl"), 0);
  EXPECT_EQ(mac_.Count("security"), 0);
  EXPECT_FALSE(fs::exists(StateDir()));
  EXPECT_TRUE(launchctl_.calls.empty());

  // The other refusals before any change.
  mac_.proxies["Ethernet"].secure = false;
  testutil::Override busy{
      portFree, []() -> errors::Status { return errors::New("bind: address already in use"); }};
  got = Enable(log_path_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "port 8899 on 127.0.0.1, which wispen-netd listens on, is in use by another program, "
            "so nothing was changed: bind: address already in use");
  EXPECT_EQ(Enable("logs/relative.jsonl").error().Message(),
            "the runtime log path \"logs/relative.jsonl\" is not absolute");
  mac_.listing = {"An asterisk (*) denotes that a network service is disabled.", "*Wi-Fi"};
  EXPECT_EQ(Enable(log_path_).error().Message(),
            "this Mac has no enabled network service to point at wispen-netd");
  EXPECT_FALSE(fs::exists(StateDir()));
}

TEST_F(NetdTest, FullEnableThenDisable) {
  // Wi-Fi already points at the proxy (a leftover); Ethernet has an old
  // automatic URL switched off.
  mac_.proxies["Wi-Fi"] = {PACURL(), true};
  mac_.proxies["Ethernet"] = {"http://old/p.pac", false};
  auto got = Enable(log_path_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Services, (std::vector<std::string>{"Wi-Fi", "Ethernet"}));
  EXPECT_TRUE(got->Skipped.empty());
  EXPECT_EQ(got->CA.sha1, kSha1);
  EXPECT_EQ(
      EnableResultJSON(*got),
      "{\"CA\":{\"cert\":\"" + (StateDir() / "ca/ca.pem").string() + "\",\"sha1\":\"" + kSha1 +
          "\",\"sha256\":\"" + kSha1 +
          "aabbccddeeff001122334455\",\"not_after\":"
          "\"2027-12-16T10:00:00Z\"},\"Services\":[\"Wi-Fi\",\"Ethernet\"],\"Skipped\":null}");

  fs::path settings = StateDir() / "netd.json";
  EXPECT_EQ(testutil::ReadFileOrDie(settings),
            "{\n"
            "  \"hosts\": [\n    \"claude.ai\"\n  ],\n"
            "  \"ca_dir\": \"" +
                (StateDir() / "ca").string() +
                "\",\n"
                "  \"log_path\": \"" +
                log_path_ +
                "\",\n"
                "  \"rotate_bytes\": 10485760,\n"
                "  \"excerpt_plan\": \"" +
                (ProgramData() / "Wispen/Endpoint/rules/.excerpt-plan-2.json").string() +
                "\",\n"
                "  \"launchd_socket\": \"Listener\"\n"
                "}\n");
  EXPECT_EQ(testutil::ReadFileOrDie(StateDir() / "state.json"),
            "{\n"
            "  \"enabled_at\": \"2026-06-09T10:13:20Z\",\n"
            "  \"ca\": {\n"
            "    \"cert\": \"" +
                (StateDir() / "ca/ca.pem").string() +
                "\",\n"
                "    \"sha1\": \"" +
                kSha1 +
                "\",\n"
                "    \"sha256\": \"" +
                kSha1 +
                "aabbccddeeff001122334455\",\n"
                "    \"not_after\": \"2027-12-16T10:00:00Z\"\n"
                "  },\n"
                "  \"services\": {\n"
                "    \"Ethernet\": {\n      \"url\": \"http://old/p.pac\",\n      \"enabled\": "
                "false\n    },\n"
                "    \"Wi-Fi\": {\n      \"enabled\": false\n    }\n"
                "  }\n"
                "}\n");
  EXPECT_EQ(ModeOf(settings), 0644u);
  EXPECT_EQ(ModeOf(StateDir() / "state.json"), 0644u);
  EXPECT_EQ(ModeOf(StateDir()), 0755u);
  EXPECT_TRUE(mac_.trusted.count(kSha1));
  EXPECT_TRUE(launchctl_.loaded);
  EXPECT_TRUE(fs::exists(TempDir() / "LaunchDaemons/com.wispen.endpoint.netd.plist"));
  EXPECT_EQ(health_limits_, std::vector<std::chrono::nanoseconds>{15s});
  EXPECT_EQ(mac_.Count("networksetup -setautoproxyurl Wi-Fi"), 0);
  EXPECT_EQ(mac_.proxies["Ethernet"].url, PACURL());
  EXPECT_TRUE(mac_.proxies["Ethernet"].enabled);

  auto status = ReadStatus();
  EXPECT_TRUE(status.enabled && status.ca_trusted && status.answering);
  EXPECT_TRUE(status.service.Running);
  ASSERT_EQ(status.services.size(), 2u);
  EXPECT_TRUE(status.services[0].proxy && status.services[1].proxy);

  // Disable puts each recorded setting back and removes everything.
  ASSERT_TRUE(Disable());
  EXPECT_EQ(mac_.proxies["Ethernet"].url, "http://old/p.pac");
  EXPECT_FALSE(mac_.proxies["Ethernet"].enabled);
  EXPECT_FALSE(mac_.proxies["Wi-Fi"].enabled);
  EXPECT_TRUE(mac_.trusted.empty());
  EXPECT_TRUE(mac_.keychain.empty());
  EXPECT_FALSE(launchctl_.loaded);
  EXPECT_FALSE(fs::exists(TempDir() / "LaunchDaemons/com.wispen.endpoint.netd.plist"));
  EXPECT_FALSE(fs::exists(StateDir()));
  auto again = Disable();
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrNotEnabled));
  EXPECT_FALSE(ReadStatus().enabled);
}

TEST_F(NetdTest, OneServiceRefusingThePACURLIsSkipped) {
  mac_.failing["networksetup -setautoproxyurl Wi-Fi"] = "** Error: failed\n";
  auto got = Enable(log_path_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Services, std::vector<std::string>{"Ethernet"});
  EXPECT_EQ(got->Skipped, std::vector<std::string>{
                              "Wi-Fi: networksetup -setautoproxyurl \"Wi-Fi\": exit status 1: "
                              "** Error: failed"});
  auto state = ReadState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->skipped, std::vector<std::string>{"Wi-Fi"});
  EXPECT_EQ(state->services.count("Wi-Fi"), 0u);
  // The skipped service is left out of the status.
  auto st = ReadStatus();
  ASSERT_EQ(st.services.size(), 1u);
  EXPECT_EQ(st.services[0].name, "Ethernet");

  // When no service takes it: an error, and everything undone.
  ASSERT_TRUE(Disable());
  mac_.failing["networksetup -setautoproxyurl Ethernet"] = "** Error: failed\n";
  auto none = Enable(log_path_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with(
      "no network service took the proxy configuration: Wi-Fi: "))
      << none.error().Message();
  EXPECT_FALSE(fs::exists(StateDir()));
  EXPECT_TRUE(mac_.trusted.empty());
}

TEST_F(NetdTest, FailedHealthCheckUndoesInReverse) {
  health_error_ = errors::New("wispen-netd did not answer on port 8899: connection refused");
  auto got = Enable(log_path_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "wispen-netd did not answer on port 8899: connection refused");
  EXPECT_EQ(health_limits_, std::vector<std::chrono::nanoseconds>{15s});
  EXPECT_FALSE(launchctl_.loaded);
  EXPECT_FALSE(fs::exists(TempDir() / "LaunchDaemons/com.wispen.endpoint.netd.plist"));
  EXPECT_TRUE(mac_.trusted.empty());
  EXPECT_FALSE(fs::exists(StateDir()));
  EXPECT_EQ(mac_.Count("networksetup -setautoproxyurl"), 0);
  EXPECT_EQ(mac_.Count("networksetup -setautoproxystate"), 0);
  // Reverse order: the service goes before the trust.
  size_t bootout = 0, untrust = 0;
  for (size_t i = 0; i < mac_.calls.size(); ++i) {
    if (mac_.calls[i].starts_with("security remove-trusted-cert")) untrust = i;
  }
  EXPECT_GT(untrust, 0u);
  for (size_t i = 0; i < launchctl_.calls.size(); ++i) {
    if (launchctl_.calls[i].starts_with("bootout")) bootout = i;
  }
  EXPECT_GT(bootout, 0u);
  EXPECT_EQ(ReadState().error().Message(), std::string(ErrNotEnabled.text));
}

TEST_F(NetdTest, UnfinishedDisableIsKeptAndFinishedLater) {
  mac_.proxies["Ethernet"] = {"http://old/p.pac", true};
  mac_.proxies["Ethernet"].enabled = false;
  ASSERT_TRUE(Enable(log_path_));
  mac_.failing["security delete-certificate"] = "The authorization was denied.\n";
  auto first = Disable();
  ASSERT_FALSE(first);
  std::string msg = first.error().Message();
  EXPECT_TRUE(msg.starts_with(
      "security delete-certificate: exit status 1: The authorization was denied.\n"))
      << msg;
  EXPECT_TRUE(msg.ends_with(
      "wispen-netd is off, and its state is kept so that running disable again finishes undoing "
      "it"))
      << msg;
  auto state = ReadState();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->disabling);
  EXPECT_EQ(mac_.proxies["Ethernet"].url, "http://old/p.pac");
  auto st = ReadStatus();
  EXPECT_FALSE(st.enabled);
  EXPECT_TRUE(st.disable_unfinished);
  EXPECT_EQ(StatusJSON(st).find("\"service\":{\"label\":\"\""), StatusJSON(st).find("\"service\""));
  auto r = Reconcile(log_path_, true, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Skipped);

  mac_.failing.clear();
  ASSERT_TRUE(Disable());
  EXPECT_FALSE(fs::exists(StateDir()));
  EXPECT_TRUE(mac_.keychain.empty());
}

TEST_F(NetdTest, ReconcileStates) {
  // Not enabled: skipped.
  auto skipped = Reconcile(log_path_, false, false);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->Skipped);
  EXPECT_EQ(skipped->Message(), "");

  ASSERT_TRUE(Enable(log_path_));
  launchctl_.calls.clear();
  auto same = Reconcile(log_path_, false, false);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(same->Unchanged);
  EXPECT_EQ(same->Message(), "wispen-netd: running, nothing to change");
  EXPECT_EQ(LaunchctlKinds(), std::vector<std::string>{"print"});

  // A stale unit with the start deferred: rewritten, marked, not started.
  fs::path plist = TempDir() / "LaunchDaemons/com.wispen.endpoint.netd.plist";
  testutil::WriteFileOrDie(plist, "old");
  launchctl_.calls.clear();
  auto deferred = Reconcile(log_path_, true, true);
  ASSERT_TRUE(deferred);
  EXPECT_TRUE(deferred->NotStarted);
  EXPECT_EQ(deferred->Message(),
            "wispen-netd: settings updated; it starts with the endpoint's services");
  EXPECT_NE(testutil::ReadFileOrDie(plist), "old");
  EXPECT_TRUE(fs::exists(StateDir() / "reload-pending"));
  EXPECT_EQ(ModeOf(StateDir() / "reload-pending"), 0644u);
  EXPECT_TRUE(launchctl_.calls.empty());
  // The next reconcile loads it and drops the marker.
  auto loaded = Reconcile(log_path_, false, false);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Restarted);
  EXPECT_EQ(loaded->Message(), "wispen-netd: restarted");
  EXPECT_FALSE(fs::exists(StateDir() / "reload-pending"));
  EXPECT_NE(std::find(launchctl_.calls.begin(), launchctl_.calls.end(),
                      "bootstrap system " + plist.string()),
            launchctl_.calls.end());
  // A new log path changes the settings: restarted in place.
  launchctl_.calls.clear();
  auto moved = Reconcile((TempDir() / "other.jsonl").string(), false, false);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->Restarted);
  EXPECT_EQ(LaunchctlKinds(), (std::vector<std::string>{"kickstart", "print"}));

  // The CA gone from the keychain and Ethernet detached: the warning.
  mac_.trusted.clear();
  mac_.proxies["Ethernet"] = {};
  auto warned = Reconcile((TempDir() / "other.jsonl").string(), false, false);
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->Warning,
            "its CA is no longer trusted; these network services no longer use it: Ethernet; run "
            "`sudo wispen endpoint proxy enable --system` to restore");
  EXPECT_EQ(warned->Message(), "wispen-netd: running, nothing to change; " + warned->Warning);
  auto st = ReadStatus();
  EXPECT_TRUE(st.enabled);
  EXPECT_FALSE(st.ca_trusted);

  // A re-enable with a new CA untrusts the old one and keeps enabled_at.
  std::string enabled_at = ReadState()->enabled_at;
  testutil::WriteFileOrDie(StateDir() / "ca/next-sha1", "fedcba9876543210fedcba9876543210fedcba98");
  mac_.trusted.insert(kSha1);
  testutil::Override later{
      timeNow,
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1790000000)); }};
  ASSERT_TRUE(Enable(log_path_));
  EXPECT_EQ(mac_.Count("security delete-certificate -Z " + kSha1), 1);
  EXPECT_EQ(ReadState()->enabled_at, enabled_at);
  EXPECT_EQ(ReadState()->ca.sha1, "fedcba9876543210fedcba9876543210fedcba98");
}

TEST_F(NetdTest, OtherPlatformsAndBadCARecords) {
  testutil::Override linux_platform{sys::standin::Platform, [] { return std::string("linux"); }};
  EXPECT_EQ(Enable(log_path_).error().Message(), "wispen-netd runs on macOS only");
  auto d = Disable();
  ASSERT_FALSE(d);
  EXPECT_TRUE(errors::Is(d.error(), ErrNotEnabled));
  EXPECT_EQ(
      StatusJSON(ReadStatus()),
      R"({"enabled":false,"service":{"label":"","loaded":false,"running":false},"answering":false,"ca_trusted":false})");
  EXPECT_TRUE(mac_.calls.empty());

  struct Case {
    std::string out;
    std::optional<Error> err;
    std::string want;
  };
  const Case cases[] = {
      {"boom\n", errors::New("exit status 2"), "wispen-netd init: exit status 2: boom"},
      {"{\"cert\":\"\",\"sha1\":\"" + kSha1 + "\"}", std::nullopt,
       "wispen-netd init printed \"{\\\"cert\\\":\\\"\\\",\\\"sha1\\\":\\\"" + kSha1 + "\\\"}\""},
      {"{\"cert\":\"/c\",\"sha1\":\"abc\"}", std::nullopt,
       "wispen-netd init printed \"{\\\"cert\\\":\\\"/c\\\",\\\"sha1\\\":\\\"abc\\\"}\""},
  };
  for (const auto& c : cases) {
    testutil::Override o{runCommand, [&](const std::string&, const std::vector<std::string>&) {
                           return CommandOutput{c.out, c.err};
                         }};
    auto ca = detail::initCA("/p", "/s");
    ASSERT_FALSE(ca);
    EXPECT_EQ(ca.error().Message(), c.want);
  }
}

TEST(NetdHealth, LoopbackServer) {
  auto server = http::LoopbackServer::Listen();
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->Handle("/healthz",
                    [](const http::ServerRequest&, http::ServerResponse& res) { res.body = "ok"; });
  (*server)->Handle(
      "/broken", [](const http::ServerRequest&, http::ServerResponse& res) { res.status = 500; });
  (*server)->Start();
  std::string base = "http://127.0.0.1:" + std::to_string((*server)->Port());
  EXPECT_TRUE(detail::waitHealthyAt(base + "/healthz", 1s));
  auto bad = detail::waitHealthyAt(base + "/broken", 300ms);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "wispen-netd did not answer on port 8899: status 500 Internal Server Error");
}

}  // namespace
}  // namespace wispen::endpoint::netd
