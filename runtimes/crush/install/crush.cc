// Crush: the "hooks" member of its strict-JSON crush.json, edited at the byte
// level under an exclusive lock, with dated backups, a verification of the
// edited text and an atomic replace.
#include "runtimes/crush/install/crush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <random>
#include <tuple>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/jsonsplice_detail.h"
#include "internal/endpoint/hooks/text_runtimes.h"
#include "internal/endpoint/hooks/text_runtimes_detail.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/context/context.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/filelock/filelock.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace filelock = morvellanobserve::filelock;

namespace detail {

namespace {

constexpr std::string_view kCrushName = "Crush";
constexpr std::string_view kCrushPlatform = "crush";
constexpr std::string_view kCrushWord = "crush-event";
constexpr std::string_view kCrushEntryName = "wispen";
// A name no entry can carry: an own entry with extra or missing members, or
// another name, counts as changed.
constexpr std::string_view kChangedName = "\x01changed";

struct crushEventRow {
  std::string_view event;
  int64_t timeout;
};
constexpr crushEventRow kCrushEvents[] = {
    {"PreToolUse", 10},        {"PostToolUse", 10},      {"PostToolUseFailure", 10},
    {"PermissionRequest", 10}, {"PermissionResult", 10}, {"SessionStart", 10},
    {"SessionEnd", 2},         {"TurnStart", 30},        {"TurnEnd", 30},
    {"StopFailure", 30},       {"Interrupt", 30},        {"PostCompact", 10},
};
constexpr std::string_view kCanonicalEvents[] = {
    "PreToolUse",   "PostToolUse", "PostToolUseFailure", "PermissionRequest", "PermissionResult",
    "SessionStart", "SessionEnd",  "TurnStart",          "TurnEnd",           "StopFailure",
    "Interrupt",    "PreCompact",  "PostCompact"};

bool Blank(std::string_view s) {
  for (char c : s) {
    if (!isJSONSpace(c)) return false;
  }
  return true;
}

std::string Quote(std::string_view s) { return textquote::Quote(s); }

bool IsOwnEntry(const json::Value& v) {
  if (!v.is_object()) return false;
  const json::Value* c = v.Find("command");
  return c != nullptr && c->is_string() &&
         morvellanobserve::hookcmd::IsEndpointHook(c->text(), kCrushPlatform);
}

int64_t TimeoutOf(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  const std::string& d = v->text();
  if (d.empty()) return 0;
  for (size_t i = 0; i < d.size(); ++i) {
    if (!(d[i] >= '0' && d[i] <= '9') && !(i == 0 && (d[i] == '-' || d[i] == '+'))) return 0;
  }
  auto n = v->AsInt64();
  return n ? *n : 0;
}

std::string EntryJSON(const crushHook& h) {
  return "{\"name\":" + marshalCrushString(h.Name) +
         ",\"command\":" + marshalCrushString(h.Command) +
         ",\"timeout\":" + std::to_string(h.Timeout) + "}";
}

std::string OrderedHooksJSON(const std::vector<crushHook>& hooks) {
  std::string out = "{";
  for (size_t i = 0; i < hooks.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += marshalCrushString(hooks[i].Event) + ":[" + EntryJSON(hooks[i]) + "]";
  }
  out.push_back('}');
  return out;
}

using HookKey = std::tuple<std::string, std::string, std::string, int64_t>;
std::vector<HookKey> Sorted(const std::vector<crushHook>& hooks) {
  std::vector<HookKey> out;
  for (const crushHook& h : hooks) out.emplace_back(h.Event, h.Name, h.Command, h.Timeout);
  std::sort(out.begin(), out.end());
  return out;
}

Error Unreadable(const fs::path& path, Error cause) {
  return UnreadableConfigError{std::string(kCrushName), path.string(), std::move(cause)}.ToError();
}

// A duration as Go writes one: "5s", "1.5s", "200ms".
std::string DurationText(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + "s";
}

}  // namespace

std::string crushEventKey(std::string_view event) {
  std::string out;
  for (char c : event) {
    if (c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string crushCanonicalEvent(std::string_view event) {
  const std::string key = crushEventKey(event);
  for (std::string_view c : kCanonicalEvents) {
    if (crushEventKey(c) == key) return std::string(c);
  }
  return std::string(event);
}

std::vector<crushHook> crushWantedHooks(const std::string& program, const std::string& log_path,
                                        const std::string& config_path) {
  const std::string command =
      endpointCommandPrefix(kCrushPlatform, program, log_path, config_path) + " " +
      std::string(kCrushWord);
  std::vector<crushHook> out;
  for (const crushEventRow& row : kCrushEvents) {
    out.push_back({std::string(row.event), std::string(kCrushEntryName), command, row.timeout});
  }
  return out;
}

Result<json::Value> decodeCrushConfig(std::string_view bytes) {
  if (Blank(bytes)) return json::Value::Object();
  auto decoded = json::Parse(bytes);
  if (!decoded) {
    return errors::Wrap(decoded.error(),
                        "not strict JSON (comments and trailing commas stop Crush loading it too)");
  }
  const int64_t open = skipJSONSpace(bytes, 0);
  if (bytes[static_cast<size_t>(open)] != '{')
    return errors::New("the top level is not a JSON object");
  const jsonObject top = scanJSONObject(bytes, open);
  if (auto dup = top.duplicateKey()) {
    return errors::Errorf("key {} appears twice at the top level", Quote(*dup));
  }
  for (const jsonMember& m : top.members) {
    if (m.key != "hooks" && sys::EqualFold(m.key, "hooks")) {
      return errors::Errorf("top-level key {} is a case variant of `hooks`; rename it to `hooks`",
                            Quote(m.key));
    }
  }
  if (const jsonMember* hooks = top.member("hooks")) {
    if (bytes[static_cast<size_t>(hooks->value.start)] != '{') {
      return errors::New("`hooks` is not an object");
    }
    const jsonObject events = scanJSONObject(bytes, hooks->value.start);
    if (auto dup = events.duplicateKey()) {
      return errors::Errorf("hook event {} appears twice", Quote(*dup));
    }
    for (const jsonMember& e : events.members) {
      if (bytes[static_cast<size_t>(e.value.start)] != '[') {
        return errors::Errorf("hook event {} is not an array", Quote(e.key));
      }
    }
  }
  return std::move(*decoded);
}

std::vector<crushHook> crushWispenHooks(const json::Value& top) {
  std::vector<crushHook> out;
  const json::Value* hooks = top.Find("hooks");
  if (hooks == nullptr || !hooks->is_object()) return out;
  for (const json::Member& ev : hooks->members()) {
    if (!ev.value.is_array()) continue;
    for (const json::Value& el : ev.value.items()) {
      if (!IsOwnEntry(el)) continue;
      crushHook h;
      h.Event = crushCanonicalEvent(ev.key);
      const json::Value* name = el.Find("name");
      h.Name =
          el.size() == 3 && name != nullptr && name->is_string() && name->text() == kCrushEntryName
              ? std::string(kCrushEntryName)
              : std::string(kChangedName);
      h.Command = el.Find("command")->text();
      h.Timeout = TimeoutOf(el.Find("timeout"));
      out.push_back(std::move(h));
    }
  }
  return out;
}

json::Value withoutCrushWispen(const json::Value& top) {
  json::Value out = top;
  json::Value* hooks = out.Find("hooks");
  if (hooks == nullptr || !hooks->is_object()) return out;
  json::Value kept = json::Value::Object();
  for (const json::Member& ev : hooks->members()) {
    if (!ev.value.is_array()) {
      kept.Set(ev.key, ev.value);
      continue;
    }
    json::Value items = json::Value::Array();
    for (const json::Value& el : ev.value.items()) {
      if (!IsOwnEntry(el)) items.Append(el);
    }
    if (items.size() > 0) kept.Set(ev.key, std::move(items));
  }
  if (kept.size() == 0) {
    out.Erase("hooks");
  } else {
    *hooks = std::move(kept);
  }
  return out;
}

bool sameCrushHooks(const std::vector<crushHook>& a, const std::vector<crushHook>& b) {
  return a.size() == b.size() && Sorted(a) == Sorted(b);
}

std::optional<std::string> removeOneCrushEntry(std::string_view bytes) {
  const int64_t open = skipJSONSpace(bytes, 0);
  if (open >= static_cast<int64_t>(bytes.size()) || bytes[static_cast<size_t>(open)] != '{') {
    return std::nullopt;
  }
  const jsonObject top = scanJSONObject(bytes, open);
  const int hooks_index = top.index("hooks");
  if (hooks_index < 0) return std::nullopt;
  const jsonMember& hooks_member = top.members[static_cast<size_t>(hooks_index)];
  if (bytes[static_cast<size_t>(hooks_member.value.start)] != '{') return std::nullopt;
  const jsonObject events = scanJSONObject(bytes, hooks_member.value.start);
  for (size_t e = 0; e < events.members.size(); ++e) {
    const jsonMember& ev = events.members[e];
    if (bytes[static_cast<size_t>(ev.value.start)] != '[') continue;
    const jsonArray arr = scanJSONArray(bytes, ev.value.start);
    for (size_t i = 0; i < arr.elements.size(); ++i) {
      const jsonSpan& span = arr.elements[i];
      auto el = json::Parse(bytes.substr(static_cast<size_t>(span.start),
                                         static_cast<size_t>(span.end - span.start)));
      if (!el || !IsOwnEntry(*el)) continue;
      if (arr.elements.size() > 1) return deleteJSONListItem(bytes, arr.elements, i);
      if (events.members.size() > 1) return deleteJSONListItem(bytes, events.memberSpans(), e);
      return deleteJSONListItem(bytes, top.memberSpans(), static_cast<size_t>(hooks_index));
    }
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> SeparatorOf(std::string_view bytes, const jsonObject& obj) {
  if (obj.members.empty()) return std::nullopt;
  return jsonMemberSeparator(bytes, obj.members.front());
}

}  // namespace

std::string addCrushEntries(std::string bytes, const std::vector<crushHook>& wanted) {
  std::vector<crushHook> kept;
  for (const crushHook& h : wanted) {
    const int64_t open = skipJSONSpace(bytes, 0);
    const jsonObject top = scanJSONObject(bytes, open);
    const jsonMember* hooks = top.member("hooks");
    bool added = false;
    if (hooks != nullptr) {
      const jsonObject events = scanJSONObject(bytes, hooks->value.start);
      for (const jsonMember& ev : events.members) {
        if (crushEventKey(ev.key) != crushEventKey(h.Event)) continue;
        const jsonArray arr = scanJSONArray(bytes, ev.value.start);
        bytes = insertJSONListItem(bytes, arr.open, arr.close, arr.elements, false, "",
                                   EntryJSON(h), std::nullopt);
        added = true;
        break;
      }
    }
    if (!added) kept.push_back(h);
  }
  if (kept.empty()) return bytes;
  {
    const int64_t open = skipJSONSpace(bytes, 0);
    const jsonObject top = scanJSONObject(bytes, open);
    if (top.member("hooks") == nullptr) {
      return insertJSONListItem(bytes, top.open, top.close, top.memberSpans(), true, "hooks",
                                OrderedHooksJSON(kept), SeparatorOf(bytes, top));
    }
  }
  for (const crushHook& h : kept) {
    const int64_t open = skipJSONSpace(bytes, 0);
    const jsonObject top = scanJSONObject(bytes, open);
    const jsonObject events = scanJSONObject(bytes, top.member("hooks")->value.start);
    bytes = insertJSONListItem(bytes, events.open, events.close, events.memberSpans(), true,
                               h.Event, "[" + EntryJSON(h) + "]", SeparatorOf(bytes, events));
  }
  return bytes;
}

Status verifyCrushEdit(const json::Value& old_top, std::string_view new_bytes,
                       const std::vector<crushHook>& wanted) {
  auto decoded = decodeCrushConfig(new_bytes);
  if (!decoded) {
    return errors::Errorf(
        "Wispen's edit of crush.json would not decode ({}); the file was left unchanged",
        decoded.error().Message());
  }
  if (!(withoutCrushWispen(old_top) == withoutCrushWispen(*decoded))) {
    return errors::New(
        "Wispen's edit of crush.json would have changed something other than its own hooks; the "
        "file was left unchanged");
  }
  if (!sameCrushHooks(crushWispenHooks(*decoded), wanted)) {
    return errors::New(
        "Wispen's edit of crush.json did not leave exactly its own hooks; the file was left "
        "unchanged");
  }
  return {};
}

Result<std::string> spliceCrushHooks(std::string_view old_bytes,
                                     const std::vector<crushHook>& wanted, const fs::path& path) {
  std::string start(old_bytes);
  if (Blank(old_bytes)) {
    if (wanted.empty()) return start;
    start = "{}\n";
  }
  auto old_top = decodeCrushConfig(old_bytes);
  if (!old_top) return Unreadable(path, old_top.error());
  if (start != old_bytes) {
    // "{}\n" in place of a blank file; it decodes.
    auto start_top = decodeCrushConfig(start);
    if (!start_top) return Unreadable(path, start_top.error());
  }
  for (;;) {
    auto next = removeOneCrushEntry(start);
    if (!next) break;
    start = std::move(*next);
  }
  if (!wanted.empty()) start = addCrushEntries(std::move(start), wanted);
  if (auto st = verifyCrushEdit(*old_top, start, wanted); !st) return st.error();
  return start;
}

std::string crushBackupStamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

namespace {

struct backup {
  std::string name;
  std::string stamp;
  uint64_t seq = 0;
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ".wispen.<8 digits>T<6 digits>Z[.<digits>].bak"
std::optional<backup> ParseBackup(std::string_view rest) {
  constexpr std::string_view kPrefix = ".wispen.";
  constexpr std::string_view kSuffix = ".bak";
  if (!rest.starts_with(kPrefix) || !rest.ends_with(kSuffix)) return std::nullopt;
  rest.remove_prefix(kPrefix.size());
  rest.remove_suffix(kSuffix.size());
  if (rest.size() < 16) return std::nullopt;
  std::string_view stamp = rest.substr(0, 16);
  if (!AllDigits(stamp.substr(0, 8)) || stamp[8] != 'T' || !AllDigits(stamp.substr(9, 6)) ||
      stamp[15] != 'Z') {
    return std::nullopt;
  }
  backup b;
  b.stamp = std::string(stamp);
  std::string_view seq = rest.substr(16);
  if (!seq.empty()) {
    if (seq[0] != '.' || !AllDigits(seq.substr(1))) return std::nullopt;
    errno = 0;
    const std::string digits(seq.substr(1));
    char* end = nullptr;
    const unsigned long long n = std::strtoull(digits.c_str(), &end, 10);
    if (errno == ERANGE) return std::nullopt;
    b.seq = n;
  }
  return b;
}

}  // namespace

void pruneCrushBackups(const fs::path& target) {
  std::error_code ec;
  fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(),
                            ec);
  if (ec) return;
  const std::string base = target.filename().string();
  std::vector<backup> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(base)) continue;
    std::error_code sec;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), sec))) continue;
    auto b = ParseBackup(std::string_view(name).substr(base.size()));
    if (!b) continue;
    b->name = name;
    found.push_back(std::move(*b));
  }
  if (found.size() < 4) return;
  std::sort(found.begin(), found.end(), [](const backup& a, const backup& b) {
    return std::tie(a.stamp, a.seq) < std::tie(b.stamp, b.seq);
  });
  for (size_t i = 0; i + 3 < found.size(); ++i) {
    std::error_code rec;
    fs::remove(target.parent_path() / found[i].name, rec);
  }
}

