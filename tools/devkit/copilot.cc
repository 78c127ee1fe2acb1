// devkit subcommand for the GitHub Copilot CLI collector: `copilot sync`
// runs one collection pass in user mode, printing the events (--print) or
// appending them and printing the pass summary as one compact JSON line.
#include <ostream>
#include <span>
#include <string>

#include "runtimes/copilot/store/collect.h"
#include "runtimes/copilot/store/collect_json.h"
#include "lib/cli/cli.h"
#include "lib/json/mapping.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

constexpr std::string_view kCopilotUsage =
    "usage: copilot sync --copilot-dir DIR [--state PATH] [--log-path PATH] [--print] "
    "[--workspace W] [--session-id ID]";

}  // namespace

Status RunCopilot(std::span<const std::string> args, std::istream&, std::ostream& out) {
  if (args.empty() || args[0] != "sync") return errors::New(std::string(kCopilotUsage));
  copilotsession::CollectOptions o;
  o.UserMode = true;
  bool have_dir = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--print") {
      o.Print = true;
      continue;
    }
    if (i + 1 >= args.size()) return errors::New(std::string(kCopilotUsage));
    const std::string& v = args[++i];
    if (a == "--copilot-dir") {
      o.CopilotDir = v;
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
      return errors::New(std::string(kCopilotUsage));
    }
  }
  if (!have_dir) return errors::New(std::string(kCopilotUsage));
  StreamWriter w(out);
  if (o.Print) {
    o.Out = &w;
  } else {
    o.Write = true;
  }
  auto got = copilotsession::CollectOnce(o);
  if (got.error) return *got.error;
  if (!o.Print) out << json::Marshal(got.summary) << "\n";
  return {};
}

}  // namespace wispen::devkit
