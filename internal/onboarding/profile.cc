#include "internal/onboarding/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/onboarding/profile_detail.h"
#include "internal/onboarding/signup_json.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::onboarding {

namespace fs = std::filesystem;

constexpr auto JsonFields(json::Tag<Onboarding>) {
  return json::List{
      json::Field{"completed_at", &Onboarding::completed_at, json::kOmitEmpty},
      json::Field{"outcome", &Onboarding::outcome, json::kOmitEmpty},
      json::Field{"email", &Onboarding::email, json::kOmitEmpty},
      json::Field{"usage", &Onboarding::usage, json::kOmitEmpty},
      json::Field{"wispen_version", &Onboarding::wispen_version, json::kOmitEmpty},
      json::Field{"destination", &Onboarding::destination, json::kOmitEmpty},
      json::Field{"privacy_mode", &Onboarding::privacy_mode, json::kOmitEmpty},
      json::Field{"cloud_mcp", &Onboarding::cloud_mcp, json::kOmitEmpty},
      json::Field{"agent_skills", &Onboarding::agent_skills, json::kOmitEmpty},
  };
}

constexpr auto JsonFields(json::Tag<History>) {
  return json::List{json::Field{"declined_at", &History::declined_at, json::kOmitEmpty}};
}

constexpr auto JsonFields(json::Tag<Profile>) {
  return json::List{
      json::Field{"schema_version", &Profile::schema_version},
      json::Field{"install_id", &Profile::install_id},
      json::Field{"onboarding", &Profile::onboarding},
      json::Field{"pending_submission", &Profile::pending_submission, json::kOmitEmpty},
      json::Field{"history", &Profile::history, json::kOmitEmpty},
  };
}

namespace {

constexpr uint64_t kMaxProfileBytes = 1 << 20;

std::string Encode(const Profile& p) {
  return json::Marshal(p, json::WriteOptions{.indent = true}) + "\n";
}

Result<Profile> Decode(std::string_view text) {
  // Only an object is a profile: a list or a scalar is malformed.
  std::string_view t = sys::TrimSpace(text);
  if (t.empty() || t.front() != '{') return errors::New("not a JSON object");
  Profile p;
  if (auto st = json::Unmarshal(text, p); !st) return st.error();
  return p;
}

}  // namespace

namespace detail {

Status WriteProfile(const fs::path& target, std::string_view bytes, Commit commit) {
  auto suffix = crypto::RandomBytes(6);
  if (!suffix) return suffix.error();
  std::string hex;
  for (unsigned char b : *suffix) hex += fmt::format("{:02x}", b);
  fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + hex);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sys::ErrnoError(errno, "create", tmp);
  Status result = [&]() -> Status {
    if (::fchmod(fd, 0600) != 0) return sys::ErrnoError(errno, "chmod", tmp);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sys::ErrnoError(errno, "write", tmp);
      }
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return sys::ErrnoError(errno, "sync", tmp);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return sys::ErrnoError(errno, "close", tmp);
    if (commit == Commit::kRename) {
      if (::rename(tmp.c_str(), target.c_str()) != 0)
        return sys::ErrnoError(errno, "rename", target);
    } else {
      if (::link(tmp.c_str(), target.c_str()) != 0) return sys::ErrnoError(errno, "link", target);
    }
    return {};
  }();
  if (fd >= 0) ::close(fd);
  // After a rename the name is gone and this fails harmlessly.
  ::unlink(tmp.c_str());
  return result;
}

Status CreateOnly(const fs::path& path, std::string_view bytes) {
  if (auto st = sys::MkdirAll(path.parent_path(), 0755); !st) return st.error();
  return WriteProfile(path, bytes, Commit::kLink);
}

}  // namespace detail

fs::path Path() {
  std::string home = sys::GetenvOr("HOME");
  fs::path base = sys::TrimSpace(home).empty() ? fs::path(".") : fs::path(home);
  return base / ".wispen" / "profile.json";
}

Profile Load() {
  auto bytes = sys::ReadRegularFile(Path(), kMaxProfileBytes);
  if (!bytes) return Profile{};
  auto p = Decode(*bytes);
  if (!p) return Profile{};
  return std::move(*p);
}

Status Save(Profile p) {
  if (p.schema_version == 0) p.schema_version = 1;
  if (p.install_id.empty()) {
    auto id = NewInstallID();
    if (!id) return id.error();
    p.install_id = std::move(*id);
  }
  fs::path path = Path();
  if (auto st = sys::MkdirAll(path.parent_path(), 0755); !st) return st.error();
  return detail::WriteProfile(path, Encode(p), detail::Commit::kRename);
}

Result<std::string> NewInstallID() {
  auto raw = crypto::RandomBytes(16);
  if (!raw) return raw.error();
  std::string id;
  id.reserve(32);
  for (unsigned char b : *raw) id += fmt::format("{:02x}", b);
  return id;
}

Result<std::string> EnsureInstallID(Profile& p) {
  if (p.install_id.empty()) {
    auto id = NewInstallID();
    if (!id) return id.error();
    p.install_id = std::move(*id);
  }
  return p.install_id;
}

Result<std::string> StoredInstallID(bool create) {
  fs::path path = Path();
  auto bytes = sys::ReadRegularFile(path, kMaxProfileBytes);
  if (!bytes) {
    if (!errors::Is(bytes.error(), sys::ErrNotExist)) {
      return Error::FromErrno(errors::ErrnoOf(bytes.error()),
                              fmt::format("{}: {}", ErrProfileUnreadable.text,
                                          bytes.error().Message()),
                              &ErrProfileUnreadable);
    }
    auto id = NewInstallID();
    if (!id) return id.error();
    if (!create) return id;
    Profile fresh;
    fresh.schema_version = 1;
    fresh.install_id = *id;
    if (auto st = detail::CreateOnly(path, Encode(fresh)); !st) {
      if (errors::ErrnoOf(st.error()) == EEXIST) return StoredInstallID(false);
      return st.error();
    }
    return id;
  }
  auto p = Decode(*bytes);
  if (!p || p->install_id.empty()) return Error(ErrProfileUnreadable);
  return p->install_id;
}

}  // namespace wispen::onboarding
