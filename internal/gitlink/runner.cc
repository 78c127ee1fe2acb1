#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstring>

#include "internal/gitlink/gitlink.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::gitlink {

const char spawnCounterKey = 0;

context::Context WithSpawnCounter(const context::Context& ctx,
                                  std::shared_ptr<std::atomic<int64_t>> counter) {
  return context::Context::WithValue(ctx, &spawnCounterKey, std::move(counter));
}

std::atomic<int64_t>* SpawnCounter(const context::Context& ctx) {
  return static_cast<std::atomic<int64_t>*>(ctx.Value(&spawnCounterKey).get());
}

namespace {

// The underlying failure travels in the error-number slot of the message
// layer: a positive value is the errno of a failed start, -1 - N an exit
// status N, -1000 - S a signal S.
std::string UnderlyingText(int code) {
  if (code > 0) return fmt::format("exec: \"git\": {}", std::strerror(code));
  if (code <= -1000) {
    int sig = -1000 - code;
    return fmt::format("signal: {}", sig == SIGKILL ? "killed" : std::to_string(sig));
  }
  if (code < 0) return fmt::format("exit status {}", -1 - code);
  return "git failed";
}

Error MakeGitError(const std::vector<std::string>& args, std::string message, int code) {
  if (message.empty()) message = UnderlyingText(code);
  return Error::Wrapped(fmt::format("git {}", fmt::join(args, " ")),
                        Error::FromErrno(code, std::move(message), &ErrGitFailed));
}

const Error* FindGitLayer(const Error& err) {
  if (err.Identity() == &ErrGitFailed) return &err;
  for (const Error& cause : err.Causes()) {
    if (const Error* found = FindGitLayer(cause)) return found;
  }
  return nullptr;
}

std::string_view TrimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

Error NewGitError(const std::vector<std::string>& args, std::string message, int exit_status) {
  return MakeGitError(args, std::move(message), -1 - exit_status);
}

std::optional<GitError> AsGitError(const Error& err) {
  const Error* layer = nullptr;
  const Error* outer = nullptr;
  // The layer right above the message layer holds "git <args>".
  std::vector<const Error*> stack{&err};
  while (!stack.empty() && !layer) {
    const Error* e = stack.back();
    stack.pop_back();
    for (const Error& c : e->Causes()) {
      if (c.Identity() == &ErrGitFailed) {
        layer = &c;
        outer = e;
        break;
      }
      stack.push_back(&c);
    }
  }
  if (!layer) {
    if (err.Identity() != &ErrGitFailed) return std::nullopt;
    layer = &err;
  }
  GitError g;
  if (outer) {
    std::string_view ctx = outer->Context();
    if (ctx.starts_with("git ")) ctx.remove_prefix(4);
    g.Args = std::string(ctx);
  }
  g.Message = layer->Context();
  g.Err = layer->Errno() != 0 ? UnderlyingText(layer->Errno()) : g.Message;
  return g;
}

bool IsGitError(const Error& err) { return FindGitLayer(err) != nullptr; }

errors::Result<std::string> Git::run(const context::Context& ctx,
                                     std::optional<std::string_view> input,
                                     const std::vector<std::string>& args) const {
  // An ended context starts nothing: a quick git could otherwise finish
  // before the run's first look at it and report success.
  if (Status st = ctx.Err(); !st) return st.error();
  sys::RunOptions o;
  o.argv = {"git", "-C", Dir.empty() ? std::string(".") : Dir, "-c", "log.showSignature=false"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.search_path = true;
  if (Env || !ExtraEnv.empty()) {
    std::vector<std::string> env;
    if (Env) {
      env = *Env;
    } else {
      for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    }
    env.insert(env.end(), ExtraEnv.begin(), ExtraEnv.end());
    o.env = std::move(env);
  }
  // Standard input is always a pipe, empty when nothing is given, so git
  // never reads the caller's terminal.
  o.input = input ? *input : std::string_view();
  o.stderr_to = sys::RunOptions::Stderr::kCapture;
  o.own_group = true;
  if (auto dl = ctx.Deadline()) {
    // Rounded up, so the program's deadline never falls before the context's:
    // a kill at the deadline then reads as the context's end, not as git's
    // own failure.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - context::Clock::now());
    o.deadline = left.count() > 0 ? left : std::chrono::milliseconds(0);
  }
  o.stop = [&ctx] { return ctx.Done(); };
  if (std::atomic<int64_t>* counter = SpawnCounter(ctx)) {
    o.on_start = [counter] { counter->fetch_add(1); };
  }
  sys::RunResult r = sys::RunProgram(o);
  if (r.Succeeded()) return std::move(r.output);
  if (Status st = ctx.Err(); !st) return st.error();
  if (!r.started()) {
    return MakeGitError(args, "", r.start_error);
  }
  int code = -1;
  if (r.timed_out) {
    code = -1000 - SIGKILL;
  } else if (r.TermSignal() != 0) {
    code = -1000 - r.TermSignal();
  } else {
    code = -1 - r.ExitCode();
  }
  return MakeGitError(args, std::string(sys::TrimSpace(r.error_output)), code);
}

errors::Result<std::string> Git::Run(const context::Context& ctx,
                                     std::optional<std::string_view> input,
                                     const std::vector<std::string>& args) const {
  auto out = run(ctx, input, args);
  if (!out) return out.error();
  out->resize(TrimCRLF(*out).size());
  return out;
}

std::string ErrorSummary(const Error& err) {
  auto g = AsGitError(err);
  if (!g) return err.Message();
  std::string_view rest = g->Message;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = sys::TrimSpace(rest.substr(0, nl));
    for (std::string_view prefix : {"fatal:", "error:", "remote:"}) {
      if (line.starts_with(prefix)) line = sys::TrimSpace(line.substr(prefix.size()));
    }
    if (!line.empty() && !line.starts_with("hint:") && !line.starts_with("To ")) {
      return std::string(line);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return g->Err;
}

}  // namespace wispen::gitlink
