// The validation summary the ci commands print, and the exports `ci start`
// appends to the GITHUB_ENV file.
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "cmd/ci/ci.h"
#include "cmd/ci/ci_json.h"
#include "cmd/root.h"
#include "cmd/share/share.h"
#include "internal/ci/process.h"
#include "lib/context/context.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace {

std::string RandomHex(size_t bytes, Status* failure) {
  auto raw = ciRandomBytes(bytes);
  if (!raw) {
    *failure = raw.error();
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : *raw) {
    out.push_back(kHex[ch >> 4]);
    out.push_back(kHex[ch & 15]);
  }
  return out;
}

}  // namespace

std::function<Result<std::string>(size_t)> ciRandomBytes = crypto::RandomBytes;

void printCIValidation(cli::Writer& out, const ci::ValidationResult& result) {
  out.Print("Wispen CI validation: {}\n", result.Status);
  out.Print("Runtime log: {}\n", result.LogPath);
  for (const auto& s : result.Stages) {
    std::string line = s.Name + ": " + s.Status;
    if (!s.Target.empty()) line += " target=" + s.Target;
    if (!s.Message.empty()) line += " (" + s.Message + ")";
    out.Print("{}\n", line);
  }
}

Status writeGitHubEnv(const std::string& file_flag,
                      const std::map<std::string, std::string>& exports) {
  std::string file = sys::TrimSpace(file_flag).empty() ? sys::GetenvOr("GITHUB_ENV") : file_flag;
  if (sys::TrimSpace(file).empty() || exports.empty()) return {};
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sys::ErrnoError(errno, "open", file);
  sys::Fd owned(fd);
  auto write_all = [&](const std::string& text) -> Status {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sys::ErrnoError(errno, "write", file);
      }
      done += static_cast<size_t>(n);
    }
    return {};
  };
  Status first;
  for (const auto& [name_raw, value] : exports) {
    std::string name(sys::TrimSpace(name_raw));
    if (name.empty()) continue;
    std::string text;
    if (value.find_first_of("\r\n") == std::string::npos) {
      text = name + "=" + value + "\n";
    } else {
      // A delimiter the value cannot end early: fresh per value and absent from it.
      std::string delimiter;
      Status failure;
      do {
        delimiter = "WISPEN_CI_ENV_" + RandomHex(8, &failure);
        if (!failure) break;
      } while (value.find(delimiter) != std::string::npos);
      if (!failure) {
        first = errors::Wrap(failure.error(), "CI environment delimiter");
        break;
      }
      text = name + "<<" + delimiter + "\n" + value + "\n" + delimiter + "\n";
    }
    if (auto st = write_all(text); !st) {
      first = st;
      break;
    }
  }
  auto closed = owned.Close(file);
  if (!first) return first;
  return closed;
}

}  // namespace wispen::cmd
