// Opening, reading and rewriting descriptors, the privileged thread, and the
// repairs of the system tree and of the shared log directory.
#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

#include "internal/runtimelog/sysacl/sysacl.h"
#include "internal/runtimelog/sysacl/sysacl_detail.h"

namespace wispen::runtimelog::sysacl {
namespace detail {
namespace {

constexpr uint32_t kShareAll =
    winsec::kFileShareRead | winsec::kFileShareWrite | winsec::kFileShareDelete;

Error JoinAll(std::vector<Error> failures) {
  if (failures.size() == 1) return std::move(failures.front());
  return errors::Join(std::move(failures));
}

Result<Opened> OpenWith(const std::string& path, uint32_t access) {
  auto& m = winsec::Current();
  winsec::CreateOptions o;
  o.access = access;
  o.share = kShareAll;
  o.disposition = winsec::Disposition::kOpenExisting;
  o.backup_semantics = true;
  o.open_reparse_point = true;
  auto h = m.CreateFile(path, o);
  if (!h) return winsec::WinError(winsec::CodeOf(h.error()), "open", path);
  Opened out;
  out.handle = FileHandle(*h);
  auto info = m.GetFileInformationByHandle(*h);
  if (!info) {
    (void)out.handle.Close();
    return winsec::WinError(winsec::CodeOf(info.error()), "stat", path);
  }
  out.attributes = info->attributes;
  out.links = info->links;
  return out;
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  out += name;
  return out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, slash));
}

Result<Opened> openNoFollow(const std::string& path) {
  return OpenWith(path, winsec::kReadControl | winsec::kWriteDac | winsec::kWriteOwner);
}

Status removeEntry(const std::string& path, bool directory) {
  auto& m = winsec::Current();
  return directory ? m.RemoveDirectory(path) : m.DeleteFile(path);
}

Result<FileHandle> ensureRealDir(const std::string& path) {
  auto& m = winsec::Current();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto opened = openNoFollow(path);
    if (!opened) {
      if (!winsec::IsNotFound(opened.error())) return errors::Wrap(opened.error(), "open {}", path);
      // Create the directory and its parents; one that already exists is fine.
      std::vector<std::string> chain;
      for (std::string p = path; !p.empty();) {
        chain.push_back(p);
        std::string parent = DirName(p);
        if (parent == p || parent == "." || parent == "/") break;
        p = parent;
      }
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto s = m.CreateDirectory(*it);
        if (!s && winsec::CodeOf(s.error()) != winsec::kErrorAlreadyExists) {
          return errors::Wrap(s.error(), "create {}", path);
        }
      }
      continue;
    }
    if (opened->IsDir() && !opened->IsLink()) return std::move(opened->handle);
    if (!opened->IsLink()) return errors::Errorf("{} exists and is not a directory", path);
    bool dir_link = opened->IsDir();
    (void)opened->handle.Close();
    auto s = removeEntry(path, dir_link);
    if (!s && !winsec::IsNotFound(s.error())) {
      return errors::Wrap(s.error(), "{} is a link and could not be removed", path);
    }
  }
  return errors::Errorf("{} kept changing while it was being secured", path);
}

Result<objectSecurity> objectFromHandle(winsec::Handle handle) {
  auto sd = winsec::Current().GetSecurityInfo(
      handle, winsec::kOwnerSecurityInformation | winsec::kDaclSecurityInformation);
  if (!sd) return errors::Wrap(sd.error(), "read the security descriptor");
  objectSecurity obj;
  obj.owner = sd->owner;
  obj.isProtected = sd->control & winsec::kSeDaclProtected;
  if (!sd->dacl_present) {
    return errors::Wrap(winsec::WinError(winsec::kErrorObjectNotFound, "GetSecurityDescriptorDacl"),
                        "read the DACL");
  }
  if (sd->dacl_null) {
    obj.noDACL = true;
    return obj;
  }
  for (const auto& a : sd->dacl) {
    ACE ace{a.type, a.flags, a.mask, {}};
    if (a.type == winsec::kAccessAllowedAceType || a.type == winsec::kAccessDeniedAceType) {
      ace.SID = a.sid;
    }
    obj.aces.push_back(std::move(ace));
  }
  return obj;
}

Result<ReadResult> readObject(const std::string& path) {
  auto opened = OpenWith(path, winsec::kReadControl | winsec::kFileReadAttributes);
  if (!opened) return opened.error();
  auto obj = objectFromHandle(opened->handle.get());
  if (!obj) return obj.error();
  return ReadResult{std::move(*obj), opened->IsLink()};
}

namespace {

Status SetWith(winsec::Handle handle, uint32_t info, std::string sddl, bool is_protected) {
  auto sd = winsec::ParseSddl(sddl);
  if (!sd) return errors::Wrap(sd.error(), "build the security descriptor");
  info |= is_protected ? winsec::kProtectedDaclSecurityInformation
                       : winsec::kUnprotectedDaclSecurityInformation;
  return winsec::Current().SetKernelObjectSecurity(handle, info, *sd);
}

}  // namespace