Status backupCrushConfig(const fs::path& target, std::string_view old_bytes) {
  const std::string stem = target.string() + ".wispen." + crushBackupStamp(sys::Now());
  std::string name = stem + ".bak";
  struct stat st;
  for (int n = 1; ::lstat(name.c_str(), &st) == 0 || errno != ENOENT; ++n) {
    name = stem + "." + std::to_string(n) + ".bak";
  }
  sys::Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  Status written = {};
  if (!fd) {
    written = sys::ErrnoError(errno, "open", name);
  } else {
    size_t off = 0;
    while (off < old_bytes.size()) {
      ssize_t n = ::write(fd.get(), old_bytes.data() + off, old_bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        written = sys::ErrnoError(errno, "write", name);
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (written && ::fsync(fd.get()) != 0) written = sys::ErrnoError(errno, "sync", name);
  }
  if (!written) return errors::Wrap(written.error(), "crush: write backup {}", name);
  pruneCrushBackups(target);
  return {};
}

Status writeFileAtomic(const fs::path& target, std::string_view bytes, uint32_t mode) {
  std::random_device rd;
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::path tmp;
  sys::Fd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = dir / ("." + target.filename().string() + ".wispen-" + std::to_string(rd()));
    fd = sys::Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return sys::ErrnoError(errno, "open", tmp);
  auto fail = [&](Error e) -> Status {
    fd = sys::Fd();
    ::unlink(tmp.c_str());
    return e;
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys::ErrnoError(errno, "write", tmp));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(sys::ErrnoError(errno, "sync", tmp));
  // Run as root over a user's file, the replacement keeps the file's owner so
  // Crush, running as that user, can still read it.
  struct stat st;
  if (::geteuid() == 0 && ::stat(target.c_str(), &st) == 0 &&
      ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
    return fail(sys::ErrnoError(errno, "chown", tmp));
  }
  if (::close(fd.release()) != 0) return fail(sys::ErrnoError(errno, "close", tmp));
  if (::chmod(tmp.c_str(), mode) != 0) return fail(sys::ErrnoError(errno, "chmod", tmp));
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(sys::ErrnoError(errno, "rename", tmp));
  return {};
}

Result<bool> editCrushConfig(const fs::path& path, const crushEdit& edit) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::exists(dir, ec)) {
    if (auto st = sys::MkdirAll(dir, 0700); !st) {
      return errors::Wrap(st.error(), "crush: create config directory {}", dir.string());
    }
  }
  const std::string lock_path = path.string() + ".lock";
  sys::Fd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock_fd) {
    return errors::Wrap(sys::ErrnoError(errno, "open", lock_path), "crush: open lock file {}.lock",
                        path.string());
  }
  auto ctx = context::Context::WithTimeout(context::Context::Background(), crushLockWait);
  auto lock = filelock::ExclusiveContext(ctx, lock_fd.get());
  if (!lock) {
    return errors::Wrap(lock.error(), "another program is editing {} (waited {} for {}.lock)",
                        path.string(), DurationText(crushLockWait), path.string());
  }
  // Released before the lock file is closed, on every way out.
  struct Unlock {
    filelock::Lock& lock;
    ~Unlock() { (void)lock.Release(); }
  } unlock{*lock};
  (void)unlock;

  auto target = foreignfile::WriteTarget(path);
  if (!target) return errors::Wrap(target.error(), "crush: resolve symlink {}", path.string());
  std::string old_bytes;
  uint32_t mode = 0600;
  auto read = foreignfile::Read(*target);
  if (!read) {
    if (!errors::Is(read.error(), sys::ErrNotExist)) {
      return errors::Wrap(read.error(), "crush: read {}", target->string());
    }
  } else {
    old_bytes = std::move(*read);
    struct stat st;
    if (::stat(target->c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  auto new_bytes = edit(old_bytes, path);
  if (!new_bytes) return new_bytes.error();
  if (*new_bytes == old_bytes) return false;
  if (!Blank(old_bytes)) {
    if (auto st = backupCrushConfig(*target, old_bytes); !st) return st.error();
  }
  if (auto st = writeFileAtomic(*target, *new_bytes, mode); !st) {
    return errors::Wrap(st.error(), "crush: replace {}", target->string());
  }
  return true;
}

crushState classifyCrushConfig(const Result<std::string>& read,
                               const std::vector<crushHook>& wanted) {
  if (!read) {
    return errors::Is(read.error(), sys::ErrNotExist) ? crushState::kAbsent
                                                      : crushState::kReadFailed;
  }
  auto top = decodeCrushConfig(*read);
  if (!top) return crushState::kUnreadable;
  const std::vector<crushHook> own = crushWispenHooks(*top);
  if (own.empty()) return crushState::kAbsent;
  for (const crushHook& h : own) {
    bool known = false;
    for (const crushHook& w : wanted) known = known || w.Command == h.Command;
    if (!known) return crushState::kStale;
  }
  if (!sameCrushHooks(own, wanted)) return crushState::kModified;
  return crushState::kInstalled;
}

std::string_view crushStateName(crushState s) {
  switch (s) {
    case crushState::kAbsent:
      return "absent";
    case crushState::kInstalled:
      return "installed";
    case crushState::kStale:
      return "stale";
    case crushState::kModified:
      return "modified";
    case crushState::kUnreadable:
      return "unreadable";
    case crushState::kReadFailed:
      return "read_failed";
  }
  return "absent";
}

}  // namespace detail

namespace {

using namespace detail;

Status InstallCrushHooks(const fs::path& path, const fs::path& program, const std::string& log,
                         const fs::path& config) {
  const auto wanted = crushWantedHooks(program.string(), log, config.string());
  auto r = editCrushConfig(path, [&](std::string_view old, const fs::path& p) {
    return spliceCrushHooks(old, wanted, p);
  });
  if (!r) return r.error();
  return {};
}

Result<bool> RemoveCrushHooks(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return errors::Wrap(sys::ErrnoError(errno, "lstat", path), "crush: stat {}", path.string());
  }
  return editCrushConfig(path, [](std::string_view old, const fs::path& p) -> Result<std::string> {
    if (Blank(old)) return std::string(old);
    return spliceCrushHooks(old, {}, p);
  });
}

bool IsCrushInstalledAt(const fs::path& path) {
  auto bytes = foreignfile::Read(path);
  if (!bytes) return false;
  auto top = decodeCrushConfig(*bytes);
  if (!top) return false;
  return !crushWispenHooks(*top).empty();
}

CrushStatus CrushStatusFromResult(const runtimeHookResult& r) {
  return detail::ownStatusFromResult<CrushStatus, &CrushStatus::ConfigPath>(r);
}

}  // namespace

