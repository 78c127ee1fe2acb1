// The restricted log directory: only SYSTEM, Administrators and the log
// readers group may reach it, the group only to read.
#include "internal/runtimelog/sysacl/sysacl.h"
#include "internal/runtimelog/sysacl/sysacl_detail.h"

namespace wispen::runtimelog::sysacl {
namespace {

std::string LinkProblem(const std::string& path) {
  return path + " is a link, so writes to it land wherever it points";
}

}  // namespace

bool LooksRestricted(const std::string& dir, std::string_view group_sid) {
  if (group_sid.empty()) return false;
  auto read = detail::readObject(dir);
  return read && !read->link && read->obj.isProtected && !read->obj.noDACL &&
         !read->obj.aces.empty() && RestrictedProblems(read->obj, group_sid, false).empty();
}

Inspection InspectRestrictedLogDir(const std::string& dir, std::string_view base,
                                   std::string_view group_sid) {
  Inspection out;
  auto read = detail::readObject(dir);
  if (!read) {
    out.err = read.error();
    return out;
  }
  if (read->link) {
    out.problems.push_back(LinkProblem(dir));
    return out;
  }
  if (!read->obj.isProtected) out.problems.push_back(dir + ": inherits entries from its parent");
  for (auto& p : RestrictedProblems(read->obj, group_sid, false))
    out.problems.push_back(dir + ": " + p);
  auto names = detail::listDir(dir);
  if (!names) {
    out.err = names.error();
    return out;
  }
  std::string lock_name = detail::normPath(std::string(base) + ".lock");
  for (const auto& name : *names) {
    std::string path = detail::JoinPath(dir, name);
    bool is_lock = detail::normPath(name) == lock_name;
    auto entry = detail::readObject(path);
    if (!entry) {
      if (winsec::IsNotFound(entry.error())) continue;
      // The inspecting account may not be allowed to read the lock file.
      if (is_lock && winsec::CodeOf(entry.error()) == winsec::kErrorAccessDenied) continue;
      out.err = entry.error();
      return out;
    }
    if (entry->link) {
      out.problems.push_back(LinkProblem(path));
      continue;
    }
    for (auto& p : RestrictedProblems(entry->obj, group_sid, is_lock)) {
      out.problems.push_back(path + ": " + p);
    }
  }
  return out;
}

Result<FileHandle> CreateRestrictedFile(const std::string& path, bool is_protected) {
  std::string sddl = is_protected
                         ? SDDL(winsec::kSidAdministrators, true,
                                {ACE{0, 0, kFullControl, std::string(winsec::kSidSystem)},
                                 ACE{0, 0, kFullControl, std::string(winsec::kSidAdministrators)}})
                         : "O:" + std::string(winsec::kSidAdministrators);
  auto sd = winsec::ParseSddl(sddl);
  if (!sd) return errors::Wrap(sd.error(), "build the security descriptor");
  winsec::CreateOptions o;
  o.access = winsec::kGenericRead | winsec::kGenericWrite;
  o.share = winsec::kFileShareRead | winsec::kFileShareWrite;
  o.disposition = winsec::Disposition::kCreateNew;
  o.security = *sd;
  auto h = winsec::Current().CreateFile(path, o);
  if (!h) return winsec::WinError(winsec::CodeOf(h.error()), "create", path);
  return FileHandle(*h);
}

Status SecureRestrictedLogDir(const std::string& dir, std::string_view group_sid,
                              std::string_view base) {
  return detail::withPrivileges([&]() -> Status {
    auto handle = detail::ensureRealDir(dir);
    if (!handle) return handle.error();
    auto dacl = RestrictedLogDirDACL(group_sid);
    if (auto s = detail::setSecurity(handle->get(), true, dacl); !s) {
      return errors::Wrap(s.error(), "secure {}", dir);
    }
    (void)handle->Close();
    return detail::resetRestricted(dir, dacl, base);
  });
}

Status ResetRestrictedFile(const std::string& path, std::string_view group_sid) {
  return detail::withPrivileges([&]() -> Status {
    auto opened = detail::openNoFollow(path);
    if (!opened) return opened.error();
    if (opened->IsDir() || opened->IsLink() || opened->links > 1) {
      return errors::Errorf("{} is not a plain file", path);
    }
    return detail::setSecurity(opened->handle.get(), false,
                               InheritedDACL(RestrictedLogDirDACL(group_sid), false));
  });
}

Status ResetLogDirToShared(const std::string& dir) {
  return detail::withPrivileges(
      [&]() -> Status { return detail::resetRestricted(dir, LogDirDACL(), ""); });
}

}  // namespace wispen::runtimelog::sysacl
