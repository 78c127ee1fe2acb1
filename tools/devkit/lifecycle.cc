// devkit subcommand for the lifecycle install:
//   lifecycle install [--systemd-init yes|no]
// reads the install options as JSON on standard input, runs the install and
// prints its result as one JSON line; the error goes to standard error.
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "internal/endpoint/lifecycle/install.h"
#include "internal/endpoint/service/service.h"
#include "lib/errors/errors.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {

namespace {

namespace lc = endpoint::lifecycle;
namespace service = endpoint::service;

Status RunLifecycleInstall(std::span<const std::string> args, std::istream& in,
                           std::ostream& out) {
  std::optional<bool> systemd_init;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--systemd-init" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      if (v != "yes" && v != "no") return errors::New("--systemd-init wants yes or no");
      systemd_init = v == "yes";
    } else {
      return errors::Errorf("unknown argument {}", args[i]);
    }
  }
  std::string text = ReadAll(in);
  if (!in.good() && !in.eof()) return errors::New("read the install options");
  auto options = lc::DecodeEndpointInstallOptions(text);
  if (!options) return errors::Wrap(options.error(), "decode the install options");

  std::function<bool()> saved = service::systemdIsInit;
  if (systemd_init) {
    bool init = *systemd_init;
    service::systemdIsInit = [init] { return init; };
  }
  auto result = lc::Install(*options);
  service::systemdIsInit = saved;
  if (!result) return result.error();
  out << lc::EncodeEndpointInstallResult(*result) << "\n";
  return {};
}

}  // namespace

Status RunLifecycle(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.empty() || args[0] != "install") {
    return errors::New("usage: lifecycle install [--systemd-init yes|no] < options.json");
  }
  return RunLifecycleInstall(args.subspan(1), in, out);
}

}  // namespace wispen::devkit