fs::path CrushConfigDirForHome(const std::string& home) {
  std::string dir(sys::TrimSpace(sys::GetenvOr("CRUSH_GLOBAL_CONFIG")));
  if (!dir.empty()) return dir;
  std::string xdg(sys::TrimSpace(sys::GetenvOr("XDG_CONFIG_HOME")));
  if (!xdg.empty()) return fs::path(xdg) / "crush";
  return fs::path(home) / ".config" / "crush";
}

Result<fs::path> crushConfigPath(const Level& level) {
  if (level == kLevelProject) {
    return errors::New(
        "Wispen installs Crush hooks at user scope only: a project's crush.json lives in the "
        "repository, and the user crush.json already covers every project on this machine");
  }
  if (!level.empty() && level != kLevelUser) return UnknownLevelError(level);
  std::string home;
  if (sys::TrimSpace(sys::GetenvOr("CRUSH_GLOBAL_CONFIG")).empty() &&
      sys::TrimSpace(sys::GetenvOr("XDG_CONFIG_HOME")).empty()) {
    auto h = UserHomeDir();
    if (!h) return h.error();
    home = *h;
  }
  return CrushConfigDirForHome(home) / "crush.json";
}

Result<fs::path> CrushConfigPath() { return crushConfigPath(std::string(kLevelUser)); }

