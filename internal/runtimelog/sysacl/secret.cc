// Owner-only secret files and directories: files are created with their
// protected descriptor from the first byte and renamed into place.
#include <unistd.h>

#include "internal/runtimelog/sysacl/sysacl.h"
#include "internal/runtimelog/sysacl/sysacl_detail.h"

namespace wispen::runtimelog::sysacl {
namespace {

std::vector<ACE> SecretFileDACL() {
  return {ACE{0, 0, kFullControl, std::string(winsec::kSidSystem)},
          ACE{0, 0, kFullControl, std::string(winsec::kSidAdministrators)}};
}

std::vector<ACE> ReadableSecretFileDACL(std::string_view reader) {
  auto out = SecretFileDACL();
  out.push_back(ACE{0, 0, kGenericFileRead, std::string(reader)});
  return out;
}

}  // namespace

namespace detail {

Result<std::string> currentUserSID() {
  std::string sid = winsec::Current().CurrentUserSid();
  if (sid.empty()) return winsec::WinError(winsec::kErrorNoneMapped, "GetTokenInformation");
  return sid;
}

Status writeProtectedFile(const std::string& path, std::string_view bytes,
                          const std::string& sddl) {
  auto sd = winsec::ParseSddl(sddl);
  if (!sd) return errors::Wrap(sd.error(), "build the security descriptor");
  auto& m = winsec::Current();
  std::string dir = DirName(path);
  std::string base = BaseName(path);
  std::string tmp;
  winsec::Handle h = 0;
  for (int n = 0;; ++n) {
    tmp = JoinPath(dir, fmt::format(".{}.{}.{}.tmp", base, ::getpid(), n));
    winsec::CreateOptions o;
    o.access = winsec::kGenericWrite;
    o.share = 0;
    o.disposition = winsec::Disposition::kCreateNew;
    o.security = *sd;
    auto created = m.CreateFile(tmp, o);
    if (created) {
      h = *created;
      break;
    }
    int code = winsec::CodeOf(created.error());
    bool exists = code == winsec::kErrorFileExists || code == winsec::kErrorAlreadyExists;
    if (!exists || n >= 16) return winsec::WinError(code, "create", tmp);
  }
  FileHandle file(h);
  if (auto s = m.WriteFile(h, bytes); !s) {
    (void)file.Close();
    (void)m.DeleteFile(tmp);
    return s;
  }
  if (auto s = file.Close(); !s) {
    (void)m.DeleteFile(tmp);
    return s;
  }
  if (auto s = m.MoveFileReplacing(tmp, path); !s) {
    (void)m.DeleteFile(tmp);
    return s;
  }
  return {};
}

Status resetUserPrivate(const std::string& dir, const std::vector<ACE>& parent) {
  auto names = listDir(dir);
  if (!names) return names.error();
  std::vector<Error> failures;
  for (const auto& name : *names) {
    std::string path = JoinPath(dir, name);
    auto opened = openNoFollow(path);
    if (!opened) {
      if (winsec::IsNotFound(opened.error())) continue;
      failures.push_back(errors::Wrap(opened.error(), "open {}", path));
      continue;
    }
    if (opened->IsLink()) {
      bool dir_link = opened->IsDir();
      (void)opened->handle.Close();
      auto s = removeEntry(path, dir_link);
      if (!s && !winsec::IsNotFound(s.error())) {
        failures.push_back(errors::Wrap(s.error(), "remove the link {}", path));
      }
      continue;
    }
    bool is_dir = opened->IsDir();
    if (!is_dir && opened->links > 1) continue;  // its other names keep their own grants
    auto inherited = InheritedDACL(parent, is_dir);
    auto s = setDACL(opened->handle.get(), false, inherited);
    (void)opened->handle.Close();
    if (!s) {
      failures.push_back(errors::Wrap(s.error(), "secure {}", path));
      continue;
    }
    if (is_dir) {
      if (auto w = resetUserPrivate(path, inherited); !w) failures.push_back(w.error());
    }
  }
  if (failures.empty()) return {};
  return failures.size() == 1 ? failures.front() : errors::Join(std::move(failures));
}

}  // namespace detail

Status WriteSecretFile(const std::string& path, std::string_view bytes) {
  return detail::writeProtectedFile(path, bytes,
                                    SDDL(winsec::kSidAdministrators, true, SecretFileDACL()));
}

Status WriteReadableSecretFile(const std::string& path, std::string_view bytes,
                               std::string_view reader_sid) {
  return detail::writeProtectedFile(
      path, bytes, SDDL(winsec::kSidAdministrators, true, ReadableSecretFileDACL(reader_sid)));
}

Status SetReadableSecretFileDACL(const std::string& path, std::string_view reader_sid) {
  auto opened = detail::openNoFollow(path);
  if (!opened) return opened.error();
  if (opened->IsDir() || opened->IsLink()) return errors::Errorf("{} is not a regular file", path);
  return detail::setDACL(opened->handle.get(), true, ReadableSecretFileDACL(reader_sid));
}

bool IsSecretFile(const std::string& path) {
  auto read = detail::readObject(path);
  return read && read->obj.isProtected && !read->obj.noDACL && read->obj.aces == SecretFileDACL();
}

Status DefaultSecureSecretDir(const std::string& dir) {
  return detail::withPrivileges([&]() -> Status {
    auto handle = detail::ensureRealDir(dir);
    if (!handle) return handle.error();
    if (auto s = detail::setSecurity(handle->get(), true, SecretDirDACL()); !s) {
      return errors::Wrap(s.error(), "secure {}", dir);
    }
    (void)handle->Close();
    return detail::resetRestricted(dir, SecretDirDACL(), "");
  });
}

Status WriteUserSecretFile(const std::string& path, std::string_view bytes) {
  auto user = detail::currentUserSID();
  if (!user) return errors::Wrap(user.error(), "read this account's SID");
  std::vector<ACE> aces = {ACE{0, 0, kFullControl, *user},
                           ACE{0, 0, kFullControl, std::string(winsec::kSidSystem)}};
  return detail::writeProtectedFile(path, bytes, SDDL("", true, aces).substr(2));
}

Status SecureUserSecretDir(const std::string& dir) {
  auto user = detail::currentUserSID();
  if (!user) return errors::Wrap(user.error(), "read this account's SID");
  std::vector<ACE> aces = {ACE{0, kOI | kCI, kFullControl, *user},
                           ACE{0, kOI | kCI, kFullControl, std::string(winsec::kSidSystem)}};
  auto handle = detail::ensureRealDir(dir);
  if (!handle) return handle.error();
  if (auto s = detail::setDACL(handle->get(), true, aces); !s) {
    return errors::Wrap(s.error(), "secure {}", dir);
  }
  (void)handle->Close();
  return detail::resetUserPrivate(dir, aces);
}

}  // namespace wispen::runtimelog::sysacl
