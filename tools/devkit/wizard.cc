// devkit `wizard OPTIONS.json [--result FILE]`: runs the onboarding wizard on
// the process's terminal with options read from a file and a scripted fake
// sign-in, then writes the result as one JSON line.
#include <unistd.h>

#include <fstream>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "internal/onboarding/wizard.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "tools/devkit/devkit.h"

namespace wispen::onboarding {

constexpr auto JsonFields(json::Tag<WizardResult>) {
  return json::List{
      json::Field{"need_login", &WizardResult::need_login},
      json::Field{"completed", &WizardResult::completed},
      json::Field{"destination", &WizardResult::destination},
      json::Field{"privacy_mode", &WizardResult::privacy_mode},
      json::Field{"signed_in_email", &WizardResult::signed_in_email},
      json::Field{"without_account", &WizardResult::without_account},
      json::Field{"connect_cloud_mcp", &WizardResult::connect_cloud_mcp},
      json::Field{"install_skills", &WizardResult::install_skills},
      json::Field{"email_asked", &WizardResult::email_asked},
      json::Field{"email", &WizardResult::email},
  };
}

}  // namespace wispen::onboarding

namespace wispen::devkit {

namespace {

namespace ob = wispen::onboarding;

struct PromptFile {
  std::string url;
  bool will_open = false;
  std::string browser_err;
  std::string ssh_forward;
};

struct OptionsFile {
  bool signed_in = false;
  std::string email;
  bool offer_managed = false;
  bool destination_only = false;
  std::string preset_destination;
  std::string preset_privacy_mode;
  bool offer_agent_tools = false;
  bool ask_email = false;
  int64_t backfill_days = 0;
  bool no_browser = false;
  std::string no_display;
  int64_t sign_in_timeout_seconds = 0;
  std::string sign_in;
  std::optional<PromptFile> sign_in_prompt;
};

constexpr auto JsonFields(json::Tag<PromptFile>) {
  return json::List{
      json::Field{"url", &PromptFile::url},
      json::Field{"will_open", &PromptFile::will_open},
      json::Field{"browser_err", &PromptFile::browser_err},
      json::Field{"ssh_forward", &PromptFile::ssh_forward},
  };
}

constexpr auto JsonFields(json::Tag<OptionsFile>) {
  return json::List{
      json::Field{"signed_in", &OptionsFile::signed_in},
      json::Field{"email", &OptionsFile::email},
      json::Field{"offer_managed", &OptionsFile::offer_managed},
      json::Field{"destination_only", &OptionsFile::destination_only},
      json::Field{"preset_destination", &OptionsFile::preset_destination},
      json::Field{"preset_privacy_mode", &OptionsFile::preset_privacy_mode},
      json::Field{"offer_agent_tools", &OptionsFile::offer_agent_tools},
      json::Field{"ask_email", &OptionsFile::ask_email},
      json::Field{"backfill_days", &OptionsFile::backfill_days},
      json::Field{"no_browser", &OptionsFile::no_browser},
      json::Field{"no_display", &OptionsFile::no_display},
      json::Field{"sign_in_timeout_seconds", &OptionsFile::sign_in_timeout_seconds},
      json::Field{"sign_in", &OptionsFile::sign_in},
      json::Field{"sign_in_prompt", &OptionsFile::sign_in_prompt},
  };
}

// The scripted sign-in: "ok:EMAIL", "fail:MESSAGE" or "hang", reporting the
// file's prompt first when there is one.
Result<ob::SignInFunc> FakeSignIn(const std::string& script, const std::optional<PromptFile>& pf) {
  std::optional<ob::SignInPrompt> prompt;
  if (pf) {
    prompt = ob::SignInPrompt{.url = pf->url, .will_open = pf->will_open, .ssh_forward = pf->ssh_forward};
    if (!pf->browser_err.empty()) prompt->browser_err = errors::New(pf->browser_err);
  }
  enum class Kind { kOk, kFail, kHang };
  Kind kind;
  std::string arg;
  if (script.rfind("ok:", 0) == 0) {
    kind = Kind::kOk;
    arg = script.substr(3);
  } else if (script.rfind("fail:", 0) == 0) {
    kind = Kind::kFail;
    arg = script.substr(5);
  } else if (script == "hang") {
    kind = Kind::kHang;
  } else {
    return errors::Errorf("sign_in: want \"ok:EMAIL\", \"fail:MESSAGE\" or \"hang\", got {:?}", script);
  }
  return ob::SignInFunc([kind, arg, prompt](const context::Context& ctx, const ob::SignInRequest&,
                                            ob::Reporter& reporter) -> Result<ob::Account> {
    if (prompt) reporter.Prompt(*prompt);
    switch (kind) {
      case Kind::kOk: return ob::Account{.email = arg};
      case Kind::kFail: return errors::New(arg);
      case Kind::kHang: break;
    }
    while (!ctx.WaitFor(std::chrono::milliseconds(50))) {
    }
    return ctx.Err().error();
  });
}

}  // namespace

Status RunWizardCmd(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kUsage = "usage: wizard OPTIONS.json [--result FILE]";
  std::string result_file;
  if (args.size() == 3 && args[1] == "--result") {
    result_file = args[2];
  } else if (args.size() != 1) {
    return errors::New(std::string(kUsage));
  }
  auto text = sys::ReadFile(args[0]);
  if (!text) return errors::Wrap(text.error(), "read the wizard options");
  OptionsFile f;
  if (auto st = json::Unmarshal(*text, f); !st) return errors::Wrap(st.error(), "read the wizard options");
  ob::WizardOptions opts{
      .signed_in = f.signed_in,
      .email = f.email,
      .offer_managed = f.offer_managed,
      .destination_only = f.destination_only,
      .preset_destination = f.preset_destination,
      .preset_privacy_mode = f.preset_privacy_mode,
      .offer_agent_tools = f.offer_agent_tools,
      .ask_email = f.ask_email,
      .backfill_days = static_cast<int>(f.backfill_days),
      .no_browser = f.no_browser,
      .sign_in_timeout = std::chrono::seconds(f.sign_in_timeout_seconds),
  };
  if (!f.no_display.empty()) opts.no_display = errors::New(f.no_display);
  if (!f.sign_in.empty()) {
    auto fn = FakeSignIn(f.sign_in, f.sign_in_prompt);
    if (!fn) return fn.error();
    opts.sign_in = *fn;
  }
  out.flush();
  auto r = ob::RunWizard(STDIN_FILENO, STDOUT_FILENO, std::move(opts));
  if (!r) return r.error();
  std::string line = json::Marshal(*r) + "\n";
  if (result_file.empty()) {
    out << line;
    return {};
  }
  std::ofstream file(result_file, std::ios::binary | std::ios::trunc);
  file << line;
  file.close();
  if (!file) return errors::Errorf("write {}: failed", result_file);
  return {};
}

}  // namespace wispen::devkit
