#include "lib/sys/winsecurity/winsecurity.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

namespace wispen::sys::winsecurity {
namespace {

std::string_view CodeText(int code) {
  switch (code) {
    case kErrorInvalidFunction:
      return "Incorrect function.";
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorPathNotFound:
      return "The system cannot find the path specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorInvalidHandle:
      return "The handle is invalid.";
    case kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case kErrorNotSupported:
      return "The request is not supported.";
    case kErrorFileExists:
      return "The file exists.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorDirNotEmpty:
      return "The directory is not empty.";
    case kErrorAlreadyExists:
      return "Cannot create a file when that file already exists.";
    case kErrorNoneMapped:
      return "No mapping between account names and security IDs was done.";
    case kErrorInvalidSid:
      return "The security ID structure is invalid.";
    case kErrorInvalidAcl:
      return "The access control list (ACL) structure is invalid.";
    case kErrorObjectNotFound:
      return "Element not found.";
    case kErrorNotAllAssigned:
      return "Not all privileges or groups referenced are assigned to the caller.";
    default:
      return "Unknown error.";
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits a path into its components; "." is dropped and ".." steps back.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(cur);
    }
    cur.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // A drive ("C:") starts a path without a separator before it.
    if (i > 0 || parts[0].back() != ':') out += '/';
    out += parts[i];
  }
  return out.empty() ? "/" : out;
}

// A number for the calling thread that is never reused, so the token state of
// a thread that has ended can never show up on a new one.
uint64_t ThreadNumber() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t mine = next++;
  return mine;
}

std::string Norm(std::string_view path) { return Lower(Join(Components(path))); }

const std::map<std::string_view, std::string_view>& SidAliases() {
  static const auto* aliases = new std::map<std::string_view, std::string_view>{
      {"SY", kSidSystem},       {"BA", kSidAdministrators},     {"BU", kSidUsers},
      {"IU", kSidInteractive},  {"AU", kSidAuthenticatedUsers}, {"WD", kSidEveryone},
      {"CO", kSidCreatorOwner}, {"CG", kSidCreatorGroup}};
  return *aliases;
}

bool ValidSidText(std::string_view sid) {
  if (sid.size() < 5 || sid.substr(0, 2) != "S-") return false;
  int parts = 0;
  size_t i = 2;
  while (i <= sid.size()) {
    size_t j = sid.find('-', i);
    if (j == std::string_view::npos) j = sid.size();
    if (j == i) return false;
    for (size_t k = i; k < j; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(sid[k]))) return false;
    }
    ++parts;
    i = j + 1;
  }
  return parts >= 2;
}

Result<std::string> ParseSid(std::string_view text) {
  if (auto it = SidAliases().find(text); it != SidAliases().end()) return std::string(it->second);
  if (!ValidSidText(text)) return WinError(kErrorInvalidSid, "convert the SID", text);
  return std::string(text);
}

Result<uint8_t> ParseAceFlags(std::string_view text) {
  uint8_t flags = 0;
  static const std::pair<std::string_view, uint8_t> kNames[] = {{"OI", kObjectInheritAce},
                                                                {"CI", kContainerInheritAce},
                                                                {"NP", kNoPropagateInheritAce},
                                                                {"IO", kInheritOnlyAce},
                                                                {"ID", kInheritedAce}};
  while (!text.empty()) {
    bool found = false;
    for (const auto& [name, bit] : kNames) {
      if (text.substr(0, 2) == name) {
        flags |= bit;
        text.remove_prefix(2);
        found = true;
        break;
      }
    }
    if (!found) return WinError(kErrorInvalidParameter, "convert the access entry flags", text);
  }
  return flags;
}

Result<uint32_t> ParseMask(std::string_view text) {
  uint32_t value = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return WinError(kErrorInvalidParameter, "convert the access mask", text);
  }
  return value;
}

Result<Ace> ParseAce(std::string_view body) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t semi = body.find(';', start);
    if (semi == std::string_view::npos) {
      fields.push_back(body.substr(start));
      break;
    }
    fields.push_back(body.substr(start, semi - start));
    start = semi + 1;
  }
  if (fields.size() != 6 || !fields[3].empty() || !fields[4].empty()) {
    return WinError(kErrorInvalidParameter, "convert the access entry", body);
  }
  Ace ace;
  if (fields[0] == "A") {
    ace.type = kAccessAllowedAceType;
  } else if (fields[0] == "D") {
    ace.type = kAccessDeniedAceType;
  } else {
    return WinError(kErrorInvalidParameter, "convert the access entry type", fields[0]);
  }
  auto flags = ParseAceFlags(fields[1]);
  if (!flags) return flags.error();
  ace.flags = *flags;
  auto mask = ParseMask(fields[2]);
  if (!mask) return mask.error();
  ace.mask = *mask;
  auto sid = ParseSid(fields[5]);
  if (!sid) return sid.error();
  ace.sid = *sid;
  return ace;
}

