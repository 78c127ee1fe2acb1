#include "internal/onboarding/signup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "lib/testutil/testutil.h"

namespace wispen::onboarding {
namespace {

class SignupTest : public testutil::TempHomeTest {};

TEST(NormalizeEmail, EveryMessageInOrder) {
  std::string local64(64, 'a'), local65(65, 'a');
  struct Case {
    std::string input;
    std::string want;  // the address, or the message when `fails`
    bool fails;
  };
  std::vector<Case> cases = {
      {"   ", "an email address is required", true},
      {"<>", "an email address is required", true},
      {"dev.acme.io", "an email address needs an @ (for example: you@company.com)", true},
      {"a@b@c.io", "an email address can only contain one @", true},
      {"@acme.io", "there's nothing before the @", true},
      {local64 + "@acme.io", local64 + "@acme.io", false},
      {local65 + "@acme.io", "the part before the @ is too long", true},
      {"a b@acme.io", "the part before the @ contains a space or control character", true},
      {"a\x7f@acme.io", "the part before the @ contains a space or control character", true},
      {"a@", "there's nothing after the @", true},
      {"a@" + std::string(253, 'x') + ".io", "the domain is too long", true},
      {"a@acme", "the domain needs a dot (for example: company.com)", true},
      {"a@x..io", "the domain has an empty part, like a doubled or trailing dot", true},
      {"a@x.io.", "the domain has an empty part, like a doubled or trailing dot", true},
      {"a@x.c", "the domain doesn't end in a valid extension", true},
      {"a@x_y.io", "the domain doesn't end in a valid extension", true},
      {"a@x.i0", "the domain doesn't end in a valid extension", true},
      {"a@host.local", "that looks like a placeholder address", true},
      {"a@host.TEST", "that looks like a placeholder address", true},
      {"a@example.com", "that looks like a placeholder address", true},
      {" <Dev@Acme-Corp.IO> ", "dev@acme-corp.io", false},
      {"jos\xc3\xa9@acme.io", "jos\xc3\xa9@acme.io", false},
  };
  for (const auto& c : cases) {
    auto r = NormalizeEmail(c.input);
    if (c.fails) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().Message(), c.want) << c.input;
    } else {
      ASSERT_TRUE(r) << c.input << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(NormalizeUsage, Table) {
  std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {" Evaluation ", "evaluating", true}, {"team", "evaluating", true},
      {"3", "evaluating", true},            {"WORK", "work", true},
      {"company", "work", true},            {"1", "work", true},
      {"2", "personal", true},              {"Personal", "personal", true},
      {"4", "", false},                     {"", "", false},
  };
  for (const auto& [in, word, ok] : cases) {
    auto [got, recognised] = NormalizeUsage(in);
    EXPECT_EQ(got, word) << in;
    EXPECT_EQ(recognised, ok) << in;
  }
}

TEST(ClassifyDomain, Kinds) {
  EXPECT_EQ(ClassifyDomain(""), "unknown");
  EXPECT_EQ(ClassifyDomain("  "), "unknown");
  EXPECT_EQ(ClassifyDomain(" GMail.com "), "free");
  EXPECT_EQ(ClassifyDomain("acme-corp.io"), "corporate");
  EXPECT_EQ(EmailDomain("dev@acme.io"), "acme.io");
  EXPECT_EQ(EmailDomain("no-at"), "");
}

TEST(IsCIEnvironment, FirstNonBlankVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    bool want;
  };
  std::vector<Case> cases = {
      {{}, false},
      {{{"CI", "false"}}, true},
      {{{"CI", ""}}, false},
      {{{"CI", "  "}}, false},
      {{{"CI", " "}, {"GITLAB_CI", "1"}}, true},
      {{{"TEAMCITY_VERSION", "2024.1"}}, true},
      {{{"JENKINS_URL", "x"}}, true},
      {{{"OTHER_CI", "1"}}, false},
  };
  for (const auto& c : cases) {
    EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(IsCIEnvironment(lookup), c.want) << testing::PrintToString(c.env);
  }
}

TEST(InstallMethod, ByPath) {
  EXPECT_EQ(InstallMethodOf("/usr/local/Cellar/wispen/1.2.0/bin/wispen"), "homebrew");
  EXPECT_EQ(InstallMethodOf("/home/linuxbrew/.linuxbrew/bin/wispen"), "homebrew");
  EXPECT_EQ(InstallMethodOf("/opt/homebrew/bin/wispen"), "homebrew");
  EXPECT_EQ(InstallMethodOf("/opt/wispen/bin/wispen"), "package");
  EXPECT_EQ(InstallMethodOf("/usr/local/wispen/wispen"), "package");
  EXPECT_EQ(InstallMethodOf("/home/dev/src/wispen/build/wispen"), "source");
  EXPECT_EQ(InstallMethodOf("/srv/opt/wispen/wispen"), "source");
}

TEST(Submission, KeysInOrderWhateverTheInput) {
  auto s = DecodeSubmission(
      R"({"source":"cli_onboarding","email":"dev@acme.io","install_id":"ab","usage":"work",)"
      R"("client_sent_at":"2026-01-02T03:04:05Z","arch":"amd64","os":"linux",)"
      R"("email_domain_kind":"corporate","email_domain":"acme.io","wispen_version":"1.3.76",)"
      R"("install_method":"source","install_mode":"user"})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(EncodeSubmission(*s),
            R"({"install_id":"ab","email":"dev@acme.io","usage":"work","email_domain":"acme.io",)"
            R"("email_domain_kind":"corporate","os":"linux","arch":"amd64",)"
            R"("wispen_version":"1.3.76","install_method":"source","install_mode":"user",)"
            R"("detected_runtimes":[],"source":"cli_onboarding",)"
            R"("client_sent_at":"2026-01-02T03:04:05Z"})");
}

TEST_F(SignupTest, NewSubmissionFillsDerivedFields) {
  SetEnv("TZ", "UTC");
  ::tzset();
  testutil::Override clock{Now, [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767322800));
  }};
  Submission s = NewSubmission("id1", "dev@gmail.com", "personal", "1.3.76", "user");
  EXPECT_EQ(s.email_domain, "gmail.com");
  EXPECT_EQ(s.email_domain_kind, "free");
  EXPECT_EQ(s.os, "linux");
  EXPECT_EQ(s.arch, BuildArch());
  EXPECT_EQ(s.source, "cli_onboarding");
  EXPECT_TRUE(s.detected_runtimes.empty());
  EXPECT_EQ(s.client_sent_at, "2026-01-02T03:00:00Z");
  SetEnv("TZ", "UTC-2");
  ::tzset();
  EXPECT_EQ(FormatLocalTime(Now()), "2026-01-02T05:00:00+02:00");
  SetEnv("TZ", std::nullopt);
  ::tzset();
