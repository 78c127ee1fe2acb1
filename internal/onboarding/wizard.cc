#include "internal/onboarding/wizard.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "internal/onboarding/onboarding_detail.h"
#include "internal/onboarding/signup.h"
#include "lib/sys/sys.h"

namespace wispen::onboarding {

namespace {

using tui::Cmd;
using tui::Key;
using tui::KeyType;
using tui::Msg;
using SysTime = std::chrono::system_clock::time_point;

using detail::kCancelled;
constexpr int kQueueCapacity = 8;
constexpr std::chrono::milliseconds kTickEvery{120};
constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

constexpr std::string_view kCloud = "morvellan";
constexpr std::string_view kLocal = "local";

enum class Style { kTitle, kMuted, kSelected, kWarning };

// Applies a style to every line of `text`, so each line stands alone.
std::string Styled(std::string_view text, Style style, bool color) {
  if (!color) return std::string(text);
  std::string sgr;
  switch (style) {
    case Style::kTitle: sgr = "\x1b[1;38;5;99m"; break;
    case Style::kMuted: sgr = "\x1b[38;5;245m"; break;
    case Style::kSelected: sgr = "\x1b[1;38;5;15;48;5;237m"; break;
    case Style::kWarning: sgr = "\x1b[1;38;5;214m"; break;
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) out += sgr + std::string(line) + "\x1b[0m";
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// Width in characters of a line, escape sequences not counted.
size_t VisibleWidth(std::string_view line) {
  size_t n = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b) {
      ++i;
      if (i < line.size() && line[i] == '[') {
        while (i + 1 < line.size() && !(line[i + 1] >= 0x40 && line[i + 1] <= 0x7e)) ++i;
        ++i;
      }
      continue;
    }
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string ClockFormat(std::chrono::nanoseconds d) {
  auto secs = std::chrono::round<std::chrono::seconds>(d).count();
  if (secs < 0) secs = 0;
  return fmt::format("{}:{:02}", secs / 60, secs % 60);
}

std::string DestinationLabel(std::string_view id) {
  if (id == kCloud) return "Wispen Cloud (recommended)";
  if (id == kLocal) return "Local only";
  return std::string(id);
}

std::string DestinationDetail(std::string_view id) {
  if (id == kCloud) {
    return "Your agent sessions are sent to your Wispen account and kept in the cloud while your "
           "account is active. Includes AI\u2011powered search and analytics on Wispen's hosted "
           "dashboard. Pick this for Wispen's full feature set. Unless you opt out, Morvellan uses "
           "your sessions for research and AI training and may share de-identified data. "
           "Details: " +
           std::string(PrivacyPage());
  }
  return "A local dashboard for this machine's agent activity, kept for as long as the logs are "
         "on disk. Your agent activity stays on this machine.";
}

struct Row {
  std::string label;
  std::string detail;
};

const std::vector<std::pair<std::string, Row>>& PrivacyModes() {
  static const std::vector<std::pair<std::string, Row>> kModes = {
      {"standard",
       {"Standard",
        "Prompts, responses, tool activity, command output, file diffs, and file contents returned "
        "by tools. Common secret formats, such as API keys and tokens, are masked on your machine "
        "before anything is sent. Masking is pattern-based and may not catch everything. May "
        "include source code, file contents, and confidential information."}},
      {"metadata_only",
       {"Metadata only",
        "Prompts, responses, reasoning, tool arguments and results, command output, file diffs, "
        "and file contents are removed on your machine before anything is sent. Only structural "
        "information is sent: which agent and tool ran, file paths, exit codes, token counts, "
        "timestamps, repository and branch names, and full command lines. Common secret formats in "
        "command lines are also masked."}},
  };
  return kModes;
}

std::string McpDetail() {
  return "Adds Wispen Cloud MCP to Claude Code, Codex, Cursor, VS Code, Gemini CLI, OpenCode and "
         "Oh My Pi, so your agents can search the history this machine forwards. Each signs in "
         "with " +
         std::string(WizardSite()) + " the first time; no token is written.";
}

constexpr std::string_view kSkillsDetail =
    "Installs the Wispen skills for every project (~/.agents/skills, and ~/.claude/skills for "
    "Claude Code): recall lessons from past sessions, distill new ones, and build lenses. "
    "Installed on this machine; nothing is sent.";

// Sends each prompt of one attempt to the queue without waiting.
class ChanReporter : public Reporter {
 public:
  ChanReporter(std::shared_ptr<WizardEvents> q, int attempt) : q_(std::move(q)), attempt_(attempt) {}
  void Prompt(const SignInPrompt& prompt) override {
    q_->TryPush(SignInPromptMsg{.attempt = attempt_, .prompt = prompt});
  }

 private:
  std::shared_ptr<WizardEvents> q_;
  int attempt_;
};

int MenuStep(const Key& key) {
  if (key.type == KeyType::kDown) return 1;
  if (key.type == KeyType::kUp) return -1;
  if (key.type == KeyType::kRunes && !key.alt && tui::CharCount(key.runes) == 1) {
    if (key.runes == "j" || key.runes == "J") return 1;
    if (key.runes == "k" || key.runes == "K") return -1;
  }
  return 0;
}

bool IsEnter(const Key& key) { return key.type == KeyType::kEnter || key.type == KeyType::kCtrlJ; }

bool IsPicker(WizardScreen s) {
  return s == WizardScreen::kRecover || s == WizardScreen::kDestination ||
         s == WizardScreen::kPrivacy || s == WizardScreen::kAgentTools;
}

}  // namespace

std::string_view WizardSite() { return WISPEN_WIZARD_SITE; }
std::string_view PrivacyPage() { return WISPEN_PRIVACY_PAGE; }
std::string_view PrivacyContact() { return WISPEN_PRIVACY_CONTACT; }

bool WizardEvents::TryPush(std::any msg) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(msg));
  cv_.notify_all();
  return true;
}

