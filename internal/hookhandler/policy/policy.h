// Questions to the outside policy provider named by WISPEN_POLICY_PROVIDER:
// running it (no shell, standard error discarded, a 2-second deadline and
// 200 ms more for its pipes), asking about several candidates of one call in
// parallel within 20 seconds, and the denial each runtime obeys. A provider
// that is absent, slow or broken never refuses anything. Depends on the
// policy contract records and lib/ layers only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/policycontract/policycontract.h"

namespace wispen::hookhandler::policy {

namespace contract = morvellanobserve::policycontract;
using std::chrono::milliseconds;

inline constexpr milliseconds kQuestionLimit{2000};
inline constexpr milliseconds kPipeGrace{200};
inline constexpr milliseconds kCallLimit{20000};
inline constexpr int kMaxWorkers = 16;
inline constexpr std::string_view kDefaultDenyReason = "Tool call denied by policy provider";
inline constexpr std::string_view kSplitPatchReason =
    "Wispen could not ask the policy provider about every file of this patch in time; split "
    "it into smaller patches";

// True when WISPEN_POLICY_PROVIDER, trimmed, is not empty.
bool Enabled();

// Runs `program` without arguments and without a shell, `input` on its
// standard input, standard error discarded; its standard output. A program
// still running at `limit` is killed (with its process group) and fails; once
// it has ended its pipes get kPipeGrace more, after which what was read
// stands. A start failure or a non-zero exit fails.
Result<std::string> DefaultRunProvider(const std::string& program, std::string_view input,
                                       milliseconds limit);
extern std::function<Result<std::string>(const std::string&, std::string_view, milliseconds)>
    RunProvider;

// The clock the 20-second budget is measured on; replaceable in tests.
extern std::function<std::chrono::steady_clock::time_point()> Now;

struct Answer {
  contract::Response response;
  bool answered = false;
};

// Asks the provider once. No provider: allow, unanswered. A run failure or
// output that is no response: allow, unanswered. A "deny" decision: the
// response, answered; any other decision: allow, answered.
Answer EvaluateAnswered(const contract::Request& request, milliseconds limit = kQuestionLimit);

using Asker = std::function<Answer(const contract::Request&, milliseconds)>;

struct Evaluation {
  std::optional<size_t> index;              // the candidate that was denied, if one was
  std::optional<contract::Response> deny;   // set when the call is refused
};

// The number of processors this process may use, at least 1, at most 16.
int Workers();

// Asks about every candidate of one call (in parallel, `workers` at once;
// 0: Workers()). With more than one candidate a question starts only while
// at least 2 s of the 20 remain; unanswered ones are asked again one after
// another after the parallel round. The first denied candidate in order
// decides; when some could not be asked while others were answered, the
// call is refused with kSplitPatchReason; otherwise it is allowed.
Evaluation EvaluateCandidates(const std::vector<contract::Request>& candidates,
                              const Asker& ask = {}, int workers = 0);

// What a runtime receives when a call is refused: a reply (or none), an exit
// status and a text for standard error.
struct Denial {
  std::optional<json::Value> response;
  int exit_code = 0;
  std::string stderr_text;
};

// The reply object a platform obeys as a denial, or none.
std::optional<json::Value> DenyResponse(std::string_view platform, std::string_view phase,
                                        std::string_view reason);
// The denial of a platform and phase, or none when the platform has no way
// to refuse (then the call goes on and nothing is recorded).
std::optional<Denial> DenyFor(std::string_view platform, std::string_view reason,
                              std::string_view phase);

}  // namespace wispen::hookhandler::policy