#if defined(__x86_64__)
  EXPECT_EQ(BuildArch(), "amd64");
#endif
}

TEST_F(SignupTest, EndpointOverride) {
  SetEnv("WISPEN_SIGNUP_ENDPOINT", " \t ");
  EXPECT_EQ(Endpoint(), "https://auth.wispen.dev/functions/v1/wispen-signup");
  SetEnv("WISPEN_SIGNUP_ENDPOINT", " http://127.0.0.1:9/x ");
  EXPECT_EQ(Endpoint(), "http://127.0.0.1:9/x");
}

TEST(RuntimeProbe, WaitDeliversOrTimesOut) {
  EXPECT_TRUE(Wait(nullptr, std::chrono::seconds(5)).empty());
  RuntimeProbe p;
  EXPECT_TRUE(p.Wait(std::chrono::milliseconds(10)).empty());
  p.Deliver({"claude", "codex"});
  EXPECT_EQ(Wait(&p, std::chrono::milliseconds(10)), (std::vector<std::string>{"claude", "codex"}));
  RuntimeProbe closed;
  closed.Close();
  EXPECT_TRUE(closed.Wait(std::chrono::seconds(5)).empty());
}

// A python3 HTTP server on 127.0.0.1 answering /status/N with N (and
// /hang never), logging each request as "METHOD PATH|Content-Type|User-Agent|body".
class PyServer {
 public:
  explicit PyServer(const std::filesystem::path& dir) : log_(dir / "requests.log") {
    std::filesystem::path script = dir / "server.py";
    testutil::WriteFileOrDie(script, R"PY(
import http.server, sys, time
log = open(sys.argv[1], "a", buffering=1)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode()
        log.write("POST %s|%s|%s|%s\n" % (self.path, self.headers.get("Content-Type"),
                  self.headers.get("User-Agent"), body))
        if self.path == "/hang":
            time.sleep(30)
            return
        if self.path.startswith("/away"):
            self.send_response(307)
            self.send_header("Location", "http://wispen-signup.invalid/in")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(int(self.path.split("/")[-1]))
        self.send_header("Content-Length", "0")
        self.end_headers()
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
print(s.server_address[1], flush=True)
s.serve_forever()
)PY");
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execlp("python3", "python3", script.c_str(), log_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* f = ::fdopen(fds[0], "r");
    char line[32] = {0};
    if (std::fgets(line, sizeof line, f) != nullptr) port_ = std::atoi(line);
    std::fclose(f);
    EXPECT_GT(port_, 0);
  }
  ~PyServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(log_)) return out;
    std::string all = testutil::ReadFileOrDie(log_);
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      out.push_back(all.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

Submission Sample() {
  Submission s;
  s.install_id = "0123456789abcdef0123456789abcdef";
  s.email = "dev@acme.io";
  s.usage = "work";
  s.email_domain = "acme.io";
  s.email_domain_kind = "corporate";
  s.os = "linux";
  s.arch = "amd64";
  s.wispen_version = "1.3.76";
  s.install_method = "source";
  s.install_mode = "user";
  s.source = "cli_onboarding";
  s.client_sent_at = "2026-01-02T03:04:05Z";
  return s;
}

TEST_F(SignupTest, SubmitClassifiesTheAnswer) {
  PyServer srv(TempDir());
  struct Case {
    std::string path, outcome, error;
  };
  std::vector<Case> cases = {
      {"/status/204", "submitted", ""},
      {"/status/200", "submitted", ""},
      {"/status/400", "rejected", "signup endpoint returned 400 Bad Request"},
      {"/status/404", "rejected", "signup endpoint returned 404 Not Found"},
      {"/status/503", "pending", "signup endpoint returned 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SetEnv("WISPEN_SIGNUP_ENDPOINT", srv.Url(c.path));
    auto r = Submit(context::Context::WithTimeout(context::Context::Background(),
                                                  std::chrono::seconds(6)),
                    Sample());
    EXPECT_EQ(r.outcome, c.outcome) << c.path;
    EXPECT_EQ(r.error ? r.error->Message() : "", c.error) << c.path;
  }
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0],
            "POST /status/204|application/json|wispen/1.3.76 (linux/amd64)|" +
                EncodeSubmission(Sample()));
  EXPECT_NE(seen[0].find(R"("detected_runtimes":[])"), std::string::npos);
  EXPECT_EQ(seen[0].find("os_version"), std::string::npos);
}

TEST_F(SignupTest, SubmitToASilentServerIsPending) {
  PyServer srv(TempDir());
  SetEnv("WISPEN_SIGNUP_ENDPOINT", srv.Url("/hang"));
  auto start = std::chrono::steady_clock::now();
  auto r = Submit(
      context::Context::WithTimeout(context::Context::Background(), std::chrono::seconds(6)),
      Sample());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.outcome, "pending");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Message().starts_with("send signup: ")) << r.error->Message();
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(5900));
}

