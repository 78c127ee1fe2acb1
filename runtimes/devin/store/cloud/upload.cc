// Session snapshots to Cloud Storage: the configuration from the
// environment, object names, the JSON Lines body, the service-account token
// grant and the PUT of one object.
#include <fmt/core.h>

#include "runtimes/devin/store/cloud/devincloud.h"
#include "runtimes/devin/store/cloud/devincloud_json.h"
#include "internal/sessionsync/sink.h"
#include "lib/crypto/jwt.h"
#include "lib/http/http.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/objectkey/objectkey.h"

namespace wispen::devincloud {

namespace ok = morvellanobserve::objectkey;

namespace {

constexpr uint64_t kMaxAnswer = 65536;
constexpr std::chrono::seconds kTokenReuse{45 * 60};

std::string Env(const char* name) { return std::string(sys::TrimSpace(sys::GetenvOr(name))); }

std::string defaultIfEmpty(std::string v, std::string_view fallback) {
  return v.empty() ? std::string(fallback) : v;
}

// Credentials travel only over TLS, or over plain http to this machine.
Status SecureOrLoopback(std::string_view address) {
  auto url = http::ParseUrl(address);
  if (!url) return url.error();
  if (url->scheme == "https" || (url->scheme == "http" && http::IsLoopbackHost(url->host))) {
    return {};
  }
  return errors::Errorf("refusing to send GCS credentials over plain http to {}",
                        url->host.empty() ? std::string(address) : url->host);
}

http::Request BaseRequest(const context::Context& ctx, const http::Url& url) {
  http::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(30);
  req.body_limit = kMaxAnswer;
  req.follow_redirects = false;
  req.canceled = [ctx] { return ctx.Done(); };
  return req;
}

}  // namespace

std::string GCSPrefixFromEnv() {
  std::string_view p = sys::TrimSpace(sys::GetenvOr("WISPEN_CLOUD_GCS_PREFIX"));
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p.empty() ? "agent-traces" : std::string(p);
}

Result<std::unique_ptr<Uploader>> NewGCSUploaderFromEnv() {
  const std::string bucket = Env("WISPEN_CLOUD_GCS_BUCKET");
  const std::string creds = Env("WISPEN_CLOUD_GCS_CREDENTIALS_B64");
  if (bucket.empty() && creds.empty()) return std::unique_ptr<Uploader>();
  if (bucket.empty() || creds.empty()) {
    return errors::New(
        "both WISPEN_CLOUD_GCS_BUCKET and WISPEN_CLOUD_GCS_CREDENTIALS_B64 are required for upload");
  }
  auto raw = crypto::Base64Decode(creds);
  if (!raw) return errors::Wrap(raw.error(), "decode WISPEN_CLOUD_GCS_CREDENTIALS_B64");
  serviceAccount account;
  if (auto st = json::Unmarshal(*raw, account); !st) {
    return errors::Wrap(st.error(), "parse GCS credentials JSON");
  }
  if (account.client_email.empty() || account.private_key.empty() || account.token_uri.empty()) {
    return errors::New("GCS credentials missing client_email/private_key/token_uri");
  }
  const std::string endpoint = defaultIfEmpty(Env("WISPEN_CLOUD_GCS_ENDPOINT"), WISPEN_GCS_ENDPOINT);
  if (auto st = SecureOrLoopback(account.token_uri); !st) return st.error();
  if (auto st = SecureOrLoopback(endpoint); !st) return st.error();
  return std::unique_ptr<Uploader>(new GCSUploader(bucket, endpoint, std::move(account)));
}

std::string ObjectName(std::string_view prefix, std::string_view provider,
                       std::string_view user_id, std::string_view run_id) {
  std::string out;
  for (const std::string& part : ok::CleanParts(prefix)) out += part + "/";
  out += "provider=" + defaultIfEmpty(ok::CleanPart(provider), "unknown");
  out += "/user_id=" + defaultIfEmpty(ok::CleanPart(user_id), "unknown");
  out += "/run_id=" + defaultIfEmpty(ok::CleanPart(run_id), "unknown");
  return out + "/runtime.jsonl";
}

Result<std::string> marshalEvents(const std::vector<MappedEvent>& events) {
  std::string body;
  for (const MappedEvent& m : events) {
    morvellanobserve::Event e = m.Event;
    if (auto st = sessionsync::SanitizeForPrint(e); !st) return st.error();
    body += morvellanobserve::MarshalEvent(e);
    body.push_back('\n');
  }
  return body;
}

Result<std::string> signedJWT(const serviceAccount& account) {
  const int64_t iat =
      std::chrono::duration_cast<std::chrono::seconds>(sys::Now().time_since_epoch()).count();
  json::Writer w;
  w.BeginObject();
  w.Key("iss");
  w.String(account.client_email);
  w.Key("scope");
  w.String(WISPEN_GCS_SCOPE);
  w.Key("aud");
  w.String(account.token_uri);
  w.Key("iat");
  w.Int(iat);
  w.Key("exp");
  w.Int(iat + 3600);
  w.EndObject();
  auto token = crypto::SignJwtRS256(account.private_key, w.str());
  if (token) return token;
  if (errors::Is(token.error(), crypto::ErrKeyNotPEM)) {
    return errors::New("GCS private key is not PEM encoded");
  }
  if (errors::Is(token.error(), crypto::ErrKeyNotRSA)) return errors::New("GCS private key is not RSA");
  if (errors::Is(token.error(), crypto::ErrKeyUnparsable)) return errors::New("parse GCS private key");
  return token.error();
}

Result<std::string> GCSUploader::accessToken(const context::Context& ctx) {
  const auto now = sys::Now();
  if (!token_.empty() && now - tokenAt_ < tokenLife_) return token_;
  auto jwt = signedJWT(account_);
  if (!jwt) return jwt.error();
  auto url = http::ParseUrl(account_.token_uri);
  if (!url) return url.error();
  http::Request req = BaseRequest(ctx, *url);
  req.content_type = "application/x-www-form-urlencoded";
  req.body = "assertion=" + *jwt + "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer";
  auto resp = http::Send("POST", req);
  if (!resp) return resp.error();
  const std::string answer(sys::TrimSpace(resp->body));
  if (resp->status < 200 || resp->status > 299) {
    return errors::Errorf("GCS token exchange failed: {}: {}", http::StatusText(*resp), answer);
  }
  struct TokenAnswer {
    std::string access_token;
    int64_t expires_in = 0;
  };
  auto doc = json::Parse(resp->body);
  if (!doc) return errors::Wrap(doc.error(), "parse GCS token response");
  if (!doc->is_object()) return errors::New("parse GCS token response: not a JSON object");
  TokenAnswer t;
  if (const json::Value* v = doc->Find("access_token"); v && v->is_string()) t.access_token = v->text();
  if (const json::Value* v = doc->Find("expires_in")) t.expires_in = v->AsInt64().value_or(0);
  if (t.access_token.empty()) return errors::New("GCS token response missing access_token");
  // Reused for 45 minutes, or until a minute before the endpoint says it ends.
  tokenLife_ = kTokenReuse;
  if (t.expires_in > 0) tokenLife_ = std::min(tokenLife_, std::chrono::seconds(t.expires_in - 60));
  token_ = t.access_token;
  tokenAt_ = now;
  return token_;
}

Status GCSUploader::Upload(const context::Context& ctx, const std::string& object_name,
                           const std::string& body) {
  std::string base = endpoint_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto url = http::ParseUrl(fmt::format("{}/{}/{}", base, ok::EscapeName(bucket_),
                                        ok::EscapeName(object_name)));
  if (!url) return url.error();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = accessToken(ctx);
    if (!token) return token.error();
    http::Request req = BaseRequest(ctx, *url);
    req.headers = {{"Authorization", "Bearer " + *token}};
    req.content_type = "text/plain; charset=utf-8";
    req.body = body;
    auto resp = http::Send("PUT", req);
    if (!resp) return resp.error();
    if (resp->status >= 200 && resp->status <= 299) return {};
    // A token the store no longer takes is dropped and granted anew, once.
    if (resp->status == 401 && attempt == 0) {
      token_.clear();
      continue;
    }
    return errors::Errorf("GCS upload failed: {}: {}", http::StatusText(*resp),
                          sys::TrimSpace(resp->body));
  }
  return {};
}

}  // namespace wispen::devincloud
