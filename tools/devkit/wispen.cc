// `wispen-devkit wispen`: the wispen command tree run in this process as the
// executable would run it, with the running version, the running
// executable's path and the public-release switch replaced.
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "internal/endpoint/morvellan/connect.h"
#include "internal/endpoint/morvellan/standin_forwarder.h"
#include "internal/endpoint/sentinel/sentinel.h"
#include "cmd/version/version_command.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/updatecheck/updatecheck.h"
#include "lib/errors/errors.h"

namespace wispen::devkit {

Status RunWispen(std::span<const std::string> args, std::istream&, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: wispen [--version V] [--executable PATH] [--public-release on|off] [--release-key FPR] "
      "-- ARG...";
  size_t i = 0;
  bool separated = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      separated = true;
      ++i;
      break;
    }
    if (i + 1 >= args.size()) return errors::New(std::string(kUsage));
    const std::string value = args[++i];
    if (a == "--version") {
      cmd::runningVersion = [value] { return value; };
    } else if (a == "--executable") {
      selfupdate::executablePath = [value] { return value; };
    } else if (a == "--public-release") {
      if (value != "on" && value != "off") return errors::New(std::string(kUsage));
      const bool on = value == "on";
      updatecheck::publicRelease = [on] { return on; };
    } else if (a == "--release-key") {
      // Replaces the pinned release-key list for this run.
      selfupdate::pinnedReleaseKeys = [value] { return std::vector<std::string>{value}; };
    } else {
      return errors::New(std::string(kUsage));
    }
  }
  if (!separated) return errors::New(std::string(kUsage));
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  out.flush();
  auto root = cmd::NewRootCommand();
  // A failure ends the process with the command's own exit status.
  cmd::executeRoot(*root, rest);
  return {};
}

// `wispen-devkit run --forwarder DIR -- ARGS...`: the wispen command line in
// this process with every forwarder service replaced by the directory
// stand-in in DIR.
Status RunWithForwarder(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  constexpr std::string_view kUsage = "usage: run --forwarder DIR -- ARG...";
  if (args.size() < 3 || args[0] != "--forwarder" || args[2] != "--") {
    return errors::New(std::string(kUsage));
  }
  const std::string dir = args[1];
  endpoint::morvellan::NewForwarder = [dir](bool user_mode) {
    return endpoint::morvellan::NewDirectoryForwarder(dir, user_mode);
  };
  endpoint::sentinel::newForwarderService = [dir](const endpoint::service::ForwarderSpec& spec)
      -> std::unique_ptr<endpoint::morvellan::Forwarder> {
    return std::make_unique<endpoint::morvellan::DirectoryForwarder>(dir, spec.Label, spec.Args,
                                                                     spec.Env);
  };
  (void)in;
  std::vector<std::string> rest(args.begin() + 3, args.end());
  out.flush();
  auto root = cmd::NewRootCommand();
  cmd::executeRoot(*root, rest);
  return {};
}

}  // namespace wispen::devkit
