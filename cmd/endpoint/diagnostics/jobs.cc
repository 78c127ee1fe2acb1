#include "cmd/endpoint/diagnostics/jobs.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <istream>

#include "cmd/endpoint/diagnostics/diagnostics.h"
#include "cmd/endpoint/flags.h"
#include "internal/launchpkg/launchpkg.h"
#include "internal/launchpkg/launchpkg_json.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace lc = endpoint::lifecycle;

std::function<Result<lc::JobReconcileResult>(bool, const std::string&, const std::string&,
                                             const std::string&, bool)>
    reconcileInventoryJob = lc::ReconcileInventoryJob;

std::function<std::istream&()> packageRequestInput = cli::StandardInput;

namespace {

struct packageRequest {
  launchpkg::RegistryEnv env;
  std::vector<launchpkg::Query> queries;
};
constexpr auto JsonFields(json::Tag<packageRequest>) {
  return json::List{json::Field{"env", &packageRequest::env},
                    json::Field{"queries", &packageRequest::queries}};
}

constexpr auto kResolverLimit = std::chrono::seconds(30);

// This executable's path, resolved before any change of account.
std::string SelfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The confinement of the system heartbeat's scan: launch packages are named
// by this executable run as the home's owner, so root never reads launcher
// settings (registry credentials included) of another account with its own
// rights.
Result<inventoryScanConfinement> ConfineToHomeOwner(const std::string& home_in) {
  const std::string home(sys::TrimSpace(home_in));
  struct stat st {};
  if (home.empty() || ::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return errors::Errorf("cannot examine the home directory {}", home);
  }
  const uint32_t uid = st.st_uid, gid = st.st_gid;
  const std::string program = SelfExecutable();
  if (program.empty()) return errors::New("cannot find this program's path");
  inventoryScanConfinement c;
  c.release = [] {};
  c.resolver =
      [program, uid, gid, home](
          const launchpkg::RegistryEnv& env,
          const std::vector<launchpkg::Query>& queries) -> Result<std::vector<launchpkg::Answer>> {
    packageRequest req{env, queries};
    auto out = runResolverAs(program, uid, gid, home, json::Marshal(req), kResolverLimit);
    if (!out) return out.error();
    std::vector<launchpkg::Answer> answers;
    if (Status st = json::Unmarshal(sys::TrimSpace(*out), answers); !st) {
      return errors::Wrap(st.error(), "read the package resolver's answer");
    }
    return answers;
  };
  return c;
}

}  // namespace

Result<inventoryScanConfinement> defaultConfineInventoryScan(const std::string& home) {
  return ConfineToHomeOwner(home);
}

Result<std::string> runResolverAs(const std::string& program, uint32_t uid, uint32_t gid,
                                  const std::string& home, const std::string& request,
                                  std::chrono::milliseconds limit) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return sys::ErrnoError(errno, "pipe", program);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return sys::ErrnoError(e, "pipe", program);
  }
  // Everything the child needs is prepared before fork.
  const char* path_env = ::getenv("PATH");
  std::string home_var = "HOME=" + home;
  std::string path_var = std::string("PATH=") + (path_env ? path_env : "/usr/bin:/bin");
  std::vector<std::string> args = {program, "endpoint", "inventory", "resolve-packages"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  envp = {home_var.data(), path_var.data(), nullptr};
  const gid_t groups[1] = {gid};

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return sys::ErrnoError(e, "fork", program);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) ::_exit(126);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 2);
    if (::setgroups(1, groups) != 0 && ::getuid() == 0) ::_exit(126);
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    // A process that could take root back is not confined.
    if (uid != 0 && ::setuid(0) == 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The request is small next to a pipe's buffer in practice; the child
  // reads all of it before it writes, so writing first cannot deadlock.
  std::optional<Error> failure;
  {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    size_t off = 0;
    while (off < request.size()) {
      ssize_t n = ::write(in[1], request.data() + off, request.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::sigaction(SIGPIPE, &old, nullptr);
  }
  ::close(in[1]);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      timed_out = true;
      break;
    }
    char buf[65536];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    return errors::Errorf("package resolver did not finish within {}s",
                          std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return errors::Errorf("package resolver running as uid {} failed (status {})", uid,
                          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return output;
}

std::string inventoryReconcileMessage(const lc::JobReconcileResult& r) {
  if (!r.Unsupported.empty()) return "Scheduled inventory job not installed: " + r.Unsupported;
  if (!r.Enabled) return "Inventory heartbeat is disabled in config; scheduled job removed.";
  return "Scheduled inventory job installed (" + r.UnitPath + ").";
}

Status runEndpointInventoryInstallDaemon(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = selectedUserMode();
  if (!user_mode && ::geteuid() != 0) {
    return Error(
        "managing the system inventory job needs elevated privileges; run this as root (for "
        "example with sudo)");
  }
  const std::string program = lc::DefaultInventoryJobProgram(user_mode);
  auto r = reconcileInventoryJob(user_mode, "", program, selectedLogPath(), true);
  if (!r) return r.error();
  c.OutOrStdout().Print("{}\n", inventoryReconcileMessage(*r));
  return {};
}

Status runEndpointInventoryResolvePackages(cli::Command& c, const std::vector<std::string>&) {
  std::istream& in = packageRequestInput();
  std::string text;
  text.resize(kMaxPackageRequestBytes);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  json::Reader reader(text);
  auto value = reader.Next();
  if (!value) return errors::Wrap(value.error(), "read package request");
  packageRequest req;
  if (Status st = json::DecodeFrom(std::move(*value), req); !st) {
    return errors::Wrap(st.error(), "read package request");
  }
  std::vector<launchpkg::Answer> answers = launchpkg::ResolveAll(req.env, req.queries);
  // An empty list is written as null, as its consumers expect.
  c.OutOrStdout().Print("{}\n", answers.empty() ? std::string("null") : json::Marshal(answers));
  return {};
}

}  // namespace wispen::cmd