std::string AceFlagText(uint8_t flags) {
  std::string out;
  if (flags & kObjectInheritAce) out += "OI";
  if (flags & kContainerInheritAce) out += "CI";
  if (flags & kNoPropagateInheritAce) out += "NP";
  if (flags & kInheritOnlyAce) out += "IO";
  if (flags & kInheritedAce) out += "ID";
  return out;
}

}  // namespace

Error WinError(int code, std::string_view op, std::string_view path) {
  std::string msg = path.empty() ? fmt::format("{}: {}", op, CodeText(code))
                                 : fmt::format("{} {}: {}", op, path, CodeText(code));
  return Error::FromErrno(code, std::move(msg), nullptr);
}

int CodeOf(const Error& err) { return errors::ErrnoOf(err); }

bool IsNotFound(const Error& err) {
  int code = CodeOf(err);
  return code == kErrorFileNotFound || code == kErrorPathNotFound;
}

Result<SecurityDescriptor> ParseSddl(std::string_view sddl) {
  SecurityDescriptor sd;
  std::string_view rest = sddl;
  if (rest.substr(0, 2) == "O:") {
    rest.remove_prefix(2);
    size_t end = rest.find("D:");
    std::string_view owner = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (owner.empty()) return WinError(kErrorInvalidParameter, "convert the owner", sddl);
    auto sid = ParseSid(owner);
    if (!sid) return sid.error();
    sd.owner = *sid;
  }
  if (rest.empty()) return sd;
  if (rest.substr(0, 2) != "D:") return WinError(kErrorInvalidParameter, "convert", sddl);
  rest.remove_prefix(2);
  sd.dacl_present = true;
  if (rest == "NO_ACCESS_CONTROL") {
    sd.dacl_null = true;
    return sd;
  }
  while (!rest.empty() && rest.front() != '(') {
    if (rest.substr(0, 2) == "AI") {
      sd.control |= kSeDaclAutoInherited;
      rest.remove_prefix(2);
    } else if (rest.substr(0, 2) == "AR") {
      rest.remove_prefix(2);
    } else if (rest.front() == 'P') {
      sd.control |= kSeDaclProtected;
      rest.remove_prefix(1);
    } else {
      return WinError(kErrorInvalidParameter, "convert the DACL flags", sddl);
    }
  }
  while (!rest.empty()) {
    if (rest.front() != '(') return WinError(kErrorInvalidParameter, "convert", sddl);
    size_t close = rest.find(')');
    if (close == std::string_view::npos) return WinError(kErrorInvalidParameter, "convert", sddl);
    auto ace = ParseAce(rest.substr(1, close - 1));
    if (!ace) return ace.error();
    sd.dacl.push_back(std::move(*ace));
    rest.remove_prefix(close + 1);
  }
  return sd;
}

std::string FormatSddl(const SecurityDescriptor& sd) {
  std::string out;
  if (!sd.owner.empty()) out += "O:" + sd.owner;
  if (!sd.dacl_present) return out;
  out += "D:";
  if (sd.dacl_null) return out + "NO_ACCESS_CONTROL";
  if (sd.control & kSeDaclProtected) out += "P";
  if (sd.control & kSeDaclAutoInherited) out += "AI";
  for (const auto& ace : sd.dacl) {
    out += fmt::format("({};{};0x{:x};;;{})", ace.type == kAccessDeniedAceType ? "D" : "A",
                       AceFlagText(ace.flags), ace.mask, ace.sid);
  }
  return out;
}

std::vector<Ace> InheritFrom(const std::vector<Ace>& parent, bool child_is_directory) {
  std::vector<Ace> out;
  for (const Ace& ace : parent) {
    Ace child = ace;
    bool oi = ace.flags & kObjectInheritAce;
    bool ci = ace.flags & kContainerInheritAce;
    bool np = ace.flags & kNoPropagateInheritAce;
    if (child_is_directory) {
      if (ci) {
        child.flags =
            np ? kInheritedAce
               : static_cast<uint8_t>((ace.flags & (kObjectInheritAce | kContainerInheritAce)) |
                                      kInheritedAce);
      } else if (oi && !np) {
        child.flags = kObjectInheritAce | kInheritOnlyAce | kInheritedAce;
      } else {
        continue;
      }
    } else {
      if (!oi) continue;
      child.flags = kInheritedAce;
    }
    out.push_back(std::move(child));
  }
  return out;
}

// ---- The machine ----------------------------------------------------------

namespace {

struct Object {
  enum class Kind { kFile, kDir, kLink } kind = Kind::kFile;
  SecurityDescriptor sd;
  std::string contents;
  // Directory entries keyed by lower-cased name; the value keeps the name.
  std::map<std::string, std::pair<std::string, std::shared_ptr<Object>>> children;
  std::string target;
  bool directory_link = false;
  uint32_t links = 1;
};

struct OpenState {
  std::shared_ptr<Object> object;
  std::string path;  // display path of the entry the handle was opened through
  uint32_t access = 0;
  uint32_t share = 0;
  bool token = false;
  bool locked = false;
};

struct ThreadState {
  bool impersonating = false;
  std::vector<std::string> privileges;
};

struct Failure {
  std::string op;
  std::string path;  // normalised; empty matches any
  int code;
  int times;
};

bool ReadsData(uint32_t access) { return access & (kFileReadData | kGenericRead); }
bool WritesData(uint32_t access) {
  return access & (kFileWriteData | kFileAppendData | kGenericWrite);
}
bool Deletes(uint32_t access) { return access & kDelete; }

}  // namespace

