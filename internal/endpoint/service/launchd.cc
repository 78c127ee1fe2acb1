// The launchd backend and the launchd plumbing the jobs share: launchctl
// runs, bootstrap with one retry, bootout, polling, error wording, the log
// folder, and staging a LaunchAgent plist when the home is on another volume.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"
#include "lib/sys/random.h"
#include "lib/sys/standin/platform.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::service::detail {

namespace fs = std::filesystem;

namespace {

using detail::Contains;

std::string Target(std::string_view domain, std::string_view label) {
  return std::string(domain) + "/" + std::string(label);
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string RandomDigits() { return std::to_string(sys::ThreadRandom() % 1000000000u); }

class LaunchdBackend : public backend {
 public:
  bool available() const override { return onDarwin(); }
  service::Kind kind() const override { return service::Kind(kKindLaunchd); }
  std::string label(bool user) const override { return collectorLaunchdLabel(user); }
  std::string unsupportedReason() const override {
    return "launchd service management is supported only on macOS";
  }
  Result<std::string> unitPath(bool user) const override { return collectorPlistPath(user); }

  Result<std::string> writeUnit(bool user, const std::string& program,
                                const std::string& config_path) const override {
    auto path = unitPath(user);
    if (!path) return path.error();
    if (auto ok = ensureDir(*path); !ok) return ok.error();
    std::string lbl = label(user);
    if (auto ok = ensureLaunchdLogDir(user, lbl); !ok) return ok.error();
    auto logs = launchdLogPaths(user, lbl);
    if (!logs) return logs.error();
    if (auto ok = writeFileMode(*path, plist(lbl, program, config_path, logs->out, logs->err), 0644);
        !ok) {
      return ok.error();
    }
    return *path;
  }

  errors::Status load(bool user) const override {
    auto path = unitPath(user);
    if (!path) return path.error();
    return loadLaunchdJob(serviceDomain(user), label(user), *path);
  }

  errors::Status unload(bool user) const override {
    return bootoutLaunchdJob(serviceDomain(user), label(user));
  }

  errors::Status restart(bool user) const override {
    std::string domain = serviceDomain(user);
    std::vector<std::string> args{"kickstart", "-k", Target(domain, label(user))};
    auto run = runLaunchctl(args);
    if (!run.error) return {};
    if (launchctlNoSuchProcess(sys::TrimSpace(run.output))) return load(user);
    return launchctlError(run.output, *run.error, domain, label(user), "", args);
  }

  service::Status status(bool user) const override {
    service::Status st;
    st.Label = label(user);
    auto run = runLaunchctl({"print", Target(serviceDomain(user), st.Label)});
    if (run.error) {
      st.Message = std::string(sys::TrimSpace(run.output));
      return st;
    }
    st.Loaded = true;
    st.Running = Contains(run.output, "state = running") || Contains(run.output, "pid =");
    return st;
  }
};

}  // namespace

const backend& launchdBackend() {
  static const LaunchdBackend b;
  return b;
}

std::string collectorLaunchdLabel(bool user) {
  return user ? "com.wispen.endpoint.collector.user" : "com.wispen.endpoint.collector";
}

Result<std::string> collectorPlistPath(bool user) {
  std::string file = collectorLaunchdLabel(user) + ".plist";
  if (!user) return (fs::path(LaunchDaemonsDir) / file).string();
  auto home = homeDir();
  if (!home) return home.error();
  return (fs::path(*home) / "Library" / "LaunchAgents" / file).string();
}

std::string serviceDomain(bool user) {
  return user ? "gui/" + std::to_string(::getuid()) : "system";
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string plistHead(const std::string& label, const std::string& program) {
  std::string o;
  o += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  o += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  o += "<plist version=\"1.0\">\n";
  o += "<dict>\n";
  o += "  <key>Label</key>\n";
  o += "  <string>" + xmlEscape(label) + "</string>\n";
  o += "  <key>ProgramArguments</key>\n";
  o += "  <array>\n";
  o += "    <string>" + xmlEscape(program) + "</string>\n";
  return o;
}

std::string plist(const std::string& label, const std::string& program,
                  const std::string& config_path, const std::string& out_path,
                  const std::string& err_path) {
  std::string o = plistHead(label, program);
  o += "    <string>--config</string>\n";
  o += "    <string>" + xmlEscape(config_path) + "</string>\n";
  o += "  </array>\n";
  o += "  <key>RunAtLoad</key>\n";
  o += "  <true/>\n";
  o += "  <key>KeepAlive</key>\n";
  o += "  <true/>\n";
  o += "  <key>StandardOutPath</key>\n";
  o += "  <string>" + xmlEscape(out_path) + "</string>\n";
  o += "  <key>StandardErrorPath</key>\n";
  o += "  <string>" + xmlEscape(err_path) + "</string>\n";
  o += "</dict>\n";
  o += "</plist>\n";
  return o;
}

bool launchctlNoSuchProcess(std::string_view text) {
  return Contains(text, "No such process") || Contains(text, "Could not find service");
}

std::string launchctlContext(std::string_view domain, std::string_view label,
                             std::string_view plist_path) {
  std::vector<std::string> parts;
  if (!label.empty()) parts.push_back("label " + std::string(label));
  if (!domain.empty()) parts.push_back("domain " + std::string(domain));
  if (!plist_path.empty()) parts.push_back("plist " + std::string(plist_path));
  if (parts.empty()) return "";
  std::string out = " (";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out + ")";
}

std::string launchctlGuidance(std::string_view output, std::string_view domain,
                              std::string_view label) {
  if (!Contains(output, "Bootstrap failed: 5") && !Contains(output, "Input/output error")) {
    return "";
  }
  std::string target;
  if (!domain.empty() && !label.empty()) {
    target = Target(domain, label);
  } else if (!label.empty()) {
    target = std::string(label);
  } else {
    target = "the Wispen launchd job";
  }
  return "Bootstrap failed: 5 usually means launchd could not read or execute the job. Verify the "
         "collector binary referenced by the plist exists and is executable, clear stale state "
         "with `launchctl bootout " +
         target +
         "`, then inspect launchd logs with `log show --predicate 'process == \"launchd\"' --last "
         "5m`. launchd also refuses plists on an external volume, such as a home directory under "
         "/Volumes; `wispen endpoint doctor` reports that case.";
}

Error launchctlError(std::string_view output, const Error& err, std::string_view domain,
                     std::string_view label, std::string_view plist_path,
                     const std::vector<std::string>& args) {
  std::string_view trimmed = sys::TrimSpace(output);
  Error base = errors::Wrap(err, "launchctl {} failed{}: {}", JoinArgs(args),
                            launchctlContext(domain, label, plist_path), trimmed);
  std::string guidance = launchctlGuidance(trimmed, domain, label);
  if (guidance.empty()) return base;
  return errors::Join({base, errors::New(guidance)});
}

errors::Status runLaunchctlWithContext(std::string_view domain, std::string_view label,
                                       std::string_view plist_path,
                                       const std::vector<std::string>& args) {
  auto run = runLaunchctl(args);
  if (!run.error) return {};
  if (launchctlNoSuchProcess(sys::TrimSpace(run.output))) return {};
  return launchctlError(run.output, *run.error, domain, label, plist_path, args);
}

errors::Status loadLaunchdJob(const std::string& domain, const std::string& label,
                              const std::string& plist_path) {
  auto where = launchdBootstrapPath(domain, plist_path);
  auto st = bootstrapLaunchdJob(domain, label, where.path);
  if (!st && !where.note.empty()) return errors::Join({st.error(), errors::New(where.note)});
  return st;
}

errors::Status bootstrapLaunchdJob(const std::string& domain, const std::string& label,
                                   const std::string& path) {
  std::vector<std::string> args{"bootstrap", domain, path};
  auto run = runLaunchctl(args);
  if (!run.error) return {};
  std::string out(sys::TrimSpace(run.output));
  if (!launchdJobAppearsLoaded(out, domain, label)) {
    return launchctlError(out, *run.error, domain, label, path, args);
  }
  if (auto ok = runLaunchctlWithContext(domain, label, "", {"bootout", Target(domain, label)});
      !ok) {
    return ok;
  }
  (void)waitForLaunchdJobGone(domain, label);
  auto again = runLaunchctl(args);
  if (!again.error) return {};
  std::string out2(sys::TrimSpace(again.output));
  if (launchdJobAppearsLoaded(out2, domain, label)) return {};
  return launchctlError(out2, *again.error, domain, label, path, args);
}

bool launchdJobAppearsLoaded(std::string_view output, const std::string& domain,
                             const std::string& label) {
  std::string_view out = sys::TrimSpace(output);
  if (Contains(out, "already bootstrapped")) return true;
  if (Contains(out, "Bootstrap failed: 5") || Contains(out, "Input/output error")) {
    auto run = runLaunchctl({"print", Target(domain, label)});
    return !run.error && !sys::TrimSpace(run.output).empty();
  }
  return false;
}

errors::Status bootoutLaunchdJob(const std::string& domain, const std::string& label) {
  auto st = runLaunchctlWithContext(domain, label, "", {"bootout", Target(domain, label)});
  if (domain.starts_with("gui/")) removeStagedLaunchdPlist(label);
  return st;
}

bool launchdJobGone(const std::string& domain, const std::string& label) {
  auto run = runLaunchctl({"print", Target(domain, label)});
  if (!run.error) return false;
  return launchctlNoSuchProcess(sys::TrimSpace(run.output));
}

bool waitForLaunchdJobGone(const std::string& domain, const std::string& label) {
  auto attempts = LaunchdGoneLimit / LaunchdPollInterval;
  for (int64_t i = 0; i < attempts; ++i) {
    if (launchdJobGone(domain, label)) return true;
    Sleep(LaunchdPollInterval);
  }
  return launchdJobGone(domain, label);
}

bool waitForLaunchdJobRunning(const std::string& domain, const std::string& label) {
  auto count = LaunchdRunningLimit / LaunchdPollInterval;
  for (int64_t i = 0; i <= count; ++i) {
    auto run = runLaunchctl({"print", Target(domain, label)});
    if (!run.error && Contains(run.output, "pid =")) return true;
    if (i < count) Sleep(LaunchdPollInterval);
  }
  return false;
}

}  // namespace wispen::endpoint::service::detail

namespace wispen::endpoint::service {

Result<std::string> LaunchdLogDir(bool user_mode) {
  if (!user_mode) return LaunchdSystemLogDir;
  auto home = detail::homeDir();
  if (!home) return home.error();
  return (std::filesystem::path(*home) / "Library" / "Logs" / "Wispen").string();
}

std::vector<std::string> DefaultStagingRoots() {
  std::string tmp = sys::GetenvOr("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return {tmp, "/private/tmp"};
}

namespace detail {

Result<LogPaths> launchdLogPaths(bool user, const std::string& label) {
  auto dir = LaunchdLogDir(user);
  if (!dir) return dir.error();
  return LogPaths{(fs::path(*dir) / (label + ".out")).string(),
                  (fs::path(*dir) / (label + ".err")).string()};
}

errors::Status ensureLaunchdLogDir(bool user, const std::string& label) {
  auto dir_r = LaunchdLogDir(user);
  if (!dir_r) return dir_r.error();
  const std::string& dir = *dir_r;
  mode_t mode = user ? 0700 : 0755;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return sys::ErrnoError(errno, "lstat", dir);
  } else if (S_ISLNK(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0) {
      return errors::Wrap(sys::ErrnoError(errno, "remove", dir), "remove symlink at log directory {}",
                          dir);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return errors::Errorf("log directory {} exists and is not a directory", dir);
  }
  if (auto ok = sys::MkdirAll(dir, mode); !ok) {
    return errors::Wrap(ok.error(), "create log directory {}", dir);
  }
  if (!user && sys::standin::IsSuperuser()) {
    if (::lchown(dir.c_str(), 0, 0) != 0) {
      return errors::Wrap(sys::ErrnoError(errno, "lchown", dir), "make log directory {} root-owned",
                          dir);
    }
  }
  if (::chmod(dir.c_str(), mode) != 0) {
    return errors::Wrap(sys::ErrnoError(errno, "chmod", dir), "set permissions on log directory {}",
                        dir);
  }
  auto logs = launchdLogPaths(user, label);
  if (!logs) return logs.error();
  for (const std::string& file : {logs->out, logs->err}) {
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return sys::ErrnoError(errno, "lstat", file);
    }
    // A system log must also belong to the superuser when we are it, so a
    // planted file cannot collect the collector's output.
    bool trusted = S_ISREG(st.st_mode) &&
                   (user || !sys::standin::IsSuperuser() || st.st_uid == 0);
    if (trusted) continue;
    std::error_code ec;
    fs::remove_all(file, ec);
    if (ec) {
      return errors::Wrap(sys::ErrnoError(ec.value(), "remove", file), "remove untrusted log file {}",
                          file);
    }
  }
  return {};
}

bool underVolumes(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  std::string p = ec ? path : resolved.string();
  std::string cleaned = fs::path(p).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return (cleaned + "/").starts_with("/Volumes/");
}

std::string launchdStagingDirName() { return "wispen-launchd-" + std::to_string(::getuid()); }

errors::Status checkPrivateStagingDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return sys::ErrnoError(errno, "lstat", dir);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return errors::Errorf("{} is not a directory", dir);
  }
  if (st.st_mode & 0077) {
    return errors::Errorf("{} is mode {:o}; it must not be accessible to other users", dir,
                          st.st_mode & 0777);
  }
  return {};
}

errors::Status probeLaunchdStagingDir(const std::string& dir) {
  bool created = false;
  if (::mkdir(dir.c_str(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return sys::ErrnoError(errno, "mkdir", dir);
  }
  auto result = [&]() -> errors::Status {
    if (auto ok = checkPrivateStagingDir(dir); !ok) return ok;
    std::string probe = (fs::path(dir) / (".probe-" + RandomDigits())).string();
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return sys::ErrnoError(errno, "open", probe);
    bool closed = ::close(fd) == 0;
    int close_errno = errno;
    ::unlink(probe.c_str());
    if (!closed) return sys::ErrnoError(close_errno, "close", probe);
    return {};
  }();
  if (created) ::rmdir(dir.c_str());
  return result;
}

Result<std::string> stageLaunchdPlist(const std::string& plist_path,
                                      const std::string& staging_dir) {
  auto bytes = sys::ReadFile(plist_path);
  if (!bytes) return bytes.error();
  if (::mkdir(staging_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return sys::ErrnoError(errno, "mkdir", staging_dir);
  }
  if (auto ok = checkPrivateStagingDir(staging_dir); !ok) return ok.error();
  std::string tmp = (fs::path(staging_dir) / (".stage-" + RandomDigits() + ".plist")).string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sys::ErrnoError(errno, "open", tmp);
  auto fail = [&](Error e) -> Result<std::string> {
    ::unlink(tmp.c_str());
    return e;
  };
  if (::write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size())) {
    int e = errno;
    ::close(fd);
    return fail(sys::ErrnoError(e, "write", tmp));
  }
  if (::fchmod(fd, 0644) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sys::ErrnoError(e, "chmod", tmp));
  }
  if (::close(fd) != 0) return fail(sys::ErrnoError(errno, "close", tmp));
  std::string dest = (fs::path(staging_dir) / fs::path(plist_path).filename()).string();
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return fail(sys::ErrnoError(errno, "rename", tmp));
  return dest;
}

void removeStagedLaunchdPlist(const std::string& label) {
  for (const auto& root : stagingRoots()) {
    if (sys::TrimSpace(root).empty()) continue;
    std::string dir = (fs::path(root) / launchdStagingDirName()).string();
    if (!checkPrivateStagingDir(dir)) continue;
    ::unlink((fs::path(dir) / (label + ".plist")).c_str());
  }
}

BootstrapPath launchdBootstrapPath(const std::string& domain, const std::string& plist_path) {
  if (!domain.starts_with("gui/")) return {plist_path, ""};
  LaunchAgentVolume v = InspectLaunchAgentVolume(plist_path);
  if (!v.External) return {plist_path, ""};
  if (!v.StagingDir.empty()) {
    auto staged = stageLaunchdPlist(plist_path, v.StagingDir);
    if (staged) return {*staged, externalVolumeNote(domain, *staged, std::nullopt, v)};
    return {plist_path, externalVolumeNote(domain, "", staged.error(), v)};
  }
  Error why = v.StagingProblems.empty()
                  ? errors::New("no usable private directory on the startup volume was found")
                  : errors::New(v.StagingProblems);
  return {plist_path, externalVolumeNote(domain, "", why, v)};
}

std::string externalVolumeNote(const std::string& domain, const std::string& staged_path,
                               const std::optional<Error>& stage_err,
                               const LaunchAgentVolume& v) {
  std::string out = fmt::format(
      "The LaunchAgents directory {} is not on the startup volume ({}); launchd refuses to "
      "bootstrap LaunchAgents from a home directory on an external volume.",
      v.Dir, v.Reason);
  if (stage_err) {
    out += fmt::format(" A copy could not be staged on the startup volume: {}.", *stage_err);
  } else {
    out += fmt::format(" Wispen bootstrapped a copy staged at {}, and launchd refused that too.",
                       staged_path);
  }
  out += fmt::format(
      " To load it by hand: install with --no-start, copy the plist from {} into a private "
      "directory on the startup volume (",
      v.Dir);
  out += "`mkdir -p \"$TMPDIR/wispen-launchd\" && chmod 700 \"$TMPDIR/wispen-launchd\"`";
  out += fmt::format("), then run `launchctl bootstrap {} <copied plist>`.", domain);
  return out;
}

}  // namespace detail

LaunchAgentVolume InspectLaunchAgentVolume(const std::string& plist_path) {
  namespace fs = std::filesystem;
  LaunchAgentVolume v;
  v.Dir = fs::path(plist_path).parent_path().string();
  auto users = volumeID(UsersRoot);
  auto dir = volumeID(v.Dir);
  if (!users || !dir) {
    v.External = detail::underVolumes(v.Dir);
    if (v.External) v.Reason = v.Dir + " is under /Volumes";
  } else {
    v.External = *users != *dir;
    if (v.External) v.Reason = fmt::format("{} is on a different volume than {}", v.Dir, UsersRoot);
  }
  if (!v.External) return v;
  std::vector<std::string> problems;
  for (const auto& root : stagingRoots()) {
    if (sys::TrimSpace(root).empty()) continue;
    if (!users) {
      if (detail::underVolumes(root)) {
        problems.push_back(root + ": under /Volumes");
        continue;
      }
    } else {
      auto id = volumeID(root);
      if (!id) {
        problems.push_back(fmt::format("{}: cannot inspect volume: {}", root, id.error()));
        continue;
      }
      if (*id != *users) {
        problems.push_back(root + ": not on the startup volume");
        continue;
      }
    }
    std::string candidate = (fs::path(root) / detail::launchdStagingDirName()).string();
    if (auto ok = detail::probeLaunchdStagingDir(candidate); !ok) {
      problems.push_back(fmt::format("{}: {}", candidate, ok.error()));
      continue;
    }
    v.StagingDir = candidate;
    return v;
  }
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i) v.StagingProblems += "; ";
    v.StagingProblems += problems[i];
  }
  return v;
}

}  // namespace wispen::endpoint::service