const runtimeHooks& CrushRuntime() {
  static const runtimeHooks* const kRecord =
      new runtimeHooks{std::string(kCrushName), crushConfigPath, InstallCrushHooks,
                       RemoveCrushHooks, IsCrushInstalledAt};
  return *kRecord;
}

std::string EncodeCrushStatus(const CrushStatus& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("installed");
  w.Bool(s.Installed);
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  text("state", s.State);
  text("binary_path", s.BinaryPath);
  text("config_path", s.ConfigPath);
  text("message", s.Message);
  w.EndObject();
  return w.Take();
}

Result<CrushStatus> InstallCrush(const Level& level, const std::string& log_path, bool user_mode) {
  auto r = installRuntimeHooks(CrushRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  CrushStatus s = CrushStatusFromResult(*r);
  s.State = "installed";
  return s;
}

Result<CrushStatus> UninstallCrush(const Level& level, const std::string& log_path,
                                   bool user_mode) {
  auto r = uninstallRuntimeHooks(CrushRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  CrushStatus s;
  s.Installed = r->Installed;
  s.ConfigPath = r->SettingsPath;
  s.Message = r->Message;
  return s;
}

CrushStatus CrushHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  CrushStatus s;
  auto path = crushConfigPath(level);
  if (!path) {
    s.Message = path.error().Message();
    return s;
  }
  s.ConfigPath = path->string();
  const fs::path program = endpointHookBinaryPath(user_mode);
  s.BinaryPath = program.string();
  const std::string log = log_path.empty() ? defaultLogPath(user_mode) : log_path;
  const fs::path config = endpointConfigPathForHook(log, user_mode);
  const Result<std::string> read = foreignfile::Read(*path);
  const crushState state =
      classifyCrushConfig(read, crushWantedHooks(program.string(), log, config.string()));
  s.State = std::string(crushStateName(state));
  s.Installed = state == crushState::kInstalled || state == crushState::kStale ||
                state == crushState::kModified;
  switch (state) {
    case crushState::kAbsent:
      s.Message = "Crush endpoint hooks are not installed";
      break;
    case crushState::kInstalled:
      s.Message = "Crush endpoint hooks are installed";
      break;
    case crushState::kStale:
      s.Message =
          "Crush endpoint hooks are installed but run a hooks binary or log other than this "
          "install's; run `wispen endpoint hooks install --harness crush` to update them";
      break;
    case crushState::kModified:
      s.Message =
          "Crush endpoint hooks are installed but differ from what Wispen writes (an event or "
          "timeout was changed); reinstall to restore them";
      break;
    case crushState::kUnreadable:
      s.Message =
          "crush.json is not strict JSON with an object `hooks`; Wispen will not edit it until it "
          "is fixed";
      break;
    case crushState::kReadFailed:
      s.Message = "crush.json could not be read: " + read.error().Message();
      break;
  }
  return s;
}

}  // namespace wispen::endpoint::hooks
