// A small DevTools client for browser tests: starts a headless Chromium that
// resolves no name but 127.0.0.1, talks to it over --remote-debugging-pipe
// (JSON messages ending in a NUL byte, commands on descriptor 3, answers on
// descriptor 4), and hands back answers and events as JSON values. Test-only;
// depends on lib/json, lib/errors and lib/sys.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::testutil::browser {

// The Chromium executable: $WISPEN_CHROMIUM, else "chromium" or
// "chromium-browser" on PATH; "" when none is found.
std::string FindChromium();

class Browser {
 public:
  // Starts the browser with a profile under `profile_dir`. A missing browser
  // is an error (tests fail on it; they never skip).
  static Result<std::unique_ptr<Browser>> Start(const std::filesystem::path& profile_dir);
  // The same with the browser's name-resolution rules replaced (they must
  // keep every name but the test's own off the network).
  static Result<std::unique_ptr<Browser>> Start(const std::filesystem::path& profile_dir,
                                                std::string_view host_resolver_rules);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Sends one command (`params` a JSON object text) and waits for its
  // answer's "result"; an "error" answer becomes an error. Events read
  // meanwhile are queued. `session` empty addresses the browser itself.
  Result<json::Value> Call(std::string_view method, std::string_view params = "{}",
                           std::string_view session = "");
  // The next queued or arriving event for which `match` holds; events passed
  // over stay queued. Fails after `timeout_ms` of silence from the browser.
  Result<json::Value> WaitEvent(const std::function<bool(const json::Value&)>& match, int timeout_ms = 30000);

  // Opens a new page and attaches to it; the session id.
  Result<std::string> NewPage();

 private:
  Browser() = default;
  Result<json::Value> ReadMessage(int timeout_ms);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  int64_t next_id_ = 1;
  std::string buffer_;
  std::deque<json::Value> events_;
};

// A JSON string literal of `text`.
std::string Quote(std::string_view text);

}  // namespace wispen::testutil::browser
