// A private tmux server for tests that drive a program in a real terminal:
// `Run` sends a tmux command, `Screen` captures the pane, `WaitFor` polls the
// screen for a text. The server is killed when the object goes away.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace wispen::testutil {

class TmuxServer {
 public:
  // `socket` names the server (tmux -L); make it unique per process and test.
  // `capture` is the argument list of capture-pane that `Screen` uses.
  explicit TmuxServer(std::string socket, std::string capture = "capture-pane -p");
  ~TmuxServer();
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // Runs `tmux -L SOCKET -f /dev/null ARGS` through the shell and returns its
  // standard output (empty when tmux could not be started).
  std::string Run(const std::string& args);
  std::string Screen();
  // Polls the screen every 50 ms until `ok` holds; adds a test failure naming
  // `what` and showing the screen when `timeout` passes first.
  bool WaitUntil(const std::string& what, const std::function<bool(const std::string&)>& ok,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // WaitUntil the screen holds `text`.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::string socket_;
  std::string capture_;
};

// A socket name unique to this process and the running test.
std::string TmuxSocketName(const std::string& prefix);

}  // namespace wispen::testutil
