// The Windows installer path: the running executable is moved out of the
// installer's way, msiexec runs quietly with a verbose log, a restart
// request counts as success, and on failure the moved executable is put
// back. On this system msiexec is reached through the Applier's runner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/selfupdate/selfupdate_detail.h"
#include "lib/sys/sys.h"

namespace wispen::selfupdate::detail {

namespace {

fs::path installedWindowsWispen(const Applier& a) {
  return a.windowsInstallDir() / "bin" / "wispen.exe";
}

std::string msiexecPath() {
  const std::string root = sys::GetenvOr("SystemRoot");
  if (root.empty()) return "msiexec";
  return (fs::path(root) / "System32" / "msiexec.exe").string();
}

// One failed msiexec run.
Error MsiError(std::string_view op, int code, const fs::path& log, std::string_view out,
               const std::optional<Error>& err) {
  std::string text = code > 0 ? fmt::format("msiexec {} exited with {}", op, code)
                              : fmt::format("msiexec {} failed", op);
  if (code <= 0 && err) text += ": " + err->Message();
  std::string_view trimmed = sys::TrimSpace(out);
  if (!trimmed.empty()) text += ": " + std::string(trimmed);
  text += " (log: " + log.string() + ")";
  return errors::New(text);
}

Status msiexec(Applier& a, const context::Context& ctx, std::string_view step,
               std::string_view flag, const fs::path& pkg) {
  const fs::path log = a.stageDir() / fmt::format("msiexec-{}.log", step);
  auto [out, err] = a.run(ctx, msiexecPath(),
                          {std::string(flag), pkg.string(), "/qn", "/norestart", "/l*v",
                           log.string()});
  if (!err) return {};
  const int code = exitCode(*err);
  if (code == 3010 || code == 1641) {
    a.rebootPending = true;
    return {};
  }
  return MsiError(step, code, log, out, err);
}

Status copyExecutable(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sys::ErrnoError(errno, "open", src);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return sys::ErrnoError(e, "open", dst);
  }
  std::optional<Error> copy_error;
  char buffer[64 * 1024];
  while (!copy_error) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copy_error = sys::ErrnoError(errno, "read", src);
      break;
    }
    if (n == 0) break;
    const char* p = buffer;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copy_error = sys::ErrnoError(errno, "write", dst);
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  ::close(in);
  std::optional<Error> close_error;
  if (::close(out) != 0) close_error = sys::ErrnoError(errno, "close", dst);
  if (copy_error && close_error) return errors::Join({*copy_error, *close_error});
  if (copy_error) return *copy_error;
  if (close_error) return *close_error;
  return {};
}

// The moved-aside path, or empty when the running executable is not the
// installed one.
Result<fs::path> moveRunningWispenAside(const Applier& a) {
  Result<std::string> running = a.Executable ? a.Executable() : Result<std::string>(errors::New(""));
  if (!a.Executable) {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) running = p.string();
  }
  if (!running) return fs::path();
  const fs::path installed = installedWindowsWispen(a);
  struct stat rs {}, is {};
  if (::stat(running->c_str(), &rs) != 0 || ::stat(installed.c_str(), &is) != 0) return fs::path();
  if (rs.st_dev != is.st_dev || rs.st_ino != is.st_ino) return fs::path();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         a.clock().time_since_epoch())
                         .count();
  const fs::path aside = a.stageDir() / fmt::format("replaced-wispen-{}.exe", nanos);
  if (int e = renamePath(installed, aside); e != 0) return sys::ErrnoError(e, "rename", installed);
  if (auto copied = copyExecutable(aside, installed); !copied) {
    std::error_code ec;
    fs::remove(installed, ec);
    if (int e = renamePath(aside, installed); e != 0)
      return errors::Wrap(sys::ErrnoError(e, "rename", aside), "copy {} back: {}; and could not put it back",
                          installed.string(), copied.error().Message());
    return errors::Wrap(copied.error(), "copy {} back", installed.string());
  }
  return aside;
}

void restoreAside(const Applier& a, const fs::path& aside) {
  if (aside.empty()) return;
  const fs::path installed = installedWindowsWispen(a);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(installed, ec))) return;
  (void)renamePath(aside, installed);
}

Status rollbackMSI(const Applier& a, const fs::path& aside) {
  restoreAside(a, aside);
  return errors::New(
      "there is no previous package to reinstall, so the machine is left as msiexec left it");
}

}  // namespace

int exitCode(const Error& err) {
  auto code = errors::ExitStatusOf(err);
  return code ? *code : -1;
}

std::pair<ApplyResult, std::optional<Error>> installMSI(Applier& a, const context::Context& ctx,
                                                        const fs::path& pkg_path,
                                                        std::string_view success,
                                                        const Package& pkg, ApplyResult result) {
  a.rebootPending = false;
  // As on the package path, the collector is waited for only when it ran
  // before the update.
  const bool collector_was_running = !a.AllowInsecureTest && CollectorRunningOf(a);
  auto aside = moveRunningWispenAside(a);
  if (!aside) {
    const std::string reason =
        "move the running wispen.exe out of the way of the install: " + aside.error().Message();
    a.emit(false, reason, result);
    return {result, errors::New(reason)};
  }
  auto fail = [&](std::string reason, Error returned) {
    auto rb = rollbackMSI(a, *aside);
    std::optional<Error> rollback_error;
    if (!rb) {
      rollback_error = rb.error();
      reason += "; rollback failed: " + rb.error().Message();
    }
    a.emit(false, reason, result);
    cleanupFailedUpdate(a, reason, rollback_error, result);
    return std::pair<ApplyResult, std::optional<Error>>{result, std::move(returned)};
  };
  if (auto st = msiexec(a, ctx, "install", "/i", pkg_path); !st)
    return fail(st.error().Message(), errors::Wrap(st.error(), "install update"));
  if (auto st = healthCheckAt(a, ctx, installedWindowsWispen(a), pkg.Version, collector_was_running); !st)
    return fail("post-install health check failed: " + st.error().Message(),
                errors::Wrap(st.error(), "post-install health check failed"));
  result.Updated = true;
  result.Message = std::string(success);
  if (a.rebootPending)
    result.Message += "; Windows finishes replacing files that were in use at the next restart";
  cleanupSuccessfulUpdate(a.stageDir());
  a.emit(true, result.Message, result);
  return {result, std::nullopt};
}

}  // namespace wispen::selfupdate::detail
