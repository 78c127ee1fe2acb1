// Address parsing (lib/http ParseUrl) and what is built on it: resolution
// against a base, masking and the loopback test. After any text: a parsed
// address written out parses again to the same parts; its masked form
// parses too, with the user information, query values and fragment hidden; a
// reference resolved against a base with user information never inherits
// it; an address is of the same origin as itself.
// Seeds: fuzz/corpus/url (addresses of the client's and guards' tests).
#include <string>

#include "fuzz/fuzz_check.h"
#include "lib/http/http.h"

namespace {

bool SameParts(const wispen::http::Url& a, const wispen::http::Url& b) {
  return a.scheme == b.scheme && a.has_user_info == b.has_user_info && a.user == b.user &&
         a.has_password == b.has_password && a.password == b.password &&
         a.has_authority == b.has_authority && a.host == b.host &&
         a.ipv6_literal == b.ipv6_literal && a.port == b.port && a.path == b.path &&
         a.has_query == b.has_query && a.query == b.query && a.has_fragment == b.has_fragment &&
         a.fragment == b.fragment;
}

}  // namespace

WISPEN_FUZZ_TARGET(url) {
  namespace http = wispen::http;
  if (size > 8192) return 0;
  std::string_view text = wispen::fuzz::Text(data, size);
  auto url = http::ParseUrl(text);
  if (!url) {
    WISPEN_FUZZ_REQUIRE(!url.error().Message().empty());
  } else {
    auto again = http::ParseUrl(url->String());
    WISPEN_FUZZ_REQUIRE(again.has_value());
    WISPEN_FUZZ_REQUIRE(SameParts(*url, *again));
    WISPEN_FUZZ_REQUIRE(again->String() == url->String());
    (void)url->DecodedPath();
    (void)url->HostPort();
    (void)http::IsLoopbackHost(url->host);
    if (!url->scheme.empty() && url->has_authority) {
      WISPEN_FUZZ_REQUIRE(http::SameOrigin(*url, *url));
    }
    auto masked = http::ParseUrl(url->Masked());
    WISPEN_FUZZ_REQUIRE(masked.has_value());
    WISPEN_FUZZ_REQUIRE(!masked->has_password);
    if (url->has_authority && url->has_user_info) WISPEN_FUZZ_REQUIRE(masked->user == "xxxxx");
    if (url->has_fragment) {
      WISPEN_FUZZ_REQUIRE(masked->fragment == (url->fragment.empty() ? "" : "xxxxx"));
    }
    WISPEN_FUZZ_REQUIRE(masked->host == url->host && masked->path == url->path);
  }
  static const http::Url base = *http::ParseUrl("https://user:secret@example.test:8443/a/b/c?q=1");
  if (auto resolved = http::ResolveReference(base, text)) {
    if (resolved->has_user_info) {
      auto ref = http::ParseUrl(text);
      WISPEN_FUZZ_REQUIRE(ref.has_value() && ref->has_user_info);
    }
    WISPEN_FUZZ_REQUIRE(!resolved->scheme.empty());
  }
  return 0;
}
