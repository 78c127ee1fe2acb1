// First-run sign-up: the sign-up record and its delivery, e-mail and usage
// normalisation, e-mail domain classification, install-method and CI
// detection. Depends on lib/http, lib/context, lib/json and lib/sys; knows
// nothing of the terminal.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::onboarding {

// The sign-up record, sent as compact JSON and kept whole in the profile
// while it waits to be sent again. Members in the order they are written.
struct Submission {
  std::string install_id;
  std::string email;
  std::string usage;
  std::string email_domain;
  std::string email_domain_kind;
  std::string os;
  std::string arch;
  std::string os_version;  // never filled; left out when empty
  std::string wispen_version;
  std::string install_method;
  std::string install_mode;
  std::vector<std::string> detected_runtimes;  // [] when none, never null
  std::string source;
  std::string client_sent_at;
};

// The record as compact JSON, members in the order above.
std::string EncodeSubmission(const Submission& s);
// Reads a record from JSON (members in any order; unknown ones ignored).
Result<Submission> DecodeSubmission(std::string_view text);

// The operating-system and architecture names this build reports, the same
// names product analytics use ("linux", "amd64" on x86-64).
std::string_view BuildOS();
std::string_view BuildArch();

// The environment variable that overrides the sign-up address.
inline constexpr std::string_view kEndpointVariable = "WISPEN_SIGNUP_ENDPOINT";

// The sign-up address: WISPEN_SIGNUP_ENDPOINT with surrounding white space
// removed when that is not empty, else the built-in default.
std::string Endpoint();

// Outcome words of Submit.
inline constexpr std::string_view kSubmitted = "submitted";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kPending = "pending";

struct SubmitResult {
  std::string outcome;
  std::optional<Error> error;
};

// Sends the record as one POST under `ctx` with a 5-second limit of its own
// (the shorter wins). 2xx: "submitted"; other statuses below 500: "rejected"
// with "signup endpoint returned <code> <reason>"; 500 and above "pending"
// with the same text; a failed send "pending" with "send signup: <cause>".
// The address (and any redirect target) must be https or plain http to a
// loopback host; otherwise nothing is sent and the answer is "rejected"
// naming WISPEN_SIGNUP_ENDPOINT, so an address never travels in the clear.
SubmitResult Submit(const context::Context& ctx, const Submission& s);

// Builds a record: the given fields, the e-mail's domain and its kind, the
// install method, this build's os and arch, source "cli_onboarding", the
// runtime list (absent: empty) and the current local time. No validation.
Submission NewSubmission(std::string install_id, std::string email, std::string usage,
                         std::string wispen_version, std::string install_mode,
                         std::optional<std::vector<std::string>> runtimes = std::nullopt);

// The wall clock that NewSubmission reads; replaceable in tests.
inline std::function<std::chrono::system_clock::time_point()> Now = [] {
  return std::chrono::system_clock::now();
};

// `t` as RFC 3339 with seconds in local time with its offset ("Z" at UTC).
std::string FormatLocalTime(std::chrono::system_clock::time_point t);

// "homebrew", "package" or "source" from the running executable's path
// (links resolved when possible).
std::string InstallMethod();
// The same classification of a given path.
std::string InstallMethodOf(std::string_view path);

// The canonical usage word ("work", "personal", "evaluating") and whether the
// text was recognised.
std::pair<std::string, bool> NormalizeUsage(std::string_view text);

// The normalised address, or an error whose message is shown to the user
// unchanged.
Result<std::string> NormalizeEmail(std::string_view text);

// Everything after the first "@", or empty.
std::string EmailDomain(std::string_view email);

// "unknown" (empty), "free" (a consumer webmail provider) or "corporate".
std::string ClassifyDomain(std::string_view domain);

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
// The process environment as an EnvLookup.
std::optional<std::string> ProcessEnv(const char* name);

// True when any of CI, CONTINUOUS_INTEGRATION, GITHUB_ACTIONS, GITLAB_CI,
// BUILDKITE, JENKINS_URL, TEAMCITY_VERSION is set to a non-blank value (the
// value itself is not interpreted: CI=false counts).
bool IsCIEnvironment(const EnvLookup& lookup);

// A background result on which one list of detected runtime names may arrive.
class RuntimeProbe {
 public:
  RuntimeProbe();
  // Delivers the list; only the first delivery counts.
  void Deliver(std::vector<std::string> names);
  // Ends the probe without a list (a waiter gets the empty list).
  void Close();
  // The delivered list, or the empty list at the end of `timeout` or when
  // closed without one.
  std::vector<std::string> Wait(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Wait on an optional probe: without one the empty list at once.
std::vector<std::string> Wait(const RuntimeProbe* probe, std::chrono::milliseconds timeout);

}  // namespace wispen::onboarding