struct Machine::Impl {
  std::mutex mu;
  std::shared_ptr<Object> root = std::make_shared<Object>();
  std::map<Handle, OpenState> handles;
  Handle next_handle = 0x100;
  std::map<uint64_t, ThreadState> threads;
  std::string user_sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
  std::string computer = "WORKSTATION";
  std::string default_owner;  // empty: the current user
  bool process_elevated = false;
  std::map<std::string, std::pair<std::string, int>> accounts;
  std::vector<std::string> calls;
  std::vector<Failure> failures;
  std::map<std::string, std::function<void(Machine&)>> hooks;  // "op path" -> hook

  std::function<void(Machine&)> HookFor(std::string_view op, std::string_view path) {
    auto it = hooks.find(fmt::format("{} {}", op, Norm(path)));
    return it == hooks.end() ? nullptr : it->second;
  }

  Impl() {
    root->kind = Object::Kind::kDir;
    root->sd.owner = std::string(kSidSystem);
    root->sd.dacl_present = true;
    root->sd.dacl = {{kAccessAllowedAceType, kObjectInheritAce | kContainerInheritAce, 0x1F01FF,
                      std::string(kSidSystem)},
                     {kAccessAllowedAceType, kObjectInheritAce | kContainerInheritAce, 0x1F01FF,
                      std::string(kSidAdministrators)},
                     {kAccessAllowedAceType, kObjectInheritAce | kContainerInheritAce, 0x1200A9,
                      std::string(kSidUsers)}};
  }

  void Record(std::string line) { calls.push_back(std::move(line)); }

