// `wispen endpoint onboarding`: shows the one-time onboarding record, or
// resets it.
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/install/onboarding.h"
#include "lib/json/mapping.h"

namespace wispen::cmd {

namespace {

// The record `endpoint onboarding` shows.
struct endpointOnboardingStatus {
  bool prompted = false;
  std::string completed_at, outcome, email, usage, install_id, wispen_version, destination,
      privacy_mode, cloud_mcp, agent_skills;
  bool pending_submission = false;
  std::string skip_reason, profile_path, endpoint;
};

constexpr auto JsonFields(json::Tag<endpointOnboardingStatus>) {
  using S = endpointOnboardingStatus;
  return json::List{
      json::Field{"prompted", &S::prompted},
      json::Field{"completed_at", &S::completed_at, json::kOmitEmpty},
      json::Field{"outcome", &S::outcome, json::kOmitEmpty},
      json::Field{"email", &S::email, json::kOmitEmpty},
      json::Field{"usage", &S::usage, json::kOmitEmpty},
      json::Field{"install_id", &S::install_id, json::kOmitEmpty},
      json::Field{"wispen_version", &S::wispen_version, json::kOmitEmpty},
      json::Field{"destination", &S::destination, json::kOmitEmpty},
      json::Field{"privacy_mode", &S::privacy_mode, json::kOmitEmpty},
      json::Field{"cloud_mcp", &S::cloud_mcp, json::kOmitEmpty},
      json::Field{"agent_skills", &S::agent_skills, json::kOmitEmpty},
      json::Field{"pending_submission", &S::pending_submission},
      json::Field{"skip_reason", &S::skip_reason, json::kOmitEmpty},
      json::Field{"profile_path", &S::profile_path},
      json::Field{"endpoint", &S::endpoint},
  };
}

std::string DestinationLabel(const std::string& d) {
  if (d == "local") return "local only (nothing forwarded)";
  if (d == "morvellan") return "Wispen Cloud";
  if (d == "own_infra") return "own infrastructure (forwarding pack)";
  return d;
}

}  // namespace

Status runEndpointOnboarding(cli::Command& c, const std::vector<std::string>&) {
  cli::Writer& out = c.OutOrStdout();
  const std::string path = onboarding::Path().string();
  if (storedBool("onboarding.reset")) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return sys::ErrnoError(ec.value(), "remove", path);
    }
    out.Write(fmt::format("Onboarding record cleared: {}\n", path));
    return {};
  }
  onboarding::Profile p = loadOnboardingProfile();
  if (storedBool("onboarding.resend")) {
    if (!p.pending_submission) {
      out.Write("No pending signup to resend.\n");
      return {};
    }
    p = resendPendingOnboarding(std::move(p));
    out.Write(fmt::format("Resend attempted. Outcome: {}\n", p.onboarding.outcome));
    return {};
  }
  const onboarding::Onboarding& o = p.onboarding;
  endpointOnboardingStatus s;
  s.prompted = p.Prompted();
  s.completed_at = o.completed_at;
  s.outcome = o.outcome;
  s.email = o.email;
  s.usage = o.usage;
  s.install_id = p.install_id;
  s.wispen_version = o.wispen_version;
  s.destination = o.destination;
  s.privacy_mode = o.privacy_mode;
  s.cloud_mcp = o.cloud_mcp;
  s.agent_skills = o.agent_skills;
  s.pending_submission = p.pending_submission.has_value();
  s.skip_reason = onboardingSkipReason(p, selectedUserMode());
  s.profile_path = path;
  s.endpoint = onboarding::Endpoint();
  if (storedBool("json")) {
    out.Write(json::Marshal(s) + "\n");
    return {};
  }
  if (s.prompted) {
    out.Write(fmt::format("Onboarding: completed {} ({})\n", o.completed_at, o.outcome));
    if (!o.email.empty()) out.Write(fmt::format("Email: {}\n", o.email));
    if (!o.usage.empty()) out.Write(fmt::format("Usage: {}\n", o.usage));
  } else {
    out.Write("Onboarding: not yet completed\n");
    if (!s.skip_reason.empty()) out.Write(fmt::format("Would skip because: {}\n", s.skip_reason));
  }
  if (!o.destination.empty()) {
    out.Write(fmt::format("Telemetry destination: {}\n", DestinationLabel(o.destination)));
  }
  if (!o.privacy_mode.empty()) {
    out.Write(fmt::format("Managed privacy: {}\n",
                          o.privacy_mode == "metadata_only" ? "Metadata only" : "Standard"));
  }
  if (!o.cloud_mcp.empty()) out.Write(fmt::format("Wispen Cloud MCP: {}\n", o.cloud_mcp));
  if (!o.agent_skills.empty()) out.Write(fmt::format("Wispen agent skills: {}\n", o.agent_skills));
  out.Write(fmt::format("Install ID: {}\n", p.install_id));
  out.Write(fmt::format("Profile: {}\n", path));
  if (o.outcome != "authenticated") {
    out.Write(fmt::format("Legacy signup endpoint: {}\n", s.endpoint));
  }
  if (p.pending_submission) {
    out.Write("A signup is queued for resend. Retry with: wispen endpoint onboarding --resend\n");
  }
  return {};
}

}  // namespace wispen::cmd