TEST_F(SignupTest, AddressOfAnotherHostInTheClearSendsNothing) {
  PyServer srv(TempDir());
  std::string want =
      "WISPEN_SIGNUP_ENDPOINT must be an https address, or plain http to a loopback host; "
      "the sign-up was not sent";
  auto ctx = context::Context::WithTimeout(context::Context::Background(), std::chrono::seconds(6));
  SetEnv("WISPEN_SIGNUP_ENDPOINT", "http://wispen-signup.invalid/in");
  auto r = Submit(ctx, Sample());
  EXPECT_EQ(r.outcome, "rejected");
  EXPECT_EQ(r.error ? r.error->Message() : "", want);

  // A redirect to such an address is not followed.
  SetEnv("WISPEN_SIGNUP_ENDPOINT", srv.Url("/away"));
  r = Submit(ctx, Sample());
  EXPECT_EQ(r.outcome, "rejected");
  EXPECT_EQ(r.error ? r.error->Message() : "", want);
  EXPECT_EQ(srv.Requests().size(), 1u);

  SetEnv("WISPEN_SIGNUP_ENDPOINT", "ftp://127.0.0.1/x");
  r = Submit(ctx, Sample());
  EXPECT_EQ(r.outcome, "rejected");
  EXPECT_TRUE(r.error && r.error->Message().starts_with("build signup request: "));
}

}  // namespace
}  // namespace wispen::onboarding
