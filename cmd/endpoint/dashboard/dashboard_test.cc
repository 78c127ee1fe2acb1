// `wispen endpoint dashboard` as a user runs it: the built executable prints
// its launch link once it listens, serves the log, and with --open on a
// machine without a display says so and keeps serving.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

const std::string kWispenExe = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";

class EndpointDashboardCommandTest : public testutil::TempHomeTest {};

TEST_F(EndpointDashboardCommandTest, PrintsTheLinkServesAndNotesThatNoBrowserOpens) {
  const auto log = TempDir() / "runtime.jsonl";
  testutil::WriteFileOrDie(
      log, R"({"timestamp":"2026-12-16T10:00:00Z","event":{"kind":"agent_runtime","action":"prompt.submitted","category":"prompt"},"harness":{"name":"codex"},"session":{"id":"s1"},"severity":"info","prompt":{"text":"hello"}})"
           "\n");
  SetEnv("DISPLAY", std::nullopt);
  SetEnv("WAYLAND_DISPLAY", std::nullopt);
  SetEnv("SSH_CONNECTION", std::nullopt);
  SetEnv("SSH_TTY", std::nullopt);
  SetEnv("WSL_DISTRO_NAME", std::nullopt);
  SetEnv("WSL_INTEROP", std::nullopt);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(kWispenExe.c_str(), "wispen", "endpoint", "dashboard", "--addr", "127.0.0.1:0", "--log-path",
          log.c_str(), "--open", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string text;
  for (int i = 0; i < 1000 && text.find("Not opening a browser") == std::string::npos; ++i) {
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string head = "Wispen endpoint dashboard: http://127.0.0.1:";
  ASSERT_TRUE(text.starts_with(head)) << text;
  const size_t colon = head.size();
  const int port = std::stoi(text.substr(colon));
  const size_t tok = text.find("?token=");
  ASSERT_NE(tok, std::string::npos) << text;
  const std::string token = text.substr(tok + 7, 43);
  // 32 random bytes, unpadded URL-safe Base64, then the line end.
  EXPECT_EQ(text.substr(tok + 7 + 43, 1), "\n") << text;
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  })) << token;
  EXPECT_NE(text.find("\nRuntime log: " + log.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nNot opening a browser (no browser can be opened on this machine: DISPLAY and "
                      "WAYLAND_DISPLAY are not set).\n"),
            std::string::npos)
      << text;

  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/api/sessions", {{"Cookie", "wispen_dashboard_" + std::to_string(port) + "=" + token}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("\"id\":\"s1\""), std::string::npos) << res->body;
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the dashboard stopped serving";
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  close(out[0]);
}

}  // namespace
}  // namespace wispen::cmd
