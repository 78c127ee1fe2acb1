#include "internal/endpoint/morvellan/vector.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

#include <fmt/core.h>

#include "internal/morvellan/morvellan.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::endpoint::morvellan {

namespace fs = std::filesystem;

const errors::Sentinel ErrVectorNotFound{
    "vector was not found; the Wispen packages install it as /opt/wispen/bin/vector. Reinstall "
    "the package, install Vector 0.50.0 or newer from " WISPEN_VECTOR_SITE
    ", or set WISPEN_VECTOR_BIN"};

namespace {

Status DefaultRunVectorCommand(const std::string& program, const std::vector<std::string>& args,
                               std::string& output) {
  sys::RunOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stderr_to = sys::RunOptions::Stderr::kMerge;
  options.deadline = std::chrono::minutes(2);
  options.max_output = 1 << 20;
  options.own_group = true;
  sys::RunResult r = sys::RunProgram(options);
  output = std::move(r.output);
  if (!r.started()) return sys::ErrnoError(r.start_error, "start", program);
  if (r.timed_out) return errors::New("did not finish within 2 minutes");
  if (r.TermSignal() != 0) return errors::Errorf("killed by signal {}", r.TermSignal());
  if (r.ExitCode() != 0) return errors::Errorf("exit status {}", r.ExitCode());
  return {};
}

Result<std::string> DefaultLookVectorPath(std::string_view name) {
  const std::string path = sys::GetenvOr("PATH");
  std::string_view rest = path;
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return errors::Errorf("exec: {}: executable file not found in $PATH", textquote::Quote(name));
}

Result<VectorFileStatus> DefaultStatVectorFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sys::ErrnoError(errno, "stat", path);
  return VectorFileStatus{S_ISDIR(st.st_mode), static_cast<uint32_t>(st.st_mode & 07777),
                          static_cast<uint32_t>(st.st_uid)};
}

// Whether an account other than root can change what `path` runs: the file
// or a folder above it owned by someone else or writable by group or
// others. A sticky folder (the system's temporary folder) may be writable by
// all: nobody but a file's owner can replace what is in it. Both the path as
// given and the file it resolves to are checked, so a link through a folder
// others control does not pass.
bool ReplaceableByOthers(const std::string& path) {
  auto chain_ok = [](const fs::path& file) {
    auto st = StatVectorFile(file.string());
    if (!st || st->uid != 0 || (st->mode & 022) != 0) return false;
    for (fs::path dir = file.parent_path();; dir = dir.parent_path()) {
      auto d = StatVectorFile(dir.string());
      if (!d || d->uid != 0) return false;
      if ((d->mode & 022) != 0 && (d->mode & S_ISVTX) == 0) return false;
      if (dir == dir.root_path() || dir.parent_path() == dir) break;
    }
    return true;
  };
  std::error_code ec;
  const fs::path given = fs::absolute(path, ec);
  if (ec || !chain_ok(given.lexically_normal())) return true;
  const fs::path real = fs::canonical(given, ec);
  if (ec || !chain_ok(real)) return true;
  return false;
}

bool HasPathSeparator(std::string_view candidate) {
  return candidate.find('/') != std::string_view::npos;
}

}  // namespace

std::function<Status(const std::string&, const std::vector<std::string>&, std::string&)>
    RunVectorCommand = DefaultRunVectorCommand;
std::function<Result<std::string>(std::string_view)> LookVectorPath = DefaultLookVectorPath;
std::function<std::vector<std::string>()> VectorSearchPaths = defaultVectorSearchPaths;
std::function<Result<VectorFileStatus>(const std::string&)> StatVectorFile =
    DefaultStatVectorFile;
std::function<Result<VectorBinary>(std::string_view, bool)> FindVector = DefaultFindVector;
std::function<Status(const std::string&, const std::string&)> ValidateVectorConfig =
    DefaultValidateVectorConfig;

std::vector<std::string> defaultVectorSearchPaths() {
  return {"/opt/wispen/bin/vector", "/home/linuxbrew/.linuxbrew/bin/vector"};
}

std::vector<std::string> vectorCandidates(std::string_view explicit_path) {
  std::vector<std::string> out;
  auto add = [&](std::string c) {
    if (!c.empty()) out.push_back(std::move(c));
  };
  add(std::string(explicit_path));
  add(sys::GetenvOr("WISPEN_VECTOR_BIN"));
  for (std::string& p : VectorSearchPaths()) add(std::move(p));
  add("vector");
  return out;
}

