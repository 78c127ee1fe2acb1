// A temporary ngrok tunnel to the local OTLP/HTTP receiver for the Claude
// Cowork setup: ngrok started beside the command, its public URL read from
// its output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::runtimes::cowork::tunnel {

// How long startNgrokTunnel waits for ngrok to report its public URL.
inline std::chrono::milliseconds ngrokURLWait{std::chrono::seconds(20)};

// A running ngrok and the public URL it reported. Owned by the command's
// task; a reader task owns ngrok's output pipe until the tunnel ends.
class ngrokTunnel {
 public:
  struct Shared;
  ngrokTunnel(pid_t pid, int stop_fd, int stop_read_fd, std::thread reader,
              std::shared_ptr<Shared> shared);
  ~ngrokTunnel();
  ngrokTunnel(const ngrokTunnel&) = delete;
  ngrokTunnel& operator=(const ngrokTunnel&) = delete;

  std::string URL;

  // Waits for ngrok to exit (its exit error) or for an interrupt or
  // terminate signal, on which ngrok is interrupted and waited for and the
  // answer is success; a cancelled context kills ngrok.
  errors::Status Wait(const context::Context& ctx);
  // Kills ngrok (when it still runs) and reaps it.
  errors::Status Stop();

  // Kills and reaps ngrok if it runs, then ends the reader task.
  void killAndReap();

 private:
  void endReader();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int stop_fd_ = -1;       // written to end the reader
  int stop_read_fd_ = -1;  // the reader's end, closed once it has ended
  std::thread reader_;
  std::shared_ptr<Shared> shared_;
};

// Starts "ngrok http PORT --basic-auth USER:PASSWORD --host-header=rewrite
// --log stdout --log-format logfmt" (found on PATH, no shell) and waits for
// the first https url= it logs. Refuses "ngrok was not found on PATH; ...",
// "timed out waiting for ngrok public URL" after ngrokURLWait and "ngrok
// exited before reporting a public URL"; every failure kills ngrok first.
Result<std::unique_ptr<ngrokTunnel>> startNgrokTunnel(const context::Context& ctx, int port,
                                                      std::string_view user,
                                                      std::string_view password);

// The first https address that a "url=" of the line names, quoted or not.
std::string ngrokURLFromLine(std::string_view line);

}  // namespace wispen::runtimes::cowork::tunnel
