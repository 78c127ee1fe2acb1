#include "internal/runtimelog/sysacl/sysacl.h"

#include <charconv>

#include "internal/runtimelog/sysacl/sysacl_detail.h"
#include "lib/sys/sys.h"

namespace wispen::runtimelog::sysacl {
namespace {

bool IsCreatorSID(std::string_view sid) {
  return sid == winsec::kSidCreatorOwner || sid == winsec::kSidCreatorGroup;
}

bool IsOrdinarySID(std::string_view sid) {
  return sid == winsec::kSidEveryone || sid == winsec::kSidInteractive ||
         sid == winsec::kSidAuthenticatedUsers || sid == winsec::kSidUsers;
}

ACE Allow(std::string_view sid, uint32_t mask, uint8_t flags) {
  return ACE{0, flags, mask, std::string(sid)};
}

std::string FlagLetters(uint8_t flags) {
  std::string out;
  if (flags & kOI) out += "OI";
  if (flags & kCI) out += "CI";
  if (flags & kNP) out += "NP";
  if (flags & kIO) out += "IO";
  if (flags & kID) out += "ID";
  return out;
}

}  // namespace

bool IsPrivilegedSID(std::string_view sid) {
  return sid == winsec::kSidSystem || sid == winsec::kSidAdministrators ||
         sid == winsec::kSidTrustedInstaller;
}

std::vector<ACE> TreeDACL() {
  return {Allow(winsec::kSidSystem, kFullControl, kOI | kCI),
          Allow(winsec::kSidAdministrators, kFullControl, kOI | kCI),
          Allow(winsec::kSidUsers, kReadExecute, kOI | kCI)};
}

std::vector<ACE> LogDirDACL() {
  auto out = TreeDACL();
  out.push_back(Allow(winsec::kSidInteractive, kReadWrite, kOI | kNP | kIO));
  return out;
}

std::vector<ACE> InheritedDACL(const std::vector<ACE>& parent, bool directory) {
  std::vector<ACE> out;
  for (const ACE& ace : parent) {
    ACE child = ace;
    if (directory) {
      if (ace.Flags & kCI) {
        child.Flags =
            (ace.Flags & kNP) ? kID : static_cast<uint8_t>((ace.Flags & (kOI | kCI)) | kID);
      } else if ((ace.Flags & kOI) && !(ace.Flags & kNP)) {
        child.Flags = kOI | kIO | kID;
      } else {
        continue;
      }
    } else {
      if (!(ace.Flags & kOI)) continue;
      child.Flags = kID;
    }
    out.push_back(std::move(child));
  }
  return out;
}

std::string SDDL(std::string_view owner, bool is_protected, const std::vector<ACE>& aces) {
  std::string out = fmt::format("O:{}D:", owner);
  if (is_protected) out += "P";
  out += "AI";
  for (const ACE& ace : aces) {
    out += fmt::format("({};{};0x{:x};;;{})", ace.Type == 1 ? "D" : "A", FlagLetters(ace.Flags),
                       ace.Mask, ace.SID);
  }
  return out;
}

Result<objectSecurity> ObjectFromSDDL(std::string_view sddl) {
  auto sd = winsec::ParseSddl(sddl);
  if (!sd) return errors::Wrap(sd.error(), "read the security descriptor");
  if (!sd->dacl_present) {
    return errors::Wrap(winsec::WinError(winsec::kErrorObjectNotFound, "GetSecurityInfo"),
                        "read the DACL");
  }
  objectSecurity obj;
  obj.owner = sd->owner;
  obj.isProtected = sd->control & winsec::kSeDaclProtected;
  obj.noDACL = sd->dacl_null;
  for (const auto& a : sd->dacl) obj.aces.push_back(ACE{a.type, a.flags, a.mask, a.sid});
  return obj;
}

std::vector<std::string> Problems(const objectSecurity& obj, ObjectKind kind) {
  std::vector<std::string> out;
  if (!IsPrivilegedSID(obj.owner)) {
    out.push_back(fmt::format("owned by {}, not SYSTEM or Administrators", obj.owner));
  }
  if (obj.noDACL) {
    out.push_back("has no DACL, which grants everyone full control");
    return out;
  }
  uint32_t hold = 0, to_files = 0;
  bool container = false;
  switch (kind) {
    case KindTreeDir:
      hold = dirWriteRights;
      to_files = fileWriteRights;
      container = true;
      break;
    case KindTreeFile:
      hold = fileWriteRights;
      break;
    case KindLogDir:
      hold = dirWriteRights;
      to_files = controlRights;
      container = true;
      break;
    case KindLogFile:
      hold = controlRights;
      break;
  }
  for (const ACE& ace : obj.aces) {
    if (ace.Type == 1 || IsPrivilegedSID(ace.SID) || IsCreatorSID(ace.SID)) continue;
    if (!(ace.Flags & kIO) && (ace.Mask & hold)) {
      out.push_back(
          fmt::format("grants {} rights 0x{:x} it must not hold", ace.SID, ace.Mask & hold));
    }
    if (!container) continue;
    if ((ace.Flags & kOI) && (ace.Mask & to_files)) {
      out.push_back(
          fmt::format("passes {} rights 0x{:x} to new files", ace.SID, ace.Mask & to_files));
    }
    if ((ace.Flags & kCI) && (ace.Mask & dirWriteRights)) {
      out.push_back(fmt::format("passes {} rights 0x{:x} to new subdirectories", ace.SID,
                                ace.Mask & dirWriteRights));
    }
  }
  return out;
}

bool CanAppend(const std::vector<ACE>& aces, bool no_dacl, bool new_files) {
  if (no_dacl) return true;
  constexpr uint32_t kWriteData = 0x2, kAppendData = 0x4;
  constexpr uint32_t kGenericWrite = 0x40000000, kGenericAll = 0x10000000;
  bool result = false;
  for (const ACE& ace : aces) {
    if (!IsOrdinarySID(ace.SID)) continue;
    if (new_files ? !(ace.Flags & kOI) : (ace.Flags & kIO)) continue;
    if (ace.Type == 1) {
      if (ace.Mask & (kGenericWrite | kGenericAll | kWriteData | kAppendData)) return false;
      continue;
    }
    if ((ace.Mask & (kWriteData | kAppendData)) == (kWriteData | kAppendData) ||
        (ace.Mask & (kGenericWrite | kGenericAll))) {
      result = true;
    }
  }
  return result;
}

bool IsLogFamily(std::string_view name, std::string_view base) {
  if (sys::EqualFold(name, base)) return true;
  if (name.size() == base.size() + 5 && sys::EqualFold(name.substr(0, base.size()), base) &&
      sys::EqualFold(name.substr(base.size()), ".lock")) {
    return true;
  }
  if (name.size() <= base.size() + 1) return false;
  if (!sys::EqualFold(name.substr(0, base.size()), base) || name[base.size()] != '.') return false;
  std::string_view rest = name.substr(base.size() + 1);
  if (rest.front() == '+' || rest.front() == '-') rest.remove_prefix(1);
  if (rest.empty()) return false;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  return ec == std::errc() && ptr == rest.data() + rest.size();
}

std::vector<ACE> SecretDirDACL() {
  return {Allow(winsec::kSidSystem, kFullControl, kOI | kCI),
          Allow(winsec::kSidAdministrators, kFullControl, kOI | kCI)};
}

std::vector<ACE> RestrictedLogDirDACL(std::string_view group_sid) {
  auto out = SecretDirDACL();
  if (!group_sid.empty()) out.push_back(Allow(group_sid, kReadExecute, kOI | kCI));
  return out;
}

std::vector<std::string> RestrictedProblems(const objectSecurity& obj, std::string_view group_sid,
                                            bool strict) {
  std::vector<std::string> out;
  if (!IsPrivilegedSID(obj.owner)) {
    out.push_back(fmt::format("owned by {}, not SYSTEM or Administrators", obj.owner));
  }
  if (obj.noDACL) {
    out.push_back("has no DACL, which grants everyone full control");
    return out;
  }
  for (const ACE& ace : obj.aces) {
    if (ace.Type == 1 || IsPrivilegedSID(ace.SID) || IsCreatorSID(ace.SID)) continue;
    bool is_group = !group_sid.empty() && sys::EqualFold(ace.SID, group_sid);
    if (!is_group || strict) {
      if (ace.Mask != 0) {
        out.push_back(fmt::format(
            "grants {} access (0x{:x}) to a log only SYSTEM, Administrators and the readers group "
            "may reach",
            ace.SID, ace.Mask));
      }
    } else if (ace.Mask & dirWriteRights) {
      out.push_back(fmt::format("grants the log readers group {} rights 0x{:x} beyond reading",
                                ace.SID, ace.Mask & dirWriteRights));
    }
  }
  return out;
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_ = o.h_;
    o.h_ = 0;
  }
  return *this;
}

FileHandle::~FileHandle() { (void)Close(); }

Status FileHandle::Close() {
  if (h_ == 0) return {};
  winsec::Handle h = h_;
  h_ = 0;
  return winsec::Current().CloseHandle(h);
}

// The replaceable entry points declared in sysacl.h, defined once here
// rather than in every file that includes it.
std::function<Status(const std::string&)> SecureSecretDir = DefaultSecureSecretDir;

}  // namespace wispen::runtimelog::sysacl
