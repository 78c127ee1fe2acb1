// The session file: its record, times, location, reading, validation and
// the atomic owner-only write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/account/account.h"
#include "internal/account/account_json.h"
#include "lib/civil/civil.h"
#include "lib/http/http.h"
#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/accounthome/accounthome.h"

namespace wispen::account {

namespace fs = std::filesystem;

namespace {

const int64_t kZeroUnix = civil::DaysFromCivil(1, 1, 1) * 86400;

}  // namespace

Time Time::FromTimePoint(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Time out;
  out.set = true;
  out.unix_seconds = civil::FloorDiv(ns, 1'000'000'000);
  out.nanos = static_cast<int32_t>(ns - out.unix_seconds * 1'000'000'000);
  return out;
}

std::string Time::Format() const {
  if (!set) return "0001-01-01T00:00:00Z";
  return civil::RFC3339(unix_seconds, nanos, civil::Fraction::kTrimmed,
                        int64_t{offset_minutes} * 60);
}

bool Time::Before(const Time& other) const {
  if (!set) return other.set;
  if (!other.set) return false;
  if (unix_seconds != other.unix_seconds) return unix_seconds < other.unix_seconds;
  return nanos < other.nanos;
}

std::optional<Time> ParseTime(std::string_view s) {
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (s.size() < 20 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, sec)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t scale = 100'000'000;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start >= 9) return std::nullopt;
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  Time t;
  t.unix_seconds =
      civil::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
      h * 3600 + mi * 60 + sec - int64_t{offset} * 60;
  t.nanos = static_cast<int32_t>(nanos);
  t.offset_minutes = offset;
  t.set = !(t.unix_seconds == kZeroUnix && t.nanos == 0);
  if (!t.set) return Time{};
  return t;
}

bool Session::Expired(std::chrono::system_clock::time_point now) const {
  if (!ExpiresAt.set) return false;
  return !Time::FromTimePoint(now).Before(ExpiresAt);
}

namespace detail {

Result<Time> DecodeTime(const std::string& text, std::string_view key) {
  if (text.empty()) return Time{};
  auto t = ParseTime(text);
  if (!t) return errors::Errorf("{}: cannot parse {:?} as an RFC 3339 time", key, text);
  return *t;
}

SessionWire ToWire(const Session& s) {
  SessionWire w;
  w.schema_version = s.SchemaVersion;
  w.base_url = s.BaseURL;
  w.access_token = s.AccessToken;
  w.token_type = s.TokenType;
  w.expires_at = s.ExpiresAt.Format();
  w.created_at = s.CreatedAt.Format();
  w.user = UserWire{s.User.ID, s.User.Email, s.User.Name};
  for (const auto& o : s.Organizations) w.organizations.push_back({o.ID, o.Slug, o.Name});
  if (s.ActiveOrganization) {
    const auto& o = *s.ActiveOrganization;
    w.active_organization = OrganizationWire{o.ID, o.Slug, o.Name};
  }
  w.scopes = s.Scopes;
  return w;
}

Organization FromWire(const OrganizationWire& o) { return Organization{o.id, o.slug, o.name}; }

}  // namespace detail

std::string EncodeSession(const Session& s, bool indent) {
  return json::Marshal(detail::ToWire(s), json::WriteOptions{.indent = indent});
}

Result<Session> DecodeSession(std::string_view text) {
  detail::SessionWire w;
  if (auto st = json::Unmarshal(text, w); !st) return st.error();
  Session s;
  s.SchemaVersion = w.schema_version;
  s.BaseURL = w.base_url;
  s.AccessToken = w.access_token;
  s.TokenType = w.token_type;
  auto expires = detail::DecodeTime(w.expires_at, "expires_at");
  if (!expires) return expires.error();
  s.ExpiresAt = *expires;
  auto created = detail::DecodeTime(w.created_at, "created_at");
  if (!created) return created.error();
  s.CreatedAt = *created;
  s.User = User{w.user.id, w.user.email, w.user.name};
  for (const auto& o : w.organizations) s.Organizations.push_back(detail::FromWire(o));
  if (w.active_organization) s.ActiveOrganization = detail::FromWire(*w.active_organization);
  s.Scopes = w.scopes;
  return s;
}

std::string EncodeStatus(const Status& s, bool indent) {
  detail::StatusWire w;
  w.signed_in = s.SignedIn;
  w.expired = s.Expired;
  w.base_url = s.BaseURL;
  w.expires_at = s.ExpiresAt.Format();
  w.user = detail::UserWire{s.User.ID, s.User.Email, s.User.Name};
  for (const auto& o : s.Organizations) w.organizations.push_back({o.ID, o.Slug, o.Name});
  if (s.ActiveOrganization) {
    const auto& o = *s.ActiveOrganization;
    w.active_organization = detail::OrganizationWire{o.ID, o.Slug, o.Name};
  }
  w.scopes = s.Scopes;
  w.session_path = s.SessionPath;
  return json::Marshal(w, json::WriteOptions{.indent = indent});
}

bool secureURL(std::string_view value) {
  auto url = http::ParseUrl(sys::TrimSpace(value));
  if (!url || url->scheme.empty() || url->host.empty()) return false;
  if (url->scheme == "https") return true;
  if (url->scheme != "http") return false;
  return sys::EqualFold(url->host, "localhost") || url->host == "127.0.0.1" ||
         (http::IsLoopbackHost(url->host) && !sys::EqualFold(url->host, "localhost"));
}

std::string_view DefaultBaseURL() { return WISPEN_AUTH_DEFAULT_URL; }
std::string_view SignInHostName() { return WISPEN_AUTH_HOST_NAME; }

std::string ResolveBaseURL(std::string_view value) {
  std::string v(sys::TrimSpace(value));
  if (v.empty()) v = std::string(sys::TrimSpace(sys::GetenvOr("WISPEN_AUTH_URL")));
  if (v.empty()) v = std::string(DefaultBaseURL());
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::string SSHForwardCommand(int port) {
  return fmt::format("ssh -L {}:127.0.0.1:{} <this machine>", port, port);
}

fs::path Path() {
  fs::path rel = fs::path(".wispen") / "auth" / "session.json";
  auto home = morvellanobserve::accounthome::Lookup();
  if (!home || home->empty()) return rel;
  return fs::path(*home) / rel;
}

namespace {

wispen::Status Validate(Session& s) {
  if (s.SchemaVersion != 0 && s.SchemaVersion != 1) {
    return errors::Errorf("unsupported schema version {}", s.SchemaVersion);
  }
  if (s.BaseURL.empty()) return errors::New("base URL is required");
  if (!secureURL(s.BaseURL)) return errors::New("base URL must use HTTPS or loopback HTTP");
  if (s.AccessToken.empty()) return errors::New("access token is required");
  if (s.User.ID.empty() || s.User.Email.empty()) {
    return errors::New("user id and email are required");
  }
  if (s.TokenType.empty() || sys::EqualFold(s.TokenType, "Bearer")) {
    s.TokenType = "Bearer";
  } else {
    return errors::Errorf("unsupported token type {:?}", s.TokenType);
  }
  return {};
}

}  // namespace

Result<Session> Load() {
  fs::path path = Path();
  auto bytes = sys::ReadRegularFile(path, 1 << 20);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return ErrNotSignedIn;
    return errors::Wrap(bytes.error(), "read Wispen session");
  }
  auto s = DecodeSession(*bytes);
  if (!s) return errors::Wrap(s.error(), "parse Wispen session");
  if (auto st = Validate(*s); !st) return errors::Wrap(st.error(), "invalid Wispen session");
  return s;
}

wispen::Status Save(Session& session) {
  Session copy = session;
  if (copy.SchemaVersion == 0) copy.SchemaVersion = 1;
  if (!copy.CreatedAt.set) copy.CreatedAt = Time::FromTimePoint(Now());
  wispen::Status valid = Validate(copy);
  session = copy;
  if (!valid) return valid;

  fs::path path = Path();
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto st = sys::MkdirAll(dir, 0700); !st) return st;
  std::string bytes = EncodeSession(copy, true) + "\n";

  auto random = auth::RandomBytes(8);
  if (!random) return random.error();
  std::string suffix;
  for (unsigned char c : *random) suffix += fmt::format("{:02x}", c);
  fs::path tmp = dir / (".session-" + suffix + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sys::ErrnoError(errno, "create", tmp);
  sys::Fd file(fd);
  auto fail = [&](Error err) -> wispen::Status {
    (void)file.Close(tmp);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(file.get(), 0600) != 0) return fail(sys::ErrnoError(errno, "chmod", tmp));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys::ErrnoError(errno, "write", tmp));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(file.get()) != 0) return fail(sys::ErrnoError(errno, "sync", tmp));
  if (auto st = file.Close(tmp); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sys::ErrnoError(e, "rename", path);
  }
  return {};
}

wispen::Status Remove() {
  fs::path path = Path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sys::ErrnoError(errno, "remove", path);
  return {};
}

Status Inspect(std::chrono::system_clock::time_point now) {
  Status st;
  st.SessionPath = Path().string();
  auto s = Load();
  if (!s) return st;
  st.SignedIn = true;
  st.Expired = s->Expired(now);
  st.BaseURL = s->BaseURL;
  st.ExpiresAt = s->ExpiresAt;
  st.User = s->User;
  st.Organizations = s->Organizations;
  st.ActiveOrganization = s->ActiveOrganization;
  st.Scopes = s->Scopes;
  return st;
}

}  // namespace wispen::account