  std::optional<Error> Injected(std::string_view op, std::string_view path) {
    std::string norm = path.empty() ? std::string() : Norm(path);
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->op == op && (it->path.empty() || it->path == norm)) {
        int code = it->code;
        if (--it->times <= 0) failures.erase(it);
        return WinError(code, op, path);
      }
    }
    return std::nullopt;
  }

  // Finds the directory that holds the last component, following links in the
  // components before it.
  Result<std::shared_ptr<Object>> ParentOf(std::string_view path, int depth = 0) {
    if (depth > 8) return WinError(kErrorPathNotFound, "resolve", path);
    auto parts = Components(path);
    if (parts.empty()) return WinError(kErrorInvalidParameter, "resolve", path);
    std::shared_ptr<Object> cur = root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = cur->children.find(Lower(parts[i]));
      if (it == cur->children.end()) return WinError(kErrorPathNotFound, "resolve", path);
      auto next = it->second.second;
      if (next->kind == Object::Kind::kLink) {
        auto followed = Follow(next, depth + 1);
        if (!followed) return followed.error();
        next = *followed;
      }
      if (next->kind != Object::Kind::kDir) return WinError(kErrorPathNotFound, "resolve", path);
      cur = next;
    }
    return cur;
  }

  Result<std::shared_ptr<Object>> Follow(std::shared_ptr<Object> link, int depth) {
    while (link->kind == Object::Kind::kLink) {
      if (depth > 8) return WinError(kErrorPathNotFound, "resolve", link->target);
      auto parent = ParentOf(link->target, depth + 1);
      if (!parent) return parent.error();
      auto parts = Components(link->target);
      auto it = (*parent)->children.find(Lower(parts.back()));
      if (it == (*parent)->children.end())
        return WinError(kErrorFileNotFound, "resolve", link->target);
      link = it->second.second;
      ++depth;
    }
    return link;
  }

  // The entry itself (not followed), or null when missing.
  std::shared_ptr<Object> Entry(std::string_view path) {
    auto parent = ParentOf(path);
    if (!parent) return nullptr;
    auto parts = Components(path);
    auto it = (*parent)->children.find(Lower(parts.back()));
    return it == (*parent)->children.end() ? nullptr : it->second.second;
  }

  bool ShareConflict(const std::shared_ptr<Object>& obj, uint32_t access, uint32_t share) {
    for (const auto& [_, h] : handles) {
      if (h.object != obj || h.token) continue;
      if (ReadsData(access) && !(h.share & kFileShareRead)) return true;
      if (WritesData(access) && !(h.share & kFileShareWrite)) return true;
      if (Deletes(access) && !(h.share & kFileShareDelete)) return true;
      if (ReadsData(h.access) && !(share & kFileShareRead)) return true;
      if (WritesData(h.access) && !(share & kFileShareWrite)) return true;
      if (Deletes(h.access) && !(share & kFileShareDelete)) return true;
    }
    return false;
  }

  // True when some open handle does not let the object be deleted or renamed over.
  bool HeldWithoutDeleteSharing(const std::shared_ptr<Object>& obj, Handle except) {
    for (const auto& [id, h] : handles) {
      if (id == except || h.object != obj || h.token) continue;
      if (!(h.share & kFileShareDelete)) return true;
    }
    return false;
  }

  bool HeldAtAll(const std::shared_ptr<Object>& obj, Handle except) {
    for (const auto& [id, h] : handles) {
      if (id != except && h.object == obj && !h.token) return true;
    }
    return false;
  }

  SecurityDescriptor NewDescriptor(const std::shared_ptr<Object>& parent, bool directory,
                                   const std::optional<SecurityDescriptor>& given) {
    SecurityDescriptor sd;
    sd.owner = given && !given->owner.empty() ? given->owner
               : default_owner.empty()        ? user_sid
                                              : default_owner;
    sd.dacl_present = true;
    if (given && given->dacl_present) {
      sd.dacl_null = given->dacl_null;
      sd.dacl = given->dacl;
      sd.control = given->control;
    } else {
      sd.dacl = InheritFrom(parent->sd.dacl, directory);
      sd.control = kSeDaclAutoInherited;
    }
    return sd;
  }

  Status Remove(std::string_view path, bool directory_call) {
    auto parent = ParentOf(path);
    if (!parent)
      return WinError(kErrorPathNotFound, directory_call ? "RemoveDirectory" : "DeleteFile", path);
    auto parts = Components(path);
    auto it = (*parent)->children.find(Lower(parts.back()));
    std::string_view op = directory_call ? "RemoveDirectory" : "DeleteFile";
    if (it == (*parent)->children.end()) return WinError(kErrorFileNotFound, op, path);
    auto obj = it->second.second;
    if (obj->kind == Object::Kind::kDir) {
      if (!directory_call) return WinError(kErrorAccessDenied, op, path);
      if (!obj->children.empty()) return WinError(kErrorDirNotEmpty, op, path);
    } else if (directory_call && obj->kind == Object::Kind::kFile) {
      return WinError(kErrorInvalidParameter, op, path);
    }
    if (HeldWithoutDeleteSharing(obj, 0)) return WinError(kErrorSharingViolation, op, path);
    (*parent)->children.erase(it);
    --obj->links;
    Record(fmt::format("{} {}", op, Join(parts)));
    return {};
  }

  Status MoveEntry(std::string_view from, std::string_view to, bool replace, bool posix,
                   Handle except) {
    auto from_parent = ParentOf(from);
    if (!from_parent) return WinError(kErrorPathNotFound, "Rename", from);
    auto from_parts = Components(from);
    auto fit = (*from_parent)->children.find(Lower(from_parts.back()));
    if (fit == (*from_parent)->children.end()) return WinError(kErrorFileNotFound, "Rename", from);
    auto to_parent = ParentOf(to);
    if (!to_parent) return WinError(kErrorPathNotFound, "Rename", to);
    auto to_parts = Components(to);
    std::string key = Lower(to_parts.back());
    auto obj = fit->second.second;
    if (auto tit = (*to_parent)->children.find(key); tit != (*to_parent)->children.end()) {
      auto target = tit->second.second;
      if (target != obj) {
        if (!replace) return WinError(kErrorAlreadyExists, "Rename", to);
        if (target->kind == Object::Kind::kDir) return WinError(kErrorAccessDenied, "Rename", to);
        if (HeldWithoutDeleteSharing(target, except)) {
          return WinError(kErrorSharingViolation, "Rename", to);
        }
        if (!posix && HeldAtAll(target, except)) return WinError(kErrorAccessDenied, "Rename", to);
        --target->links;
      }
    }
    auto name_obj = fit->second;
    (*from_parent)->children.erase(fit);
    name_obj.first = to_parts.back();
    (*to_parent)->children[key] = name_obj;
    Record(fmt::format("Rename {} -> {}", Join(from_parts), Join(to_parts)));
    return {};
  }

  Result<OpenState*> Lookup(Handle h) {
    auto it = handles.find(h);
    if (it == handles.end() || it->second.token) return WinError(kErrorInvalidHandle, "handle");
    return &it->second;
  }
};

Machine::Machine() : impl_(std::make_unique<Impl>()) {}
Machine::~Machine() = default;