Status setSecurity(winsec::Handle handle, bool is_protected, const std::vector<ACE>& aces) {
  return SetWith(handle, winsec::kOwnerSecurityInformation | winsec::kDaclSecurityInformation,
                 SDDL(winsec::kSidAdministrators, is_protected, aces), is_protected);
}

Status setDACL(winsec::Handle handle, bool is_protected, const std::vector<ACE>& aces) {
  return SetWith(handle, winsec::kDaclSecurityInformation, SDDL("", is_protected, aces).substr(2),
                 is_protected);
}

Status withPrivileges(const std::function<Status()>& work) {
  std::promise<Status> slot;
  auto result = slot.get_future();
  // The impersonation and the privileges stay on this one thread; it ends
  // with the call, so a thread whose revert failed is never reused.
  std::thread worker([&work, &slot] {
    auto& m = winsec::Current();
    if (!m.ImpersonateSelf()) {
      slot.set_value(work());
      return;
    }
    if (auto token = m.OpenThreadToken()) {
      for (std::string_view name :
           {"SeRestorePrivilege", "SeTakeOwnershipPrivilege", "SeBackupPrivilege"}) {
        (void)m.AdjustTokenPrivilege(*token, name);
      }
      (void)m.CloseHandle(*token);
    }
    Status done = work();
    auto reverted = m.RevertToSelf();
    if (!reverted) {
      std::vector<Error> parts;
      if (!done) parts.push_back(done.error());
      parts.push_back(errors::Wrap(reverted.error(), "revert impersonation"));
      slot.set_value(JoinAll(std::move(parts)));
      return;
    }
    slot.set_value(std::move(done));
  });
  worker.join();
  return result.get();
}

std::string normPath(std::string_view path) {
  // Clean: unify separators, drop "." and empty components, resolve "..".
  bool absolute = !path.empty() && (path.front() == '/' || path.front() == '\\');
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  flush();
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::set<std::string> skipSet(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) {
    if (!p.empty()) out.insert(normPath(p));
  }
  return out;
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  auto names = winsec::Current().ListDirectory(dir);
  if (!names) return names.error();
  std::sort(names->begin(), names->end());
  return names;
}

Status walkTree(const std::string& dir, const std::vector<ACE>& parent,
                const std::set<std::string>& skip) {
  auto names = listDir(dir);
  if (!names) return names.error();
  std::vector<Error> failures;
  for (const auto& name : *names) {
    std::string path = JoinPath(dir, name);
    if (skip.count(normPath(path))) continue;
    auto opened = openNoFollow(path);
    if (!opened) {
      if (winsec::IsNotFound(opened.error())) continue;
      failures.push_back(errors::Wrap(opened.error(), "open {}", path));
      continue;
    }
    if (opened->IsLink() || (!opened->IsDir() && opened->links > 1)) {
      bool dir_link = opened->IsLink() && opened->IsDir();
      (void)opened->handle.Close();
      auto s = removeEntry(path, dir_link);
      if (!s && !winsec::IsNotFound(s.error())) {
        failures.push_back(errors::Wrap(s.error(), "remove the link {}", path));
      }
      continue;
    }
    bool is_dir = opened->IsDir();
    std::vector<ACE> own;
    bool failed = false;
    auto obj = objectFromHandle(opened->handle.get());
    if (!obj) {
      failures.push_back(errors::Wrap(obj.error(), "secure {}", path));
      failed = true;
    } else {
      own = obj->aces;
      if (!Problems(*obj, is_dir ? KindTreeDir : KindTreeFile).empty()) {
        auto s = setSecurity(opened->handle.get(), false, InheritedDACL(parent, is_dir));
        if (s) {
          auto again = objectFromHandle(opened->handle.get());
          if (again) {
            own = again->aces;
          } else {
            s = again.error();
          }
        }
        if (!s) {
          failures.push_back(errors::Wrap(s.error(), "secure {}", path));
          failed = true;
        }
      }
    }
    (void)opened->handle.Close();
    if (is_dir && !failed) {
      if (auto s = walkTree(path, own, skip); !s) failures.push_back(s.error());
    }
  }
  if (failures.empty()) return {};
  return JoinAll(std::move(failures));
}

