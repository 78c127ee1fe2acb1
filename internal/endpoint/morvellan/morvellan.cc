#include "internal/endpoint/morvellan/morvellan.h"

#include "lib/http/http.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::morvellan {

bool IsSecureURL(std::string_view text) {
  auto url = http::ParseUrl(sys::TrimSpace(text));
  if (!url || url->host.empty()) return false;
  // ParseUrl lower-cases the scheme.
  if (url->scheme == "https") return true;
  if (url->scheme != "http") return false;
  return url->host == "127.0.0.1" || url->host == "localhost" || url->host == "::1";
}

}  // namespace wispen::endpoint::morvellan
