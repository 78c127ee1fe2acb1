// The first-run onboarding wizard: a full-screen dialogue that greets the
// user, signs them in through a caller-given operation while showing its
// progress, offers a way out when that cannot work, asks where telemetry goes,
// the capture mode, the agent tools and optionally an e-mail address, and
// shows a summary to confirm. It performs nothing itself: the caller acts on
// the returned WizardResult.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/tui/tui.h"

namespace wispen::onboarding {

// Texts naming the vendor's web application and privacy addresses; build
// settings.
std::string_view WizardSite();
std::string_view PrivacyPage();
std::string_view PrivacyContact();

struct SignInRequest {
  bool no_browser = false;
};

struct Account {
  std::string email = {};
};

struct SignInPrompt {
  std::string url = {};
  bool will_open = false;
  std::optional<Error> browser_err = std::nullopt;
  std::string ssh_forward = {};
};

// Handed to the sign-in operation, which calls Prompt once it knows the
// address to open (possibly more than once).
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Prompt(const SignInPrompt& prompt) = 0;
};

// The sign-in operation; it must give up when the context is cancelled.
using SignInFunc =
    std::function<Result<Account>(const context::Context&, const SignInRequest&, Reporter&)>;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct WizardOptions {
  bool signed_in = false;
  std::string email = {};
  bool offer_managed = false;
  bool destination_only = false;
  std::string preset_destination = {};
  std::string preset_privacy_mode = {};
  bool offer_agent_tools = false;
  bool ask_email = false;
  int backfill_days = 0;
  SignInFunc sign_in = nullptr;
  bool no_browser = false;
  std::optional<Error> no_display = std::nullopt;
  WallClock now = nullptr;  // absent: the process clock (sys::Now)
  std::chrono::seconds sign_in_timeout{0};
};

struct WizardResult {
  bool need_login = false;
  bool completed = false;
  std::string destination = {};
  std::string privacy_mode = {};
  std::string signed_in_email = {};
  bool without_account = false;
  bool connect_cloud_mcp = false;
  bool install_skills = false;
  bool email_asked = false;
  std::string email = {};
};

enum class WizardScreen {
  kWelcome = 0,
  kSignIn = 1,
  kWaiting = 2,
  kRecover = 3,
  kDestination = 4,
  kCloudNotice = 5,
  kPrivacy = 6,
  kAgentTools = 7,
  kEmail = 8,
  kConfirm = 9,
};

// Messages from a sign-in attempt.
struct SignInPromptMsg {
  int attempt = 0;
  SignInPrompt prompt = {};
};
struct SignInDoneMsg {
  int attempt = 0;
  Account account = {};
  std::optional<Error> err = std::nullopt;
};

// A bounded queue of sign-in messages between the attempts' tasks and the
// wizard. Close wakes every waiter; afterwards Pop answers nothing.
class WizardEvents {
 public:
  explicit WizardEvents(size_t capacity) : capacity_(capacity) {}
  // Adds without waiting; false (the message dropped) when full or closed.
  bool TryPush(std::any msg);
  // Adds, waiting for room; false when closed.
  bool Push(std::any msg);
  // Takes the next message, waiting for one; empty once closed.
  std::any Pop();
  void Close();

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::any> items_;
  bool closed_ = false;
};

// "installed" for a switch that is on, "declined" for one that is off.
std::string_view AgentToolAnswer(bool on);

// The wizard's state; Update and View are plain functions of it.
class WizardModel : public tui::Model {
 public:
  WizardModel(WizardOptions opts, std::shared_ptr<WizardEvents> queue, bool color);
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;

  // Content width for the current terminal size.
  int ContentWidth() const;
  std::string Title() const;
  int ChoiceCount() const;
  std::vector<std::string> RecoveryIDs() const;
  // Cancels the running sign-in, if any.
  void StopSignIn();

  WizardOptions options;
  WizardResult result;
  WizardScreen screen = WizardScreen::kWelcome;
  int selected = 0;
  int width = 0;
  int height = 0;
  std::shared_ptr<WizardEvents> events;
  std::function<void()> cancel_sign_in;
  SignInPrompt prompt = {};
  std::optional<Error> sign_in_err;
  int attempt = 0;
  bool no_display = false;
  std::chrono::system_clock::time_point started_at{};
  std::chrono::system_clock::time_point now{};
  int frame = 0;
  std::string email_input = {};
  std::string email_err = {};
  bool color = true;
  bool quit = false;

 private:
  std::chrono::system_clock::time_point Clock() const;
  tui::Cmd WaitForEvent() const;
  tui::Cmd CancelAndQuit();
  void NeedSignIn();
  void ToConfirm();
  void AfterSignIn();
  tui::Cmd Advance();
  tui::Cmd Recover();
  tui::Cmd StartSignIn();
  tui::Cmd EmailKey(const tui::Key& key);
  tui::Cmd SignInFinished(const SignInDoneMsg& msg);
  std::string Body() const;
  std::string Footer() const;
};

// Runs the wizard on the terminal `in_fd` / `out_fd` in the alternate screen.
// Errors: the terminal program's own, or "onboarding cancelled" when the run
// ended without completing or asking for a sign-in.
Result<WizardResult> RunWizard(int in_fd, int out_fd, WizardOptions opts);

}  // namespace wispen::onboarding