Status resetRestricted(const std::string& dir, const std::vector<ACE>& parent,
                       std::string_view base) {
  auto names = listDir(dir);
  if (!names) return names.error();
  std::vector<Error> failures;
  std::string lock_name = std::string(base) + ".lock";
  for (const auto& name : *names) {
    std::string path = JoinPath(dir, name);
    bool family = !base.empty() && IsLogFamily(name, base);
    auto opened = openNoFollow(path);
    if (!opened) {
      if (winsec::IsNotFound(opened.error())) continue;
      failures.push_back(errors::Wrap(opened.error(), "open {}", path));
      continue;
    }
    bool is_dir = opened->IsDir();
    if (opened->IsLink() || (!is_dir && opened->links > 1 && family)) {
      bool dir_link = opened->IsLink() && is_dir;
      (void)opened->handle.Close();
      auto s = removeEntry(path, dir_link);
      if (!s && !winsec::IsNotFound(s.error())) {
        failures.push_back(errors::Wrap(s.error(), "remove the link {}", path));
      }
      continue;
    }
    if (!is_dir && opened->links > 1) continue;  // another name keeps it; not ours to change
    Status s;
    bool is_lock =
        family && name.size() == lock_name.size() && normPath(name) == normPath(lock_name);
    std::vector<ACE> inherited = InheritedDACL(parent, is_dir);
    if (is_lock) {
      s = setSecurity(opened->handle.get(), true,
                      {ACE{0, 0, kFullControl, std::string(winsec::kSidSystem)},
                       ACE{0, 0, kFullControl, std::string(winsec::kSidAdministrators)}});
    } else {
      s = setSecurity(opened->handle.get(), false, inherited);
    }
    (void)opened->handle.Close();
    if (!s) {
      failures.push_back(errors::Wrap(s.error(), "secure {}", path));
      continue;
    }
    if (is_dir) {
      if (auto w = resetRestricted(path, inherited, ""); !w) failures.push_back(w.error());
    }
  }
  if (failures.empty()) return {};
  return JoinAll(std::move(failures));
}

}  // namespace detail

Status SecureSystemTree(const std::string& root, const std::vector<std::string>& skip) {
  return detail::withPrivileges([&]() -> Status {
    auto dir = detail::ensureRealDir(root);
    if (!dir) return dir.error();
    if (auto s = detail::setSecurity(dir->get(), true, TreeDACL()); !s) {
      return errors::Wrap(s.error(), "secure {}", root);
    }
    (void)dir->Close();
    return detail::walkTree(root, TreeDACL(), detail::skipSet(skip));
  });
}

Status SecureLogDir(const std::string& dir, std::string_view base) {
  return detail::withPrivileges([&]() -> Status {
    auto handle = detail::ensureRealDir(dir);
    if (!handle) return handle.error();
    if (auto s = detail::setSecurity(handle->get(), true, LogDirDACL()); !s) {
      return errors::Wrap(s.error(), "secure {}", dir);
    }
    (void)handle->Close();
    auto names = detail::listDir(dir);
    if (!names) return names.error();
    auto file_dacl = InheritedDACL(LogDirDACL(), false);
    std::vector<Error> failures;
    for (const auto& name : *names) {
      std::string path = detail::JoinPath(dir, name);
      auto opened = detail::openNoFollow(path);
      if (!opened) {
        if (winsec::IsNotFound(opened.error())) continue;
        failures.push_back(errors::Wrap(opened.error(), "open {}", path));
        continue;
      }
      bool family = IsLogFamily(name, base);
      bool remove = opened->IsLink() || (family && !opened->IsDir() && opened->links > 1);
      if (remove) {
        bool dir_link = opened->IsLink() && opened->IsDir();
        (void)opened->handle.Close();
        auto s = detail::removeEntry(path, dir_link);
        if (!s && !winsec::IsNotFound(s.error())) {
          failures.push_back(errors::Wrap(s.error(), "remove the link {}", path));
        }
        continue;
      }
      if (!family || opened->IsDir()) continue;
      if (auto s = detail::setSecurity(opened->handle.get(), false, file_dacl); !s) {
        failures.push_back(errors::Wrap(s.error(), "secure {}", path));
      }
    }
    if (failures.empty()) return {};
    return failures.size() == 1 ? failures.front() : errors::Join(std::move(failures));
  });
}

Inspection InspectLogDir(const std::string& dir, std::string_view base) {
  Inspection out;
  auto read = detail::readObject(dir);
  if (!read) {
    out.err = read.error();
    return out;
  }
  if (read->link) {
    out.problems.push_back(dir + " is a link, so writes to it land wherever it points");
    return out;
  }
  for (auto& p : Problems(read->obj, KindLogDir)) out.problems.push_back(dir + ": " + p);
  out.appendable = CanAppend(read->obj.aces, read->obj.noDACL, true);
  auto names = detail::listDir(dir);
  if (!names) {
    out.err = names.error();
    return out;
  }
  for (const auto& name : *names) {
    if (!IsLogFamily(name, base)) continue;
    std::string path = detail::JoinPath(dir, name);
    auto member = detail::readObject(path);
    if (!member) {
      if (winsec::IsNotFound(member.error())) continue;
      out.err = member.error();
      return out;
    }
    if (member->link) {
      out.problems.push_back(path + " is a link, so writes to it land wherever it points");
      continue;
    }
    for (auto& p : Problems(member->obj, KindLogFile)) out.problems.push_back(path + ": " + p);
    bool live = detail::normPath(name) == detail::normPath(base) ||
                detail::normPath(name) == detail::normPath(std::string(base) + ".lock");
    if (live && !CanAppend(member->obj.aces, member->obj.noDACL, false)) out.appendable = false;
  }
  return out;
}

}  // namespace wispen::runtimelog::sysacl