Result<Handle> Machine::CreateFile(std::string_view path, const CreateOptions& options) {
  Handle id = 0;
  std::function<void(Machine&)> hook;
  {
    std::lock_guard lock(impl_->mu);
    if (auto e = impl_->Injected("CreateFile", path)) return *e;
    auto parent = impl_->ParentOf(path);
    if (!parent) return WinError(kErrorPathNotFound, "open", path);
    auto parts = Components(path);
    std::string key = Lower(parts.back());
    auto it = (*parent)->children.find(key);
    std::shared_ptr<Object> obj;
    if (it != (*parent)->children.end()) {
      if (options.disposition == Disposition::kCreateNew) {
        return WinError(kErrorFileExists, "open", path);
      }
      obj = it->second.second;
      if (obj->kind == Object::Kind::kLink && !options.open_reparse_point) {
        auto followed = impl_->Follow(obj, 0);
        if (!followed) return WinError(CodeOf(followed.error()), "open", path);
        obj = *followed;
      }
      if (obj->kind == Object::Kind::kDir && !options.backup_semantics) {
        return WinError(kErrorAccessDenied, "open", path);
      }
      if (impl_->ShareConflict(obj, options.access, options.share)) {
        return WinError(kErrorSharingViolation, "open", path);
      }
    } else {
      if (options.disposition == Disposition::kOpenExisting) {
        return WinError(kErrorFileNotFound, "open", path);
      }
      obj = std::make_shared<Object>();
      obj->sd = impl_->NewDescriptor(*parent, false, options.security);
      (*parent)->children[key] = {parts.back(), obj};
      impl_->Record(fmt::format("CreateFile {} {}", Join(parts), FormatSddl(obj->sd)));
    }
    id = impl_->next_handle++;
    impl_->handles[id] = {obj, Join(parts), options.access, options.share, false};
    hook = impl_->HookFor("CreateFile", path);
  }
  if (hook) hook(*this);
  return id;
}

Status Machine::CloseHandle(Handle handle) {
  std::lock_guard lock(impl_->mu);
  if (impl_->handles.erase(handle) == 0) return WinError(kErrorInvalidHandle, "CloseHandle");
  return {};
}

Result<FileInformation> Machine::GetFileInformationByHandle(Handle handle) {
  std::lock_guard lock(impl_->mu);
  auto h = impl_->Lookup(handle);
  if (!h) return h.error();
  if (auto e = impl_->Injected("GetFileInformationByHandle", (*h)->path)) return *e;
  const auto& obj = (*h)->object;
  FileInformation info;
  switch (obj->kind) {
    case Object::Kind::kDir:
      info.attributes = kFileAttributeDirectory;
      break;
    case Object::Kind::kLink:
      info.attributes =
          kFileAttributeReparsePoint | (obj->directory_link ? kFileAttributeDirectory : 0);
      break;
    case Object::Kind::kFile:
      info.attributes = kFileAttributeNormal;
      break;
  }
  info.links = obj->links;
  return info;
}

Result<SecurityDescriptor> Machine::GetSecurityInfo(Handle handle, uint32_t info) {
  std::lock_guard lock(impl_->mu);
  auto h = impl_->Lookup(handle);
  if (!h) return h.error();
  if (auto e = impl_->Injected("GetSecurityInfo", (*h)->path)) return *e;
  if (!((*h)->access & kReadControl))
    return WinError(kErrorAccessDenied, "GetSecurityInfo", (*h)->path);
  const auto& sd = (*h)->object->sd;
  SecurityDescriptor out;
  out.control = sd.control;
  if (info & kOwnerSecurityInformation) out.owner = sd.owner;
  if (info & kDaclSecurityInformation) {
    out.dacl_present = sd.dacl_present;
    out.dacl_null = sd.dacl_null;
    out.dacl = sd.dacl;
  }
  return out;
}

Status Machine::SetKernelObjectSecurity(Handle handle, uint32_t info,
                                        const SecurityDescriptor& sd) {
  std::lock_guard lock(impl_->mu);
  auto h = impl_->Lookup(handle);
  if (!h) return h.error();
  if (auto e = impl_->Injected("SetKernelObjectSecurity", (*h)->path)) return *e;
  if ((info & kOwnerSecurityInformation) && !((*h)->access & kWriteOwner)) {
    return WinError(kErrorAccessDenied, "SetKernelObjectSecurity", (*h)->path);
  }
  if ((info & kDaclSecurityInformation) && !((*h)->access & kWriteDac)) {
    return WinError(kErrorAccessDenied, "SetKernelObjectSecurity", (*h)->path);
  }
  auto& target = (*h)->object->sd;
  if (info & kOwnerSecurityInformation) {
    if (sd.owner.empty())
      return WinError(kErrorInvalidParameter, "SetKernelObjectSecurity", (*h)->path);
    target.owner = sd.owner;
  }
  if (info & kDaclSecurityInformation) {
    target.dacl_present = sd.dacl_present;
    target.dacl_null = sd.dacl_null;
    target.dacl = sd.dacl;
    target.control = static_cast<uint16_t>((target.control & ~kSeDaclAutoInherited) |
                                           (sd.control & kSeDaclAutoInherited));
    if (info & kProtectedDaclSecurityInformation) {
      target.control |= kSeDaclProtected;
    } else if (info & kUnprotectedDaclSecurityInformation) {
      target.control &= static_cast<uint16_t>(~kSeDaclProtected);
    }
  }
  impl_->Record(fmt::format("SetKernelObjectSecurity {} {}", (*h)->path, FormatSddl(target)));
  return {};
}

