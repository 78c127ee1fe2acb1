#include "cmd/endpoint/forwarders/spool.h"


#include <filesystem>

#include "cmd/commands.h"
#include "cmd/endpoint/sync/sync.h"
#include "internal/runtimelog/config/config.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsync/sessionsync.h"
#include "internal/workspacespool/workspacespool.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/harness.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace spools = workspacespool;

struct SpoolScope {
  std::string log_path;
  std::vector<std::string> roots;
  std::vector<std::string> workspaces;
  std::string note;
};

struct SpoolPendingStatus {
  std::string Workspace;
  std::string Harness;
  std::string SessionID;
  int64_t Bytes = 0;
};
constexpr auto JsonFields(json::Tag<SpoolPendingStatus>) {
  return json::List{json::Field{"workspace", &SpoolPendingStatus::Workspace},
                    json::Field{"harness", &SpoolPendingStatus::Harness},
                    json::Field{"session_id", &SpoolPendingStatus::SessionID},
                    json::Field{"bytes", &SpoolPendingStatus::Bytes}};
}

struct StatusAnswer {
  std::vector<SpoolPendingStatus> sessions;
};
constexpr auto JsonFields(json::Tag<StatusAnswer>) {
  return json::List{json::Field{"sessions", &StatusAnswer::sessions}};
}

Result<SpoolScope> resolveSpoolScope(const cli::Command& c, bool user_mode) {
  SpoolScope scope;
  std::optional<runtimelog::config::Config> cfg;
  std::optional<Error> unreadable;
  if (auto loaded = runtimelog::config::Load(user_mode)) {
    cfg = std::move(*loaded);
  } else if (errors::Is(loaded.error(), sys::ErrPermission)) {
    unreadable = loaded.error();
  } else if (!errors::Is(loaded.error(), sys::ErrNotExist)) {
    return loaded.error();
  }
  for (const auto& w : c.LookupFlag("workspace")->StringSlice()) {
    std::error_code ec;
    auto abs = fs::absolute(w, ec);
    if (ec) {
      return errors::Wrap(sys::ErrnoError(ec.value(), "absolute", w), "workspace \"{}\"", w);
    }
    scope.workspaces.push_back(abs.lexically_normal().string());
  }
  std::string flag = c.LookupFlag("log-path")->String();
  if (unreadable) {
    if (flag.empty()) {
      scope.note = fmt::format(
          "cannot read the endpoint config ({}), which names the runtime log; pass --log-path "
          "with that log",
          unreadable->Message());
      return scope;
    }
    scope.note = fmt::format("cannot read the endpoint config ({}); no configured roots are searched",
                             unreadable->Message());
  }
  std::string requested = !flag.empty() ? flag : (cfg ? cfg->log_path : "");
  scope.log_path =
      !requested.empty() ? requested : runtimelog::writer::DefaultPath(user_mode).string();
  if (cfg) scope.roots = cfg->workspace_spool_roots;
  return scope;
}

std::pair<std::vector<spools::Session>, std::optional<Error>> scopeSessions(const cli::Command& c,
                                                                        const SpoolScope& s) {
  auto [found, err] = spools::Discover(s.log_path, s.roots, s.workspaces);
  std::string harness = c.LookupFlag("harness")->String();
  std::string session = c.LookupFlag("session")->String();
  std::string want = harness.empty() ? "" : morvellanobserve::NormalizeHarnessName(harness);
  std::vector<spools::Session> kept;
  for (auto& f : found) {
    if (!harness.empty() && f.Harness != want) continue;
    if (!session.empty() && f.ID != session) continue;
    kept.push_back(std::move(f));
  }
  return {std::move(kept), std::move(err)};
}

std::vector<SpoolPendingStatus> pendingSpools(const std::vector<spools::Session>& sessions) {
  std::vector<SpoolPendingStatus> rows;
  for (const auto& s : sessions) {
    int64_t bytes = spools::PendingBytes(s);
    if (bytes > 0) rows.push_back({s.Workspace, s.Harness, s.ID, bytes});
  }
  return rows;
}

// Any account, root included, drains only its own spools: the drain opens
// every folder and file of a spool without following links and leaves one
// that another account owns as it is, naming it and its owner (so root never
// reads or rewrites what a user could plant), and only for sessions the
// account's own hooks registered.
Status runEndpointSpoolDrain(cli::Command& c, const std::vector<std::string>&) {
  bool user_mode = syncUserMode(c);
  auto scope = resolveSpoolScope(c, user_mode);
  if (!scope) return scope.error();
  if (scope->log_path.empty()) return Error(scope->note);
  std::optional<sessionsync::SweepLock> lock;
  if (user_mode) {
    auto held = sessionsync::AcquireEndpointSweepLock(true, std::chrono::minutes(10));
    if (!held) return held.error();
    lock = std::move(*held);
  }
  bool as_json = c.LookupFlag("json")->Bool();
  auto& out = c.OutOrStdout();
  if (!as_json && !scope->note.empty()) out.Print("note: {}\n", ShownText(out, scope->note));
  auto [sessions, err] = scopeSessions(c, *scope);
  if (err && !as_json) {
    out.Print("note: could not list sessions from {}: {}\n", ShownText(out, scope->log_path),
              ShownText(out, err->Message()));
  }
  spools::Summary summary;
  sessionsync::AppendOptions options;
  options.path = scope->log_path;
  options.user_mode = user_mode;
  auto drained = spools::Drain(
      sessions,
      [&](const morvellanobserve::Event& e) { return sessionsync::AppendEvent(e, options); },
      summary);
  if (lock) lock->Release();
  if (as_json) {
    out.Write(json::Marshal(summary) + "\n");
  } else {
    out.Print("workspace spool drain: {} sessions, {} events, {} rejected\n", summary.Sessions,
              summary.Events, summary.Rejected);
    if (summary.Rejected > 0) {
      out.Write(
          "  rejected lines were unreadable, or not a hook event of the session whose spool held "
          "them\n");
    }
    // Each account drains only its own spools: name those of others.
    for (const spools::LeftSpool& left : summary.Left) {
      out.Print("  left {}: owned by {}, who drains it with `wispen endpoint spool drain`\n",
                ShownText(out, left.Spool), ShownText(out, left.Owner));
    }
  }
  return drained;
}

