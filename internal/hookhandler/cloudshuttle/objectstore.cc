// The object-store side of the upload: S3 with Signature Version 4, and Cloud
// Storage with a service-account token from a signed JSON Web Token.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "internal/hookhandler/cloudshuttle/cloudshuttle_detail.h"
#include "lib/compress/gzip_stream.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/jwt.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/objectkey/objectkey.h"

#ifndef WISPEN_GCS_TOKEN_URL
#define WISPEN_GCS_TOKEN_URL "https://oauth2.googleapis.com/token"
#endif
#ifndef WISPEN_GCS_SCOPE
#define WISPEN_GCS_SCOPE "https://www.googleapis.com/auth/devstorage.read_write"
#endif
// The public regional S3 endpoint; "{region}" stands for the region.
#ifndef WISPEN_S3_ENDPOINT_FORM
#define WISPEN_S3_ENDPOINT_FORM "https://s3.{region}.amazonaws.com"
#endif

namespace wispen::hookhandler::cloudshuttle::detail {

namespace {

namespace objectkey = morvellanobserve::objectkey;

std::string TrimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX": the escaping that SigV4 asks
// of path segments and that a form value may always use.
std::string EscapeUnreserved(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The region names a host: letters, digits and "-" only.
bool ValidRegion(std::string_view region) {
  if (region.empty()) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  }
  return true;
}

std::string Hmac(std::string_view key, std::string_view data) {
  auto d = crypto::HmacSha256(key, data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// "scheme://host[:port]" and the path of a URL text.
struct Split {
  std::string origin, host, path;
};
Result<Split> SplitURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return errors::Errorf("invalid URL {}", url);
  size_t path = url.find('/', scheme + 3);
  Split s;
  s.origin = std::string(url.substr(0, path));
  s.host = std::string(
      url.substr(scheme + 3, path == std::string_view::npos ? path : path - scheme - 3));
  if (size_t at = s.host.rfind('@'); at != std::string::npos) s.host.erase(0, at + 1);
  s.path = path == std::string_view::npos ? "" : std::string(url.substr(path));
  return s;
}

Error StatusError(const Sent& sent, std::string_view what) {
  return errors::Errorf("{} failed: {}: {}", what, sent.status_text, sent.body);
}

bool Ok(const Sent& sent) { return sent.status >= 200 && sent.status < 300; }

}  // namespace

Result<std::string> GzipFile(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return sys::ErrnoError(errno, "open", path);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
  std::string out, buf(1 << 20, '\0');
  compress::GzipWriter gz(out);
  while (true) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) {
      if (std::ferror(f)) return sys::ErrnoError(errno, "read", path);
      break;
    }
    if (Status st = gz.Write(std::string_view(buf.data(), n)); !st) return st.error();
  }
  if (Status st = gz.Finish(); !st) return st.error();
  return out;
}

std::string AwsCanonicalURI(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  for (size_t start = 0;;) {
    size_t slash = std::min(path.find('/', start), path.size());
    out += EscapeUnreserved(PercentDecode(path.substr(start, slash - start)));
    if (slash == path.size()) return out;
    out += '/';
    start = slash + 1;
  }
}

Status UploadS3(const context::Context& ctx, const Config& c, const std::string& key,
                const std::string& body) {
  std::string base = TrimRight(c.s3_endpoint, '/');
  if (base.empty()) {
    if (!ValidRegion(c.region)) return errors::Errorf("invalid S3 region {:?}", c.region);
    base = WISPEN_S3_ENDPOINT_FORM;
    base.replace(base.find("{region}"), 8, c.region);
  } else if (Status st = RequireSecureURL(base, "WISPEN_CLOUD_S3_ENDPOINT"); !st) {
    return st;
  }
  const std::string url =
      base + "/" + objectkey::EscapeName(c.bucket) + "/" + objectkey::EscapeName(key);
  auto split = SplitURL(url);
  if (!split) return split.error();
  const auto now = sys::Now();
  const std::string amz_date = FormatUTC(now, "%Y%m%dT%H%M%SZ");
  const std::string date = amz_date.substr(0, 8);
  const std::string payload_hash = crypto::Sha256Hex(body);
  // Sorted by name, as the canonical request lists them.
  std::vector<std::pair<std::string, std::string>> signed_headers = {
      {"content-encoding", "gzip"}, {"content-type", "application/x-ndjson"},
      {"host", split->host},        {"x-amz-content-sha256", payload_hash},
      {"x-amz-date", amz_date},
  };
  const std::string token = std::string(sys::TrimSpace(c.session_token));
  if (!token.empty()) signed_headers.emplace_back("x-amz-security-token", token);
  std::string canonical_headers, header_list;
  for (const auto& [name, value] : signed_headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!header_list.empty()) header_list += ';';
    header_list += name;
  }
  const std::string canonical = "PUT\n" + AwsCanonicalURI(split->path) + "\n\n" +
                                canonical_headers + "\n" + header_list + "\n" + payload_hash;
  const std::string scope = date + "/" + c.region + "/s3/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + crypto::Sha256Hex(canonical);
  std::string k = Hmac("AWS4" + std::string(sys::TrimSpace(c.secret_access_key)), date);
  k = Hmac(k, c.region);
  k = Hmac(k, "s3");
  k = Hmac(k, "aws4_request");
  const auto sig = crypto::HmacSha256(k, to_sign);
  Outgoing out;
  out.method = "PUT";
  out.url = url;
  out.content_type = "application/x-ndjson";
  out.body = body;
  out.headers = {
      {"Host", split->host},
      {"Content-Encoding", "gzip"},
      {"X-Amz-Content-Sha256", payload_hash},
      {"X-Amz-Date", amz_date},
  };
  if (!token.empty()) out.headers.emplace_back("X-Amz-Security-Token", token);
  out.secrets = {token, std::string(sys::TrimSpace(c.secret_access_key))};
  out.headers.emplace_back(
      "Authorization",
      "AWS4-HMAC-SHA256 Credential=" + std::string(sys::TrimSpace(c.access_key_id)) + "/" + scope +
          ", SignedHeaders=" + header_list + ", Signature=" + crypto::Hex(sig));
  auto sent = SendRequest(ctx, out);
  if (!sent) return errors::Wrap(sent.error(), "S3 upload");
  if (!Ok(*sent)) return StatusError(*sent, "S3 upload");
  return {};
}