bool WizardEvents::Push(std::any msg) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(msg));
  cv_.notify_all();
  return true;
}

std::any WizardEvents::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (closed_) return {};
  std::any msg = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return msg;
}

void WizardEvents::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  items_.clear();
  cv_.notify_all();
}

std::string_view AgentToolAnswer(bool on) { return on ? "installed" : "declined"; }

WizardModel::WizardModel(WizardOptions opts, std::shared_ptr<WizardEvents> queue, bool c)
    : options(std::move(opts)), events(std::move(queue)), color(c) {
  result.destination = options.preset_destination;
  result.privacy_mode = options.preset_privacy_mode;
  result.connect_cloud_mcp = options.offer_agent_tools;
  result.install_skills = options.offer_agent_tools;
  if (!options.destination_only) {
    screen = WizardScreen::kWelcome;
  } else if (options.signed_in) {
    AfterSignIn();
  } else {
    NeedSignIn();
  }
}

SysTime WizardModel::Clock() const { return options.now ? options.now() : sys::Now(); }

Cmd WizardModel::WaitForEvent() const {
  std::shared_ptr<WizardEvents> q = events;
  return Cmd{.run = [q]() -> Msg { return Msg(q->Pop()); }};
}

void WizardModel::StopSignIn() {
  if (cancel_sign_in) cancel_sign_in();
  cancel_sign_in = nullptr;
}

Cmd WizardModel::CancelAndQuit() {
  StopSignIn();
  quit = true;
  return tui::Quit();
}

void WizardModel::NeedSignIn() {
  if (options.no_display && !options.no_browser) {
    sign_in_err = options.no_display;
    no_display = true;
    selected = 0;
    screen = WizardScreen::kRecover;
    return;
  }
  screen = WizardScreen::kSignIn;
}

void WizardModel::ToConfirm() {
  selected = 0;
  screen = options.offer_agent_tools ? WizardScreen::kAgentTools : WizardScreen::kConfirm;
}

