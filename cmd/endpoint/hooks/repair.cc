#include "cmd/endpoint/hooks/repair.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/hooks/targets.h"
#include "internal/consoleuser/consoleuser.h"
#include "internal/endpoint/harness/targets.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/runtimelog/config/config.h"
#include "internal/telemetry/telemetry.h"
#include "lib/json/writer.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::cmd {

namespace {

// The child's output, trimmed, and what became of it.
Status FinishRepairChild(cli::Writer& out, const std::string& user, const sys::RunResult& run,
                         std::chrono::milliseconds deadline) {
  std::string output(sys::TrimSpace(run.output));
  if (!run.Succeeded()) {
    return errors::Wrap(childRunError(run, deadline), "refresh hooks for {}: {}", user, output);
  }
  if (!output.empty()) out.Write(output + "\n");
  return {};
}

}  // namespace

std::string joinStrings(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

void writeTextMember(json::Writer& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

void writeTextsMember(json::Writer& w, std::string_view key, const std::vector<std::string>& list,
                      bool always) {
  if (list.empty() && !always) return;
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

std::string EncodeHookRepairResult(const endpointHookRepairResult& r) {
  json::Writer w;
  w.BeginObject();
  writeTextMember(w, "user", r.user);
  writeTextMember(w, "home_dir", r.home_dir);
  writeTextMember(w, "runtime_log_path", r.runtime_log_path);
  writeTextsMember(w, "targets", r.targets);
  writeTextMember(w, "skipped_reason", r.skipped_reason);
  w.EndObject();
  return w.str();
}

const std::vector<std::string>& hookRepairOrder() {
  static const std::vector<std::string> order = hookTargetsInRepairOrder();
  return order;
}

Result<std::string> defaultExecutablePath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return sys::ErrnoError(ec.value(), "readlink", "/proc/self/exe");
  return self.string();
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& entry : extra) {
    const std::string name = entry.substr(0, entry.find('='));
    std::erase_if(env, [&](const std::string& have) {
      return have.size() > name.size() && have.compare(0, name.size(), name) == 0 &&
             have[name.size()] == '=';
    });
    env.push_back(entry);
  }
  return env;
}

sys::RunOptions consoleUserCommand(std::chrono::milliseconds deadline, const std::string& user,
                                   const std::string& home, const std::string& exe,
                                   const std::vector<std::string>& args) {
  sys::RunOptions o;
  o.deadline = deadline;
  o.own_group = true;
  auto current = sys::standin::CurrentAccount();
  if (current && current->name == user) {
    o.argv = {exe};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = mergedEnvironment({"WISPEN_INTERNAL_CHILD=1"});
    return o;
  }
  // sudo switches the account before anything is opened, so the child can
  // write only what the user could, and a link planted in the home cannot
  // redirect one of its writes into a file of this (privileged) account.
  o.argv = {"sudo", "-u", user, "env", "HOME=" + home, "USER=" + user, "LOGNAME=" + user};
  for (const std::string& e : telemetry::OptOutEnv()) o.argv.push_back(e);
  o.argv.push_back("WISPEN_INTERNAL_CHILD=1");
  o.argv.push_back(exe);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.search_path = true;
  return o;
}

Error childRunError(const sys::RunResult& r, std::chrono::milliseconds deadline) {
  if (!r.started()) return sys::ErrnoError(r.start_error, "start");
  if (r.timed_out) {
    return errors::Errorf("did not finish within {} seconds", deadline.count() / 1000);
  }
  if (int sig = r.TermSignal(); sig != 0) return errors::Errorf("signal: {}", ::strsignal(sig));
  return errors::Errorf("exit status {}", r.ExitCode());
}

Status runHookRepairInProfile(cli::Writer& out, std::chrono::milliseconds deadline,
                              const std::string& exe, const std::string& user,
                              const std::string& home, const std::vector<std::string>& args) {
  std::vector<std::string> extra;
  for (const auto& [name, value] : consoleuser::profileEnvironment(home)) {
    if (value) extra.push_back(name + "=" + *value);
  }
  for (const std::string& e : telemetry::OptOutEnv()) extra.push_back(e);
  extra.push_back("WISPEN_INTERNAL_CHILD=1");
  sys::RunOptions o;
  o.argv = {exe};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = mergedEnvironment(extra);
  o.deadline = deadline;
  o.own_group = true;
  o.stderr_to = sys::RunOptions::Stderr::kMerge;
  return FinishRepairChild(out, user, sys::RunProgram(o), deadline);
}

Status defaultRunHookRepairAsUser(cli::Writer& out, const std::string& user,
                                  const std::string& home, const std::vector<std::string>& args) {
  auto exe = executablePath();
  if (!exe) return exe.error();
  if (sys::standin::Platform() == sys::standin::kWindows) {
    return runHookRepairInProfile(out, kConsoleUserChildDeadline, *exe, user, home, args);
  }
  sys::RunOptions o = consoleUserCommand(kConsoleUserChildDeadline, user, home, *exe, args);
  o.stderr_to = sys::RunOptions::Stderr::kMerge;
  return FinishRepairChild(out, user, sys::RunProgram(o), kConsoleUserChildDeadline);
}

std::vector<std::string> installedHookTargetsForUser(const std::string& home,
                                                     const std::string& log_path,
                                                     const std::string& level) {
  hookStatusMap statuses = consoleuser::withUserHome(home, [&] {
    return hookStatusesWithConfig(hookRepairOrder(), runtimelog::config::Default(false, log_path),
                                  level);
  });
  std::vector<std::string> out;
  for (const std::string& t : hookRepairOrder()) {
    auto it = statuses.find(t);
    if (it != statuses.end() && it->second.Installed) out.push_back(t);
  }
  return out;
}

hookRepairOutcome repairHookTargetsForUser(cli::Writer& out, const std::string& user,
                                           const std::string& home, const std::string& log_path,
                                           const std::string& level,
                                           const std::vector<std::string>& names) {
  std::set<std::string> wanted(names.begin(), names.end());
  for (const std::string& t : installedHookTargetsForUser(home, log_path, level)) wanted.insert(t);
  hookRepairOutcome outcome;
  for (const std::string& t : hookRepairOrder()) {
    if (wanted.count(t) != 0) outcome.targets.push_back(t);
  }
  if (outcome.targets.empty()) return outcome;
  Status st = runHookRepairAsUser(
      out, user, home,
      {"endpoint", "hooks", "install", "--harness", joinStrings(outcome.targets, ","), "--level",
       level, "--log-path", log_path});
  if (!st) outcome.error = st.error();
  return outcome;
}

namespace {

// The refresh for the console user; the result is empty on every failure.
std::pair<endpointHookRepairResult, Status> repairInstalledEndpointHooks(const cli::Command& c) {
  endpointHookRepairResult result;
  auto user = consoleuser::activeConsoleUser();
  if (!user) return {result, user.error()};
  if (!user->Found) {
    result.skipped_reason = "no_active_console_user";
    return {result, Status()};
  }
  std::string log = c.LookupFlag("log-path")->String();
  if (log.empty()) log = loadConfigForMode(false, "").log_path;
  if (log.empty()) log = endpoint::hooks::defaultLogPath(false);
  std::vector<std::string> names;
  const std::string& harness = c.LookupFlag("harness")->String();
  if (!sys::TrimSpace(harness).empty()) {
    auto canonical = endpoint::harness::canonicalHookTargets(splitCSV(harness));
    if (!canonical) return {result, canonical.error()};
    names = std::move(*canonical);
  }
  hookRepairOutcome outcome = repairHookTargetsForUser(
      c.OutOrStdout(), user->Username, user->HomeDir, log, c.LookupFlag("level")->String(), names);
  if (outcome.error) return {result, *outcome.error};
  result.user = user->Username;
  result.home_dir = user->HomeDir;
  result.runtime_log_path = log;
  result.targets = std::move(outcome.targets);
  return {result, Status()};
}

Status runEndpointHooksRepairInstalled(cli::Command& c, const std::vector<std::string>&) {
  auto [result, st] = repairInstalledEndpointHooks(c);
  if (c.LookupFlag("json")->Bool()) c.OutOrStdout().Write(EncodeHookRepairResult(result) + "\n");
  return st;
}

}  // namespace

std::unique_ptr<cli::Command> NewEndpointHooksRepairCommand() {
  auto c = std::make_unique<cli::Command>("repair-installed", "Refresh installed user hooks");
  c->hidden = true;
  c->args = cli::ArbitraryArgs();
  c->silence_usage = true;
  addEndpointModeFlags(*c);
  c->Flags().String("harness", 0, "",
                    "Comma-separated hook harnesses to refresh; empty refreshes already-installed "
                    "Wispen hooks");
  c->Flags().String("level", 0, "user", "Hook install level: user or project");
  c->Flags().Bool("json", 0, false, "Print repair result as JSON");
  c->run = runEndpointHooksRepairInstalled;
  return c;
}

std::function<Result<std::string>()> executablePath = defaultExecutablePath;
std::function<Status(cli::Writer&, const std::string&, const std::string&,
                     const std::vector<std::string>&)>
    runHookRepairAsUser = defaultRunHookRepairAsUser;

}  // namespace wispen::cmd
