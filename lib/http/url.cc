// Address parsing, resolution, masking and the loopback test.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "lib/http/http.h"
#include "lib/http/http_detail.h"

namespace wispen::http {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Characters of a registered host name: unreserved, sub-delims and "%".
bool IsHostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::strchr("-._~!$&'()*+,;=%", c) != nullptr && c != '\0';
}

std::string QuoteChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) {
    if (c == '"' || c == '\\') return fmt::format("\"\\{}\"", c);
    return fmt::format("\"{}\"", c);
  }
  return fmt::format("\"\\x{:02x}\"", static_cast<unsigned char>(c));
}

using detail::HexValue;

// Removes "." and ".." segments from an absolute path.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool trailing_slash = false;
  size_t i = 0;
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(i, next - i);
    bool last = next == path.size();
    if (i == 0 && seg.empty()) {
      // The leading "/".
    } else if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    i = next + 1;
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  if (trailing_slash || result.empty()) result += '/';
  return result;
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return errors::New("invalid control character in URL");
  }
  Url url;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme: a letter, then letters, digits, "+", "-", "."; up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if ((IsDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return errors::New("missing protocol scheme");
      url.scheme = LowerText(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      url.has_user_info = true;
      if (size_t colon = info.find(':'); colon != std::string_view::npos) {
        url.has_password = true;
        url.user = std::string(info.substr(0, colon));
        url.password = std::string(info.substr(colon + 1));
      } else {
        url.user = std::string(info);
      }
    }
    std::string_view port_part;
    if (authority.starts_with('[')) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos)
        return errors::Errorf("invalid IPv6 host \"{}\"", std::string(authority));
      std::string literal(authority.substr(1, close - 1));
      in6_addr addr{};
      if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1)
        return errors::Errorf("invalid IPv6 host \"{}\"", literal);
      url.host = literal;
      url.ipv6_literal = true;
      port_part = authority.substr(close + 1);
      if (!port_part.empty() && !port_part.starts_with(':'))
        return errors::Errorf("invalid port \"{}\" after host", std::string(port_part));
    } else {
      size_t colon = authority.rfind(':');
      std::string_view host = authority.substr(0, colon);
      if (colon != std::string_view::npos) port_part = authority.substr(colon);
      for (char c : host)
        if (!IsHostChar(c))
          return errors::Errorf("invalid character {} in host name", QuoteChar(c));
      url.host = std::string(host);
    }
    if (!port_part.empty()) {
      std::string_view digits = port_part.substr(1);
      bool ok = digits.size() <= 5;
      for (char c : digits) ok = ok && IsDigit(c);
      if (ok && !digits.empty() && std::stoi(std::string(digits)) > 65535) ok = false;
      if (!ok) return errors::Errorf("invalid port \"{}\" after host", std::string(port_part));
      url.port = std::string(digits);
    }
  }
  url.path = std::string(rest);
  return url;
}

std::string Url::HostPort() const {
  std::string out = ipv6_literal ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string Url::DecodedPath() const {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 &&
        HexValue(path[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) {
    out += "//";
    if (has_user_info) {
      out += user;
      if (has_password) out += ":" + password;
      out += "@";
    }
    out += HostPort();
  }
  out += path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::string Url::Masked() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) {
    out += "//";
    if (has_user_info) out += "xxxxx@";
    out += HostPort();
  }
  out += path;
  if (has_query) {
    out += "?";
    std::string_view q = query;
    bool first = true;
    while (true) {
      size_t amp = q.find('&');
      std::string_view item = q.substr(0, amp);
      if (!first) out += "&";
      first = false;
      size_t eq = item.find('=');
      if (eq != std::string_view::npos) {
        out += item.substr(0, eq);
        out += eq + 1 < item.size() ? "=xxxxx" : "=";
      } else if (!item.empty()) {
        out += "xxxxx";
      }
      if (amp == std::string_view::npos) break;
      q = q.substr(amp + 1);
    }
  }
  if (has_fragment) out += fragment.empty() ? "#" : "#xxxxx";
  return out;
}

Result<Url> ResolveReference(const Url& base, std::string_view reference) {
  auto ref = ParseUrl(reference);
  if (!ref) return ref.error();
  Url out;
  if (!ref->scheme.empty()) {
    out = *ref;
    out.path = RemoveDotSegments(out.path.empty() ? "/" : out.path);
    if (!out.has_authority) out.path = ref->path;
  } else if (ref->has_authority) {
    out = *ref;
    out.scheme = base.scheme;
    out.path = RemoveDotSegments(out.path.empty() ? "/" : out.path);
  } else {
    out = base;
    out.has_fragment = ref->has_fragment;
    out.fragment = ref->fragment;
    if (ref->path.empty()) {
      if (ref->has_query) {
        out.has_query = true;
        out.query = ref->query;
      }
    } else {
      out.has_query = ref->has_query;
      out.query = ref->query;
      if (ref->path.starts_with('/')) {
        out.path = RemoveDotSegments(ref->path);
      } else {
        std::string merged = base.path.empty() ? "/" : base.path;
        merged = merged.substr(0, merged.rfind('/') + 1) + ref->path;
        out.path = RemoveDotSegments(merged);
      }
    }
  }
  // Credentials never carry over from the base: only the reference's own
  // user information (if any) stays.
  out.has_user_info = ref->has_user_info;
  out.user = ref->user;
  out.has_password = ref->has_password;
  out.password = ref->password;
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (LowerText(host) == "localhost") return true;
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

bool SameOrigin(const Url& a, const Url& b) {
  if (a.scheme != b.scheme) return false;
  if (LowerText(a.host) != LowerText(b.host)) return false;
  std::string pa = a.port.empty() ? DefaultPort(a.scheme) : a.port;
  std::string pb = b.port.empty() ? DefaultPort(b.scheme) : b.port;
  return pa == pb;
}

}  // namespace wispen::http