void WizardModel::AfterSignIn() {
  if (options.preset_destination == kCloud) {
    screen = WizardScreen::kCloudNotice;
  } else if (!options.preset_destination.empty()) {
    ToConfirm();
  } else {
    screen = WizardScreen::kDestination;
  }
}

int WizardModel::ChoiceCount() const {
  switch (screen) {
    case WizardScreen::kRecover: return static_cast<int>(RecoveryIDs().size());
    case WizardScreen::kPrivacy: return 2;
    case WizardScreen::kAgentTools: return result.destination == kCloud ? 2 : 1;
    default: return options.offer_managed ? 2 : 1;
  }
}

std::vector<std::string> WizardModel::RecoveryIDs() const {
  if (no_display) return {"local", "manual", "cancel"};
  std::vector<std::string> ids = {"retry"};
  if (prompt.will_open || prompt.browser_err) ids.push_back("manual");
  ids.push_back("local");
  ids.push_back("cancel");
  return ids;
}

std::string WizardModel::Title() const {
  switch (screen) {
    case WizardScreen::kWelcome: return "Welcome to Wispen";
    case WizardScreen::kSignIn: return "Sign in to continue";
    case WizardScreen::kWaiting: return "Waiting for you to finish signing in";
    case WizardScreen::kRecover:
      return no_display ? "No browser on this machine" : "Sign-in did not finish";
    case WizardScreen::kDestination: return "Where should this machine's telemetry go?";
    case WizardScreen::kCloudNotice: return "What gets sent to " + std::string(WizardSite());
    case WizardScreen::kPrivacy: return "Choose what Wispen Cloud receives";
    case WizardScreen::kAgentTools: return "Set up your agents";
    case WizardScreen::kEmail: return "Your email (optional)";
    case WizardScreen::kConfirm: return "Ready to set up Wispen";
  }
  return "";
}

Cmd WizardModel::Update(const Msg& msg) {
  if (quit) return {};
  if (const auto* size = std::get_if<tui::WindowSize>(&msg)) {
    width = size->width;
    height = size->height;
    return {};
  }
  if (const auto* key = std::get_if<Key>(&msg)) {
    if (screen == WizardScreen::kEmail) return EmailKey(*key);
    if (int step = MenuStep(*key); step != 0) {
      if (IsPicker(screen)) {
        int count = ChoiceCount();
        if (count > 0) selected = ((selected + step) % count + count) % count;
      }
      return {};
    }
    if (key->type == KeyType::kSpace || (key->type == KeyType::kRunes && !key->alt && key->runes == "x")) {
      if (screen == WizardScreen::kAgentTools) {
        bool cloud = result.destination == kCloud;
        if (cloud && selected == 0) {
          result.connect_cloud_mcp = !result.connect_cloud_mcp;
        } else {
          result.install_skills = !result.install_skills;
        }
      }
      return {};
    }
    if (IsEnter(*key)) return Advance();
    if (key->type == KeyType::kEsc && screen == WizardScreen::kWaiting) {
      StopSignIn();
      NeedSignIn();
      return {};
    }
    if (key->type == KeyType::kEsc || key->type == KeyType::kCtrlC) return CancelAndQuit();
    return {};
  }
  if (std::get_if<tui::TickMsg>(&msg) != nullptr) {
    if (screen != WizardScreen::kWaiting) return {};
    now = Clock();
    ++frame;
    return tui::Tick(kTickEvery);
  }
  if (const auto* any = std::get_if<std::any>(&msg)) {
    if (const auto* done = std::any_cast<SignInDoneMsg>(any)) return SignInFinished(*done);
    if (const auto* p = std::any_cast<SignInPromptMsg>(any)) {
      if (p->attempt == attempt) prompt = p->prompt;
      return WaitForEvent();
    }
  }
  return {};
}

