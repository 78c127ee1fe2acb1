// Settling the MCP URL and proving it is the endpoint the server advertises
// in its OAuth protected-resource metadata.
#include <utility>

#include "internal/endpoint/morvellan/morvellan.h"
#include "internal/jsonc/jsonc.h"
#include "internal/mcpconnect/mcpconnect.h"
#include "internal/mcpconnect/mcpconnect_detail.h"
#include "lib/http/http.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::mcpconnect {

namespace {

constexpr uint64_t kMaxMetadataBytes = 64 * 1024;

std::string withoutTrailingSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

Result<std::string> resourceMetadataURL(std::string_view url) {
  auto u = http::ParseUrl(sys::TrimSpace(url));
  if (!u || u->host.empty()) return errors::Errorf("{} is not a URL", jsonc::Quote(url));
  return u->scheme + "://" + u->HostPort() + "/.well-known/oauth-protected-resource";
}

Result<std::string> fetchResource(const context::Context& ctx, std::string_view url,
                                  std::chrono::milliseconds timeout) {
  if (!endpoint::morvellan::IsSecureURL(url)) {
    return errors::Errorf(
        "{} must use https:// (plain http is allowed only for a loopback development server)", url);
  }
  auto meta = resourceMetadataURL(url);
  if (!meta) return meta.error();
  auto parsed = http::ParseUrl(*meta);
  if (!parsed) return parsed.error();
  http::Request req;
  req.url = *parsed;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = timeout;
  req.follow_redirects = false;
  req.body_limit = kMaxMetadataBytes;
  req.canceled = [ctx] { return ctx.Done(); };
  auto resp = http::Get(req);
  if (!resp) return errors::Wrap(resp.error(), "could not reach {}", *meta);
  if (resp->status != 200) {
    return errors::Errorf("{} answered HTTP {}; it does not look like a Wispen Cloud MCP server",
                          *meta, resp->status);
  }
  std::string_view body = resp->body;
  if (body.size() > kMaxMetadataBytes) body = body.substr(0, kMaxMetadataBytes);
  // One JSON document from the start of what was read; anything after it is
  // not looked at.
  json::Reader reader(body);
  auto doc = reader.Next();
  if (!doc) return errors::Wrap(doc.error(), "{} did not return resource metadata JSON", *meta);
  if (!doc->is_object()) {
    return errors::Wrap(Error(json::ErrType), "{} did not return resource metadata JSON", *meta);
  }
  std::string resource;
  if (const json::Value* r = doc->Find("resource")) {
    if (!r->is_string()) {
      return errors::Wrap(Error(json::ErrType), "{} did not return resource metadata JSON", *meta);
    }
    resource = r->text();
  }
  if (sys::TrimSpace(resource).empty()) return errors::Errorf("{} has no \"resource\"", *meta);
  if (!endpoint::morvellan::IsSecureURL(resource)) {
    return errors::Errorf("{} names an insecure resource {}", *meta, jsonc::Quote(resource));
  }
  return resource;
}

bool sameOrigin(std::string_view a, std::string_view b) {
  auto ua = http::ParseUrl(sys::TrimSpace(a));
  auto ub = http::ParseUrl(sys::TrimSpace(b));
  return ua && ub && http::SameOrigin(*ua, *ub);
}

}  // namespace

Result<std::pair<std::string, bool>> ResolveURL(std::string_view explicit_url,
                                                std::string_view cloud_base) {
  if (auto u = sys::TrimSpace(explicit_url); !u.empty()) {
    return std::pair{withoutTrailingSlash(u), false};
  }
  if (auto b = sys::TrimSpace(cloud_base); !b.empty()) {
    return std::pair{withoutTrailingSlash(b) + "/mcp", true};
  }
  return Error(
      "no Wispen Cloud MCP URL: run `wispen endpoint connect` to connect this endpoint to Wispen "
      "Cloud, or pass --url");
}

Result<std::string> CheckURL(const context::Context& ctx, const std::string& url, bool derived,
                             std::chrono::milliseconds timeout) {
  auto first = fetchResource(ctx, url, timeout);
  if (!first) return first.error();
  if (detail::sameURL(*first, url)) return url;
  if (!derived) {
    return errors::Errorf("{} is not the MCP URL this server advertises; it names {}. Pass --url {}",
                          url, *first, *first);
  }
  const std::string second = withoutTrailingSlash(*first);
  // A metadata answer may not move the harnesses (and a token) to a host the
  // user never named.
  if (!sameOrigin(url, second)) {
    return errors::Errorf(
        "the server at {} names {} as its MCP URL on another origin; pass --url explicitly", url,
        second);
  }
  auto again = fetchResource(ctx, second, timeout);
  if (!again) {
    return errors::Wrap(again.error(), "the server at {} names {} as its MCP URL, but checking that "
                                       "failed",
                        url, second);
  }
  if (detail::sameURL(*again, second)) return second;
  return errors::Errorf("the server at {} names {} as its MCP URL, and that names {}; pass --url "
                        "explicitly",
                        url, second, *again);
}

}  // namespace wispen::mcpconnect