Result<std::string> vectorVersion(const std::string& path) {
  std::string output;
  if (Status s = RunVectorCommand(path, {"--version"}, output); !s) {
    return errors::Wrap(s.error(), "could not run vector --version");
  }
  // vector\s+v?(\d+\.\d+\.\d+), first match.
  auto digits = [&](size_t& i) {
    const size_t from = i;
    while (i < output.size() && std::isdigit(static_cast<unsigned char>(output[i]))) ++i;
    return i > from;
  };
  for (size_t at = output.find("vector"); at != std::string::npos;
       at = output.find("vector", at + 1)) {
    size_t i = at + 6;
    const size_t blanks = i;
    while (i < output.size() && std::isspace(static_cast<unsigned char>(output[i]))) ++i;
    if (i == blanks) continue;
    if (i < output.size() && output[i] == 'v') ++i;
    const size_t start = i;
    bool ok = digits(i);
    for (int part = 0; ok && part < 2; ++part) {
      ok = i < output.size() && output[i] == '.';
      if (ok) {
        ++i;
        ok = digits(i);
      }
    }
    if (ok) return output.substr(start, i - start);
  }
  return errors::Errorf("could not read a version from {}",
                        textquote::Quote(sys::TrimSpace(output)));
}

int compareVersions(std::string_view a, std::string_view b) {
  auto part = [](std::string_view v, size_t n, bool& present) -> uint64_t {
    size_t start = 0;
    for (size_t k = 0; k < n; ++k) {
      const size_t dot = v.find('.', start);
      if (dot == std::string_view::npos) {
        present = false;
        return 0;
      }
      start = dot + 1;
    }
    present = true;
    const size_t dot = v.find('.', start);
    const std::string_view p = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
    uint64_t value = 0;
    if (p.empty()) return 0;
    for (char c : p) {
      if (c < '0' || c > '9') return 0;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
  };
  for (size_t n = 0;; ++n) {
    bool in_a = false;
    bool in_b = false;
    const uint64_t x = part(a, n, in_a);
    const uint64_t y = part(b, n, in_b);
    if (!in_a && !in_b) return 0;
    if (x != y) return x < y ? -1 : 1;
  }
}

Result<VectorBinary> DefaultFindVector(std::string_view explicit_path, bool user_mode) {
  const std::string from_env = sys::GetenvOr("WISPEN_VECTOR_BIN");
  std::string taken;
  for (const std::string& candidate : vectorCandidates(explicit_path)) {
    std::string path;
    if (HasPathSeparator(candidate)) {
      auto st = StatVectorFile(candidate);
      if (!st || st->is_dir) continue;
      path = candidate;
    } else {
      auto found = LookVectorPath(candidate);
      if (!found) continue;
      path = *found;
    }
    if (!user_mode && ReplaceableByOthers(path)) {
      // What the caller or the administrator named is refused outright; a
      // location found by looking is passed over.
      if (candidate == explicit_path || candidate == from_env) {
        return errors::Errorf(
            "{} can be changed by accounts other than root, so a system forwarder does not run it",
            path);
      }
      continue;
    }
    taken = path;
    break;
  }
  if (taken.empty()) return Error(ErrVectorNotFound);
  auto version = vectorVersion(taken);
  if (!version) return errors::Wrap(version.error(), "{}", taken);
  if (compareVersions(*version, kMinimumVectorVersion) < 0) {
    return errors::Errorf("{} is Vector {}; managed forwarding needs {} or newer", taken, *version,
                          kMinimumVectorVersion);
  }
  return VectorBinary{taken, *version};
}

Status DefaultValidateVectorConfig(const std::string& vector, const std::string& config) {
  std::string output;
  if (Status s = RunVectorCommand(vector, {"validate", "--skip-healthchecks", config}, output);
      !s) {
    return errors::Errorf("vector validate failed for {}: {}", config, sys::TrimSpace(output));
  }
  return {};
}

Status preflightVectorConfig(const std::string& vector, const fs::path& parent,
                             RenderOptions options) {
  std::string pattern = (parent / ".vector-preflight-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return sys::ErrnoError(errno, "mkdir", pattern);
  const fs::path dir = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  const fs::path data = dir / "vector-data";
  if (::mkdir(data.c_str(), 0700) != 0) return sys::ErrnoError(errno, "mkdir", data);
  const fs::path secrets = dir / "vector-secrets.json";
  // Only the key's form matters here: nothing is sent.
  const std::string placeholder = fmt::format("{}preflight", wispen::morvellan::DeviceKeyPrefix());
  if (Status s = sys::WriteFile(secrets, wispen::morvellan::SecretsFileContent(placeholder), 0600);
      !s) {
    return s;
  }
  options.SecretsFile = secrets.string();
  options.DataDir = data.string();
  auto text = RenderVectorConfig(options);
  if (!text) return text.error();
  const fs::path config = dir / "vector.toml";
  if (Status s = sys::WriteFile(config, *text, 0600); !s) return s;
  return ValidateVectorConfig(vector, config.string());
}

Status preValidateVectorConfig(const std::string& vector, const fs::path& target,
                               std::string_view text) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string pattern = (folder / ".vector-validate-XXXXXX.toml").string();
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) return sys::ErrnoError(errno, "create", pattern);
  const fs::path file = pattern;
  struct Cleanup {
    fs::path file;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(file, ec);
    }
  } cleanup{file};
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return sys::ErrnoError(err, "write", file);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return sys::ErrnoError(errno, "close", file);
  return ValidateVectorConfig(vector, file.string());
}

}  // namespace wispen::endpoint::morvellan
