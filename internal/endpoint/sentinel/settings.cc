// The install options' checks, the settings file and the folder layout.
#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/sentinel/sentinel.h"
#include "internal/endpoint/sentinel/sentinel_detail.h"
#include "internal/runtimelog/sysacl/secretfile.h"
#include "internal/endpoint/sentinel/sentinel_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::endpoint::sentinel {

namespace fs = std::filesystem;

std::string EncodeSettings(const Settings& s) {
  json::WriteOptions o;
  o.indent = true;
  return json::Marshal(s, o) + "\n";
}

namespace detail {

namespace {

constexpr uint64_t kMaxCertificate = 1 << 20;

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool IsHex(char c, bool upper_too) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
}

bool IsDCRID(std::string_view s) {
  if (s.size() != 36 || !s.starts_with("dcr-")) return false;
  for (char c : s.substr(4)) {
    if (!IsHex(c, false)) return false;
  }
  return true;
}

bool IsGUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i], true)) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

wispen::Status httpsURL(std::string_view flag, std::string_view value, bool refuse_path) {
  auto bad = [&] {
    return errors::New(fmt::format("{} {} must be an https URL", flag, textquote::Quote(value)));
  };
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos || Lower(value.substr(0, colon)) != "https") return bad();
  std::string_view rest = value.substr(colon + 1);
  if (!rest.starts_with("//")) return bad();
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad();
  if (authority.starts_with(':')) return bad();  // a port without a host
  if (tail.find_first_of("?#") != std::string_view::npos) return bad();
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return bad();
  }
  if (refuse_path && !tail.empty()) {
    return errors::New(fmt::format("{} {} must be the DCR's logs ingestion URL alone, with no path",
                                   flag, textquote::Quote(value)));
  }
  return {};
}

wispen::Status validCredential(std::string_view what, std::string_view value) {
  bool bad = value.find("'''") != std::string_view::npos;
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) bad = true;
  }
  if (!bad) return {};
  return errors::New(fmt::format(
      "the {} contains three single quotes in a row or a control character, which Vector cannot "
      "take from its secret store",
      what));
}

Result<std::string> readCertificate(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return errors::Wrap(sys::ErrnoError(errno, "stat", path), "--client-certificate");
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<uint64_t>(st.st_size) > kMaxCertificate) {
    return errors::New(
        fmt::format("--client-certificate {} must be a PFX file of at most 1 MB", path));
  }
  // The named file, through any link the administrator gave; what is read
  // must still be a regular file of the size just checked.
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  return sys::ReadRegularFile(ec ? fs::path(path) : real, kMaxCertificate);
}

std::string absPath(std::string_view value) {
  if (value.find_first_of("/\\") == std::string_view::npos) return std::string(value);
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(value), ec);
  if (ec) return std::string(value);
  return abs.lexically_normal().string();
}

Result<Settings> settings(const InstallOptions& o) {
  Settings s;
  s.Version = 1;
  s.Endpoint = TrimTrailingSlashes(sys::TrimSpace(o.Endpoint));
  s.DCRImmutableID = std::string(sys::TrimSpace(o.DCRImmutableID));
  s.TenantID = std::string(sys::TrimSpace(o.TenantID));
  s.ClientID = std::string(sys::TrimSpace(o.ClientID));
  s.AuthorityHost = TrimTrailingSlashes(sys::TrimSpace(o.AuthorityHost));
  s.ReadFrom = std::string(sys::TrimSpace(o.ReadFrom));
  s.LogPath = o.LogPath;
  s.VectorBin = absPath(sys::TrimSpace(o.VectorBin));

  if (auto st = httpsURL("--endpoint", s.Endpoint, true); !st) return st.error();
  if (!IsDCRID(s.DCRImmutableID)) {
    return errors::New(fmt::format(
        "--dcr-immutable-id {} is not a DCR immutable ID (dcr- followed by 32 hex digits)",
        textquote::Quote(s.DCRImmutableID)));
  }
  if (!IsGUID(s.TenantID)) {
    return errors::New(fmt::format("--tenant-id {} is not a GUID", textquote::Quote(s.TenantID)));
  }
  if (!IsGUID(s.ClientID)) {
    return errors::New(fmt::format("--client-id {} is not a GUID", textquote::Quote(s.ClientID)));
  }
  if (!s.AuthorityHost.empty()) {
    if (auto st = httpsURL("--authority-host", s.AuthorityHost, false); !st) return st.error();
  }
  if (s.ReadFrom.empty()) s.ReadFrom = "beginning";
  if (s.ReadFrom != "beginning" && s.ReadFrom != "end") {
    return errors::New(fmt::format("--read-from must be beginning or end, not {}",
                                   textquote::Quote(s.ReadFrom)));
  }
  if (!o.ClientSecret.empty() && !o.ClientCertificate.empty()) {
    return errors::New("give a client secret or a certificate, not both");
  }
  if (!o.ClientSecret.empty()) {
    s.Credential = "client_secret";
  } else if (!o.ClientCertificate.empty()) {
    s.Credential = "client_certificate";
  } else {
    return errors::New(
        "no credential: set AZURE_CLIENT_SECRET (or pass --client-secret-stdin), or pass "
        "--client-certificate with a PFX file");
  }
  if (sys::TrimSpace(s.LogPath).empty()) return errors::New("no runtime log path");
  if (auto st = validCredential("client secret", o.ClientSecret); !st) return st.error();
  if (auto st = validCredential("certificate password", o.CertificatePassword); !st) {
    return st.error();
  }
  return s;
}

fs::path defaultForwarderDir() { return runtimelog::config::SystemBaseDir() / "forwarders" / "sentinel"; }
std::function<fs::path()> forwarderDir = defaultForwarderDir;

Paths paths(const fs::path& dir) {
  return {dir / "forwarder.json", dir / "secrets.json", dir / "client.pfx",
          dir / "vector.toml",    dir / "data",         dir / "logs"};
}

wispen::Status ensurePrivateDir(const fs::path& dir) {
  if (auto st = sys::MkdirAll(dir, 0700); !st) return st;
  if (::chmod(dir.c_str(), 0700) != 0) return sys::ErrnoError(errno, "chmod", dir);
  return runtimelog::sysacl::posix::SecureSecretDir(dir);
}

}  // namespace detail

Result<Settings> ReadSettings() {
  const fs::path path = detail::paths(detail::forwarderDir()).Settings;
  auto text = sys::ReadFile(path);
  if (!text) {
    if (errors::Is(text.error(), sys::ErrNotExist)) return ErrNotInstalled;
    return text.error();
  }
  Settings s;
  if (auto st = json::Unmarshal(*text, s); !st) {
    return errors::Wrap(st.error(), "{} is not valid JSON", path.string());
  }
  return s;
}

}  // namespace wispen::endpoint::sentinel
