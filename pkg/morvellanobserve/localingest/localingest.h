// Client side of the local ingest socket: an unprivileged process hands its
// runtime-log lines to the privileged collector ("WISPEN-INGEST/1"), writes
// the log itself when the collector is unreachable, and keeps what neither
// took in a small per-account spool sent on with the next line that gets
// through. Never prints; every failure is a returned error. Depends on lib/json
// and the log-file helpers, never on the writer above it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::morvellanobserve::localingest {

// Fixed errors that callers tell apart by identity.
inline constexpr errors::Sentinel ErrNoIngestSocket{"no ingest socket"};
inline constexpr errors::Sentinel ErrUntrustedIngestSocket{"untrusted ingest socket"};
inline constexpr errors::Sentinel ErrLogMismatch{"the collector writes a different runtime log"};
inline constexpr errors::Sentinel ErrEventRejected{"event rejected"};

inline constexpr std::string_view kDefaultSocketPath = "/run/wispen/ingest.sock";
inline constexpr std::string_view kGreeting = "WISPEN-INGEST/1";
inline constexpr size_t kMaxBatchLines = 256;

// The collector's reply, also the sum over batches returned by Send.
struct Response {
  int64_t accepted = 0;
  int64_t rejected = 0;
  int64_t processed = 0;
  std::string error;
};

// What a step handled, with the error that stopped it (if any). Several
// operations report both a count and an error.
struct Handled {
  int64_t count = 0;
  std::optional<Error> error;
};

// Settings of one connection.
struct Client {
  // The socket to dial; empty means kDefaultSocketPath.
  std::string socket_path;
  // For dialling and, as one deadline, the whole exchange; below 1 ns means 3 s.
  std::chrono::nanoseconds timeout{0};
  // The account trusted to own the socket besides root.
  int64_t trusted_owner = 0;
  // The runtime log the lines are meant for.
  std::string log_path;

  // Sends the lines in batches of at most 256, one connection per batch,
  // summing the replies. Stops at the first failing batch, returning the
  // totals so far with that reply's error text. A line containing a line
  // feed (after one trailing one is stripped) fails before anything is sent.
  std::pair<Response, Status> Send(const std::vector<std::string>& lines) const;

  // One connection, one request; with no lines a probe of the collector.
  std::pair<Response, Status> SendBatch(const std::vector<std::string>& lines) const;

  std::string SocketPathOrDefault() const;
};

// The spool of pending lines in one directory (0700): pending.jsonl (0600)
// guarded by pending.lock, and drain.lock held by the one process draining.
struct Spool {
  std::string dir;
  // 0 or negative means 8 MiB.
  int64_t max_bytes = 0;
  // 0 or negative means 250 ms.
  std::chrono::nanoseconds lock_wait{0};

  // Appends the lines that fit (each at most 65536 bytes, no inner line
  // feed, the file never above max_bytes); returns how many were not taken.
  // When the lock or the file cannot be had, the error is returned.
  Result<int64_t> Append(const std::vector<std::string>& lines) const;

  // Hands at most `most` pending lines to `sender` and drops those it
  // handled. Returns 0 at once when another process is draining.
  Handled Drain(int64_t most,
                const std::function<Handled(const std::vector<std::string>&)>& sender) const;

  struct Count {
    int64_t lines = 0;
    int64_t bytes = 0;
  };
  // Non-blank pending lines and the file's size; a missing file is 0, 0.
  Result<Count> Pending() const;
};

// How a line went: written by the caller's direct writer (or nothing
// worked), taken by the collector, or spooled.
enum class Outcome : int { kDirect = 0, kCollector = 1, kSpooled = 2 };

struct Delivery {
  Outcome outcome = Outcome::kDirect;
  Status status;
};

// Chooses between socket, direct write and spool for each line, with a
// failure backoff shared by the processes of one account.
struct Deliverer {
  Client client;
  // An empty dir means DefaultSpoolDir(); each log gets a spool below it.
  Spool spool;
  // The effective account id; absent means geteuid.
  std::function<int64_t()> euid;
  // How long after a failed send the socket is not tried; 0 means 10 s, a
  // negative value turns the backoff and its marker file off.
  std::chrono::nanoseconds failure_backoff{0};

  // False for a privileged process (it writes the log itself) and for a log
  // private to this user.
  bool Applies(const std::string& log_path) const;

  // Delivers one line (without its line feed). `direct` appends one line to
  // the log itself (it adds the line feed).
  Delivery WriteOutcome(const std::string& log_path, const std::string& line,
                        const std::function<Status(const std::string&)>& direct) const;

  // Lines spooled for the log; 0 when there is no spool root.
  Result<int64_t> Pending(const std::string& log_path) const;

  // The spool directory of one log below the root ("" without a root).
  std::string LogSpoolDir(const std::string& log_path) const;
};

// The home directory of the account the process runs as; replaceable.
std::string DefaultAccountHome();
extern std::function<std::string()> AccountHome;

// ".wispen/endpoint/spool" in the account's home when that is an existing
// directory; empty otherwise.
std::string DefaultSpoolDir();

// Removes a socket file a stopped collector left behind: only a socket that
// nobody answers on is removed; a missing file is fine; anything else at the
// path is refused.
Status DefaultRemoveStale(const std::string& socket_path);
extern std::function<Status(const std::string&)> RemoveStale;

// Forgets this process's last failure time (tests; a new process starts so).
void ResetFailureForTesting();

}  // namespace wispen::morvellanobserve::localingest
