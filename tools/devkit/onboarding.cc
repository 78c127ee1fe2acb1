// devkit subcommands of first-run onboarding: `signup email|usage|domain-kind
// TEXT`, `signup ci`, `signup submit` (a record on stdin) and `profile
// install-id [--create]`.
#include <istream>
#include <ostream>
#include <span>
#include <string>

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

}  // namespace wispen::devkit
