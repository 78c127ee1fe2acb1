// Shared helpers of the hook handler: JSON map access, shell quoting and the
// checks and side files of the workspace spool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/shell/quote.h"
#include "lib/sys/sys.h"

namespace wispen::hookhandler::detail {

namespace fs = std::filesystem;

json::Value Str(std::string_view s) { return json::Value::String(std::string(s)); }

json::Value Obj() { return json::Value::Object(); }

json::Value EmptyReply() { return json::Value::Object(); }
json::Value ObjectWith(const char* key, json::Value v) {
  json::Value o = json::Value::Object();
  o.Set(key, std::move(v));
  return o;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Language(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(base.substr(dot + 1));
}

normalizedEvent Record(std::string action, std::string category, std::string severity,
                       std::string message, json::Value fields) {
  return normalizedEvent{std::move(action), std::move(category), std::move(severity),
                         std::move(message), std::move(fields)};
}

bool NonEmptyMap(const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.Find(key);
  return v != nullptr && v->is_object() && v->size() > 0;
}

std::string First(const json::Value& payload, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string v = StringMember(payload, k);
    if (!v.empty()) return v;
  }
  return "";
}

std::string FirstOf(const json::Value& payload, std::string_view members) {
  std::string v;
  runtimes::catalog::ForEachName(members, [&](std::string_view k) {
    if (v.empty()) v = StringMember(payload, k);
  });
  return v;
}

std::string FirstOrExtra(const json::Value& payload, std::string_view members,
                         std::string_view extra) {
  std::string v = FirstOf(payload, members);
  if (!v.empty() || extra.empty()) return v;
  if (const json::Value* e = payload.Find(extra); e != nullptr && e->is_object()) {
    return FirstOf(*e, members);
  }
  return "";
}

std::string FirstText(const json::Value* o, std::initializer_list<std::string_view> keys) {
  if (o == nullptr || !o->is_object()) return "";
  for (std::string_view k : keys) {
    std::string v = StringMember(*o, k);
    if (!v.empty()) return v;
  }
  return "";
}

bool HasObject(const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.Find(key);
  return v != nullptr && v->is_object() && v->size() > 0;
}

bool IsFailureEvent(std::string_view e) {
  return e == "PostToolUseFailure" || e == "postToolUseFailure" || e == "post_tool_use_failure";
}

json::Value& ObjectAt(json::Value& object, std::string_view key) {
  json::Value* v = object.Find(key);
  if (v == nullptr || !v->is_object()) {
    object.Set(std::string(key), json::Value::Object());
    v = object.Find(key);
  }
  return *v;
}

const json::Value* Path(const json::Value& object, std::initializer_list<std::string_view> keys) {
  const json::Value* v = &object;
  for (std::string_view k : keys) {
    if (!v->is_object()) return nullptr;
    v = v->Find(k);
    if (v == nullptr) return nullptr;
  }
  return v;
}

std::string TextAt(const json::Value& object, std::initializer_list<std::string_view> keys) {
  const json::Value* v = Path(object, keys);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(sys::TrimSpace(v->text()));
}

std::string StringMember(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return "";
  const json::Value* v = object.Find(key);
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

namespace {

// A member MergeSection leaves out: null or an empty string.
bool IsEmptySectionValue(const json::Value& v) {
  return v.is_null() || (v.is_string() && v.text().empty());
}

// The section of `fields` that `add` merges into, made when missing; null
// when `add` is no object, or holds nothing to merge and there is no section.
json::Value* SectionToMergeInto(json::Value& fields, std::string_view key, const json::Value& add) {
  if (!add.is_object()) return nullptr;
  bool any = false;
  for (const json::Member& m : add.members()) any = any || !IsEmptySectionValue(m.value);
  json::Value* existing = fields.Find(key);
  if (!any && (existing == nullptr || !existing->is_object())) return nullptr;
  return &ObjectAt(fields, key);
}

}  // namespace

void MergeSection(json::Value& fields, std::string_view key, const json::Value& add) {
  json::Value* section = SectionToMergeInto(fields, key, add);
  if (section == nullptr) return;
  for (const json::Member& m : add.members()) {
    if (!IsEmptySectionValue(m.value)) section->Set(m.key, m.value);
  }
}

void MergeSection(json::Value& fields, std::string_view key, json::Value&& add) {
  json::Value* section = SectionToMergeInto(fields, key, add);
  if (section == nullptr) return;
  for (json::Member& m : add.mutable_members()) {
    if (!IsEmptySectionValue(m.value)) section->Set(std::move(m.key), std::move(m.value));
  }
}

std::string ShellQuote(std::string_view text) { return shell::SingleQuote(text); }

bool SpoolPathIsReal(const fs::path& dir, bool allow_missing) {
  fs::path p = dir;
  for (int i = 0; i < 4 && !p.empty(); ++i) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT || !allow_missing) return false;
    } else if (!S_ISDIR(st.st_mode)) {
      return false;
    }
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  struct stat st;
  const fs::path pending = dir / "pending.jsonl";
  if (::lstat(pending.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_size > 8 * 1024 * 1024) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  return true;
}

bool EnsureSpoolGitignore(const fs::path& root) {
  if (!sys::MkdirAll(root, 0700)) return false;
  const fs::path path = root / ".gitignore";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    ssize_t n = ::write(fd, kSpoolGitignore.data(), kSpoolGitignore.size());
    bool ok = n == static_cast<ssize_t>(kSpoolGitignore.size());
    ok = ::close(fd) == 0 && ok;
    return ok;
  }
  if (errno != EEXIST) return false;
  auto bytes = sys::ReadRegularFile(path, 4096);
  if (!bytes) return false;
  bool star = false;
  std::string_view rest = *bytes;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = sys::TrimSpace(rest.substr(0, nl));
    if (!line.empty() && line.front() == '!') return false;
    if (line == "*") star = true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return star;
}

void EnsureGitExclude(const fs::path& root) {
  fs::path dir = root;
  fs::path git_root;
  for (;;) {
    struct stat st;
    const fs::path dot_git = dir / ".git";
    if (::stat(dot_git.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return;
      git_root = dir;
      break;
    }
    if (errno != ENOENT) return;
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return;
    dir = parent;
  }
  const std::string rel = root.lexically_relative(git_root).generic_string();
  if (rel.empty() || rel == "." || rel == ".." || rel.rfind("../", 0) == 0) return;
  const std::string entry = "/" + rel;
  const fs::path info = git_root / ".git" / "info";
  const fs::path exclude = info / "exclude";
  std::string existing;
  if (auto bytes = sys::ReadRegularFile(exclude, 1 << 20)) {
    existing = std::move(*bytes);
  } else if (!errors::Is(bytes.error(), sys::ErrNotExist)) {
    return;
  }
  std::string_view rest = existing;
  for (;;) {
    size_t nl = rest.find('\n');
    if (sys::TrimSpace(rest.substr(0, nl)) == entry) return;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!sys::MkdirAll(info, 0755)) return;
  std::string add;
  if (!existing.empty() && existing.back() != '\n') add.push_back('\n');
  add += entry + "\n";
  int fd = ::open(exclude.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  (void)!::write(fd, add.data(), add.size());
  ::close(fd);
}

}  // namespace wispen::hookhandler::detail
