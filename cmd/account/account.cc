// `wispen login`, `wispen logout`, `wispen whoami` and the install and
// wizard e-mail operations.
#include "cmd/account/account.h"

#include <sys/stat.h>

#include <cerrno>

#include "cmd/root.h"
#include "cmd/version.h"
#include "internal/account/account.h"
#include "internal/auth/auth.h"
#include "internal/onboarding/signup.h"
#include "internal/telemetry/telemetry.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/accounthome/accounthome.h"

namespace wispen::cmd {

namespace {

void Capture(std::string_view event, json::Value properties) {
  if (analyticsCapture) {
    analyticsCapture(event, std::move(properties));
  } else {
    telemetry::Capture(event, std::move(properties));
  }
}

void Identify(std::string_view email, std::string_view user_id) {
  if (analyticsIdentify) {
    analyticsIdentify(email, user_id);
  } else {
    telemetry::Identify(email, user_id);
  }
}

std::string DisplayUser(const account::User& u) {
  if (!u.Name.empty() && !u.Email.empty()) return fmt::format("{} <{}>", u.Name, u.Email);
  if (!u.Email.empty() && u.Name.empty()) return u.Email;
  return u.ID;
}

std::string DisplayOrganization(const account::Organization& o) {
  if (!o.Name.empty()) return o.Name;
  if (!o.Slug.empty()) return o.Slug;
  return o.ID;
}

// The expiry in UTC with whole seconds.
std::string UTCSeconds(account::Time t) {
  t.offset_minutes = 0;
  t.nanos = 0;
  return t.Format();
}

bool JSONFlag(const cli::Command& cmd) {
  cli::Flag* f = cmd.LookupFlag("json");
  return f != nullptr && f->Bool();
}

void AddJSONFlag(cli::Command& cmd) {
  cmd.Flags().Bool("json", 0, false, "Print machine-readable JSON");
}

Status RunLogin(cli::Command& cmd, const std::vector<std::string>&) {
  const bool as_json = JSONFlag(cmd);
  cli::Writer& messages = as_json ? cmd.ErrOrStderr() : cmd.OutOrStdout();
  account::LoginOptions o;
  o.BaseURL = cmd.LookupFlag("auth-url")->String();
  o.ClientVersion = kBuildVersion;
  o.NoBrowser = cmd.LookupFlag("no-browser")->Bool() || cmd.LookupFlag("headless")->Bool();
  o.Out = [&messages](std::string_view text) { messages.Write(text); };
  o.Now = sys::Now;
  o.In = loginInput(cmd);
  auto session = account::Login(context::Context::Background(), std::move(o));
  if (!session) return session.error();
  if (auto st = account::Save(*session); !st) {
    return errors::Wrap(st.error(), "store Wispen session");
  }
  recordSignIn("login_command", session->User.ID, session->User.Email, session->User.Name);
  account::Status status = account::Inspect(sys::Now());
  if (as_json) {
    cmd.OutOrStdout().Write(account::EncodeStatus(status, false) + "\n");
    return {};
  }
  cli::Writer& out = cmd.OutOrStdout();
  out.Write(fmt::format("Signed in to Wispen as {}.\n", DisplayUser(session->User)));
  if (session->ActiveOrganization) {
    out.Write(fmt::format("Organization: {}\n", DisplayOrganization(*session->ActiveOrganization)));
  }
  out.Write(fmt::format("Session: {} (0600; access token is never printed)\n",
                        account::Path().string()));
  return {};
}

Status RunLogout(cli::Command& cmd, const std::vector<std::string>&) {
  const bool as_json = JSONFlag(cmd);
  auto session = account::Load();
  bool not_signed_in = false;
  std::optional<Error> revoke_err;
  if (!session) {
    if (errors::Is(session.error(), account::ErrNotSignedIn)) {
      not_signed_in = true;
    } else {
      cmd.ErrOrStderr().Write(fmt::format(
          "wispen: could not read the existing session before logout: {}\n", session.error()));
    }
  } else {
    auto ctx = context::Context::WithTimeout(context::Context::Background(),
                                             std::chrono::seconds(10));
    auth::HTTPClient client;
    client.timeout = std::chrono::seconds(10);
    if (auto st = account::Revoke(ctx, client, *session); !st) revoke_err = st.error();
  }
  if (auto st = account::Remove(); !st) return errors::Wrap(st.error(), "remove local Wispen session");
  if (revoke_err) {
    cmd.ErrOrStderr().Write(fmt::format(
        "wispen: signed out locally; server revocation could not be confirmed: {}\n", *revoke_err));
  }
  cli::Writer& out = cmd.OutOrStdout();
  if (as_json) {
    out.Write(fmt::format("{{\"revocation_pending\":{},\"signed_out\":true}}\n",
                          revoke_err ? "true" : "false"));
    return {};
  }
  out.Write(not_signed_in ? "Not signed in.\n" : "Signed out of Wispen. Local credentials removed.\n");
  return {};
}

Status RunWhoami(cli::Command& cmd, const std::vector<std::string>&) {
  account::Status st = account::Inspect(sys::Now());
  cli::Writer& out = cmd.OutOrStdout();
  if (JSONFlag(cmd)) {
    out.Write(account::EncodeStatus(st, false) + "\n");
    return {};
  }
  if (!st.SignedIn) {
    out.Write("Not signed in. Run `wispen login`.\n");
    out.Write(fmt::format("Session: {}\n", st.SessionPath));
    return {};
  }
  out.Write(fmt::format("Signed in as {}\n", DisplayUser(st.User)));
  if (st.ActiveOrganization) {
    out.Write(fmt::format("Organization: {}\n", DisplayOrganization(*st.ActiveOrganization)));
  } else if (!st.Organizations.empty()) {
    std::string names;
    for (const auto& o : st.Organizations) {
      if (!names.empty()) names += ", ";
      names += DisplayOrganization(o);
    }
    out.Write(fmt::format("Organizations: {}\n", names));
  }
  if (st.ExpiresAt.set) {
    out.Write(fmt::format("Session {}: {}\n", st.Expired ? "expired" : "expires",
                          UTCSeconds(st.ExpiresAt)));
  }
  out.Write(fmt::format("Authentication service: {}\n", st.BaseURL));
  out.Write(fmt::format("Session: {}\n", st.SessionPath));
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewLoginCommand() {
  auto cmd = std::make_unique<cli::Command>(
      "login", fmt::format("Sign in to Wispen through {}", account::SignInHostName()));
  cmd->silence_usage = true;
  cmd->args = cli::ArbitraryArgs();
  cmd->Flags().String("auth-url", 0, "",
                      fmt::format("Wispen authentication URL (defaults to {}, or WISPEN_AUTH_URL)",
                                  account::DefaultBaseURL()));
  cmd->Flags().Bool("no-browser", 0, false,
                    "Print the sign-in URL instead of opening a browser; on a remote machine, "
                    "finish by pasting the address the browser was sent to");
  cmd->Flags().Bool("headless", 0, false,
                    "Alias for --no-browser, for signing in on a remote or headless machine");
  AddJSONFlag(*cmd);
  cmd->run = RunLogin;
  return cmd;
}

std::unique_ptr<cli::Command> NewLogoutCommand() {
  auto cmd =
      std::make_unique<cli::Command>("logout", "Sign out and remove the local Wispen session");
  cmd->silence_usage = true;
  cmd->args = cli::ArbitraryArgs();
  AddJSONFlag(*cmd);
  cmd->run = RunLogout;
  return cmd;
}

std::unique_ptr<cli::Command> NewWhoamiCommand() {
  auto cmd = std::make_unique<cli::Command>("whoami", "Show the current Wispen account");
  cmd->silence_usage = true;
  cmd->args = cli::ArbitraryArgs();
  AddJSONFlag(*cmd);
  cmd->run = RunWhoami;
  return cmd;
}

int defaultLoginInput(cli::Command& cmd) {
  int fd = cmd.InFd();
  return isTerminal(fd) ? fd : -1;
}

Result<int64_t> defaultHomeOwner() {
  auto home = morvellanobserve::accounthome::Lookup();
  if (!home) return home.error();
  struct stat st;
  if (::stat(home->c_str(), &st) != 0) return sys::ErrnoError(errno, "stat", *home);
  return static_cast<int64_t>(st.st_uid);
}

SignInStatus defaultInspectSignIn(std::chrono::system_clock::time_point now) {
  account::Status st = account::Inspect(now);
  SignInStatus out;
  out.signed_in = st.SignedIn;
  out.expired = st.Expired;
  out.user = SignInUser{st.User.ID, st.User.Email, st.User.Name};
  return out;
}

Result<onboarding::Account> defaultWizardSignIn(const context::Context& ctx,
                                                const onboarding::SignInRequest& request,
                                                onboarding::Reporter& reporter) {
  account::LoginOptions o;
  o.ClientVersion = kBuildVersion;
  o.NoBrowser = request.no_browser;
  o.Now = sys::Now;
  o.Notify = [&reporter](const account::LoginPrompt& p) {
    reporter.Prompt(onboarding::SignInPrompt{.url = p.URL,
                                             .will_open = p.WillOpen,
                                             .browser_err = p.BrowserErr,
                                             .ssh_forward = account::SSHForwardCommand(p.Port)});
  };
  auto session = account::Login(ctx, std::move(o));
  if (!session) return session.error();
  if (auto st = account::Save(*session); !st) {
    return errors::Wrap(st.error(), "store Wispen session");
  }
  recordSignIn("wizard", session->User.ID, session->User.Email, session->User.Name);
  return onboarding::Account{.email = session->User.Email};
}

void recordSignIn(std::string_view trigger, std::string_view user_id, std::string_view email,
                  std::string_view) {
  Identify(email, user_id);
  json::Value props = json::Value::Object();
  props.Set("trigger", json::Value::String(std::string(trigger)));
  Capture("cli_sign_in_completed", std::move(props));
}

std::optional<InstallEmailInput> installEmailInput(std::string_view email_flag) {
  std::string flag(sys::TrimSpace(email_flag));
  if (!flag.empty()) return InstallEmailInput{flag, "flag", "--email"};
  std::string env(sys::TrimSpace(sys::GetenvOr("WISPEN_EMAIL")));
  if (!env.empty()) return InstallEmailInput{env, "env", "WISPEN_EMAIL"};
  return std::nullopt;
}

bool installEmailGiven(std::string_view email_flag) {
  auto in = installEmailInput(email_flag);
  return in && onboarding::NormalizeEmail(in->email).has_value();
}

Status validateInstallEmailFlag(std::string_view email_flag) {
  if (email_flag.empty()) return {};
  auto email = onboarding::NormalizeEmail(email_flag);
  if (!email) return errors::Wrap(email.error(), "--email");
  return {};
}

namespace {

void recordEmailSubmitted(std::string_view source, const std::string& email) {
  std::string kind = telemetry::IsFreeEmailDomain(email) ? "free" : "work";
  Identify(email, "");
  json::Value props = json::Value::Object();
  props.Set("email_source", json::Value::String(std::string(source)));
  props.Set("email_domain_kind", json::Value::String(kind));
  Capture("cli_email_submitted", std::move(props));
}

}  // namespace

bool onboardingProfileWritable() {
  if (!isSuperuser()) return true;
  auto owner = homeOwner();
  return owner && *owner == 0;
}

void submitInstallEmail(std::string_view email_flag, cli::Writer& warnings) {
  auto in = installEmailInput(email_flag);
  if (!in) return;
  auto email = onboarding::NormalizeEmail(in->email);
  if (!email) {
    warnings.Write(fmt::format("wispen: ignoring {}: {}\n", in->label, email.error()));
    return;
  }
  auto session = account::Load();
  if (session && !session->Expired(sys::Now())) return;
  recordEmailSubmitted(in->source, *email);
  if (!onboardingProfileWritable()) return;
  onboarding::Profile profile = onboarding::Load();
  if (profile.Prompted() || profile.onboarding.email == *email) return;
  profile.onboarding.email = *email;
  if (auto st = onboarding::Save(profile); !st) {
    warnings.Write(fmt::format("wispen: could not record {}: {}\n", in->label, st.error()));
  }
}

void recordWizardEmail(const onboarding::WizardResult& result) {
  if (!result.email_asked) return;
  if (!result.email.empty()) {
    recordEmailSubmitted("prompt", result.email);
    return;
  }
  Capture("cli_email_prompt_skipped", json::Value::Object());
}

void saveWizardEmail(cli::Writer& warnings, const onboarding::Profile& profile) {
  if (!onboardingProfileWritable()) return;
  if (auto st = onboarding::Save(profile); !st) {
    warnings.Write(fmt::format("wispen: could not record the email: {}\n", st.error()));
  }
}

// The replaceable entry points declared in account.h, defined once here
// rather than in every file that includes it.
std::function<int(cli::Command&)> loginInput = defaultLoginInput;
std::function<Result<int64_t>()> homeOwner = defaultHomeOwner;
std::function<void(std::string_view event, json::Value properties)> analyticsCapture = nullptr;
std::function<void(std::string_view email, std::string_view user_id)> analyticsIdentify = nullptr;

}  // namespace wispen::cmd
