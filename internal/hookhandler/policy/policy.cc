#include "internal/hookhandler/policy/policy.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::hookhandler::policy {

namespace {

using Clock = std::chrono::steady_clock;

json::Value Str(std::string_view s) { return json::Value::String(std::string(s)); }

json::Value Obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value o = json::Value::Object();
  for (const auto& [k, v] : members) o.Set(k, v);
  return o;
}

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Kills the child's group and reaps it.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool Enabled() { return !sys::TrimSpace(sys::GetenvOr("WISPEN_POLICY_PROVIDER")).empty(); }

Result<std::string> DefaultRunProvider(const std::string& program, std::string_view input,
                                       milliseconds limit) {
  // A provider that stops reading its input must not end this process.
  static std::once_flag ignore_pipe;
  std::call_once(ignore_pipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return sys::ErrnoError(errno, "pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return sys::ErrnoError(e, "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return sys::ErrnoError(rc, "start policy provider", program);
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  int write_fd = in[1];
  size_t written = 0;
  if (input.empty()) {
    ::close(write_fd);
    write_fd = -1;
  }
  const Clock::time_point deadline = Clock::now() + limit;
  std::optional<Clock::time_point> pipe_deadline;
  std::string output;
  bool exited = false;
  int status = 0;
  bool read_open = true;
  char buf[4096];
  while (read_open) {
    if (!exited) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        pipe_deadline = Clock::now() + kPipeGrace;
      }
    }
    const Clock::time_point until = exited ? *pipe_deadline : deadline;
    int wait_ms = MillisLeft(until);
    if (wait_ms == 0) {
      if (exited) break;  // the pipe grace is over: what was read stands
      KillAndReap(pid);
      if (write_fd >= 0) ::close(write_fd);
      ::close(out[0]);
      return errors::New("policy provider timed out");
    }
    // Wake up now and then to notice the child's exit.
    if (!exited && wait_ms > 20) wait_ms = 20;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {write_fd, POLLOUT, 0}};
    int nfds = write_fd >= 0 ? 2 : 1;
    int n = ::poll(fds, nfds, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (nfds == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t w = ::write(write_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) {
        ::close(write_fd);
        write_fd = -1;
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t got = ::read(out[0], buf, sizeof buf);
      if (got > 0) {
        output.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        read_open = false;
      }
    }
  }
  if (write_fd >= 0) ::close(write_fd);
  ::close(out[0]);
  if (!exited) {
    // Output closed before the exit: wait for it within the deadline.
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (MillisLeft(deadline) == 0) {
        KillAndReap(pid);
        return errors::New("policy provider timed out");
      }
      ::usleep(5000);
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errors::New("policy provider failed");
  }
  return output;
}

Answer EvaluateAnswered(const contract::Request& request, milliseconds limit) {
  Answer allow;
  allow.response.decision = "allow";
  const std::string provider(sys::TrimSpace(sys::GetenvOr("WISPEN_POLICY_PROVIDER")));
  if (provider.empty()) return allow;
  if (limit > kQuestionLimit) limit = kQuestionLimit;
  auto out = RunProvider(provider, contract::EncodeRequest(request), limit);
  if (!out) return allow;
  auto response = contract::DecodeResponse(*out);
  if (!response) return allow;
  allow.answered = true;
  if (contract::Denied(*response)) return Answer{*response, true};
  return allow;
}

int Workers() {
  int n = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) n = 1;
  return n > kMaxWorkers ? kMaxWorkers : n;
}

