// devkit subcommands of the access-control model, the log readers group and
// the system log switching.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <span>
#include <string>

#include "internal/runtimelog/loggroup/loggroup.h"
#include "internal/endpoint/logswitch/logswitch.h"
#include "internal/runtimelog/sysacl/sysacl.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

namespace sysacl = runtimelog::sysacl;

constexpr std::string_view kAdmins = "S-1-5-32-544";

Result<std::string> SpecSDDL(std::string_view spec, std::string_view sid) {
  using sysacl::ACE;
  std::vector<ACE> secret_file = {ACE{0, 0, sysacl::kFullControl, "S-1-5-18"},
                                  ACE{0, 0, sysacl::kFullControl, std::string(kAdmins)}};
  if (spec == "tree") return sysacl::SDDL(kAdmins, true, sysacl::TreeDACL());
  if (spec == "logdir") return sysacl::SDDL(kAdmins, true, sysacl::LogDirDACL());
  if (spec == "logfile") {
    return sysacl::SDDL(kAdmins, false, sysacl::InheritedDACL(sysacl::LogDirDACL(), false));
  }
  if (spec == "secret-dir") return sysacl::SDDL(kAdmins, true, sysacl::SecretDirDACL());
  if (spec == "secret-file") {
    // With a SID: the readable secret file, the SID being its reader.
    if (!sid.empty()) secret_file.push_back(ACE{0, 0, sysacl::kGenericFileRead, std::string(sid)});
    return sysacl::SDDL(kAdmins, true, secret_file);
  }
  if (spec == "restricted-dir")
    return sysacl::SDDL(kAdmins, true, sysacl::RestrictedLogDirDACL(sid));
  if (spec == "restricted-file") {
    return sysacl::SDDL(kAdmins, false,
                        sysacl::InheritedDACL(sysacl::RestrictedLogDirDACL(sid), false));
  }
  if (spec == "restricted-lock") return sysacl::SDDL(kAdmins, true, secret_file);
  return errors::Errorf(
      "unknown spec \"{}\" (want tree, logdir, logfile, secret-dir, secret-file, restricted-dir, "
      "restricted-file or restricted-lock)",
      spec);
}

Result<sysacl::ObjectKind> KindOf(std::string_view kind) {
  if (kind == "tree-dir") return sysacl::KindTreeDir;
  if (kind == "tree-file") return sysacl::KindTreeFile;
  if (kind == "log-dir") return sysacl::KindLogDir;
  if (kind == "log-file") return sysacl::KindLogFile;
  return errors::Errorf("unknown kind \"{}\" (want tree-dir, tree-file, log-dir or log-file)",
                        kind);
}

}  // namespace

Status RunAcl(std::span<const std::string> args, std::istream&, std::ostream& out) {
  const std::string usage =
      "usage: acl sddl SPEC [SID] | acl problems KIND SDDL | acl family BASE NAME...";
  if (args.empty()) return errors::Errorf("{}", usage);
  const std::string& verb = args[0];
  if (verb == "sddl" && (args.size() == 2 || args.size() == 3)) {
    auto text = SpecSDDL(args[1], args.size() == 3 ? std::string_view(args[2]) : "");
    if (!text) return text.error();
    out << *text << "\n";
    return {};
  }
  if (verb == "problems" && args.size() == 3) {
    auto kind = KindOf(args[1]);
    if (!kind) return kind.error();
    auto obj = sysacl::ObjectFromSDDL(args[2]);
    if (!obj) return obj.error();
    for (const auto& p : sysacl::Problems(*obj, *kind)) out << p << "\n";
    return {};
  }
  if (verb == "family" && args.size() >= 2) {
    for (size_t i = 2; i < args.size(); ++i) {
      out << (sysacl::IsLogFamily(args[i], args[1]) ? "true" : "false") << "\n";
    }
    return {};
  }
  return errors::Errorf("{}", usage);
}

Status RunLoggroup(std::span<const std::string> args, std::istream&, std::ostream&) {
  const std::string usage = "usage: loggroup (check-group|check-account) -- NAME";
  if (args.empty()) return errors::Errorf("{}", usage);
  auto rest = args.subspan(1);
  if (!rest.empty() && rest.front() == "--") rest = rest.subspan(1);
  if (rest.size() != 1) return errors::Errorf("{}", usage);
  if (args[0] == "check-group") return runtimelog::loggroup::validName(rest.front());
  if (args[0] == "check-account") return runtimelog::loggroup::validAccount(rest.front());
  return errors::Errorf("{}", usage);
}

Status RunSyslog(std::span<const std::string> args, std::istream&, std::ostream& out) {
  namespace logswitch = endpoint::logswitch;
  const std::string usage = "usage: syslog (restrict|share|mode) --log PATH [--gid N]";
  if (args.empty()) return errors::Errorf("{}", usage);
  std::string log;
  std::optional<int64_t> gid;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--log" && i + 1 < args.size()) {
      log = args[++i];
    } else if (args[i] == "--gid" && i + 1 < args.size()) {
      // A group id to use instead of looking the readers group up.
      char* end = nullptr;
      long long v = std::strtoll(args[++i].c_str(), &end, 10);
      if (!end || *end || v <= 0) return errors::Errorf("invalid --gid {}", args[i]);
      gid = v;
    } else {
      return errors::Errorf("{}", usage);
    }
  }
  if (log.empty()) return errors::Errorf("{}", usage);
  if (gid) logswitch::readersGroupID = [v = *gid]() -> Result<int64_t> { return v; };
  if (args[0] == "mode") {
    out << logswitch::LogAccessMode(log) << "\n";
    return {};
  }
  if (args[0] == "restrict") return logswitch::RestrictSystemLog(log, gid.value_or(0));
  if (args[0] == "share") return logswitch::ShareSystemLog(log);
  return errors::Errorf("{}", usage);
}

}  // namespace wispen::devkit
