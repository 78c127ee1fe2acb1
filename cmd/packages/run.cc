// `packages run` (check an install, then run it with its own exit status)
// and `packages shell-init` (shell functions routing installs through it).
#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/cmd_detail.h"
#include "cmd/intel/text.h"
#include "cmd/packages/packages.h"
#include "lib/context/context.h"
#include "lib/shell/quote.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd.h"

extern char** environ;

namespace wispen::cmd {

namespace sc = supplychain;

namespace {

struct Wrapped {
  std::string_view program;
  std::vector<std::string_view> words;
};
const std::vector<Wrapped>& wrappedPrograms() {
  static const std::vector<Wrapped> table = {
      {"npm",
       {"install", "i", "in", "ins", "inst", "insta", "instal", "isnt", "isnta", "isntal",
        "isntall", "add"}},
      {"pnpm", {"add", "install", "i"}},
      {"yarn", {"add"}},
      {"bun", {"add", "a", "install", "i"}},
      {"pip", {"install"}},
      {"pip3", {"install"}},
      {"uv", {"add", "install"}},
      {"poetry", {"add"}},
      {"pipx", {"install"}},
      {"cargo", {"add", "install"}},
      {"go", {"get", "install"}},
  };
  return table;
}

bool isWrapped(std::string_view name) {
  for (const Wrapped& w : wrappedPrograms()) {
    if (w.program == name) return true;
  }
  return false;
}

std::string joinWords(const std::vector<std::string_view>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

using detail::flagBool;

errors::Error notRun(std::string_view reason) {
  return errors::Error::FromErrno(
      0, fmt::format("{}: {}", errCommandNotRun.text, reason), &errCommandNotRun);
}

constexpr std::string_view kAllowHint = "; pass --allow-unchecked to run it anyway";

void warnUnchecked(cli::Writer& report, std::string_view reason) {
  report.Write(fmt::format("wispen: WARNING: running without a check (--allow-unchecked): {}\n",
                           reason));
}

// Checks the words as `packages check` would; success allows the run.
Status checkBeforeRun(cli::Command& c, const std::vector<std::string>& words,
                      const sc::Gate& gate, cli::Writer& report) {
  const bool allow = flagBool(c, "allow-unchecked");
  const std::string line = shell::shellCommand(words);
  auto [packages, incomplete] = sc::FromLine(line, currentPackageEnvironment());
  if (incomplete) {
    constexpr std::string_view kWhy =
        "the command could not be read to its end, so a package it names may not be checked";
    if (!allow) return notRun(std::string(kWhy) + std::string(kAllowHint));
    warnUnchecked(report, kWhy);
    return {};
  }
  if (packages.empty()) {
    report.Write("wispen: this command installs no package by name, so nothing was checked.\n");
    return {};
  }
  std::vector<sc::Result> results;
  for (const sc::Package& p : packages) {
    sc::Result r;
    r.Package = p;
    r.Status = "skipped";
    r.Level = "unchecked";
    results.push_back(std::move(r));
  }
  std::string route;
  const bool to_send = std::any_of(packages.begin(), packages.end(),
                                   [](const sc::Package& p) { return !p.PURL.empty(); });
  if (to_send) {
    auto cannot_ask = [&](const errors::Error& err) -> Status {
      const std::string why = fmt::format("Socket could not be asked ({})", err.Message());
      if (!allow) return notRun(why + std::string(kAllowHint));
      warnUnchecked(report, why);
      return {};
    };
    auto client = newSocketClient();
    if (!client) return cannot_ask(client.error());
    if (auto st = refuseAnonymousGate(*client, gate); !st) return notRun(st.error().Message());
    auto checked = sc::Check(context::Context::Background(), *client, packages);
    if (!checked) return cannot_ask(checked.error());
    route = checked->Route;
    results = std::move(checked->Results);
  }
  printPackagesReport(report, route, results, false);
  if (auto st = packagesGateError(gate, results); !st) return notRun(st.error().Message());
  return {};
}

// The child's exit status, keeping this process alive through an interrupt
// typed at the terminal: the child gets it too and decides.
void ignoreInterrupt(int) {}

Status runPackageManager(cli::Command& c, const std::string& path,
                         const std::vector<std::string>& words) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("WISPEN_PACKAGES_WRAP=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("WISPEN_PACKAGES_WRAP=0");
  std::vector<char*> argv, envp;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  struct sigaction catcher {}, saved {};
  catcher.sa_handler = ignoreInterrupt;
  sigemptyset(&catcher.sa_mask);
  ::sigaction(SIGINT, &catcher, &saved);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data());
  int status = 0;
  pid_t waited = -1;
  if (rc == 0) {
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
  }
  ::sigaction(SIGINT, &saved, nullptr);
  if (rc != 0) return errors::Errorf("fork/exec {}: {}", path, std::strerror(rc));
  if (waited < 0) return sys::ErrnoError(errno, "wait");
  int code = 1;
  if (WIFEXITED(status)) code = WEXITSTATUS(status);
  if (code == 0 && WIFEXITED(status)) return {};
  c.silence_errors = true;
  return errors::ExitStatus(code);
}

Status runPackagesRun(cli::Command& c, const std::vector<std::string>& words) {
  if (words.empty()) {
    return errors::New(
        "give the install command to run after --, for example: wispen packages run -- npm "
        "install left-pad");
  }
  auto lookup = [&]() -> Result<std::string> {
    auto path = sys::LookPath(words[0]);
    if (!path) {
      return errors::Error::FromErrno(
          0, fmt::format("{}: exec: {}: executable file not found in $PATH", errCommandNotRun.text,
                         textquote::Quote(words[0])),
          &errCommandNotRun);
    }
    return *path;
  };
  const bool install = morvellanobserve::shellcmd::InstallCommand(words);
  if (!install && flagBool(c, "pass-others") && isWrapped(words[0])) {
    auto path = lookup();
    if (!path) return path.error();
    return runPackageManager(c, *path, words);
  }
  if (install) {
    auto gate = packagesGate(c);
    if (!gate) return gate.error();
    auto path = lookup();
    if (!path) return path.error();
    if (auto st = checkBeforeRun(c, words, *gate, c.ErrOrStderr()); !st) return st.error();
    return runPackageManager(c, *path, words);
  }
  std::vector<std::string_view> views(words.begin(), words.end());
  return errors::Errorf(
      "{} is not an install wispen packages run checks: it runs only npm, pnpm, yarn, bun, pip, "
      "python -m pip, uv, poetry, pipx, cargo or go, named in lower case, with a subcommand that "
      "installs (npm install, pip install, cargo add, go get and the like)",
      textquote::Quote(termLine(joinWords(views, " "), 80)));
}

}  // namespace

Result<std::string> packagesShellInit(std::string_view shell) {
  std::string text;
  if (shell == "bash" || shell == "zsh") {
    text += fmt::format("# wispen packages shell-init {}: installs go through `wispen packages run`.\n",
                        shell);
  } else if (shell == "fish") {
    text += "# wispen packages shell-init fish: installs go through `wispen packages run`.\n";
  } else {
    return errors::Errorf("shell must be bash, zsh or fish, not {}",
                          textquote::Quote(termLine(shell, 20)));
  }
  text +=
      "# Skip once with `command <program> ...` or WISPEN_PACKAGES_WRAP=0. Only an interactive "
      "shell\n"
      "# checks: scripts and agents that load these functions run the real program.\n";
  for (const Wrapped& w : wrappedPrograms()) {
    const std::string name(w.program);
    if (shell == "fish") {
      text += fmt::format("function {0} --wraps {0}\n", name);
      text += "    if test \"$WISPEN_PACKAGES_WRAP\" != 0; and status is-interactive\n";
      text += "        for __wispen_word in $argv\n";
      text += "            switch $__wispen_word\n";
      text += fmt::format("                case {}\n", joinWords(w.words, " "));
      text += fmt::format("                    command wispen packages run --pass-others -- {} $argv\n", name);
      text += "                    return $status\n";
      text += "            end\n        end\n    end\n";
      text += fmt::format("    command {} $argv\n", name);
      text += "end\n";
    } else {
      text += fmt::format("{}() {{\n", name);
      text += "  if [ \"${WISPEN_PACKAGES_WRAP:-}\" != 0 ] && case $- in *i*) true ;; *) false ;; "
              "esac; then\n";
      text += "    local __wispen_word\n";
      text += "    for __wispen_word in \"$@\"; do\n";
      text += "      case \"$__wispen_word\" in\n";
      text += fmt::format(
          "        {}) command wispen packages run --pass-others -- {} \"$@\"; return ;;\n",
          joinWords(w.words, "|"), name);
      text += "      esac\n    done\n  fi\n";
      text += fmt::format("  command {} \"$@\"\n", name);
      text += "}\n";
    }
  }
  return text;
}

std::unique_ptr<cli::Command> newPackagesRunCommand() {
  auto run = std::make_unique<cli::Command>(
      "run [flags] -- <package manager> <args>...",
      "Check an install command and run it only when the check passes");
  run->long_help =
      "Check the packages an install command names exactly as wispen packages check does, and\n"
      "run the command only when the check passes:\n"
      "\n"
      "  wispen packages run -- npm install left-pad@1.3.0\n"
      "\n"
      "The report goes to standard error. The command must be an install of a package manager\n"
      "wispen reads (npm, pnpm, yarn, bun, pip, python -m pip, uv, poetry, pipx, cargo or go): a\n"
      "subcommand that installs by name or from a manifest, never a runner such as npm exec, uv\n"
      "run or go run. A command that could not be read to its end is not run.\n"
      "\n"
      "The program is found on PATH and run directly with exactly the words given, never through\n"
      "a shell, with standard input, output and error passed through; wispen exits with its exit\n"
      "status. A command that installs no package by name (npm ci) runs with a note.\n"
      "\n"
      "When the check fails (see --fail-on, --fail-on-vuln and --strict) the command is not run\n"
      "and wispen exits non-zero. When Socket cannot be asked (WISPEN_SOCKET=0, no network, a\n"
      "refused token, a rate limit) a command that would send it a package is not run either,\n"
      "unless --allow-unchecked is given; one that installs only paths, git sources, URLs or\n"
      "packages from a private registry needs no Socket and runs. The package manager runs with\n"
      "WISPEN_PACKAGES_WRAP=0, so the shell-init wrappers do not check what it runs again.";
  run->args = cli::ArbitraryArgs();
  run->Flags().String("fail-on", 0, "malware",
                      "Do not run the command when a package is at or above this level (malware, "
                      "error, warn or none)");
  run->Flags().String("fail-on-vuln", 0, "",
                      "Do not run the command when a package has a vulnerability at or above this "
                      "severity (critical, high, medium or low)");
  run->Flags().Bool("strict", 0, false, "Do not run the command when a package could not be checked");
  run->Flags().Bool("allow-unchecked", 0, false,
                    "Run the command, with a warning, when Socket cannot be asked");
  run->Flags()
      .Bool("pass-others", 0, false,
            "Run a use of a wrapped program that is not an install without a check (for "
            "shell-init)")
      .hidden = true;
  run->run = runPackagesRun;
  run->silence_usage = true;
  return run;
}

std::unique_ptr<cli::Command> newPackagesShellInitCommand() {
  auto init = std::make_unique<cli::Command>(
      "shell-init <bash|zsh|fish>",
      "Print shell functions that run package installs through wispen packages run");
  init->long_help =
      "Print shell functions for npm, pnpm, yarn, bun, pip, pip3, uv, poetry, pipx, cargo and go\n"
      "that send an install (npm install, pip install, cargo add, go get and the like) through\n"
      "wispen packages run and pass every other use straight to the real program. Nothing is\n"
      "written: add them to a shell, for this shell or in its startup file:\n"
      "\n"
      "  eval \"$(wispen packages shell-init zsh)\"\n"
      "  wispen packages shell-init fish | source\n"
      "\n"
      "To skip the check once, run the program with command (command npm install x) or set\n"
      "WISPEN_PACKAGES_WRAP=0. The functions check only in an interactive shell: a script, a\n"
      "Makefile or a coding agent whose shell loads them runs the real program.";
  init->args = cli::ExactArgs(1);
  init->run = [](cli::Command& c, const std::vector<std::string>& args) -> Status {
    auto text = packagesShellInit(args[0]);
    if (!text) return text.error();
    c.OutOrStdout().Write(*text);
    return {};
  };
  init->silence_usage = true;
  return init;
}

}  // namespace wispen::cmd
