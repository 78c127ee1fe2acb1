// devkit subcommands for the DeepSeek Harness collector: `dsh sync` runs
// one collection pass in user mode, printing the events (--print) or
// appending them and printing the pass summary as one compact JSON line;
// `dsh capture-check` and `dsh bridge-check` run the two doctor checks on
// given paths or a bridge report read from standard input.
#include <ostream>
#include <span>
#include <string>

#include "runtimes/dsh/doctor/dsh_doctor.h"
#include "runtimes/dsh/store/collect.h"
#include "runtimes/dsh/store/collect_json.h"
#include "lib/cli/cli.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

constexpr std::string_view kDshUsage =
    "usage: dsh sync --dsh-home DIR [--state PATH] [--log-path PATH] [--print] "
    "[--workspace W] [--session-id ID] | dsh capture-check --log L --hooks-file H --dsh-home D | "
    "dsh bridge-check [--path-mounted] < REPORT";

}  // namespace
}  // namespace wispen::devkit

// The bridge report as dsh-bridge-check reads it: the records' own field
// names.
namespace wispen::endpoint::hooks {
constexpr auto JsonFields(json::Tag<DshBridgeRoute>) {
  using R = DshBridgeRoute;
  return json::List{json::Field{"Kind", &R::Kind},
                    json::Field{"Name", &R::Name},
                    json::Field{"Path", &R::Path},
                    json::Field{"BridgePath", &R::BridgePath},
                    json::Field{"BridgeVersion", &R::BridgeVersion},
                    json::Field{"ProtocolVersion", &R::ProtocolVersion},
                    json::Field{"Status", &R::Status},
                    json::Field{"Detail", &R::Detail}};
}
constexpr auto JsonFields(json::Tag<DshBridgeReport>) {
  using R = DshBridgeReport;
  return json::List{json::Field{"DshVersion", &R::DshVersion},
                    json::Field{"DshVersionError", &R::DshVersionError},
                    json::Field{"Install", &R::Install},
                    json::Field{"Profiles", &R::Profiles},
                    json::Field{"PathMounts", &R::PathMounts},
                    json::Field{"Ready", &R::Ready}};
}
}  // namespace wispen::endpoint::hooks

namespace wispen::devkit {
namespace {

struct CheckLine {
  std::string name, target, status, severity, message, evidence, action;
};
constexpr auto JsonFields(json::Tag<CheckLine>) {
  using R = CheckLine;
  return json::List{json::Field{"name", &R::name, json::kOmitEmpty},
                    json::Field{"target", &R::target, json::kOmitEmpty},
                    json::Field{"status", &R::status, json::kOmitEmpty},
                    json::Field{"severity", &R::severity, json::kOmitEmpty},
                    json::Field{"message", &R::message, json::kOmitEmpty},
                    json::Field{"evidence", &R::evidence, json::kOmitEmpty},
                    json::Field{"action", &R::action, json::kOmitEmpty}};
}

void printCheck(std::ostream& out, const endpoint::diagnostics::Check& c) {
  out << json::Marshal(CheckLine{c.Name, c.Target, c.Status, c.Severity, c.Message, c.Evidence,
                                 c.Action})
      << "\n";
}

Status runCaptureCheck(std::span<const std::string> args, std::ostream& out) {
  std::string log, hooks, home;
  for (size_t i = 1; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return errors::New(std::string(kDshUsage));
    const std::string& v = args[++i];
    if (args[i - 1] == "--log") {
      log = v;
    } else if (args[i - 1] == "--hooks-file") {
      hooks = v;
    } else if (args[i - 1] == "--dsh-home") {
      home = v;
    } else {
      return errors::New(std::string(kDshUsage));
    }
  }
  if (log.empty() || hooks.empty() || home.empty()) return errors::New(std::string(kDshUsage));
  printCheck(out, endpoint::doctor::dshHookCaptureCheckAt(log, hooks, home));
  return {};
}

Status runBridgeCheck(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  bool path_mounted = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--path-mounted") return errors::New(std::string(kDshUsage));
    path_mounted = true;
  }
  auto text = sys::ReadStream(in, 1 << 20);
  if (!text) return text.error();
  endpoint::hooks::DshBridgeReport report;
  if (auto st = json::Unmarshal(*text, report); !st) {
    return errors::Wrap(st.error(), "decode bridge report");
  }
  printCheck(out, endpoint::doctor::dshHookBridgeCheckFor(path_mounted, report));
  return {};
}

}  // namespace

Status RunDsh(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (!args.empty() && args[0] == "capture-check") return runCaptureCheck(args, out);
  if (!args.empty() && args[0] == "bridge-check") return runBridgeCheck(args, in, out);
  if (args.empty() || args[0] != "sync") return errors::New(std::string(kDshUsage));
  dshsession::CollectOptions o;
  o.UserMode = true;
  bool have_dir = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--print") {
      o.Print = true;
      continue;
    }
    if (i + 1 >= args.size()) return errors::New(std::string(kDshUsage));
    const std::string& v = args[++i];
    if (a == "--dsh-home") {
      o.DSHHome = v;
      have_dir = true;
    } else if (a == "--state") {
      o.StatePath = v;
    } else if (a == "--log-path") {
      o.LogPath = v;
    } else if (a == "--workspace") {
      o.Workspace = v;
    } else if (a == "--session-id") {
      o.SessionID = v;
    } else {
      return errors::New(std::string(kDshUsage));
    }
  }
  if (!have_dir) return errors::New(std::string(kDshUsage));
  StreamWriter w(out);
  if (o.Print) {
    o.Out = &w;
  } else {
    o.Write = true;
  }
  auto got = dshsession::CollectOnce(o);
  if (got.error) return *got.error;
  if (!o.Print) out << json::Marshal(got.summary) << "\n";
  return {};
}

}  // namespace wispen::devkit
