#include "cmd/endpoint/forwarders/proxy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/install/confirm.h"
#include "cmd/endpoint/sync/sessions.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace netd = endpoint::netd;

class EndpointProxyTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("CI", std::nullopt);
    SetEnv("GITHUB_ACTIONS", std::nullopt);
  }
  Status Run(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    args.insert(args.begin(), {"endpoint", "proxy"});
    return root->Execute(args);
  }
  cli::StringWriter out_, err_;
};

TEST_F(EndpointProxyTest, RefusalsOnLinux) {
  const std::string mac_only = "wispen-netd runs on macOS only";
  const std::vector<std::vector<std::string>> refused = {{"enable", "--yes"},
                                                         {"enable", "--system", "--yes"},
                                                         {"disable", "--system"},
                                                         {"reconcile", "--system"}};
  for (const auto& args : refused) {
    auto st = Run(args);
    ASSERT_FALSE(st) << args[0];
    EXPECT_EQ(st.error().Message(), mac_only);
    EXPECT_EQ(out_.str(), "");
  }
  auto user = Run({"status"});
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Message(), "wispen-netd runs only with a system install; pass --system");
  ASSERT_TRUE(Run({"status", "--system"}));
  EXPECT_EQ(out_.str(), "wispen-netd: not enabled\n");
  ASSERT_TRUE(Run({"status", "--system", "--json"}));
  EXPECT_EQ(out_.str(),
            "{\"enabled\":false,\"service\":{\"label\":\"\",\"loaded\":false,\"running\":false},"
            "\"answering\":false,\"ca_trusted\":false}\n");
}

// The macOS paths over stubs of the proxy control.
class EndpointProxyMacTest : public EndpointProxyTest {
 protected:
  netd::EnableResult result_{
      {"/s/ca/ca.pem", "0123456789abcdef0123456789abcdef01234567", "x", "2027-12-16T10:00:00Z"},
      {"Wi-Fi", "Ethernet"},
      {}};
  std::vector<std::string> enabled_with_;
  std::istringstream answer_;
  bool terminal_ = true;
  testutil::Override<std::function<bool()>> mac_{onMacOS, [] { return true; }};
  testutil::Override<std::function<bool()>> priv_{hasSystemPrivileges, [] { return true; }};
  testutil::Override<std::function<bool()>> tty_{stdinIsTerminal, [this] { return terminal_; }};
  testutil::Override<std::function<std::istream&()>> in_{
      proxyConfirmInput, [this]() -> std::istream& { return answer_; }};
  testutil::Override<decltype(netdEnable)> enable_{
      netdEnable, [this](const std::string& log) -> Result<netd::EnableResult> {
        enabled_with_.push_back(log);
        return result_;
      }};
};

