// The environment block of a feedback report, the hooks the feedback commands
// read the process through, and the per-user report-id key.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <istream>

#include "cmd/feedback/feedback.h"
#include "cmd/handoff/handoff.h"
#include "cmd/cmdutil/indented_json.h"
#include "cmd/share/share.h"
#include "cmd/version.h"
#include "internal/account/feedback.h"
#include "internal/account/share.h"
#include "internal/runtimelog/config/config.h"
#include "internal/onboarding/signup.h"
#include "internal/telemetry/telemetry.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

extern char** environ;

namespace wispen::cmd {

namespace fs = std::filesystem;
namespace fb = feedback;

namespace {

std::optional<std::string> ProcessFeedbackEnv(std::string_view name) {
  return sys::Getenv(std::string(name).c_str());
}

std::vector<std::string> FeedbackProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string BuildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

feedback::Environment defaultFeedbackEnvironment() {
  fb::Environment env;
  env.Version = kBuildVersion;
  env.OS = BuildOS();
  env.Arch = BuildArch();
  env.InstallMode = ::geteuid() == 0 ? "system" : "user";
  env.InstallMethod = onboarding::InstallMethod();
  env.InvokingAgent = telemetry::InvokingAgent(FeedbackProcessEnvironment());
  env.Endpoint = "not_installed";
  if (auto user = runtimelog::config::Load(true); user) {
    env.Endpoint = "installed";
    env.Destination = user->managed_ingest && user->managed_ingest->enabled ? "cloud" : "local";
    env.Harnesses = user->harnesses;
  } else if (auto system = runtimelog::config::Load(false); system) {
    env.Endpoint = "installed";
    env.Destination = system->managed_ingest && system->managed_ingest->enabled ? "cloud" : "local";
    env.LogAccess = system->RestrictedLogAccess() ? "restricted" : "shared";
    env.Harnesses = system->harnesses;
  } else if (errors::ErrnoOf(system.error()) == EACCES) {
    env.Endpoint = "installed";
    env.Destination = "unknown";
    env.LogAccess = "unknown";
  }
  return env;
}

std::function<feedback::Environment()> currentFeedbackEnvironment = defaultFeedbackEnvironment;
std::function<Result<account::Session>()> feedbackLoadSession = [] { return account::Load(); };
std::function<std::chrono::system_clock::time_point()> feedbackNow = [] {
  return std::chrono::system_clock::now();
};
std::function<std::optional<std::string>(std::string_view)> feedbackEnv = ProcessFeedbackEnv;
std::function<std::string()> feedbackHome = [] { return sys::AccountHome(); };
std::function<std::istream&()> feedbackInput = cli::StandardInput;
std::function<bool()> feedbackStdinTerminal = [] { return ::isatty(STDIN_FILENO) == 1; };
std::function<auth::HTTPClient()> feedbackHTTPClient = [] {
  auth::HTTPClient c;
  c.timeout = std::chrono::seconds(30);
  c.follow_redirects = false;
  return c;
};

Result<std::string> readFeedbackReportIDKey(const std::string& path) {
  auto bytes = sys::ReadRegularFile(path, 4096);
  if (!bytes) return bytes.error();
  const std::string_view text = sys::TrimSpace(*bytes);
  std::string key;
  bool ok = text.size() % 2 == 0 && text.size() >= 64;
  auto nibble = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; ok && i + 1 < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    ok = hi >= 0 && lo >= 0;
    key.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (!ok) {
    return errors::Errorf("the report id key {} is not valid; remove it to make a new one", path);
  }
  return key;
}

Result<std::string> feedbackReportIDKey(const std::string& home) {
  if (home.empty()) return errors::New("no home directory to keep the report id key in");
  const fs::path dir = fs::path(home) / ".wispen" / "feedback";
  const std::string path = (dir / "report-id.key").string();
  auto existing = readFeedbackReportIDKey(path);
  if (existing || !errors::Is(existing.error(), sys::ErrNotExist)) return existing;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      return errors::Wrap(sys::ErrnoError(ec.value(), "mkdir", dir), "keep the report id key");
    }
    ::chmod(dir.c_str(), 0700);
    ::chmod(dir.parent_path().c_str(), 0700);
  }
  auto random = crypto::RandomBytes(32);
  if (!random) return errors::Wrap(random.error(), "make the report id key");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return readFeedbackReportIDKey(path);
    return errors::Wrap(sys::ErrnoError(errno, "open", path), "keep the report id key");
  }
  const std::string text =
      crypto::Hex(reinterpret_cast<const uint8_t*>(random->data()), random->size()) + "\n";
  const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!wrote || !closed) {
    const int e = !wrote ? write_errno : errno;
    ::unlink(path.c_str());
    return errors::Wrap(sys::ErrnoError(e == 0 ? EIO : e, !wrote ? "write" : "close", path),
                        "keep the report id key");
  }
  return *random;
}

}  // namespace wispen::cmd
