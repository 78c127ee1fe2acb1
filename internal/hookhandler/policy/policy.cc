#include "internal/hookhandler/policy/policy.h"

#include <sched.h>

#include <atomic>
#include <thread>

#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler::policy {

namespace {

using Clock = std::chrono::steady_clock;

json::Value Str(std::string_view s) { return json::Value::String(std::string(s)); }

json::Value Obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value o = json::Value::Object();
  for (const auto& [k, v] : members) o.Set(k, v);
  return o;
}

}  // namespace

bool Enabled() { return !sys::TrimSpace(sys::GetenvOr("WISPEN_POLICY_PROVIDER")).empty(); }

Result<std::string> DefaultRunProvider(const std::string& program, std::string_view input,
                                       milliseconds limit) {
  sys::RunOptions options;
  options.argv = {program};
  options.input = input;
  options.deadline = limit;
  options.grace = kPipeGrace;
  options.own_group = true;
  sys::RunResult run = sys::RunProgram(options);
  if (!run.started()) return sys::ErrnoError(run.start_error, "start policy provider", program);
  if (run.timed_out) return errors::New("policy provider timed out");
  // Once the provider has ended, what it wrote within the grace stands.
  if (run.ExitCode() != 0) return errors::New("policy provider failed");
  return std::move(run.output);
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
  namespace catalog = runtimes::catalog;
  const std::optional<catalog::Runtime> runtime = catalog::FindPlatform(p);
  if (!runtime) return std::nullopt;
  const bool permission = phase == "permission-request";
  auto hook_specific = [&](const char* event) {
    return Obj({{"hookSpecificOutput", Obj({{"hookEventName", Str(event)},
                                            {"permissionDecision", Str("deny")},
                                            {"permissionDecisionReason", Str(reason)}})}});
  };
  switch (catalog::DenyStyleOf(*runtime)) {
    case catalog::DenyStyle::kPermissionDeny:
      return Obj({{"permission", Str("deny")}});
    case catalog::DenyStyle::kDecisionReject:
      return Obj({{"decision", Str("reject")}});
    case catalog::DenyStyle::kDecisionDeny:
      return Obj({{"decision", Str("deny")}});
    case catalog::DenyStyle::kDecisionDenyReason:
      return Obj({{"decision", Str("deny")}, {"reason", Str(reason)}});
    case catalog::DenyStyle::kDecisionBlockReason:
      return Obj({{"decision", Str("block")}, {"reason", Str(reason)}});
    case catalog::DenyStyle::kHookSpecific:
      if (permission) {
        return Obj(
            {{"hookSpecificOutput",
              Obj({{"hookEventName", Str("PermissionRequest")},
                   {"decision", Obj({{"behavior", Str("deny")}, {"message", Str(reason)}})}})}});
      }
      return hook_specific("PreToolUse");
    case catalog::DenyStyle::kHookSpecificPreTool:
      return hook_specific("PreToolUse");
    case catalog::DenyStyle::kHookSpecificNamed:
      return hook_specific(permission ? "PermissionRequest" : "PreToolUse");
    case catalog::DenyStyle::kNone:
    case catalog::DenyStyle::kExitStatus:
    case catalog::DenyStyle::kExitStatusPreTool:
    case catalog::DenyStyle::kDecisionDenyPreTool:
      break;
  }
  return std::nullopt;
}

std::optional<Denial> DenyFor(std::string_view p, std::string_view reason,
                              std::string_view phase) {
  namespace catalog = runtimes::catalog;
  const bool pre_tool = phase == "pre-tool";
  const std::optional<catalog::Runtime> runtime = catalog::FindPlatform(p);
  const catalog::DenyStyle style = runtime ? catalog::DenyStyleOf(*runtime)
                                           : catalog::DenyStyle::kNone;
  if (style == catalog::DenyStyle::kExitStatus) return Denial{std::nullopt, 2, std::string(reason)};
  if (style == catalog::DenyStyle::kExitStatusPreTool) {
    if (!pre_tool) return std::nullopt;
    return Denial{std::nullopt, 2, std::string(reason)};
  }
  if (style == catalog::DenyStyle::kDecisionDenyPreTool) {
    if (!pre_tool) return std::nullopt;
    return Denial{Obj({{"decision", Str("deny")}, {"reason", Str(reason)}}), 0, ""};
  }
  auto response = DenyResponse(p, phase, reason);
  if (!response) return std::nullopt;
  return Denial{std::move(*response), 0, ""};
}

// The replaceable entry points declared in policy.h, defined once here
// rather than in every file that includes it.
std::function<Result<std::string>(const std::string&, std::string_view, milliseconds)> RunProvider =
    DefaultRunProvider;
std::function<std::chrono::steady_clock::time_point()> Now = [] {
  return std::chrono::steady_clock::now();
};

}  // namespace wispen::hookhandler::policy