Status Machine::SetFileRenameInfoEx(Handle handle, std::string_view target, uint32_t flags) {
  std::lock_guard lock(impl_->mu);
  auto h = impl_->Lookup(handle);
  if (!h) return h.error();
  if (auto e = impl_->Injected("SetFileRenameInfoEx", (*h)->path)) return *e;
  if (!((*h)->access & kDelete)) return WinError(kErrorAccessDenied, "Rename", (*h)->path);
  std::string from = (*h)->path;
  auto s = impl_->MoveEntry(from, target, flags & kFileRenameFlagReplaceIfExists,
                            flags & kFileRenameFlagPosixSemantics, handle);
  if (!s) return s;
  (*h)->path = Join(Components(target));
  return {};
}

Status Machine::MoveFileReplacing(std::string_view from, std::string_view to) {
  std::lock_guard lock(impl_->mu);
  if (auto e = impl_->Injected("MoveFileEx", from)) return *e;
  auto obj = impl_->Entry(from);
  if (obj && impl_->HeldWithoutDeleteSharing(obj, 0)) {
    return WinError(kErrorSharingViolation, "MoveFileEx", from);
  }
  return impl_->MoveEntry(from, to, true, false, 0);
}

Status Machine::WriteFile(Handle handle, std::string_view bytes) {
  std::lock_guard lock(impl_->mu);
  auto h = impl_->Lookup(handle);
  if (!h) return h.error();
  if (auto e = impl_->Injected("WriteFile", (*h)->path)) return *e;
  if (!WritesData((*h)->access)) return WinError(kErrorAccessDenied, "WriteFile", (*h)->path);
  if ((*h)->object->kind != Object::Kind::kFile)
    return WinError(kErrorAccessDenied, "WriteFile", (*h)->path);
  (*h)->object->contents.append(bytes);
  return {};
}

Result<std::string> Machine::ReadFile(Handle handle, size_t max_bytes) {
  std::lock_guard lock(impl_->mu);
  auto h = impl_->Lookup(handle);
  if (!h) return h.error();
  if (auto e = impl_->Injected("ReadFile", (*h)->path)) return *e;
  if (!ReadsData((*h)->access)) return WinError(kErrorAccessDenied, "ReadFile", (*h)->path);
  if ((*h)->object->kind != Object::Kind::kFile)
    return WinError(kErrorAccessDenied, "ReadFile", (*h)->path);
  return (*h)->object->contents.substr(0, max_bytes);
}

Status Machine::FlushFileBuffers(Handle handle) {
  std::lock_guard lock(impl_->mu);
  auto h = impl_->Lookup(handle);
  if (!h) return h.error();
  if (auto e = impl_->Injected("FlushFileBuffers", (*h)->path)) return *e;
  return {};
}

Status Machine::LockFileExclusiveImmediately(Handle handle) {
  std::lock_guard lock(impl_->mu);
  auto h = impl_->Lookup(handle);
  if (!h) return h.error();
  if (auto e = impl_->Injected("LockFileEx", (*h)->path)) return *e;
  for (const auto& [id, other] : impl_->handles) {
    if (id != handle && other.object == (*h)->object && other.locked) {
      return WinError(kErrorLockViolation, "LockFileEx", (*h)->path);
    }
  }
  (*h)->locked = true;
  return {};
}

Status Machine::UnlockFile(Handle handle) {
  std::lock_guard lock(impl_->mu);
  auto h = impl_->Lookup(handle);
  if (!h) return h.error();
  if (!(*h)->locked) return WinError(158, "UnlockFileEx", (*h)->path);  // ERROR_NOT_LOCKED
  (*h)->locked = false;
  return {};
}

Status Machine::DeleteFile(std::string_view path) {
  std::function<void(Machine&)> hook;
  {
    std::lock_guard lock(impl_->mu);
    if (auto e = impl_->Injected("DeleteFile", path)) return *e;
    auto s = impl_->Remove(path, false);
    if (!s) return s;
    hook = impl_->HookFor("DeleteFile", path);
  }
  if (hook) hook(*this);
  return {};
}

Status Machine::RemoveDirectory(std::string_view path) {
  std::function<void(Machine&)> hook;
  {
    std::lock_guard lock(impl_->mu);
    if (auto e = impl_->Injected("RemoveDirectory", path)) return *e;
    auto s = impl_->Remove(path, true);
    if (!s) return s;
    hook = impl_->HookFor("RemoveDirectory", path);
  }
  if (hook) hook(*this);
  return {};
}

Status Machine::CreateDirectory(std::string_view path) {
  std::lock_guard lock(impl_->mu);
  if (auto e = impl_->Injected("CreateDirectory", path)) return *e;
  auto parent = impl_->ParentOf(path);
  if (!parent) return WinError(kErrorPathNotFound, "CreateDirectory", path);
  auto parts = Components(path);
  std::string key = Lower(parts.back());
  if ((*parent)->children.count(key)) return WinError(kErrorAlreadyExists, "CreateDirectory", path);
  auto obj = std::make_shared<Object>();
  obj->kind = Object::Kind::kDir;
  obj->sd = impl_->NewDescriptor(*parent, true, std::nullopt);
  (*parent)->children[key] = {parts.back(), obj};
  impl_->Record(fmt::format("CreateDirectory {}", Join(parts)));
  return {};
}