Cmd WizardModel::Advance() {
  switch (screen) {
    case WizardScreen::kWelcome:
      if (options.signed_in) {
        AfterSignIn();
      } else {
        NeedSignIn();
      }
      return {};
    case WizardScreen::kSignIn:
      if (options.sign_in) return StartSignIn();
      result.need_login = true;
      quit = true;
      return tui::Quit();
    case WizardScreen::kWaiting:
      return {};
    case WizardScreen::kRecover:
      return Recover();
    case WizardScreen::kDestination: {
      std::vector<std::string_view> rows;
      if (options.offer_managed) rows.push_back(kCloud);
      rows.push_back(kLocal);
      result.destination = std::string(rows[static_cast<size_t>(std::clamp(selected, 0, static_cast<int>(rows.size()) - 1))]);
      if (result.destination == kCloud) {
        screen = WizardScreen::kCloudNotice;
      } else {
        ToConfirm();
      }
      return {};
    }
    case WizardScreen::kCloudNotice: {
      selected = 0;
      const auto& modes = PrivacyModes();
      for (size_t i = 0; i < modes.size(); ++i) {
        if (modes[i].first == result.privacy_mode) selected = static_cast<int>(i);
      }
      screen = WizardScreen::kPrivacy;
      return {};
    }
    case WizardScreen::kPrivacy:
      result.privacy_mode = PrivacyModes()[static_cast<size_t>(std::clamp(selected, 0, 1))].first;
      ToConfirm();
      return {};
    case WizardScreen::kAgentTools:
      screen = WizardScreen::kConfirm;
      return {};
    case WizardScreen::kEmail:
      return {};
    case WizardScreen::kConfirm:
      if (result.destination != kCloud) result.connect_cloud_mcp = false;
      result.completed = true;
      quit = true;
      return tui::Quit();
  }
  return {};
}

Cmd WizardModel::Recover() {
  auto ids = RecoveryIDs();
  if (selected < 0 || selected >= static_cast<int>(ids.size())) return {};
  const std::string& id = ids[static_cast<size_t>(selected)];
  if (id == "local") {
    result.without_account = true;
    result.destination = std::string(kLocal);
    result.privacy_mode.clear();
    options.signed_in = false;
    options.email.clear();
    if (options.ask_email) {
      screen = WizardScreen::kEmail;
    } else {
      ToConfirm();
    }
    return {};
  }
  if (id == "retry") return StartSignIn();
  if (id == "manual") {
    options.no_browser = true;
    return StartSignIn();
  }
  quit = true;
  return tui::Quit();
}

Cmd WizardModel::StartSignIn() {
  auto ctx = context::Context::WithCancel(context::Context::Background());
  cancel_sign_in = [ctx] { ctx.Cancel(); };
  sign_in_err.reset();
  no_display = false;
  prompt = {};
  started_at = now = Clock();
  frame = 0;
  screen = WizardScreen::kWaiting;
  ++attempt;
  std::thread([fn = options.sign_in, ctx, req = SignInRequest{.no_browser = options.no_browser},
               q = events, n = attempt] {
    ChanReporter reporter(q, n);
    auto r = fn(ctx, req, reporter);
    SignInDoneMsg done{.attempt = n};
    if (r) {
      done.account = *r;
    } else {
      done.err = r.error();
    }
    q->Push(std::move(done));
  }).detach();
  if (attempt == 1) return tui::Batch({WaitForEvent(), tui::Tick(kTickEvery)});
  return tui::Tick(kTickEvery);
}

Cmd WizardModel::SignInFinished(const SignInDoneMsg& msg) {
  if (msg.attempt != attempt) return WaitForEvent();
  StopSignIn();
  if (!msg.err) {
    options.signed_in = true;
    options.email = msg.account.email;
    result.signed_in_email = msg.account.email;
    selected = 0;
    AfterSignIn();
  } else if (screen == WizardScreen::kWaiting) {
    sign_in_err = msg.err;
    selected = 0;
    screen = WizardScreen::kRecover;
  }
  return WaitForEvent();
}

