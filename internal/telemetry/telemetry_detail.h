// Private helpers of telemetry; tests may include this.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::telemetry::detail {

// Queues messages and sends them in batches from a task of its own: at most
// 250 per batch, every 5 seconds or once 100 are waiting, each upload bounded
// by 1.5 seconds, no retries, no error reported.
class Sender {
 public:
  struct State;
  explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Sender();
  // POSTs to `endpoint` + "/batch/" with the project key.
  static std::unique_ptr<Sender> Make(std::string endpoint, std::string key);
  void Enqueue(json::Value message);
  // Sends what is queued and stops, waiting at most `limit`.
  void Shutdown(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<State> state_;
};

// "2006-01-02T15:04:05Z" in UTC, whole seconds.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// Reads that form (with an optional fraction and a Z or ±hh:mm offset).
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// A lock file opened read-write (created 0600, never through a link) and
// locked exclusively within `wait`, retrying every 10 ms; -1 on failure.
// Closing the descriptor (Unlock) ends the lock.
int LockWithin(const std::filesystem::path& path, std::chrono::milliseconds wait);
void Unlock(int fd);

}  // namespace wispen::telemetry::detail
