#include "lib/sys/standin/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "lib/sys/sys.h"

namespace wispen::sys::standin {

std::string DefaultPlatform() { return std::string(kLinux); }

bool DefaultIsSuperuser() { return ::geteuid() == 0; }

Result<Account> DefaultCurrentAccount() {
  uid_t uid = ::geteuid();
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  Account account{std::to_string(uid), ""};
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    account.name = found->pw_name;
  } else {
    account.name = sys::GetenvOr("USER");
  }
  if (account.name.empty()) return errors::Errorf("no account name is known for uid {}", uid);
  return account;
}

// The replaceable entry points declared in platform.h, defined once here
// rather than in every file that includes it.
std::function<std::string()> Platform = DefaultPlatform;
std::function<bool()> IsSuperuser = DefaultIsSuperuser;
std::function<Result<Account>()> CurrentAccount = DefaultCurrentAccount;

}  // namespace wispen::sys::standin
