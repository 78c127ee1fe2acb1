// The devkit subcommand of the Cursor collector: `cursor sync` runs one
// collection pass (printing the events with --print, else appending them and
// printing the summary as one compact JSON line), `cursor list` prints the
// listed traces one compact JSON object a line, and `cursor email` prints the
// cached account e-mail (or an empty line).
#include "runtimes/cursor/cmd/devkit.h"

#include <fmt/core.h>

#include <ostream>
#include <span>
#include <string>

#include "runtimes/cursor/store/collect.h"
#include "runtimes/cursor/store/collect_json.h"
#include "runtimes/cursor/store/store.h"
#include "runtimes/cursor/store/store_json.h"
#include "lib/cli/cli.h"
#include "lib/json/mapping.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {
namespace {

// The collector's output on a standard stream.
class CursorStreamWriter : public cli::Writer {
 public:
  explicit CursorStreamWriter(std::ostream& out) : out_(out) {}
  void Write(std::string_view text) override {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

 private:
  std::ostream& out_;
};

// The usage line, with the subcommand's name as the catalogue gives it.
std::string CursorUsage() {
  const std::string_view name =
      runtimes::catalog::Describe(runtimes::catalog::Runtime::kCursor).sync_command;
  return fmt::format(
      "usage: {0} sync [--global-db P] [--projects-dir D] [--state S] [--log-path L] [--print] "
      "[--user|--system] | {0} list [--global-db P] [--projects-dir D] [--all] | "
      "{0} email [--global-db P]",
      name);
}

struct CursorArgs {
  std::string global_db;
  std::string projects_dir;
  std::string state;
  std::string log;
  bool print = false;
  bool all = false;
  bool user = true;
};

Result<CursorArgs> ParseCursorArgs(std::span<const std::string> args) {
  CursorArgs a;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& f = args[i];
    if (f == "--print") {
      a.print = true;
      continue;
    }
    if (f == "--all") {
      a.all = true;
      continue;
    }
    if (f == "--user" || f == "--system") {
      a.user = f == "--user";
      continue;
    }
    if (i + 1 >= args.size()) return errors::New(CursorUsage());
    const std::string& v = args[++i];
    if (f == "--global-db") {
      a.global_db = v;
    } else if (f == "--projects-dir") {
      a.projects_dir = v;
    } else if (f == "--state") {
      a.state = v;
    } else if (f == "--log-path") {
      a.log = v;
    } else {
      return errors::New(CursorUsage());
    }
  }
  return a;
}

}  // namespace

Status RunDevkitCursor(std::span<const std::string> args, std::istream&, std::ostream& out) {
  if (args.empty()) return errors::New(CursorUsage());
  auto a = ParseCursorArgs(args);
  if (!a) return a.error();
  if (args[0] == "sync") {
    cursorsession::CollectOptions o;
    o.GlobalDBPath = a->global_db;
    o.ProjectsDir = a->projects_dir;
    o.LogPath = a->log;
    o.UserMode = a->user;
    CursorStreamWriter w(out);
    if (a->print) {
      o.Print = true;
      o.Out = &w;
    } else {
      o.Write = true;
      o.StatePath = a->state.empty() ? (a->user ? cursorsession::DefaultStatePath()
                                                : cursorsession::SystemStatePath())
                                     : a->state;
    }
    auto got = cursorsession::CollectOnce(o);
    if (!a->print) out << json::Marshal(got.summary) << "\n";
    out.flush();
    if (got.error) return *got.error;
    return {};
  }
  if (args[0] == "list") {
    auto store = cursorsession::NewStore(a->global_db, a->projects_dir);
    if (!store) return store.error();
    auto [refs, err] = a->all ? store->List() : store->ListCollected();
    for (const auto& r : refs) out << json::Marshal(r) << "\n";
    out.flush();
    if (err) return *err;
    return {};
  }
  if (args[0] == "email") {
    auto email = cursorsession::CachedAccountEmail(a->global_db);
    if (!email) return email.error();
    out << *email << "\n";
    return {};
  }
  return errors::New(CursorUsage());
}

}  // namespace wispen::cmd
