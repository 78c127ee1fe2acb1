// Planted secrets never reach a reader in clear. Each prompt goes through
// the installed Claude Code hook command into the runtime log, and every
// channel that shows recorded activity is read for it: the log itself, the
// dashboard's events API, the MCP activity tools, `share --print` and
// `endpoint traces show`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

const std::string kWispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";

struct Ran {
  std::string out, err;
  int status = -1;
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class SecretChannelsTest : public testutil::TempHomeTest {
 protected:
  // Runs a shell line in `dir` with `input` on standard input.
  Ran Shell(const std::string& line, const std::string& input = "", const fs::path& dir = {}) {
    const fs::path in = TempDir() / "stdin", out = TempDir() / "stdout", err = TempDir() / "stderr";
    testutil::WriteFileOrDie(in, input);
    const std::string cd = dir.empty() ? "" : "cd " + Quote(dir.string()) + " && ";
    const std::string script = cd + "{ " + line + "\n} <" + Quote(in.string()) + " >" +
                               Quote(out.string()) + " 2>" + Quote(err.string());
    testutil::WriteFileOrDie(TempDir() / "run.sh", script + "\n");
    const int status = std::system(("bash " + Quote((TempDir() / "run.sh").string())).c_str());
    Ran r;
    r.out = testutil::ReadFileOrDie(out);
    r.err = testutil::ReadFileOrDie(err);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  // The command line the installed hooks run for one Claude Code hook.
  std::string HookCommand(const std::string& hook) {
    auto settings = json::Parse(testutil::ReadFileOrDie(Home() / ".claude" / "settings.json"));
    if (!settings) return "";
    const json::Value* hooks = settings->Find("hooks");
    const json::Value* entries = hooks ? hooks->Find(hook) : nullptr;
    if (entries == nullptr || entries->items().empty()) return "";
    const json::Value* inner = entries->items()[0].Find("hooks");
    if (inner == nullptr || inner->items().empty()) return "";
    const json::Value* command = inner->items()[0].Find("command");
    return command ? command->text() : "";
  }
};

// One GET on 127.0.0.1:port; the whole answer, head and body.
std::string Get(int port, const std::string& target, const std::string& cookie = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  req += "\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// The dashboard run as a user runs it, on a port the system picks; its
// printed link is followed once so that later requests carry the cookie.
class Dashboard {
 public:
  explicit Dashboard(const fs::path& out) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string o = out.string();
      FILE* f = std::freopen(o.c_str(), "w", stdout);
      (void)f;
      ::execl(kWispen.c_str(), "wispen", "endpoint", "dashboard", "--addr", "127.0.0.1:0",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits for the link line (a readiness wait, not a timed assertion).
    std::string link;
    for (int i = 0; i < 400 && link.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string text;
      if (fs::exists(out)) text = testutil::ReadFileOrDie(out);
      size_t at = text.find("http://127.0.0.1:");
      size_t nl = text.find('\n', at);
      if (at != std::string::npos && nl != std::string::npos) link = text.substr(at, nl - at);
    }
    if (link.empty()) return;
    port_ = std::atoi(link.c_str() + std::string("http://127.0.0.1:").size());
    const std::string first = Get(port_, link.substr(link.find('/', 7)));
    size_t c = first.find("Set-Cookie: ");
    if (c == std::string::npos) return;
    c += std::string("Set-Cookie: ").size();
    cookie_ = first.substr(c, first.find(';', c) - c);
  }
  ~Dashboard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool Ready() const { return port_ > 0 && !cookie_.empty(); }
  std::string Api(const std::string& target) const { return Get(port_, target, cookie_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string cookie_;
};

TEST_F(SecretChannelsTest, PlantedSecretsAreRedactedInEveryChannel) {
  struct Planted {
    std::string name;
    std::string session;
    std::string prompt;  // as a JSON string's content
    std::string secret;  // must appear in no channel
    std::string kept;    // what the log's prompt text keeps around it
  };
  const std::vector<Planted> cases = {
      {"aws secret access key after a label", "m1",
       "use this credential: aws_secret_access_key = Zq8mR4Lp2NwJalrXUtnFEMIK7MDENGbPxRfiCYzQ",
       "Zq8mR4Lp2NwJalrXUtnFEMIK7MDENGbPxRfiCYzQ",
       "use this credential: aws_secret_access_key = [REDACTED]"},
      {"registry configuration auth member", "m2",
       R"(log in with {\"auths\":{\"registry.example\":{\"auth\":\"YWxpY2U6czNjcmV0UGFzc3dvcmQx\"}}})",
       "YWxpY2U6czNjcmV0UGFzc3dvcmQx",
       R"(log in with {"auths":{"registry.example":{"auth":"[REDACTED]"}}})"},
      {"age secret key", "m3",
       "decrypt with AGE-SECRET-KEY-1QYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQY",
       "QYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQY",
       "decrypt with AGE-SECRET-KEY-1[REDACTED]"},
      {"shared access signature of a storage URL", "m4",
       "fetch https://acct.blob.storage.example/c/b.txt?sv=2022-11-02&se=2027-01-01&sr=b&sp=r"
       "&sig=Q8mR4Lp2NwJalrXUtnFE%2BMIK7MDENGbPxRfiCYzQ%3D now",
       "Q8mR4Lp2NwJalrXUtnFE%2BMIK7MDENGbPxRfiCYzQ%3D",
       "fetch https://acct.blob.storage.example/c/b.txt?sv=2022-11-02&se=2027-01-01&sr=b&sp=r"
       "&sig=[REDACTED] now"},
      {"chat bot token in a URL path", "m5",
       "post to https://api.chat.example/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw_/sendMessage",
       "AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw_",
       "post to https://api.chat.example/bot[REDACTED]/sendMessage"},
      {"netrc password", "m6",
       R"(my netrc:\nmachine git.example.com\n  login alice\n  password Hunter2Hunter2xyz\n)",
       "Hunter2Hunter2xyz",
       "my netrc:\nmachine git.example.com\n  login alice\n  password [REDACTED]\n"},
  };
  fs::create_directories(Home() / ".claude");
  Ran install = Shell(Quote(kWispen) + " endpoint hooks install --harness claude");
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const std::string hook = HookCommand("UserPromptSubmit");
  ASSERT_FALSE(hook.empty());
  const fs::path work = TempDir() / "work";
  fs::create_directories(work);
  for (const Planted& p : cases) {
    const std::string payload = R"({"session_id":")" + p.session + R"(","cwd":")" + work.string() +
                                R"(","hook_event_name":"UserPromptSubmit","prompt":")" + p.prompt +
                                R"("})";
    Ran r = Shell(hook, payload, work);
    ASSERT_EQ(r.status, 0) << p.name << ": " << r.err;
  }

  // 1. The runtime log.
  const std::string log = testutil::ReadFileOrDie(UserBaseDir() / "logs" / "runtime.jsonl");
  for (const Planted& p : cases) {
    EXPECT_EQ(log.find(p.secret), std::string::npos) << p.name << " in the log";
    bool seen = false;
    size_t from = 0;
    for (size_t nl; (nl = log.find('\n', from)) != std::string::npos; from = nl + 1) {
      auto ev = json::Parse(std::string_view(log).substr(from, nl - from));
      ASSERT_TRUE(ev) << ev.error().Message();
      const json::Value* session = ev->Find("session");
      const json::Value* prompt = ev->Find("prompt");
      if (session == nullptr || prompt == nullptr || session->Find("id") == nullptr ||
          session->Find("id")->text() != p.session || prompt->Find("text") == nullptr) {
        continue;
      }
      seen = true;
      EXPECT_EQ(prompt->Find("text")->text(), p.kept) << p.name;
    }
    EXPECT_TRUE(seen) << p.name << ": no prompt event in the log";
  }

  // 2. The dashboard's events API.
  {
    Dashboard dashboard(TempDir() / "dashboard.out");
    ASSERT_TRUE(dashboard.Ready());
    for (const Planted& p : cases) {
      const std::string events = dashboard.Api("/api/events?session=" + p.session);
      EXPECT_NE(events.find("[REDACTED]"), std::string::npos) << p.name << ": " << events;
      EXPECT_EQ(events.find(p.secret), std::string::npos) << p.name << " in the dashboard API";
    }
  }

  for (const Planted& p : cases) {
    // 3. The MCP activity tools: the session's events, their summary and
    // each event whole; a search for the secret itself finds nothing.
    std::string calls =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_activity","arguments":{"session":")" +
        p.session + R"("}}})" + "\n" +
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"summarize_activity","arguments":{"session":")" +
        p.session + R"("}}})" + "\n";
    for (size_t line = 1; line <= cases.size(); ++line) {
      calls += R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"get_activity_event","arguments":{"id":"line-)" +
               std::to_string(line) + R"("}}})" + "\n";
    }
    Ran mcp = Shell(Quote(kWispen) + " mcp serve --transport stdio", calls);
    ASSERT_EQ(mcp.status, 0) << mcp.err;
    EXPECT_NE(mcp.out.find(R"(\"returned\":1,)"), std::string::npos) << mcp.out;
    EXPECT_EQ(mcp.out.find(p.secret), std::string::npos) << p.name << " in MCP answers";
    Ran search = Shell(Quote(kWispen) + " mcp serve --transport stdio",
                       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_activity","arguments":{"q":")" +
                           p.secret + R"("}}})" + "\n");
    ASSERT_EQ(search.status, 0) << search.err;
    EXPECT_NE(search.out.find(R"({\"meta\":{\"total_matched\":0,)"), std::string::npos)
        << p.name << ": a search for the secret finds it\n"
        << search.out;

    // 4. The payload `share --print` shows.
    Ran share = Shell(Quote(kWispen) + " share --session " + p.session + " --harness claude --print",
                      "", work);
    ASSERT_EQ(share.status, 0) << share.err;
    EXPECT_NE(share.out.find("[REDACTED]"), std::string::npos) << p.name << ": " << share.out;
    EXPECT_EQ(share.out.find(p.secret), std::string::npos) << p.name << " in share --print";

    // 5. The trace as the terminal shows it.
    Ran trace =
        Shell(Quote(kWispen) + " endpoint traces show session:claude_code:" + p.session);
    ASSERT_EQ(trace.status, 0) << trace.err;
    EXPECT_NE(trace.out.find("[REDACTED]"), std::string::npos) << p.name << ": " << trace.out;
    EXPECT_EQ(trace.out.find(p.secret), std::string::npos) << p.name << " in traces show";
  }
}

}  // namespace
}  // namespace wispen::cmd