Cmd WizardModel::EmailKey(const Key& key) {
  switch (key.type) {
    case KeyType::kCtrlC:
    case KeyType::kEsc:
      return CancelAndQuit();
    case KeyType::kEnter:
    case KeyType::kCtrlJ: {
      std::string text(sys::TrimSpace(email_input));
      if (!text.empty()) {
        auto addr = NormalizeEmail(text);
        if (!addr) {
          email_err = addr.error().Message();
          return {};
        }
        result.email = *addr;
      }
      result.email_asked = true;
      ToConfirm();
      return {};
    }
    case KeyType::kBackspace:
      if (!email_input.empty()) {
        size_t i = email_input.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(email_input[i]) & 0xC0) == 0x80) --i;
        email_input.erase(i);
      }
      email_err.clear();
      return {};
    case KeyType::kRunes: {
      if (key.alt) return {};
      std::string add;
      for (char c : key.runes) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
        add += c;
      }
      // Multi-byte white space (no-break and wide spaces) is dropped too.
      for (std::string_view ws : {"\u00a0", "\u3000", "\u2028", "\u2029", "\u0085"}) {
        for (size_t at; (at = add.find(ws)) != std::string::npos;) add.erase(at, ws.size());
      }
      if (email_input.size() + add.size() <= 254) email_input += add;
      email_err.clear();
      return {};
    }
    default:
      return {};
  }
}

int WizardModel::ContentWidth() const {
  int w = (width > 0 ? width : 80) - 8;
  return std::clamp(w, 30, 76);
}

namespace {

std::string ChoiceDetail(std::string_view text, int content_width, bool color) {
  int w = std::max(content_width - 6, 20);
  std::string wrapped = tui::Wrap(text, w);
  std::string out;
  bool first = true;
  for (std::string_view line : SplitLines(wrapped)) {
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    out += Styled("      " + std::string(line), Style::kMuted, color);
  }
  return out;
}

std::string RenderList(const std::vector<Row>& rows, int selected, int content_width, bool color) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    if (static_cast<int>(i) == selected) {
      out += Styled("  ❯ " + rows[i].label, Style::kSelected, color);
    } else {
      out += "    " + rows[i].label;
    }
    if (!rows[i].detail.empty()) out += "\n" + ChoiceDetail(rows[i].detail, content_width, color);
  }
  return out;
}

}  // namespace