TEST_F(EndpointProxyMacTest, EnableAsksOrNeedsYes) {
  auto user = Run({"enable", "--yes"});
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Message(), "wispen-netd runs only with a system install; pass --system");
  {
    testutil::Override nopriv{hasSystemPrivileges, [] { return false; }};
    auto st = Run({"enable", "--system", "--yes"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "enabling wispen-netd needs elevated privileges; run this as root (for example with "
              "sudo)");
  }
  const std::string need_yes =
      "enabling wispen-netd records Claude conversations for every account on this Mac; pass "
      "--yes to enable it without a terminal to confirm";
  terminal_ = false;
  auto no_tty = Run({"enable", "--system"});
  ASSERT_FALSE(no_tty);
  EXPECT_EQ(no_tty.error().Message(), need_yes);
  terminal_ = true;
  SetEnv("CI", "true");
  auto ci = Run({"enable", "--system"});
  ASSERT_FALSE(ci);
  EXPECT_EQ(ci.error().Message(), need_yes);
  SetEnv("CI", std::nullopt);
  EXPECT_TRUE(enabled_with_.empty());

  answer_.str("\n");
  auto empty = Run({"enable", "--system"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "not enabled");
  EXPECT_NE(err_.str().find("\nEnable wispen-netd? [y/N] "), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("claude.ai"), std::string::npos);
  EXPECT_TRUE(enabled_with_.empty());

  answer_.clear();
  answer_.str("Y \n");
  result_.Skipped = {"Bluetooth: networksetup -setautoproxyurl \"Bluetooth\": exit status 1: no"};
  ASSERT_TRUE(Run({"enable", "--system", "--log-path", "/var/log/w.jsonl"}));
  EXPECT_EQ(enabled_with_, std::vector<std::string>{"/var/log/w.jsonl"});
  EXPECT_EQ(out_.str(),
            "wispen-netd is running and recording Claude chats.\n"
            "  Network services: Wi-Fi, Ethernet\n"
            "  CA: /s/ca/ca.pem (SHA-1 0123456789abcdef0123456789abcdef01234567, valid until "
            "2027-12-16)\n"
            "Quit and reopen Claude and your browsers so they pick up the proxy.\n");
  EXPECT_TRUE(err_.str().ends_with(
      "Warning: not attached to Bluetooth: networksetup -setautoproxyurl \"Bluetooth\": exit "
      "status 1: no; its traffic is not read\n"));

  result_.Skipped.clear();
  ASSERT_TRUE(Run({"enable", "--system", "--yes", "--json"}));
  EXPECT_EQ(
      out_.str(),
      "{\"CA\":{\"cert\":\"/s/ca/ca.pem\",\"sha1\":\"0123456789abcdef0123456789abcdef01234567\","
      "\"sha256\":\"x\",\"not_after\":\"2027-12-16T10:00:00Z\"},\"Services\":[\"Wi-Fi\","
      "\"Ethernet\"],\"Skipped\":null}\n");
  testutil::Override failing{netdEnable, [](const std::string&) -> Result<netd::EnableResult> {
                               return errors::New("boom");
                             }};
  EXPECT_EQ(Run({"enable", "--system", "--yes"}).error().Message(), "boom");
}

TEST_F(EndpointProxyMacTest, DisableReconcileAndStatus) {
  {
    testutil::Override d{netdDisable, []() -> errors::Status { return netd::ErrNotEnabled; }};
    ASSERT_TRUE(Run({"disable", "--system"}));
    EXPECT_EQ(out_.str(), "wispen-netd is not enabled.\n");
  }
  {
    testutil::Override d{netdDisable, []() -> errors::Status { return {}; }};
    ASSERT_TRUE(Run({"disable", "--system"}));
    EXPECT_EQ(out_.str(),
              "wispen-netd is stopped and removed, with its certificate authority, and the proxy "
              "settings it changed are put back.\n");
  }
  {
    testutil::Override d{netdDisable, []() -> errors::Status { return errors::New("kept"); }};
    EXPECT_EQ(Run({"disable", "--system"}).error().Message(), "kept");
  }
  std::vector<std::string> calls;
  netd::ReconcileResult rr;
  testutil::Override r{
      netdReconcile,
      [&](const std::string& log, bool force, bool defer) -> Result<netd::ReconcileResult> {
        calls.push_back(fmt::format("{} {} {}", log, force, defer));
        return rr;
      }};
  rr.Restarted = true;
  ASSERT_TRUE(Run({"reconcile", "--system", "--log-path", "/l.jsonl"}));
  EXPECT_EQ(out_.str(), "wispen-netd: restarted\n");
  EXPECT_EQ(calls, std::vector<std::string>{"/l.jsonl true false"});
  rr = netd::ReconcileResult{};
  rr.Skipped = true;
  ASSERT_TRUE(Run({"reconcile", "--system"}));
  EXPECT_EQ(out_.str(), "");

  netd::Status st;
  st.enabled = true;
  st.state = netd::State{};
  st.state->ca.sha1 = "abc";
  st.state->ca.not_after = "2027-01-02T00:00:00Z";
  st.state->skipped = {"Bluetooth PAN"};
  st.service = {"com.wispen.endpoint.netd", true, true, "", false, "launchd"};
  st.ca_trusted = true;
  st.answering = true;
  st.services = {{"Wi-Fi", true}, {"Ethernet", false}};
  testutil::Override s{netdReadStatus, [&] { return st; }};
  ASSERT_TRUE(Run({"status", "--system"}));
  EXPECT_EQ(
      out_.str(),
      "wispen-netd: loaded=true running=true; Ethernet no longer uses it\n"
      "  CA:       trusted, SHA-1 abc, valid until 2027-01-02\n"
      "  Service:  Wi-Fi uses wispen-netd\n"
      "  Service:  Ethernet no longer uses wispen-netd\n"
      "  Service:  Bluetooth PAN would not take a proxy configuration; its traffic is not read\n");
}

TEST(NetdStatusLine, Table) {
  struct Case {
    netd::Status st;
    std::string want;
  };
  netd::Status off;
  netd::Status unfinished;
  unfinished.disable_unfinished = true;
  netd::Status troubled;
  troubled.enabled = true;
  troubled.service.Loaded = troubled.service.Running = true;
  troubled.services = {{"Wi-Fi", false}, {"Ethernet", true}};
  netd::Status unknown;
  unknown.enabled = true;
  unknown.ca_trusted = true;
  unknown.service.Unknown = true;
  const Case cases[] = {
      {off, "wispen-netd: not enabled"},
      {unfinished,
       "wispen-netd: off, but its last disable did not finish; run `sudo wispen endpoint proxy "
       "disable --system` again"},
      {troubled,
       "wispen-netd: loaded=true running=true, not answering on its port; its CA is not trusted; "
       "Wi-Fi no longer uses it"},
      {unknown, "wispen-netd: unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(netdStatusLine(c.st), c.want);
}

TEST(ReportNetd, WarningGoesToErrorsAsOneLine) {
  cli::StringWriter out, err;
  netd::ReconcileResult r;
  r.Restarted = true;
  r.Warning =
      "its CA is no longer trusted; run `sudo wispen endpoint proxy enable --system` to restore";
  reportNetd(out, err, r);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "Warning: wispen-netd: restarted; its CA is no longer trusted; run `sudo wispen "
            "endpoint proxy enable --system` to restore\n");
  err.clear();
  endpoint::lifecycle::NetdReconcileResult plain;
  plain.Unchanged = true;
  reportNetd(out, err, plain);
  EXPECT_EQ(out.str(), "wispen-netd: running, nothing to change\n");
  out.clear();
  plain.Skipped = true;
  reportNetd(out, err, plain);
  reportNetd(out, err, std::optional<netd::ReconcileResult>());
  EXPECT_EQ(out.str() + err.str(), "");
}

TEST(ConfirmNo, Answers) {
  const std::pair<std::string, bool> cases[] = {
      {"y\n", true}, {"Y \n", true},  {" yes\n", true},  {"YES", true},     {"\n", false},
      {"", false},   {"no\n", false}, {"yess\n", false}, {"y es\n", false},
  };
  for (const auto& [text, want] : cases) {
    std::istringstream in(text);
    EXPECT_EQ(confirmNo(in), want) << text;
  }
}

// The built executable on Linux, as root and as an ordinary account.
TEST_F(EndpointProxyTest, BlackBoxAsRootAndOrdinaryUser) {
  const std::string wispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";
  fs::permissions(TempDir().parent_path(), fs::perms::all, fs::perm_options::add);
  for (const auto* p : {"home", "programdata", "tmp"}) {
    fs::create_directories(TempDir().parent_path() / p);
    fs::permissions(TempDir().parent_path() / p, fs::perms::all, fs::perm_options::add);
  }
  auto run = [&](const std::string& prefix, const std::string& args) {
    fs::path out = TempDir() / "out", err = TempDir() / "err";
    std::string line = prefix + "env -i PATH=/usr/bin:/bin HOME=" + Home().string() +
                       " ProgramData=" + ProgramData().string() + " '" + wispen + "' " + args +
                       " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
    int status = std::system(line.c_str());
    return std::tuple{WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(out),
                      testutil::ReadFileOrDie(err)};
  };
  for (std::string prefix :
       {std::string(), std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ")}) {
    if (!prefix.empty() && ::geteuid() != 0) continue;
    for (const char* args :
         {"endpoint proxy enable --yes", "endpoint proxy enable --system --yes",
          "endpoint proxy disable --system", "endpoint proxy reconcile --system"}) {
      auto [code, out, err] = run(prefix, args);
      EXPECT_EQ(code, 1) << prefix << args;
      EXPECT_EQ(err, "Error: wispen-netd runs on macOS only\n") << prefix << args;
    }
    auto [code, out, err] = run(prefix, "endpoint proxy status");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "Error: wispen-netd runs only with a system install; pass --system\n");
    auto [scode, sout, serr] = run(prefix, "endpoint proxy status --system");
    EXPECT_EQ(scode, 0) << serr;
    EXPECT_EQ(sout, "wispen-netd: not enabled\n") << prefix;
    auto [jcode, jout, jerr] = run(prefix, "endpoint proxy status --system --json");
    EXPECT_EQ(jcode, 0) << jerr;
    EXPECT_EQ(jout,
              "{\"enabled\":false,\"service\":{\"label\":\"\",\"loaded\":false,\"running\":false},"
              "\"answering\":false,\"ca_trusted\":false}\n");
  }
}

}  // namespace
}  // namespace wispen::cmd
