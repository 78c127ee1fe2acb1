// `wispen version`, `wispen version check` and the hidden `version refresh`.
#include "cmd/version/version_command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/commands.h"
#include "cmd/root.h"
#include "cmd/version.h"
#include "internal/runtimelog/config/config.h"
#include "internal/selfupdate/selfupdate.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace uc = updatecheck;

std::string updateCachePath() {
  return (runtimelog::config::UserBaseDir() / "update-check.json").string();
}

void printUpdateAdvice(cli::Writer& out, std::string_view kind, std::string_view,
                       std::string_view release_page) {
  if (kind == "homebrew") {
    out.Write("Update with: brew update && brew upgrade wispen\n");
  } else if (kind == "system_pkg") {
    out.Write("Update with: sudo wispen endpoint update --apply\n");
  } else {
    // No Windows installer package exists on this platform, so the MSI line
    // of that platform never applies.
    out.Write("Download: " + std::string(release_page) + "\n");
  }
}

std::pair<std::string, std::string> defaultDetectInstall() {
  selfupdate::Install in = selfupdate::DetectInstall();
  return {in.Kind, in.Path};
}

std::pair<uc::CheckResult, std::optional<Error>> checkAndRecord(cli::Command&) {
  const std::string current = runningVersion();
  uc::Checker checker = versionChecker(current);
  auto answer = checker.Check();
  if (uc::CanCheckVersion(current)) {
    const std::string path = updateCachePath();
    uc::Cache cache = uc::LoadCache(path);
    cache = cache.Record(answer.first, answer.second, versionNow());
    (void)uc::SaveCache(path, cache);
  }
  return answer;
}

Status defaultRunVersionCheck(cli::Command& c, const std::vector<std::string>&) {
  cli::Writer& out = c.OutOrStdout();
  if (!uc::publicRelease()) {
    out.Write("This build of Wispen is not updated from Wispen's public releases.\n");
    return {};
  }
  auto [r, err] = checkAndRecord(c);
  if (err) return errors::Wrap(*err, "unable to check for Wispen updates");
  if (r.CurrentIsDev) {
    out.Write("Wispen dev build: update checks require a released version.\n");
  } else if (r.UnsupportedCurrentVersion) {
    out.Write("Wispen version " + textquote::Quote(r.CurrentVersion) +
              " cannot be compared to released versions.\n");
  } else if (r.UpdateAvailable) {
    out.Write("Wispen " + r.LatestVersion + " is available. Current version: " + r.CurrentVersion +
              "\n");
    auto [kind, path] = detectInstall();
    printUpdateAdvice(out, kind, path, r.ReleaseURL.empty() ? uc::ReleasePageURL() : r.ReleaseURL);
  } else {
    out.Write("Wispen " + r.CurrentVersion + " is up to date.\n");
  }
  return {};
}

void defaultStartDetachedRefresh() {
  const std::string self = selfupdate::executablePath();
  if (self.empty()) return;
  pid_t child = ::fork();
  if (child != 0) {
    // The intermediate child exits at once, so the refresh is adopted by
    // init and never becomes this process's zombie.
    if (child > 0) ::waitpid(child, nullptr, 0);
    return;
  }
  ::setsid();
  if (::fork() != 0) ::_exit(0);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (null_fd > 2) ::close(null_fd);
  }
  ::execl(self.c_str(), self.c_str(), "version", "refresh", static_cast<char*>(nullptr));
  ::_exit(127);
}

void defaultShowCachedUpdateNotice(cli::Writer& out, bool color) {
  const std::string current = runningVersion();
  if (uc::Disabled(uc::ProcessEnv) || !uc::CanCheckVersion(current)) return;
  uc::Cache cache = uc::LoadCache(updateCachePath());
  if (cache.Stale(versionNow())) startDetachedRefresh();
  uc::CheckResult notice = cache.Notice(current);
  if (!notice.UpdateAvailable) return;
  auto [kind, path] = detectInstall();
  if (color) out.Write("\x1b[38;5;208m");
  out.Write("Update available \u00b7 " + notice.CurrentVersion + " \u2192 " + notice.LatestVersion +
            "\n");
  if (color) out.Write("\x1b[0m");
  out.Write("Release notes: " + uc::ChangelogURL() + "\n");
  printUpdateAdvice(out, kind, path,
                    notice.ReleaseURL.empty() ? uc::ReleasePageURL() : notice.ReleaseURL);
  out.Write("\n");
}

namespace {

std::unique_ptr<cli::Command> NewVersionCheckCommand() {
  auto cmd = std::make_unique<cli::Command>(
      "check", "Check whether a newer Wispen CLI release is available");
  cmd->silence_usage = true;
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return runVersionCheck(c, args);
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewVersionRefreshCommand() {
  auto cmd = std::make_unique<cli::Command>("refresh", "Refresh the cached update check");
  cmd->hidden = true;
  cmd->silence_usage = true;
  cmd->args = cli::NoArgs();
  cmd->run = [](cli::Command& c, const std::vector<std::string>&) -> Status {
    if (uc::Disabled(uc::ProcessEnv)) return {};
    if (!uc::CanCheckVersion(runningVersion())) return {};
    if (uc::LoadCache(updateCachePath()).Stale(versionNow())) (void)checkAndRecord(c);
    return {};
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewVersionCommand() {
  auto cmd = std::make_unique<cli::Command>("version", "Display the version of the Wispen CLI");
  cmd->long_help = "Display the version number, git commit, and build date of the Wispen CLI.";
  cmd->Flags().Bool("check", 0, false, "Check whether a newer Wispen CLI release is available");
  cmd->silence_usage = true;
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) -> Status {
    std::string edition = kBuildEdition;
    std::string line =
        fmt::format("wispen version {} ({}) built on {}", runningVersion(), kBuildCommit, kBuildTime);
    if (!edition.empty() && edition != "community") line += ", " + edition + " edition";
    c.OutOrStdout().Write(line + "\n");
    if (c.LookupFlag("check")->Bool()) return runVersionCheck(c, args);
    return {};
  };
  cmd->AddCommand(NewVersionCheckCommand());
  cmd->AddCommand(NewVersionRefreshCommand());
  return cmd;
}

// The replaceable entry points declared in version_command.h, defined once here
// rather than in every file that includes it.
std::function<std::string()> runningVersion = [] { return std::string(kBuildVersion); };
std::function<updatecheck::Checker(std::string_view)> versionChecker = [](std::string_view v) {
  return updatecheck::DefaultChecker(v);
};
sys::Clock versionNow = sys::DefaultNow;
std::function<std::pair<std::string, std::string>()> detectInstall = defaultDetectInstall;
std::function<void()> startDetachedRefresh = defaultStartDetachedRefresh;

}  // namespace wispen::cmd