std::string WizardModel::Body() const {
  const int cw = ContentWidth();
  auto wrap = [&](std::string_view text) { return tui::Wrap(text, cw); };
  const std::string site(WizardSite());
  switch (screen) {
    case WizardScreen::kWelcome: {
      std::string body = wrap(
          "Interactive setup: sign in, choose where this machine's telemetry goes, and install.");
      if (options.signed_in) body += "\n\n" + Styled(wrap("Signed in as " + options.email), Style::kMuted, color);
      return body;
    }
    case WizardScreen::kSignIn:
      return wrap(options.no_browser ? "Wispen will show a " + site + " URL for you to open."
                                     : "Wispen will open " + site + " in your browser.");
    case WizardScreen::kWaiting:
      if (prompt.url.empty()) return wrap("Starting sign-in...");
      if (prompt.browser_err) return wrap("A browser could not be opened here. Open this URL on this machine:");
      if (prompt.will_open) return wrap("Your browser should have opened. If it did not, open this URL:");
      return wrap("Open this URL to sign in:");
    case WizardScreen::kRecover: {
      std::string body;
      if (sign_in_err) body += Styled(wrap(sign_in_err->Message()), Style::kWarning, color) + "\n\n";
      if (no_display) {
        body += wrap("Sign-in finishes when " + site + " redirects a browser back to this machine.") + "\n\n";
      }
      std::vector<Row> rows;
      for (const auto& id : RecoveryIDs()) {
        if (id == "retry") {
          rows.push_back({"Try signing in again", "Open " + site + " and wait for the browser again."});
        } else if (id == "manual") {
          if (no_display) {
            rows.push_back({"Show the sign-in URL",
                            "Open it in a browser on this machine, or on your own computer after "
                            "forwarding the port it names over SSH."});
          } else {
            rows.push_back({"Show the URL instead of opening a browser",
                            "Open the address yourself, in a browser on this machine."});
          }
        } else if (id == "local") {
          rows.push_back({"Finish setup without an account",
                          "Install Wispen with telemetry kept on this machine. Connect later with "
                          "`wispen endpoint connect`."});
        } else {
          rows.push_back({"Cancel setup", "Stop without installing."});
        }
      }
      return body + RenderList(rows, selected, cw, color);
    }
    case WizardScreen::kDestination: {
      std::vector<Row> rows;
      if (options.offer_managed) rows.push_back({DestinationLabel(kCloud), DestinationDetail(kCloud)});
      rows.push_back({DestinationLabel(kLocal), DestinationDetail(kLocal)});
      return RenderList(rows, selected, cw, color);
    }
    case WizardScreen::kCloudNotice:
      return wrap("Your agents' activity on this machine will be sent to your Wispen account as it "
                  "happens.") +
             "\n\n" + wrap("Stop any time with `wispen endpoint disconnect`.");
    case WizardScreen::kPrivacy: {
      std::vector<Row> rows;
      for (const auto& [id, row] : PrivacyModes()) rows.push_back(row);
      return RenderList(rows, selected, cw, color) + "\n\n" +
             wrap("Change later with `wispen endpoint connect --privacy-mode`.");
    }
    case WizardScreen::kAgentTools: {
      std::vector<Row> rows;
      auto box = [](bool on) { return std::string(on ? "[x] " : "[ ] "); };
      if (result.destination == kCloud) {
        rows.push_back({box(result.connect_cloud_mcp) + "Wispen Cloud MCP", McpDetail()});
      }
      rows.push_back({box(result.install_skills) + "Wispen agent skills", std::string(kSkillsDetail)});
      return wrap("Give your agents their own history.") + "\n\n" + RenderList(rows, selected, cw, color);
    }
    case WizardScreen::kEmail: {
      std::string body =
          wrap("You are installing without an account. Leave an email so Wispen knows who is using "
               "it; it is never added to your agents' telemetry, which stays on this machine.") +
          "\n\n" + wrap("Email: " + email_input + "█");
      if (!email_err.empty()) body += "\n\n" + Styled(wrap(email_err), Style::kWarning, color);
      return body;
    }
    case WizardScreen::kConfirm: {
      std::string body;
      if (!options.email.empty()) body += wrap("Account: " + options.email) + "\n";
      if (result.destination == kCloud) {
        body += "Wispen Cloud is operated by Morvellan Labs, Inc.\nDestination: Wispen Cloud\n";
        body += std::string("Capture mode: ") +
                (result.privacy_mode == "metadata_only" ? "Metadata only" : "Standard") + "\n";
        body += Styled(wrap("This installs Wispen and starts forwarding to " + site + "."), Style::kWarning, color) + "\n";
        std::string para =
            "Turn off research and AI training any time in Wispen Cloud: click your profile "
            "picture (top right), then Settings. Change capture mode any time with `wispen "
            "endpoint connect --privacy-mode`. Stop sending any time with `wispen endpoint "
            "disconnect`. To delete your data, email " +
            std::string(PrivacyContact()) + ".";
        if (options.backfill_days >= 1) {
          para += fmt::format(
              " It also uploads your agent sessions from the last {} days, read from their session "
              "history on this machine.",
              options.backfill_days);
        }
        body += wrap(para);
      } else {
        body += "Destination: " + DestinationLabel(kLocal) + "\n\n";
        std::string para = "Your telemetry stays on this machine.";
        if (options.backfill_days >= 1) {
          para += fmt::format(" Wispen reads your agent sessions from the last {} days into its local log.",
                              options.backfill_days);
        }
        if (result.without_account) para += " You are not signed in; connect later with `wispen endpoint connect`.";
        body += wrap(para);
        if (!result.email.empty()) body += "\nEmail: " + result.email;
      }
      if (options.offer_agent_tools) {
        std::vector<std::string> on;
        if (result.destination == kCloud && result.connect_cloud_mcp) on.push_back("Wispen Cloud MCP");
        if (result.install_skills) on.push_back("Wispen agent skills");
        body += "\nAgent tools: " + (on.empty() ? std::string("none") : fmt::format("{}", fmt::join(on, ", ")));
      }
      return body;
    }
  }
  return "";
}

