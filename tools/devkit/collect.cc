// devkit collect RUNTIME: one collection pass of a session collector, with
// the store, cursor file, runtime log, dry run and window given on the
// command line. Each runtime is one row of kCollectors; the flags are common.
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "runtimes/antigravity/store/collect.h"
#include "runtimes/antigravity/store/collect_json.h"
#include "runtimes/cursor/store/collect.h"
#include "runtimes/cursor/store/collect_json.h"
#include "runtimes/devin/store/collect.h"
#include "runtimes/devin/store/collect_json.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/livecoverage/livecoverage.h"
#include "runtimes/grok/store/collect.h"
#include "runtimes/grok/store/collect_json.h"
#include "runtimes/warp/store/collect.h"
#include "runtimes/warp/store/collect_json.h"
#include "runtimes/zed/store/collect.h"
#include "runtimes/zed/store/collect_json.h"
#include "lib/cli/cli.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

// The flags every runtime takes. Empty texts mean the collector's defaults.
struct CollectArgs {
  std::string store;
  // Every --store in order, for a runtime that reads several stores.
  std::vector<std::string> stores;
  std::string state;
  bool state_given = false;
  std::string log;
  bool print = false;
  std::optional<std::chrono::system_clock::time_point> since;
};

// Fills the common pass options of a collector from the flags.
template <class Options>
void FillPass(Options& o, const CollectArgs& a, cli::Writer& out) {
  o.Print = a.print;
  o.Write = !a.print;
  o.Out = &out;
  o.LogPath = a.log;
  o.UserMode = true;
  o.Since = a.since;
}

// The summary line (after the printed events in a dry run), then the pass's
// error.
template <class Summary>
Status Report(const sessionsync::Collected<Summary>& got, std::ostream& out) {
  out << json::Marshal(got.summary) << "\n";
  out.flush();
  if (got.error) return *got.error;
  return {};
}

Status CollectZed(const CollectArgs& a, std::ostream& out) {
  StreamWriter w(out);
  zedsession::CollectOptions o;
  FillPass(o, a, w);
  o.DataDir = a.store;
  o.StatePath = a.state_given ? a.state : zedsession::DefaultStatePath();
  return Report(zedsession::CollectOnce(o), out);
}

Status CollectWarp(const CollectArgs& a, std::ostream& out) {
  StreamWriter w(out);
  warpsession::CollectOptions o;
  FillPass(o, a, w);
  o.DBPaths = a.stores;
  o.StatePath = a.state_given ? a.state : warpsession::DefaultStatePath();
  return Report(warpsession::CollectOnce(o), out);
}

// Cursor reads two stores: the first --store is the global storage database,
// the second the projects folder (either absent: the default).
Status CollectCursor(const CollectArgs& a, std::ostream& out) {
  StreamWriter w(out);
  cursorsession::CollectOptions o;
  FillPass(o, a, w);
  if (!a.stores.empty()) o.GlobalDBPath = a.stores[0];
  if (a.stores.size() > 1) o.ProjectsDir = a.stores[1];
  o.StatePath = a.print ? "" : (a.state_given ? a.state : cursorsession::DefaultStatePath());
  return Report(cursorsession::CollectOnce(o), out);
}

// The live coverage is built from the log the pass writes, as the sweep row
// builds it; a dry run has none.
Status CollectDevin(const CollectArgs& a, std::ostream& out) {
  StreamWriter w(out);
  devinsession::CollectOptions o;
  FillPass(o, a, w);
  o.DBPath = a.store;
  o.StatePath = a.state_given ? a.state : devinsession::DefaultStatePath();
  if (!a.print) {
    const std::string log = a.log.empty() ? runtimelog::writer::DefaultPath(true).string() : a.log;
    o.LiveCoverage = livecoverage::HookCoverageOf(log, runtimes::catalog::Runtime::kDevinCli);
  }
  return Report(devinsession::CollectOnce(o), out);
}

// --store is one brain folder; the live coverage is built as for devin.
Status CollectAntigravity(const CollectArgs& a, std::ostream& out) {
  StreamWriter w(out);
  antigravitysession::CollectOptions o;
  FillPass(o, a, w);
  o.BrainDir = a.store;
  o.StatePath = a.state_given ? a.state : antigravitysession::DefaultStatePath();
  if (!a.print) {
    const std::string log = a.log.empty() ? runtimelog::writer::DefaultPath(true).string() : a.log;
    o.LiveCoverage = livecoverage::HookCoverageOf(log, runtimes::catalog::Runtime::kAntigravity);
  }
  return Report(antigravitysession::CollectOnce(o), out);
}

// Grok Build reads two stores: the first --store is the pre-2.0 sessions
// folder, the second the agent-host folder (either absent: the default).
Status CollectGrok(const CollectArgs& a, std::ostream& out) {
  StreamWriter w(out);
  groksession::CollectOptions o;
  FillPass(o, a, w);
  if (!a.stores.empty()) o.SessionsDir = a.stores[0];
  if (a.stores.size() > 1) o.AgentHostDir = a.stores[1];
  o.StatePath = a.state_given ? a.state : groksession::DefaultStatePath();
  return Report(groksession::CollectOnce(o), out);
}

struct Collector {
  runtimes::catalog::Runtime runtime;  // named by its sync command word
  Status (*run)(const CollectArgs& args, std::ostream& out);
};

using R = runtimes::catalog::Runtime;

// One row per runtime; later collectors add theirs.
const Collector kCollectors[] = {
    {R::kZedAgent, CollectZed},  {R::kWarp, CollectWarp},
    {R::kCursor, CollectCursor}, {R::kDevinCli, CollectDevin},
    {R::kAntigravity, CollectAntigravity}, {R::kGrokBuild, CollectGrok},
};

std::string_view NameOf(const Collector& c) {
  return runtimes::catalog::Describe(c.runtime).sync_command;
}

std::string CollectUsage() {
  std::string names;
  for (const Collector& c : kCollectors) {
    if (!names.empty()) names += ", ";
    names += NameOf(c);
  }
  return "usage: collect RUNTIME [--store DIR] [--state FILE] [--log FILE] [--print] "
         "[--since RFC3339] (RUNTIME: " +
         names +
         "; warp takes --store once per database, cursor the global database then the projects "
         "folder, grok the sessions folder then the agent-host folder)";
}

}  // namespace

Status RunCollect(std::span<const std::string> args, std::istream&, std::ostream& out) {
  const std::string usage = CollectUsage();
  if (args.empty()) return errors::New(usage);
  const Collector* collector = nullptr;
  for (const Collector& c : kCollectors) {
    if (NameOf(c) == args[0]) collector = &c;
  }
  if (collector == nullptr) {
    return errors::Errorf("unknown runtime {:?}; {}", args[0], usage);
  }
  CollectArgs a;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& f = args[i];
    const bool has_value = i + 1 < args.size();
    if (f == "--print") {
      a.print = true;
    } else if (f == "--store" && has_value) {
      a.store = args[++i];
      a.stores.push_back(a.store);
    } else if (f == "--state" && has_value) {
      a.state = args[++i];
      a.state_given = true;
    } else if (f == "--log" && has_value) {
      a.log = args[++i];
    } else if (f == "--since" && has_value) {
      auto t = sys::ParseRFC3339(args[++i]);
      if (!t) return errors::Errorf("invalid --since {:?}: want an RFC 3339 time", args[i]);
      a.since = *t;
    } else {
      return errors::New(usage);
    }
  }
  return collector->run(a, out);
}

}  // namespace wispen::devkit