namespace {

// A bearer token for the service account in the configuration.
Result<std::string> AccessToken(const context::Context& ctx, const Config& c) {
  auto raw = crypto::Base64Decode(sys::TrimSpace(c.gcs_credentials));
  if (!raw) return errors::Wrap(raw.error(), "decode GCS credentials");
  auto doc = json::Parse(*raw);
  if (!doc) return errors::Wrap(doc.error(), "parse GCS credentials");
  if (!doc->is_object()) return errors::New("parse GCS credentials: not a JSON object");
  auto text = [&](std::string_view name) -> std::string {
    const json::Value* v = doc->Find(name);
    return v != nullptr && v->is_string() ? v->text() : std::string();
  };
  const std::string email = text("client_email"), key = text("private_key");
  if (email.empty() || key.empty())
    return errors::New("GCS credentials missing client_email or private_key");
  std::string token_url = text("token_uri");
  if (token_url.empty()) token_url = WISPEN_GCS_TOKEN_URL;
  if (Status st = RequireSecureURL(token_url, "GCS credentials token_uri"); !st) return st.error();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(sys::Now().time_since_epoch()).count();
  const std::string claims = json::Encode(json::Value::Object({
                                              {"iss", json::Value::String(email)},
                                              {"scope", json::Value::String(WISPEN_GCS_SCOPE)},
                                              {"aud", json::Value::String(token_url)},
                                              {"iat", json::Value::Int(now)},
                                              {"exp", json::Value::Int(now + 3600)},
                                          }),
                                          {.keep_value_order = true});
  auto jwt = crypto::SignJwtRS256(key, claims);
  if (!jwt) {
    if (errors::Is(jwt.error(), crypto::ErrKeyNotPEM))
      return errors::New("GCS private key is not PEM encoded");
    if (errors::Is(jwt.error(), crypto::ErrKeyUnparsable))
      return errors::New("parse GCS private key");
    if (errors::Is(jwt.error(), crypto::ErrKeyNotRSA))
      return errors::New("GCS private key is not RSA");
    return errors::Wrap(jwt.error(), "sign GCS assertion");
  }
  Outgoing out;
  out.method = "POST";
  out.url = token_url;
  out.content_type = "application/x-www-form-urlencoded";
  out.body = "grant_type=" + EscapeUnreserved("urn:ietf:params:oauth:grant-type:jwt-bearer") +
             "&assertion=" + EscapeUnreserved(*jwt);
  out.secrets = {*jwt};
  auto sent = SendRequest(ctx, out);
  if (!sent) return errors::Wrap(sent.error(), "GCS token exchange");
  if (!Ok(*sent)) return StatusError(*sent, "GCS token exchange");
  auto answer = json::Parse(sent->body);
  if (!answer) return errors::Wrap(answer.error(), "parse GCS token response");
  const json::Value* tok = answer->is_object() ? answer->Find("access_token") : nullptr;
  if (tok == nullptr || !tok->is_string() || tok->text().empty())
    return errors::New("GCS token response missing access_token");
  return tok->text();
}

}  // namespace

Status UploadGCS(const context::Context& ctx, const Config& c, const std::string& key,
                 const std::string& body) {
  const std::string base = TrimRight(c.gcs_endpoint, '/');
  if (Status st = RequireSecureURL(base, "WISPEN_CLOUD_GCS_ENDPOINT"); !st) return st;
  auto token = AccessToken(ctx, c);
  if (!token) return token.error();
  Outgoing out;
  out.method = "PUT";
  out.url = base + "/" + objectkey::EscapeName(c.bucket) + "/" + objectkey::EscapeName(key);
  out.content_type = "application/x-ndjson";
  out.body = body;
  out.headers = {{"Authorization", "Bearer " + *token}, {"Content-Encoding", "gzip"}};
  out.secrets = {*token};
  auto sent = SendRequest(ctx, out);
  if (!sent) return errors::Wrap(sent.error(), "GCS upload");
  if (!Ok(*sent)) return StatusError(*sent, "GCS upload");
  return {};
}

}  // namespace wispen::hookhandler::cloudshuttle::detail