Evaluation EvaluateCandidates(const std::vector<contract::Request>& candidates, const Asker& ask_in,
                              int workers) {
  const Asker ask = ask_in ? ask_in : Asker(EvaluateAnswered);
  const size_t n = candidates.size();
  const auto deadline = Now() + kCallLimit;
  auto remaining = [&] {
    return std::chrono::duration_cast<milliseconds>(deadline - Now());
  };
  // Unasked candidates keep nullopt.
  std::vector<std::optional<Answer>> results(n);
  auto task = [&](size_t i) {
    milliseconds left = remaining();
    if (n > 1 && left < kQuestionLimit) return;
    if (left <= milliseconds(0)) return;
    results[i] = ask(candidates[i], left < kQuestionLimit ? left : kQuestionLimit);
  };
  if (workers <= 0) workers = Workers();
  if (workers > kMaxWorkers) workers = kMaxWorkers;
  if (n <= 1 || workers == 1) {
    for (size_t i = 0; i < n; ++i) task(i);
  } else {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    const size_t count = std::min<size_t>(static_cast<size_t>(workers), n);
    for (size_t w = 0; w < count; ++w) {
      pool.emplace_back([&] {
        for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) task(i);
      });
    }
    for (std::thread& t : pool) t.join();
  }
  auto first_denied = [&]() -> std::optional<Evaluation> {
    for (size_t i = 0; i < n; ++i) {
      if (results[i] && results[i]->answered && contract::Denied(results[i]->response)) {
        return Evaluation{i, results[i]->response};
      }
    }
    return std::nullopt;
  };
  if (auto d = first_denied()) return *d;
  auto any_answered = [&] {
    for (const auto& r : results) {
      if (r && r->answered) return true;
    }
    return false;
  };
  if (n > 1 && any_answered()) {
    for (size_t i = 0; i < n; ++i) {
      if (!results[i] || results[i]->answered) continue;
      milliseconds left = remaining();
      if (left < kQuestionLimit) {
        results[i].reset();  // counts as unasked
        continue;
      }
      results[i] = ask(candidates[i], kQuestionLimit);
    }
    if (auto d = first_denied()) return *d;
    bool unasked = false;
    for (const auto& r : results) unasked = unasked || !r;
    if (unasked) {
      contract::Response deny;
      deny.decision = "deny";
      deny.reason = std::string(kSplitPatchReason);
      return Evaluation{std::nullopt, deny};
    }
  }
  return {};
}

std::optional<json::Value> DenyResponse(std::string_view p, std::string_view phase,
                                        std::string_view reason) {
  if (p == "cursor") return Obj({{"permission", Str("deny")}});
  if (p == "devin" || p == "devin-cli") return Obj({{"decision", Str("reject")}});
  if (p == "antigravity" || p == "grok") return Obj({{"decision", Str("deny")}});
  if (p == "openhands") return Obj({{"decision", Str("deny")}, {"reason", Str(reason)}});
  if (p == "goose") return Obj({{"decision", Str("block")}, {"reason", Str(reason)}});
  const bool permission = phase == "permission-request";
  if ((p == "claude" || p == "qwen") && permission) {
    return Obj({{"hookSpecificOutput",
                 Obj({{"hookEventName", Str("PermissionRequest")},
                      {"decision", Obj({{"behavior", Str("deny")}, {"message", Str(reason)}})}})}});
  }
  if (p == "claude" || p == "qwen" || p == "dsh" || p == "muse") {
    const char* event = p == "muse" && permission ? "PermissionRequest" : "PreToolUse";
    return Obj({{"hookSpecificOutput", Obj({{"hookEventName", Str(event)},
                                            {"permissionDecision", Str("deny")},
                                            {"permissionDecisionReason", Str(reason)}})}});
  }
  return std::nullopt;
}

std::optional<Denial> DenyFor(std::string_view p, std::string_view reason,
                              std::string_view phase) {
  const bool pre_tool = phase == "pre-tool";
  if (p == "kiro" || p == "cortex") return Denial{std::nullopt, 2, std::string(reason)};
  if (p == "kimi" || p == "junie" || p == "auggie" || p == "crush") {
    if (!pre_tool) return std::nullopt;
    return Denial{std::nullopt, 2, std::string(reason)};
  }
  if (p == "mistral_vibe") {
    if (!pre_tool) return std::nullopt;
    return Denial{Obj({{"decision", Str("deny")}, {"reason", Str(reason)}}), 0, ""};
  }
  auto response = DenyResponse(p, phase, reason);
  if (!response) return std::nullopt;
  return Denial{std::move(*response), 0, ""};
}

}  // namespace wispen::hookhandler::policy