Status runEndpointSpoolStatus(cli::Command& c, const std::vector<std::string>&) {
  auto scope = resolveSpoolScope(c, syncUserMode(c));
  if (!scope) return scope.error();
  auto [sessions, err] = scopeSessions(c, *scope);
  StatusAnswer answer{pendingSpools(sessions)};
  auto& out = c.OutOrStdout();
  if (c.LookupFlag("json")->Bool()) {
    out.Write(json::Marshal(answer) + "\n");
    return {};
  }
  if (!scope->note.empty()) out.Print("note: {}\n", ShownText(out, scope->note));
  if (err)
    out.Print("note: could not list sessions from {}: {}\n", ShownText(out, scope->log_path),
              ShownText(out, err->Message()));
  if (answer.sessions.empty()) {
    out.Write("workspace spools: nothing staged\n");
    return {};
  }
  out.Print("workspace spools: {} session(s) with staged events\n", answer.sessions.size());
  for (const auto& r : answer.sessions) {
    out.Print("  {}  {}  {}  {}B\n", ShownText(out, r.Workspace), ShownText(out, r.Harness),
              ShownText(out, r.SessionID), r.Bytes);
  }
  return {};
}

void addSpoolFlags(cli::Command& c) {
  c.Flags().StringSlice("workspace", 0, {},
                        "Also include every session spool in this workspace, taken literally "
                        "(repeatable)");
  c.Flags().String("harness", 0, "", "Only spools of this harness (for example opencode)");
  c.Flags().String("session", 0, "", "Only spools of this session id");
  c.Flags().String("log-path", 0, "", "Runtime JSONL log path (default resolved endpoint log)");
  c.Flags().Bool("json", 0, false, "Print the result as JSON");
  c.Flags().Bool("user", 0, true, "Use per-user endpoint paths");
  c.Flags().Bool("system", 0, false, "Use system endpoint paths");
}

}  // namespace

std::optional<SpoolHealthCheck> defaultWorkspaceSpoolCheck(const std::string& log_path,
                                                           const std::vector<std::string>& roots) {
  auto found = spools::Discover(log_path, roots, {}).first;
  int64_t count = 0;
  for (const auto& row : pendingSpools(found)) {
    if (row.Harness != spools::kDeepSeekHarness) ++count;
  }
  if (count == 0) return std::nullopt;
  return SpoolHealthCheck{
      "workspace_spool",
      "workspace_spool",
      "warn",
      "low",
      fmt::format("{} session(s) have hook events staged in their workspace spool; capture is "
                  "working, but the events are not in {} yet",
                  count, log_path),
      "workspace_spool_pending_drain",
      "run `wispen endpoint spool drain` as the user who owns the workspace"};
}

std::unique_ptr<cli::Command> NewEndpointSpoolCommand() {
  auto group =
      std::make_unique<cli::Command>("spool", "Drain hook events staged in workspace spools");
  group->long_help =
      "Drain hook events that sandboxed agents staged in their session workspace.\n"
      "\n"
      "A hook that cannot reach the ingest socket, the runtime log or an account spool\n"
      "(for example inside a sandbox that confines writes to the session workspace)\n"
      "stages its event under <workspace>/.wispen/spool/<harness>/<session>/. Wispen\n"
      "drains those spools into the runtime log for sessions it has already recorded,\n"
      "and for every session under the configured workspace_spool_roots.";
  auto drain =
      std::make_unique<cli::Command>("drain", "Append staged hook events to the runtime log");
  drain->long_help =
      "Append the hook events staged in workspace spools to the runtime log of the account\n"
      "that runs it.\n"
      "\n"
      "Only spools whose folders and files all belong to that account are drained, and only\n"
      "for sessions its own hooks registered; a spool another account owns is left as it is\n"
      "and named with its owner. So root drains what its own agent sessions staged (for\n"
      "example while the log disk was full) with `sudo wispen endpoint spool drain`, and\n"
      "each user drains their own workspaces' spools as themselves.";
  addSpoolFlags(*drain);
  drain->run = runEndpointSpoolDrain;
  auto status = std::make_unique<cli::Command>(
      "status", "List workspace spools holding staged hook events");
  addSpoolFlags(*status);
  status->run = runEndpointSpoolStatus;
  group->AddCommand(std::move(drain));
  group->AddCommand(std::move(status));
  return group;
}

}  // namespace wispen::cmd
