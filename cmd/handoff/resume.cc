#include "cmd/handoff/resume.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/core.h>

#include "cmd/handoff/handoff.h"
#include "cmd/root.h"
#include "internal/handoff/brief.h"
#include "internal/handoff/plan_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace fs = std::filesystem;
namespace ho = handoff;

bool defaultHandoffIsInteractive() { return isTerminal(0) && isTerminal(1); }

void defaultHandoffExit(int code) { exitProcess(code); }

Result<std::string> defaultHandoffExecutable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return sys::ErrnoError(ec.value(), "readlink", "/proc/self/exe");
  return self.string();
}

std::string shellCommand(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    bool plain = !w.empty();
    for (unsigned char c : w) {
      if (!(std::isalnum(c) || std::string_view(",-./:=@_").find(static_cast<char>(c)) !=
                                   std::string_view::npos) ||
          c >= 0x80) {
        plain = false;
        break;
      }
    }
    if (plain) {
      out += w;
      continue;
    }
    out += '\'';
    for (char c : w) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

std::string describeHandoffEnv(const std::map<std::string, std::string>& overrides) {
  std::string out;
  for (const auto& [name, value] : overrides) {
    if (!out.empty()) out += ", ";
    out += value.empty() ? "unset " + name : name + "=" + value;
  }
  return out;
}

void describeHandoffPlan(cli::Writer& out, const ho::Plan& plan) {
  // The session's id and folder come from its store, which an agent wrote:
  // the plan the user confirms shows them escaped.
  auto shown = [&](std::string_view t) { return cli::ShownText(out, t); };
  if (plan.Mode == "native") {
    out.Write(fmt::format("Reopening {} session {} in {}\n",
                          ho::RuntimeLabel(plan.Source.Harness), shown(plan.Source.ID), shown(plan.Dir)));
  } else {
    out.Write(fmt::format("Starting a new {} session from {} session {} ({})\n",
                          ho::RuntimeLabel(plan.Target), ho::RuntimeLabel(plan.Source.Harness),
                          shown(plan.Source.ID), ho::ReasonText(plan.Reason)));
    out.Write(fmt::format("  brief:     {}\n", shown(plan.BriefPath)));
    out.Write(fmt::format("  directory: {}\n", shown(plan.Dir)));
  }
  if (std::string env = describeHandoffEnv(plan.Env); !env.empty()) {
    out.Write(fmt::format("  env:       {}\n", shown(env)));
  }
  std::vector<std::string> words{plan.Executable};
  words.insert(words.end(), plan.Args.begin(), plan.Args.end());
  out.Write(fmt::format("  command:   {}\n", shown(shellCommand(words))));
}

bool confirmHandoff(int in_fd, cli::Writer& out) {
  out.Write("Continue? [Y/n] ");
  std::string line;
  bool failed = false;
  for (;;) {
    char c;
    ssize_t n = in_fd < 0 ? 0 : ::read(in_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
      break;
    }
    line += c;
    if (c == '\n' || line.size() >= 4096) break;
  }
  if (failed && line.empty()) {
    out.Write("\n");
    return false;
  }
  std::string answer(sys::TrimSpace(line));
  for (auto& ch : answer) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return answer.empty() || answer == "y" || answer == "yes";
}

namespace {

// The streams the runtime gets: this process's standard input and the
// command's writers where they are files.
ho::LaunchStreams Streams(const cli::Command& c) {
  ho::LaunchStreams s;
  s.in = c.InFd() >= 0 ? c.InFd() : 0;
  s.out = c.OutOrStdout().Fd() >= 0 ? c.OutOrStdout().Fd() : 1;
  s.err = c.ErrOrStderr().Fd() >= 0 ? c.ErrOrStderr().Fd() : 2;
  return s;
}

void EndWithCode(int code) {
  if (code != 0) handoffExit(code < 0 ? 1 : code);
}

Status runHandoffResume(cli::Command& c, const std::vector<std::string>& args) {
  const std::string launch_mode = handoffStringFlag(c, "launch");
  if (auto s = ho::ValidateLaunchMode(launch_mode); !s) return errors::Wrap(s.error(), "--launch");
  const bool print = handoffBoolFlag(c, "print");
  if (handoffBoolFlag(c, "json") && !print) {
    return errors::New("--json describes the plan and needs --print");
  }
  auto target = ho::ParseHarness(handoffStringFlag(c, "agent"));
  if (!target) return errors::Wrap(target.error(), "--agent");
  auto subject = resolveHandoffSession(c, args.front());
  if (!subject) return subject.error();
  const auto now = handoffNow();
  auto brief_dir = handoffAbsolutePath(handoffBriefDir(c));
  if (!brief_dir) return errors::Wrap(brief_dir.error(), "resolve brief directory");
  std::string asked_dir;
  const std::string cwd_flag = handoffStringFlag(c, "cwd");
  if (!sys::TrimSpace(cwd_flag).empty()) {
    auto abs = handoffAbsolutePath(cwd_flag);
    if (!abs) return errors::Wrap(abs.error(), "resolve --cwd");
    asked_dir = *abs;
  }
  const std::string brief_path =
      (fs::path(*brief_dir) / ho::BriefFileName(subject->session, ho::TimeAt(now))).string();
  ho::ResumeOptions options;
  options.Target = *target;
  options.NewSession = handoffBoolFlag(c, "new");
  options.Dir = asked_dir;
  options.FromLog = subject->fromLog;
  options.BriefPath = brief_path;
  options.LookPath = [](std::string_view name) { return handoffLookPath(name); };
  auto plan = ho::PlanResume(subject->session, options);
  if (!plan) return plan.error();

  if (print) {
    cli::Writer& out = c.OutOrStdout();
    if (handoffBoolFlag(c, "json")) {
      out.Write(json::Marshal(ho::ToJSON(*plan), json::WriteOptions{.indent = true}) + "\n");
    } else {
      describeHandoffPlan(out, *plan);
    }
    return {};
  }
  cli::Writer& err = c.ErrOrStderr();
  describeHandoffPlan(err, *plan);
  if (!handoffBoolFlag(c, "yes")) {
    if (!handoffIsInteractive()) {
      return errors::New(
          "not running in a terminal; pass --yes to launch, or --print to see the command");
    }
    if (!confirmHandoff(c.InFd() >= 0 ? c.InFd() : 0, err)) {
      err.Write("Cancelled.\n");
      return {};
    }
  }
  if (plan->Mode == "new_session") {
    auto brief = handoffBrief(c, *subject);
    if (!brief) return brief.error();
    brief->GeneratedAt = ho::TimeAt(now);
    if (auto s = ho::WriteBriefAt(plan->BriefPath, *brief); !s) return s.error();
  }
  if (launch_mode.empty() || launch_mode == "current") {
    auto code = handoffLaunch(Streams(c), *plan);
    if (!code) return errors::Wrap(code.error(), "start {}", plan->Executable);
    EndWithCode(*code);
    return {};
  }
  auto self = handoffExecutable();
  if (!self) return errors::Wrap(self.error(), "resolve wispen executable");
  ho::DetachedOptions detached;
  detached.Mode = launch_mode;
  detached.Executable = *self;
  detached.LaunchDir = *brief_dir;
  auto result = handoffLaunchDetached(*plan, detached);
  if (!result) return errors::Wrap(result.error(), "launch {}", ho::RuntimeLabel(plan->Target));
  cli::Writer& out = c.OutOrStdout();
  out.Write(fmt::format("Launched {} with {}.\n", ho::RuntimeLabel(plan->Target),
                        result->Terminal));
  if (!result->Attach.empty()) out.Write(fmt::format("Attach with: {}\n", result->Attach));
  return {};
}

Status runHandoffLaunch(cli::Command& c, const std::vector<std::string>&) {
  auto code = ho::RunLaunchSpec(handoffStringFlag(c, "spec"), Streams(c));
  if (!code) return code.error();
  EndWithCode(*code);
  return {};
}

}  // namespace

void addHandoffResumeCommands(cli::Command& group) {
  auto resume = std::make_unique<cli::Command>(
      "resume <session-id>", "Pick a session up again, in its own runtime or another one");
  resume->long_help =
      "Pick a session up again, in its own runtime or another one.\n"
      "\n"
      "When the session's own runtime can reopen it, it is reopened with its full context by that\n"
      "runtime's own command, such as claude --resume <id>, codex resume <id> or opencode "
      "--session <id>.\n"
      "--print shows the exact command.\n"
      "\n"
      "Otherwise, or with --agent naming another runtime or --new, Wispen writes a handoff brief "
      "of the\n"
      "session and starts a new session whose first message points at it. The brief is passed by "
      "path,\n"
      "never inlined into the command line. Wispen cannot start DeepSeek Harness, and Hermes Agent "
      "and fx\n"
      "only reopen their own sessions, so a session of theirs continues in another runtime named "
      "with\n"
      "--agent.\n"
      "\n"
      "The runtime starts in the session's directory. By default it owns this terminal while it "
      "runs.\n"
      "--launch auto opens a new terminal on a desktop and uses tmux in a headless or SSH "
      "environment;\n"
      "new-terminal and tmux select those modes explicitly. Wispen asks before launching unless "
      "--yes is\n"
      "given; --print shows what would run without writing or launching anything. Wispen never "
      "passes a\n"
      "flag that turns a runtime's approvals off, and names the mode that asks where a CLI takes "
      "one:\n"
      "Cline, for example, is always started with --auto-approve false.";
  resume->args = cli::ExactArgs(1);
  resume->silence_usage = true;
  addHandoffStoreFlags(*resume);
  resume->Flags().String("agent", 0, "",
                         "Runtime to continue in: " + joinComma(ho::StartableNames()) +
                             " (default the session's own)");
  resume->Flags().Bool("new", 0, false,
                       "Start a new session from a brief even when the session could be reopened");
  resume->Flags().String("cwd", 0, "",
                         "Directory to start the runtime in (default the session's directory)");
  resume->Flags().String("launch", 0, "current", "Where to launch: current, auto, new-terminal or tmux");
  resume->Flags().Bool("print", 0, false,
                       "Show what would run without writing a brief or launching anything");
  resume->Flags().Bool("yes", 0, false, "Launch without asking");
  resume->Flags().Bool("json", 0, false, "With --print, describe the plan as JSON");
  resume->Flags().String("output-dir", 0, "",
                         "Directory to write the brief into (default ~/.wispen/endpoint/handoffs)");
  resume->Flags().String("log-path", 0, "",
                         "Runtime JSONL log to fall back to (default the local runtime log)");
  resume->run = runHandoffResume;

  auto launch =
      std::make_unique<cli::Command>("_launch", "Run a private handoff launch specification");
  launch->hidden = true;
  launch->args = cli::NoArgs();
  launch->silence_usage = true;
  launch->Flags().String("spec", 0, "", "Private launch specification");
  launch->MarkFlagRequired("spec");
  launch->run = runHandoffLaunch;

  group.AddCommand(std::move(resume));
  group.AddCommand(std::move(launch));
}

// The replaceable entry points declared in handoff_resume.h, defined once here
// rather than in every file that includes it.
std::function<Result<std::string>(std::string_view)> handoffLookPath = handoff::DefaultLookPath;
std::function<Result<int>(const handoff::LaunchStreams&, const handoff::Plan&)> handoffLaunch =
    handoff::Launch;
std::function<Result<handoff::DetachedResult>(const handoff::Plan&, handoff::DetachedOptions)>
    handoffLaunchDetached = handoff::LaunchDetached;
std::function<bool()> handoffIsInteractive = defaultHandoffIsInteractive;
std::function<void(int)> handoffExit = defaultHandoffExit;
std::function<Result<std::string>()> handoffExecutable = defaultHandoffExecutable;

}  // namespace wispen::cmd