std::string WizardModel::Footer() const {
  const std::string site(WizardSite());
  switch (screen) {
    case WizardScreen::kWelcome:
    case WizardScreen::kCloudNotice:
      return "enter continue · esc cancel";
    case WizardScreen::kSignIn:
      return options.no_browser ? "enter show the sign-in URL · esc cancel"
                                : "enter open " + site + " · esc cancel";
    case WizardScreen::kWaiting:
      return "esc go back · ctrl+c cancel setup";
    case WizardScreen::kRecover:
    case WizardScreen::kDestination:
    case WizardScreen::kPrivacy:
      return "↑/↓ choose · enter continue · esc cancel";
    case WizardScreen::kAgentTools:
      return "↑/↓ move · space turn on/off · enter continue · esc cancel";
    case WizardScreen::kEmail:
      return "enter continue (leave blank to skip) · esc cancel";
    case WizardScreen::kConfirm:
      return result.destination == kCloud ? "enter install and connect · esc cancel"
                                          : "enter install · esc cancel";
  }
  return "";
}

std::string WizardModel::View() const {
  const int cw = ContentWidth();
  std::string text = Styled("W I S P E N", Style::kTitle, color) + "\n\n" +
                     Styled(Title(), Style::kTitle, color) + "\n\n" + Body();
  if (screen == WizardScreen::kWaiting && !prompt.url.empty()) {
    std::string extra = prompt.url;
    if (prompt.will_open && !prompt.browser_err) {
      extra += "\n\n" + Styled(tui::Wrap("Open it in the browser where you are signed in to " +
                                             std::string(WizardSite()) +
                                             ". If a different browser opened, copy the URL there.",
                                         cw),
                               Style::kMuted, color);
    }
    if (!prompt.ssh_forward.empty() && (!prompt.will_open || prompt.browser_err)) {
      extra += "\n\n" + Styled("From another computer over SSH, forward the port first:", Style::kMuted, color) +
               "\n" + prompt.ssh_forward;
    }
    auto elapsed = std::max(now - started_at, SysTime::duration::zero());
    std::string status = fmt::format("{}  {} elapsed", kSpinner[frame % 10], ClockFormat(elapsed));
    auto timeout = std::chrono::duration_cast<SysTime::duration>(options.sign_in_timeout);
    if (timeout.count() > 0 && timeout - elapsed > SysTime::duration::zero()) {
      status += " · times out in " + ClockFormat(timeout - elapsed);
    }
    extra += "\n\n" + Styled(status, Style::kMuted, color);
    text += "\n\n" + extra;
  }
  text += "\n\n" + Styled(Footer(), Style::kMuted, color);

  auto lines = SplitLines(text);
  size_t widest = 0;
  for (auto line : lines) widest = std::max(widest, VisibleWidth(line));
  std::string out(widest + 6, ' ');
  for (auto line : lines) {
    out += "\n   " + std::string(line) + std::string(widest - VisibleWidth(line), ' ') + "   ";
  }
  out += "\n" + std::string(widest + 6, ' ');
  return out;
}

Result<WizardResult> RunWizard(int in_fd, int out_fd, WizardOptions opts) {
  auto queue = std::make_shared<WizardEvents>(kQueueCapacity);
  WizardModel model(std::move(opts), queue, tui::SupportsColor(out_fd));
  Status st = tui::Run(model, in_fd, out_fd, tui::ProgramOptions{.alt_screen = true});
  model.StopSignIn();
  queue->Close();
  if (!st) return st.error();
  if (model.result.need_login || model.result.completed) return model.result;
  return errors::New(std::string(kCancelled));
}

}  // namespace wispen::onboarding