Result<std::vector<std::string>> Machine::ListDirectory(std::string_view path) {
  std::lock_guard lock(impl_->mu);
  if (auto e = impl_->Injected("ListDirectory", path)) return *e;
  std::shared_ptr<Object> dir = impl_->root;
  if (!Components(path).empty()) {
    dir = impl_->Entry(path);
    if (!dir) return WinError(kErrorPathNotFound, "ListDirectory", path);
    if (dir->kind == Object::Kind::kLink) {
      auto followed = impl_->Follow(dir, 0);
      if (!followed) return followed.error();
      dir = *followed;
    }
    if (dir->kind != Object::Kind::kDir) return WinError(kErrorPathNotFound, "ListDirectory", path);
  }
  std::vector<std::string> names;
  for (const auto& [_, entry] : dir->children) names.push_back(entry.first);
  return names;
}

Status Machine::MakeDirectories(std::string_view path) {
  auto parts = Components(path);
  std::vector<std::string> prefix;
  for (const auto& p : parts) {
    prefix.push_back(p);
    auto s = CreateDirectory(Join(prefix));
    if (!s && CodeOf(s.error()) != kErrorAlreadyExists) return s;
  }
  return {};
}

Status Machine::PutFile(std::string_view path, std::string_view bytes,
                        std::optional<std::string_view> sddl) {
  CreateOptions o;
  o.access = kFileWriteData | kReadControl;
  o.share = kFileShareRead | kFileShareWrite | kFileShareDelete;
  o.disposition = Disposition::kOpenAlways;
  if (sddl) {
    auto sd = ParseSddl(*sddl);
    if (!sd) return sd.error();
    o.security = *sd;
  }
  auto h = CreateFile(path, o);
  if (!h) return h.error();
  {
    std::lock_guard lock(impl_->mu);
    impl_->handles[*h].object->contents.assign(bytes);
  }
  return CloseHandle(*h);
}

Status Machine::PutSecurity(std::string_view path, std::string_view sddl) {
  auto sd = ParseSddl(sddl);
  if (!sd) return sd.error();
  std::lock_guard lock(impl_->mu);
  auto obj = impl_->Entry(path);
  if (!obj) return WinError(kErrorFileNotFound, "PutSecurity", path);
  obj->sd = *sd;
  return {};
}

Status Machine::MakeSymlink(std::string_view path, std::string_view target, bool directory) {
  std::lock_guard lock(impl_->mu);
  auto parent = impl_->ParentOf(path);
  if (!parent) return WinError(kErrorPathNotFound, "CreateSymbolicLink", path);
  auto parts = Components(path);
  std::string key = Lower(parts.back());
  if ((*parent)->children.count(key))
    return WinError(kErrorAlreadyExists, "CreateSymbolicLink", path);
  auto obj = std::make_shared<Object>();
  obj->kind = Object::Kind::kLink;
  obj->target = std::string(target);
  obj->directory_link = directory;
  obj->sd = impl_->NewDescriptor(*parent, directory, std::nullopt);
  (*parent)->children[key] = {parts.back(), obj};
  return {};
}

Status Machine::MakeHardLink(std::string_view new_path, std::string_view existing) {
  std::lock_guard lock(impl_->mu);
  auto obj = impl_->Entry(existing);
  if (!obj || obj->kind != Object::Kind::kFile)
    return WinError(kErrorFileNotFound, "CreateHardLink", existing);
  auto parent = impl_->ParentOf(new_path);
  if (!parent) return WinError(kErrorPathNotFound, "CreateHardLink", new_path);
  auto parts = Components(new_path);
  std::string key = Lower(parts.back());
  if ((*parent)->children.count(key))
    return WinError(kErrorAlreadyExists, "CreateHardLink", new_path);
  (*parent)->children[key] = {parts.back(), obj};
  ++obj->links;
  return {};
}

Result<std::string> Machine::SddlOf(std::string_view path) {
  std::lock_guard lock(impl_->mu);
  auto obj = impl_->Entry(path);
  if (!obj) return WinError(kErrorFileNotFound, "SddlOf", path);
  return FormatSddl(obj->sd);
}

Result<std::string> Machine::ContentsOf(std::string_view path) {
  std::lock_guard lock(impl_->mu);
  auto obj = impl_->Entry(path);
  if (!obj) return WinError(kErrorFileNotFound, "ContentsOf", path);
  return obj->contents;
}

bool Machine::Exists(std::string_view path) {
  std::lock_guard lock(impl_->mu);
  return impl_->Entry(path) != nullptr;
}

bool Machine::IsLink(std::string_view path) {
  std::lock_guard lock(impl_->mu);
  auto obj = impl_->Entry(path);
  return obj && obj->kind == Object::Kind::kLink;
}

std::string Machine::CurrentUserSid() {
  std::lock_guard lock(impl_->mu);
  return impl_->user_sid;
}

void Machine::SetCurrentUserSid(std::string sid) {
  std::lock_guard lock(impl_->mu);
  impl_->user_sid = std::move(sid);
}

