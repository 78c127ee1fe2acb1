#include "pkg/morvellanobserve/accounthome/accounthome.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/sys/sys.h"

namespace wispen::morvellanobserve::accounthome {

Result<std::string> DefaultLookup() {
  std::string home = sys::GetenvOr("HOME");
  if (!home.empty() && home.front() == '/') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return errors::Wrap(sys::ErrnoError(rc, "getpwuid"), "home directory is not known");
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return errors::Errorf("home directory is not known: user {} has no password entry",
                          static_cast<long>(::geteuid()));
  }
  return std::string(found->pw_dir);
}

}  // namespace wispen::morvellanobserve::accounthome
