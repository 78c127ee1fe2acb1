#include "lib/testutil/testutil.h"
#include "lib/testutil/ports.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

namespace wispen::testutil {
namespace {

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void PutEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  // localtime_r reads TZ only when the zone is loaded again: without this a
  // zone one test sets (or restores) would not reach the next test.
  if (name == "TZ") ::tzset();
}

// Variables that would let a test see or change the developer's machine.
const char* const kClearedEnv[] = {
    "NO_COLOR",        "TERM",          "WISPEN_TELEMETRY", "DO_NOT_TRACK",
    "AI_AGENT",        "WISPEN_INTERNAL_CHILD", "SUDO_USER", "WISPEN_DEBUG_STACKS_AFTER",
    "WISPEN_HISTORY_DB", "CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",   "XDG_STATE_HOME", "XDG_CACHE_HOME",  "XDG_RUNTIME_DIR",
    "COPILOT_HOME",
};

}  // namespace

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value)
    : name_(name), saved_(GetEnv(name)) {
  PutEnv(name_, value);
}
ScopedEnv::~ScopedEnv() { PutEnv(name_, saved_); }

TempDirectory::TempDirectory() {
  std::string tmpl = (fs::temp_directory_path() / "wispen-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) std::abort();
  path_ = made;
}

TempDirectory::~TempDirectory() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

void TempHomeTest::SetUp() {
  root_.emplace();
  std::error_code ec;
  fs::create_directories(Home(), ec);
  fs::create_directories(ProgramData(), ec);
  fs::create_directories(TempDir(), ec);
  fs::create_directories(root_->path() / "work", ec);
  SetEnv("HOME", Home().string());
  SetEnv("ProgramData", ProgramData().string());
  SetEnv("TMPDIR", TempDir().string());
  for (const char* name : kClearedEnv) SetEnv(name, std::nullopt);
  saved_cwd_ = fs::current_path(ec);
  fs::current_path(root_->path() / "work", ec);
}

void TempHomeTest::TearDown() {
  std::error_code ec;
  if (!saved_cwd_.empty()) fs::current_path(saved_cwd_, ec);
  for (auto& [name, value] : saved_env_) PutEnv(name, value);
  saved_env_.clear();
  root_.reset();
}

void TempHomeTest::SetEnv(const char* name, std::optional<std::string> value) {
  if (!saved_env_.count(name)) saved_env_[name] = GetEnv(name);
  PutEnv(name, value);
}

void WriteFileOrDie(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << "cannot write " << path;
  out << bytes;
}

std::string ReadFileOrDie(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {

// Writes `text` to a file of /proc/self; false when it cannot.
bool WriteProcSelf(const char* name, const std::string& text) {
  std::ofstream out(std::string("/proc/self/") + name);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

Status EnterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const int first = errno;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return errors::Errorf("unshare the network namespace: {}; as a user namespace: {}",
                            std::strerror(first), std::strerror(errno));
    }
    if (!WriteProcSelf("setgroups", "deny") ||
        !WriteProcSelf("uid_map", fmt::format("{0} {0} 1", uid)) ||
        !WriteProcSelf("gid_map", fmt::format("{0} {0} 1", gid))) {
      return errors::New("map the account into the new user namespace");
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Errorf("socket: {}", std::strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  const int err = errno;
  ::close(fd);
  if (!up) return errors::Errorf("bring the loopback interface up: {}", std::strerror(err));
  return {};
}

}  // namespace wispen::testutil