std::string Machine::SystemDirectory() { return "C:\\Windows\\System32"; }

void Machine::SetDefaultOwner(std::string sid) {
  std::lock_guard lock(impl_->mu);
  impl_->default_owner = std::move(sid);
}

std::string Machine::ComputerName() {
  std::lock_guard lock(impl_->mu);
  return impl_->computer;
}

void Machine::AddAccount(std::string name, std::string sid, int sid_type) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts[Lower(name)] = {std::move(sid), sid_type};
}

Result<std::pair<std::string, int>> Machine::LookupAccountName(std::string_view name) {
  std::lock_guard lock(impl_->mu);
  if (auto e = impl_->Injected("LookupAccountName", "")) return *e;
  std::string key = Lower(name);
  std::string prefix = Lower(impl_->computer) + "\\";
  if (key.rfind(prefix, 0) == 0) key = key.substr(prefix.size());
  auto it = impl_->accounts.find(key);
  if (it == impl_->accounts.end()) return WinError(kErrorNoneMapped, "LookupAccountName", name);
  return it->second;
}

Status Machine::ImpersonateSelf() {
  std::lock_guard lock(impl_->mu);
  impl_->Record("ImpersonateSelf");
  if (auto e = impl_->Injected("ImpersonateSelf", "")) return *e;
  impl_->threads[ThreadNumber()].impersonating = true;
  return {};
}

Result<Handle> Machine::OpenThreadToken() {
  std::lock_guard lock(impl_->mu);
  if (auto e = impl_->Injected("OpenThreadToken", "")) return *e;
  if (!impl_->threads[ThreadNumber()].impersonating) {
    return WinError(1008, "OpenThreadToken");  // ERROR_NO_TOKEN
  }
  Handle id = impl_->next_handle++;
  impl_->handles[id] = {nullptr, "token", 0, 0, true};
  return id;
}

Status Machine::AdjustTokenPrivilege(Handle token, std::string_view privilege) {
  std::lock_guard lock(impl_->mu);
  impl_->Record(fmt::format("AdjustTokenPrivileges {}", privilege));
  if (auto e = impl_->Injected("AdjustTokenPrivileges", privilege)) return *e;
  auto it = impl_->handles.find(token);
  if (it == impl_->handles.end() || !it->second.token)
    return WinError(kErrorInvalidHandle, "AdjustTokenPrivileges");
  impl_->threads[ThreadNumber()].privileges.emplace_back(privilege);
  return {};
}

Status Machine::RevertToSelf() {
  std::lock_guard lock(impl_->mu);
  impl_->Record("RevertToSelf");
  if (auto e = impl_->Injected("RevertToSelf", "")) return *e;
  impl_->threads.erase(ThreadNumber());
  return {};
}

bool Machine::Impersonating() {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->threads.find(ThreadNumber());
  return it != impl_->threads.end() && it->second.impersonating;
}

std::vector<std::string> Machine::EnabledPrivileges() {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->threads.find(ThreadNumber());
  if (it == impl_->threads.end()) return {};
  return it->second.privileges;
}

Result<Handle> Machine::OpenProcessToken() {
  std::lock_guard lock(impl_->mu);
  if (auto e = impl_->Injected("OpenProcessToken", "")) return *e;
  Handle id = impl_->next_handle++;
  impl_->handles[id] = {nullptr, "process token", 0, 0, true};
  return id;
}

Result<bool> Machine::GetTokenElevation(Handle token) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->handles.find(token);
  if (it == impl_->handles.end() || !it->second.token) {
    return WinError(kErrorInvalidHandle, "GetTokenInformation");
  }
  return impl_->process_elevated;
}

void Machine::SetProcessElevated(bool elevated) {
  std::lock_guard lock(impl_->mu);
  impl_->process_elevated = elevated;
}

size_t Machine::OpenTokens() {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& [_, h] : impl_->handles) n += h.token ? 1 : 0;
  return n;
}

std::vector<std::string> Machine::Calls() {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

void Machine::ClearCalls() {
  std::lock_guard lock(impl_->mu);
  impl_->calls.clear();
}

void Machine::FailOn(std::string op, std::string path, int code, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->failures.push_back(
      {std::move(op), path.empty() ? std::string() : Norm(path), code, times});
}

void Machine::After(std::string op, std::string path, std::function<void(Machine&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hooks[fmt::format("{} {}", op, Norm(path))] = std::move(hook);
}

size_t Machine::OpenHandles() {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& [_, h] : impl_->handles) n += h.token ? 0 : 1;
  return n;
}

namespace {
Machine* g_current = nullptr;
}  // namespace

Machine& Current() {
  if (g_current) return *g_current;
  static Machine* fallback = new Machine();
  return *fallback;
}

ScopedMachine::ScopedMachine() : machine_(std::make_unique<Machine>()), saved_(g_current) {
  g_current = machine_.get();
}

ScopedMachine::~ScopedMachine() { g_current = saved_; }

}  // namespace wispen::sys::winsecurity
