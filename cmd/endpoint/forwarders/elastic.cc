#include "cmd/endpoint/forwarders/elastic.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/forwarders/destinations.h"
#include "cmd/endpoint/path_flags.h"
#include "cmd/share/share.h"
#include "internal/endpoint/elastic/elastic.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/sys/spawn.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::cmd {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackDirKey = "elastic.pack-dir";

std::string packDir() {
  const std::string& dir = storedString(kPackDirKey);
  return dir.empty() ? std::string(endpoint::elastic::kDefaultDir) : dir;
}

// The configuration's log path made absolute.
Result<std::string> absoluteLogPath() {
  const runtimelog::config::Config cfg = loadOrDefaultConfig();
  std::error_code ec;
  fs::path abs = fs::absolute(cfg.log_path, ec);
  if (ec) return sys::ErrnoError(ec.value(), "abs", cfg.log_path);
  return abs.lexically_normal().string();
}

// This process's environment with WISPEN_LOG_DIR set to the log's folder.
std::vector<std::string> composeEnv(const std::string& log_path) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("WISPEN_LOG_DIR=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("WISPEN_LOG_DIR=" + fs::path(log_path).parent_path().string());
  return env;
}

// Whether `dir`/docker-compose.yml exists; another error of the check is
// returned.
// 0, or the error number of stat(2).
int statErrno(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? 0 : errno;
}

Result<bool> composeFileExists(const std::string& dir) {
  const fs::path file = fs::path(dir) / "docker-compose.yml";
  const int e = statErrno(file);
  if (e == 0) return true;
  if (e == ENOENT || e == ENOTDIR) return false;
  return sys::ErrnoError(e, "stat", file);
}

// Copies what is readable on `fd` to `out`; false at end of file.
bool Pump(int fd, cli::Writer& out) {
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    out.Write(std::string_view(buf, static_cast<size_t>(n)));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

cli::Command& AddElasticSubcommand(cli::Command& group, std::string use, std::string short_help,
                                   Status (*run)(cli::Command&, const context::Context&)) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  c->args = cli::ArbitraryArgs();
  c->silence_usage = true;
  c->run = [run](cli::Command& cmd, const std::vector<std::string>&) -> Status {
    auto [ctx, stop] = shareSignalContext(context::Context::Background());
    Status st = run(cmd, ctx);
    if (stop) stop();
    return st;
  };
  cli::Command& added = group.AddCommand(std::move(c));
  addEndpointPathFlags(added);
  addStoredString(added, kPackDirKey, "pack-dir", std::string(endpoint::elastic::kDefaultDir),
                  "Elasticsearch pack directory");
  return added;
}

}  // namespace

std::string envDefault(const char* name, const std::string& fallback) {
  std::string value(sys::TrimSpace(sys::GetenvOr(name)));
  return value.empty() ? fallback : value;
}

Result<bool> ensureElasticPack(const std::string& pack_dir, const std::string& log_path) {
  auto exists = composeFileExists(pack_dir);
  if (!exists) return exists.error();
  if (*exists) return false;
  if (Status st = endpoint::elastic::InstallPack(pack_dir, log_path); !st) return st.error();
  return true;
}

Status runDockerCompose(cli::Command& c, const context::Context& ctx, const std::string& pack_dir,
                        const std::vector<std::string>& env,
                        const std::vector<std::string>& args) {
  const fs::path file = fs::path(pack_dir) / "docker-compose.yml";
  if (const int e = statErrno(file); e != 0) {
    return errors::Wrap(sys::ErrnoError(e, "stat", file), "docker-compose.yml not found in {}",
                        pack_dir);
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return sys::ErrnoError(errno, "pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return sys::ErrnoError(saved, "pipe");
  }
  sys::SpawnOptions o;
  o.argv = {"docker", "compose"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.dir = pack_dir;
  o.stdout_fd = out_pipe[1];
  o.stderr_fd = err_pipe[1];
  auto pid = sys::Spawn(o);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return pid.error();
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  cli::Writer* writers[2] = {&c.OutOrStdout(), &c.ErrOrStderr()};
  int open_count = 2;
  bool killed = false;
  while (open_count > 0) {
    if (!killed && ctx.Done()) {
      ::kill(*pid, SIGTERM);
      killed = true;
    }
    int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!Pump(fds[i].fd, *writers[i])) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  auto status = sys::WaitPid(*pid);
  if (!status) return status.error();
  return sys::WaitStatusError(*status);
}

Status runEndpointElasticUp(cli::Command& c, const context::Context& ctx) {
  auto log = absoluteLogPath();
  if (!log) return log.error();
  const std::string dir = packDir();
  auto wrote = ensureElasticPack(dir, *log);
  if (!wrote) return wrote.error();
  if (*wrote) c.OutOrStdout().Write(fmt::format("Elasticsearch content pack written to {}\n", dir));
  if (Status st = runtimelog::writer::EnsureRuntimeFile(*log); !st) return st;
  if (Status st = runDockerCompose(c, ctx, dir, composeEnv(*log), {"up", "-d"}); !st) return st;
  c.OutOrStdout().Write(fmt::format("Elasticsearch ready at http://localhost:{}\n",
                                    envDefault("WISPEN_ELASTIC_ES_PORT", "9200")));
  c.OutOrStdout().Write(fmt::format("Kibana ready at http://localhost:{}\n",
                                    envDefault("WISPEN_ELASTIC_KIBANA_PORT", "5601")));
  c.OutOrStdout().Write(fmt::format("Filebeat tailing {}\n", *log));
  return {};
}

Status runEndpointElasticDown(cli::Command& c, const context::Context& ctx) {
  const std::string dir = packDir();
  auto exists = composeFileExists(dir);
  if (!exists) return exists.error();
  if (!*exists) {
    c.OutOrStdout().Write(fmt::format("No Elasticsearch stack found for {}\n", dir));
    return {};
  }
  auto log = absoluteLogPath();
  if (!log) return log.error();
  if (Status st = runDockerCompose(c, ctx, dir, composeEnv(*log), {"down", "--remove-orphans"});
      !st) {
    return st;
  }
  c.OutOrStdout().Write(fmt::format("Elasticsearch stack stopped for {}\n", dir));
  return {};
}

void addElasticStackCommands(cli::Command& elastic) {
  AddElasticSubcommand(elastic, "up", "Start a local Elasticsearch, Kibana, and Filebeat stack",
                       runEndpointElasticUp);
  AddElasticSubcommand(elastic, "down", "Stop the local Elasticsearch stack",
                       runEndpointElasticDown);
}

}  // namespace wispen::cmd
