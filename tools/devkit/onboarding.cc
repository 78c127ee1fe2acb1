// devkit subcommands of first-run onboarding: `signup email|usage|domain-kind
// TEXT`, `signup ci`, `signup submit` (a record on stdin) and `profile
// install-id [--create]` and `choose TITLE LABEL[::DETAIL]...` (on the
// process's own standard input and output, which may be a terminal).
#include <istream>
#include <ostream>
#include <span>
#include <string>

#include <unistd.h>

#include "internal/onboarding/picker.h"
#include "internal/onboarding/profile.h"
#include "internal/onboarding/signup.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace ob = wispen::onboarding;

Status RunSignup(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: signup email TEXT | usage TEXT | domain-kind TEXT | ci | submit";
  if (args.empty()) return errors::New(std::string(kUsage));
  const std::string& op = args[0];
  if (op == "ci" && args.size() == 1) {
    out << (ob::IsCIEnvironment(ob::ProcessEnv) ? "true" : "false") << "\n";
    return {};
  }
  if (op == "submit" && args.size() == 1) {
    auto s = ob::DecodeSubmission(ReadAll(in));
    if (!s) return errors::Wrap(s.error(), "read the sign-up record");
    auto ctx = context::Context::WithTimeout(context::Context::Background(), std::chrono::seconds(6));
    auto r = ob::Submit(ctx, *s);
    out << r.outcome << "\n";
    if (r.error) out << r.error->Message() << "\n";
    return {};
  }
  if (args.size() != 2) return errors::New(std::string(kUsage));
  if (op == "email") {
    auto r = ob::NormalizeEmail(args[1]);
    if (!r) return r.error();
    out << *r << "\n";
    return {};
  }
  if (op == "usage") {
    auto [word, ok] = ob::NormalizeUsage(args[1]);
    if (!ok) return errors::New("not recognised");
    out << word << "\n";
    return {};
  }
  if (op == "domain-kind") {
    out << ob::ClassifyDomain(args[1]) << "\n";
    return {};
  }
  return errors::New(std::string(kUsage));
}

Status RunProfile(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kUsage = "usage: profile install-id [--create]";
  if (args.empty() || args[0] != "install-id" || args.size() > 2 ||
      (args.size() == 2 && args[1] != "--create")) {
    return errors::New(std::string(kUsage));
  }
  auto id = ob::StoredInstallID(args.size() == 2);
  if (!id) return id.error();
  out << *id << "\n";
  return {};
}

Status RunChoose(std::span<const std::string> args, std::istream&, std::ostream& out) {
  if (args.empty()) return errors::New("usage: choose TITLE LABEL[::DETAIL]...");
  std::vector<ob::Option> options;
  for (size_t i = 1; i < args.size(); ++i) {
    size_t sep = args[i].find("::");
    if (sep == std::string::npos) {
      options.push_back({args[i], ""});
    } else {
      options.push_back({args[i].substr(0, sep), args[i].substr(sep + 2)});
    }
  }
  out.flush();
  auto r = ob::Choose(STDIN_FILENO, STDOUT_FILENO, args[0], options);
  if (!r) return r.error();
  out << "chosen " << *r << "\n";
  return {};
}

}  // namespace wispen::devkit
