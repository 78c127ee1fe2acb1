#include "lib/testutil/tmux.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace wispen::testutil {

TmuxServer::TmuxServer(std::string socket, std::string capture)
    : socket_(std::move(socket)), capture_(std::move(capture)) {}

TmuxServer::~TmuxServer() { Run("kill-server 2>/dev/null"); }

std::string TmuxServer::Run(const std::string& args) {
  // The server keeps the working directory it starts in, so it starts in one
  // that outlives every test folder.
  std::string cmd = fmt::format("cd /tmp && tmux -L '{}' -f /dev/null {}", socket_, args);
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string TmuxServer::Screen() { return Run(capture_); }

bool TmuxServer::WaitUntil(const std::string& what,
                           const std::function<bool(const std::string&)>& ok,
                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok(Screen())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "never saw " << what << " in\n" << Screen();
  return false;
}

bool TmuxServer::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitUntil(
      text, [&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
}

std::string TmuxSocketName(const std::string& prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("{}-{}-{}", prefix, ::getpid(), info != nullptr ? info->name() : "");
}

}  // namespace wispen::testutil
