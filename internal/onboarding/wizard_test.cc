#include "internal/onboarding/wizard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/testutil/testutil.h"

namespace wispen::onboarding {
namespace {

using std::chrono::seconds;
using tui::KeyType;
using Time = std::chrono::system_clock::time_point;

tui::Msg Press(KeyType t, std::string runes = "", bool paste = false) {
  return tui::Key{.type = t, .runes = std::move(runes), .paste = paste};
}

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> secs = std::make_shared<std::atomic<int64_t>>(1'000'000);
  WallClock Fn() const {
    auto s = secs;
    return [s] { return Time(seconds(s->load())); };
  }
  void Advance(int64_t by) { *secs += by; }
};

struct Fixture {
  std::shared_ptr<WizardEvents> events = std::make_shared<WizardEvents>(8);
  std::unique_ptr<WizardModel> model;
  explicit Fixture(WizardOptions opts) {
    model = std::make_unique<WizardModel>(std::move(opts), events, false);
  }
  ~Fixture() {
    model->StopSignIn();
  }
  tui::Cmd Send(const tui::Msg& m) { return model->Update(m); }
  void Keys(std::initializer_list<tui::Msg> keys) {
    for (const auto& k : keys) Send(k);
  }
  // Delivers the next message from the sign-in task.
  tui::Cmd Deliver() { return Send(tui::Msg(events->Pop())); }
  // The view without its padding: each line's three leading spaces and its
  // trailing spaces removed.
  std::string View() const {
    std::string out;
    std::string v = model->View();
    size_t start = 0;
    while (start <= v.size()) {
      size_t nl = v.find('\n', start);
      std::string line = v.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (line.rfind("   ", 0) == 0) line.erase(0, 3);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }
};

bool Has(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

// A sign-in that answers with `result`, first reporting `prompt` when set.
SignInFunc Scripted(Result<Account> result, std::optional<SignInPrompt> prompt = std::nullopt) {
  return [result, prompt](const context::Context&, const SignInRequest&, Reporter& r) {
    if (prompt) r.Prompt(*prompt);
    return result;
  };
}

// A sign-in that waits until it is cancelled.
SignInFunc Hanging() {
  return [](const context::Context& ctx, const SignInRequest&, Reporter&) -> Result<Account> {
    while (!ctx.WaitFor(std::chrono::milliseconds(5))) {
    }
    return errors::New("sign-in abandoned");
  };
}

TEST(WizardModel, FirstScreenForEachStart) {
  struct Case {
    std::string name;
    WizardOptions opts;
    WizardScreen screen;
    std::string title;
  };
  std::vector<Case> cases = {
      {"welcome", {}, WizardScreen::kWelcome, "Welcome to Wispen"},
      {"signed in, no preset", {.signed_in = true, .destination_only = true},
       WizardScreen::kDestination, "Where should this machine's telemetry go?"},
      {"signed in, cloud preset",
       {.signed_in = true, .destination_only = true, .preset_destination = "morvellan"},
       WizardScreen::kCloudNotice, "What gets sent to " + std::string(WizardSite())},
      {"signed in, other preset with tools",
       {.signed_in = true, .destination_only = true, .preset_destination = "local", .offer_agent_tools = true},
       WizardScreen::kAgentTools, "Set up your agents"},
      {"signed in, other preset without tools",
       {.signed_in = true, .destination_only = true, .preset_destination = "local"},
       WizardScreen::kConfirm, "Ready to set up Wispen"},
      {"not signed in", {.destination_only = true}, WizardScreen::kSignIn, "Sign in to continue"},
      {"no display", {.destination_only = true, .no_display = errors::New("no display over SSH")},
       WizardScreen::kRecover, "No browser on this machine"},
      {"no display but no browser asked",
       {.destination_only = true, .no_browser = true, .no_display = errors::New("no display")},
       WizardScreen::kSignIn, "Sign in to continue"},
  };
  for (auto& c : cases) {
    Fixture f(c.opts);
    EXPECT_EQ(f.model->screen, c.screen) << c.name;
    EXPECT_EQ(f.model->Title(), c.title) << c.name;
    EXPECT_TRUE(Has(f.View(), c.title)) << c.name;
  }
  Fixture f({.destination_only = true, .no_display = errors::New("no display over SSH")});
  std::string v = f.View();
  EXPECT_TRUE(Has(v, "no display over SSH")) << v;
  EXPECT_TRUE(Has(v, "  ❯ Finish setup without an account")) << v;
  EXPECT_TRUE(Has(v, "    Show the sign-in URL")) << v;
  EXPECT_TRUE(Has(v, "    Cancel setup")) << v;
  EXPECT_LT(v.find("Finish setup"), v.find("Show the sign-in URL"));
  EXPECT_LT(v.find("Show the sign-in URL"), v.find("Cancel setup"));
  EXPECT_FALSE(Has(v, "Try signing in again"));
}

TEST(WizardModel, EnterOnSignInWithoutOperationAsksForLogin) {
  Fixture f({});
  f.Send(Press(KeyType::kEnter));
  ASSERT_EQ(f.model->screen, WizardScreen::kSignIn);
  EXPECT_TRUE(Has(f.View(), "enter open " + std::string(WizardSite()) + " · esc cancel"));
  tui::Cmd cmd = f.Send(Press(KeyType::kEnter));
  EXPECT_TRUE(cmd.quit);
  EXPECT_TRUE(f.model->result.need_login);
  EXPECT_FALSE(f.model->result.completed);
}

TEST(WizardModel, HighlightWrapsOnListsOnly) {
  Fixture f({.signed_in = true, .offer_managed = true, .destination_only = true});
  ASSERT_EQ(f.model->screen, WizardScreen::kDestination);
  f.Send(Press(KeyType::kUp));
  EXPECT_EQ(f.model->selected, 1);
  EXPECT_TRUE(Has(f.View(), "  ❯ Local only"));
  f.Send(tui::Key{.type = KeyType::kDown, .ctrl = true, .shift = true});
  EXPECT_EQ(f.model->selected, 0);
  f.Send(Press(KeyType::kRunes, "k"));
  EXPECT_EQ(f.model->selected, 1);
  f.Send(Press(KeyType::kRunes, "J"));
  EXPECT_EQ(f.model->selected, 0);
  // Not a list: the welcome screen ignores arrows.
  Fixture w({});
  w.Send(Press(KeyType::kDown));
  EXPECT_EQ(w.model->selected, 0);
}

TEST(WizardModel, LocalDestinationDropsCloudMcpAndSummarisesTools) {
  Fixture f({.signed_in = true, .email = "dev@acme.io", .offer_managed = true,
             .destination_only = true, .offer_agent_tools = true});
  ASSERT_TRUE(f.model->result.connect_cloud_mcp);
  f.Keys({Press(KeyType::kDown), Press(KeyType::kEnter)});
  ASSERT_EQ(f.model->screen, WizardScreen::kAgentTools);
  EXPECT_EQ(f.model->ChoiceCount(), 1);
  std::string v = f.View();
  EXPECT_TRUE(Has(v, "  ❯ [x] Wispen agent skills")) << v;
  EXPECT_FALSE(Has(v, "Wispen Cloud MCP")) << v;
  f.Send(Press(KeyType::kSpace));
  EXPECT_TRUE(Has(f.View(), "  ❯ [ ] Wispen agent skills"));
  f.Send(Press(KeyType::kEnter));
  ASSERT_EQ(f.model->screen, WizardScreen::kConfirm);
  v = f.View();
  EXPECT_TRUE(Has(v, "Account: dev@acme.io")) << v;
  EXPECT_TRUE(Has(v, "Destination: Local only")) << v;
  EXPECT_TRUE(Has(v, "Agent tools: none")) << v;
  EXPECT_TRUE(Has(v, "enter install · esc cancel")) << v;
  EXPECT_TRUE(f.Send(Press(KeyType::kEnter)).quit);
  const WizardResult& r = f.model->result;
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.destination, "local");
  EXPECT_FALSE(r.connect_cloud_mcp);
  EXPECT_FALSE(r.install_skills);
}

TEST(WizardModel, CloudPathChoosesPrivacyModeAndToggles) {
  Fixture f({.signed_in = true, .offer_managed = true, .destination_only = true,
             .preset_privacy_mode = "metadata_only", .offer_agent_tools = true, .backfill_days = 7});
  f.Send(Press(KeyType::kEnter));
  ASSERT_EQ(f.model->screen, WizardScreen::kCloudNotice);
  f.Send(Press(KeyType::kEnter));
  ASSERT_EQ(f.model->screen, WizardScreen::kPrivacy);
  EXPECT_EQ(f.model->selected, 1);  // the preset mode is highlighted
  f.Keys({Press(KeyType::kDown), Press(KeyType::kEnter)});
  EXPECT_EQ(f.model->result.privacy_mode, "standard");
  ASSERT_EQ(f.model->screen, WizardScreen::kAgentTools);
  EXPECT_EQ(f.model->ChoiceCount(), 2);
  f.Keys({Press(KeyType::kRunes, "x"), Press(KeyType::kEnter)});
  std::string v = f.View();
  EXPECT_TRUE(Has(v, "Destination: Wispen Cloud")) << v;
  EXPECT_TRUE(Has(v, "Capture mode: Standard")) << v;
  EXPECT_TRUE(Has(v, "Agent tools: Wispen agent skills")) << v;
  EXPECT_TRUE(Has(v, "enter install and connect · esc cancel")) << v;
  f.Send(Press(KeyType::kEnter));
  EXPECT_FALSE(f.model->result.connect_cloud_mcp);
  EXPECT_TRUE(f.model->result.install_skills);
  EXPECT_EQ(f.model->result.destination, "morvellan");
}

TEST(WizardModel, EscAndCtrlCCancel) {
  for (auto key : {KeyType::kEsc, KeyType::kCtrlC}) {
    Fixture f({});
    EXPECT_TRUE(f.Send(Press(key)).quit);
    EXPECT_FALSE(f.model->result.completed);
    EXPECT_FALSE(f.model->result.need_login);
  }
}

TEST(WizardModel, SuccessfulSignInMovesOnAndShowsPrompt) {
  SignInPrompt p{.url = "http://127.0.0.1:9/login", .will_open = true, .ssh_forward = "ssh -L 9:127.0.0.1:9 me@box"};
  FakeClock clock;
  Fixture f({.offer_managed = true, .sign_in = Scripted(Account{.email = "me@acme.io"}, p),
             .now = clock.Fn(), .sign_in_timeout = seconds(300)});
  f.Send(Press(KeyType::kEnter));
  tui::Cmd cmd = f.Send(Press(KeyType::kEnter));
  ASSERT_EQ(f.model->screen, WizardScreen::kWaiting);
  EXPECT_EQ(cmd.also.size(), 2u);  // waiting for events and the first tick
  EXPECT_TRUE(Has(f.View(), "Starting sign-in..."));
  EXPECT_TRUE(static_cast<bool>(f.Deliver()));  // the prompt re-arms the wait
  std::string v = f.View();
  EXPECT_TRUE(Has(v, "Your browser should have opened. If it did not, open this URL:")) << v;
  EXPECT_TRUE(Has(v, "http://127.0.0.1:9/login")) << v;
  EXPECT_TRUE(Has(v, "⠋  0:00 elapsed · times out in 5:00")) << v;
  EXPECT_FALSE(Has(v, "ssh -L")) << v;  // a browser is opening: no forwarding hint
  clock.Advance(75);
  EXPECT_TRUE(static_cast<bool>(f.Send(tui::TickMsg{})));
  EXPECT_TRUE(Has(f.View(), "⠙  1:15 elapsed · times out in 3:45"));
  EXPECT_TRUE(static_cast<bool>(f.Deliver()));
  EXPECT_EQ(f.model->screen, WizardScreen::kDestination);
  EXPECT_EQ(f.model->result.signed_in_email, "me@acme.io");
  EXPECT_TRUE(f.model->options.signed_in);
  // Ticks stop once the waiting screen is gone.
  EXPECT_FALSE(static_cast<bool>(f.Send(tui::TickMsg{})));
}

TEST(WizardModel, FailureAfterEscOpensNoRecovery) {
  Fixture f({.sign_in = Hanging()});
  f.Keys({Press(KeyType::kEnter), Press(KeyType::kEnter)});
  ASSERT_EQ(f.model->screen, WizardScreen::kWaiting);
  EXPECT_FALSE(static_cast<bool>(f.Send(Press(KeyType::kEsc))));
  EXPECT_EQ(f.model->screen, WizardScreen::kSignIn);
  EXPECT_FALSE(f.model->cancel_sign_in);
  f.Deliver();  // the cancelled attempt's failure
  EXPECT_EQ(f.model->screen, WizardScreen::kSignIn);
  EXPECT_FALSE(f.model->sign_in_err.has_value());
  EXPECT_EQ(f.model->attempt, 1);
}

TEST(WizardModel, RetryRestartsTheClockAndIgnoresStaleMessages) {
  FakeClock clock;
  SignInPrompt p{.url = "http://127.0.0.1:9/a", .browser_err = errors::New("no opener"),
                 .ssh_forward = "ssh -L 9:127.0.0.1:9 me@box"};
  Fixture f({.sign_in = Scripted(errors::New("Wispen sign-in failed: denied"), p), .now = clock.Fn(),
             .sign_in_timeout = seconds(300)});
  f.Keys({Press(KeyType::kEnter), Press(KeyType::kEnter)});
  f.Deliver();
  std::string v = f.View();
  EXPECT_TRUE(Has(v, "A browser could not be opened here. Open this URL on this machine:")) << v;
  EXPECT_TRUE(Has(v, "From another computer over SSH, forward the port first:\nssh -L")) << v;
  clock.Advance(100);
  f.Send(tui::TickMsg{});
  f.Deliver();
  ASSERT_EQ(f.model->screen, WizardScreen::kRecover);
  EXPECT_EQ(f.model->Title(), "Sign-in did not finish");
  v = f.View();
  EXPECT_TRUE(Has(v, "Wispen sign-in failed: denied")) << v;
  EXPECT_EQ(f.model->RecoveryIDs(), (std::vector<std::string>{"retry", "manual", "local", "cancel"}));
  // Retry: the elapsed time starts again and only a tick is issued.
  tui::Cmd cmd = f.Send(Press(KeyType::kEnter));
  EXPECT_TRUE(cmd.also.empty());
  EXPECT_TRUE(static_cast<bool>(cmd.run));
  EXPECT_EQ(f.model->attempt, 2);
  // A stale message of the first attempt changes nothing but re-arms the wait.
  EXPECT_TRUE(static_cast<bool>(f.Send(tui::Msg(std::any(SignInDoneMsg{.attempt = 1, .err = errors::New("old")})))));
  EXPECT_EQ(f.model->screen, WizardScreen::kWaiting);
  f.Send(tui::Msg(std::any(SignInPromptMsg{.attempt = 1, .prompt = {.url = "http://stale"}})));
  EXPECT_TRUE(Has(f.View(), "Starting sign-in..."));
  f.Deliver();
  EXPECT_TRUE(Has(f.View(), "⠋  0:00 elapsed · times out in 5:00")) << f.View();
  // Manual sets no-browser for the next attempt.
  f.Deliver();
  ASSERT_EQ(f.model->screen, WizardScreen::kRecover);
  f.Keys({Press(KeyType::kDown), Press(KeyType::kEnter)});
  EXPECT_TRUE(f.model->options.no_browser);
  EXPECT_EQ(f.model->attempt, 3);
  f.Deliver();
  f.Deliver();
}

TEST(WizardModel, EmailField) {
  auto start = [] {
    auto f = std::make_unique<Fixture>(WizardOptions{.destination_only = true, .ask_email = true,
                                                     .no_display = errors::New("no display")});
    f->Send(Press(KeyType::kEnter));  // finish without an account
    EXPECT_EQ(f->model->screen, WizardScreen::kEmail);
    EXPECT_TRUE(f->model->result.without_account);
    return f;
  };
  {
    auto f = start();
    f->Send(Press(KeyType::kRunes, " dev@ac me.io\t", true));
    EXPECT_EQ(f->model->email_input, "dev@acme.io");
    EXPECT_TRUE(Has(f->View(), "Email: dev@acme.io█"));
    f->Send(Press(KeyType::kEnter));
    EXPECT_TRUE(f->model->result.email_asked);
    EXPECT_EQ(f->model->result.email, "dev@acme.io");
    EXPECT_EQ(f->model->screen, WizardScreen::kConfirm);
    std::string v = f->View();
    EXPECT_TRUE(Has(v, "Your telemetry stays on this machine. You are not signed in; connect\n"
                      "later with `wispen endpoint connect`.\nEmail: dev@acme.io\n")) << v;
  }
  {
    auto f = start();
    f->Send(Press(KeyType::kRunes, std::string(253, 'a')));
    f->Send(Press(KeyType::kRunes, "é"));  // two bytes would make 255
    EXPECT_EQ(f->model->email_input.size(), 253u);
    f->Send(Press(KeyType::kRunes, "b"));
    EXPECT_EQ(f->model->email_input.size(), 254u);
    f->Send(Press(KeyType::kRunes, "c"));
    EXPECT_EQ(f->model->email_input.size(), 254u);
  }
  {
    auto f = start();
    f->Send(Press(KeyType::kRunes, "nope"));
    f->Send(Press(KeyType::kEnter));
    EXPECT_EQ(f->model->screen, WizardScreen::kEmail);
    EXPECT_FALSE(f->model->email_err.empty());
    EXPECT_TRUE(Has(f->View(), f->model->email_err));
    f->Send(Press(KeyType::kRunes, "é"));
    f->Send(Press(KeyType::kBackspace));
    EXPECT_EQ(f->model->email_input, "nope");
    EXPECT_TRUE(f->model->email_err.empty());
    for (int i = 0; i < 4; ++i) f->Send(Press(KeyType::kBackspace));
    f->Send(Press(KeyType::kEnter));
    EXPECT_EQ(f->model->screen, WizardScreen::kConfirm);
    EXPECT_TRUE(f->model->result.email_asked);
    EXPECT_EQ(f->model->result.email, "");
  }
}

TEST(WizardModel, ContentWidth) {
  struct Case {
    int width, want;
  };
  for (auto c : std::vector<Case>{{60, 52}, {200, 76}, {0, 72}, {20, 30}}) {
    Fixture f({});
    if (c.width > 0) f.Send(tui::WindowSize{.width = c.width, .height = 24});
    EXPECT_EQ(f.model->ContentWidth(), c.want) << c.width;
  }
}

TEST(WizardModel, ViewLayoutAndStyles) {
  Fixture f({});
  std::string v = f.View();
  EXPECT_EQ(v, "\nW I S P E N\n\nWelcome to Wispen\n\nInteractive setup: sign in, choose where this "
               "machine's telemetry goes,\nand install.\n\nenter continue · esc cancel\n\n");
  std::string raw = f.model->View();
  EXPECT_TRUE(Has(raw, "\n   W I S P E N   ")) << raw;
  WizardModel colored({.signed_in = true, .offer_managed = true, .destination_only = true},
                      std::make_shared<WizardEvents>(8), true);
  v = colored.View();
  EXPECT_TRUE(Has(v, "\x1b[1;38;5;99mW I S P E N\x1b[0m")) << v;
  EXPECT_TRUE(Has(v, "\x1b[1;38;5;15;48;5;237m  ❯ Wispen Cloud (recommended)\x1b[0m")) << v;
  EXPECT_TRUE(Has(v, "\x1b[38;5;245m↑/↓ choose · enter continue · esc cancel\x1b[0m")) << v;
}

TEST(WizardEvents, PromptsDropWhenFullAndCloseWakesWaiters) {
  WizardEvents q(1);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.TryPush(2));
  std::thread pusher([&] { EXPECT_TRUE(q.Push(3)); });
  EXPECT_EQ(std::any_cast<int>(q.Pop()), 1);
  EXPECT_EQ(std::any_cast<int>(q.Pop()), 3);
  pusher.join();
  std::thread popper([&] { EXPECT_FALSE(q.Pop().has_value()); });
  q.Close();
  popper.join();
  EXPECT_FALSE(q.Push(4));
  EXPECT_EQ(AgentToolAnswer(true), "installed");
  EXPECT_EQ(AgentToolAnswer(false), "declined");
}

}  // namespace
}  // namespace wispen::onboarding
