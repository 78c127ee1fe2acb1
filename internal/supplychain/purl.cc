#include "internal/supplychain/purl.h"

#include <fmt/core.h>

#include <cstdlib>

#include "internal/supplychain/supplychain_detail.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"

namespace wispen::supplychain {
namespace {

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",;", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = sys::TrimSpace(text.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

using detail::Lower;

using detail::Pattern;

const regex::Regex& SemverPattern() {
  static const regex::Regex& re =
      Pattern(R"(^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  return re;
}
const regex::Regex& GoVersionPattern() {
  static const regex::Regex& re =
      Pattern(R"(^v[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  return re;
}
const regex::Regex& GoMajorPattern() {
  static const regex::Regex& re = Pattern(R"(^v([2-9]|[1-9][0-9]+)$)");
  return re;
}
const regex::Regex& PyPIVersionPattern() {
  static const regex::Regex& re = Pattern(R"(^[0-9A-Za-z][0-9A-Za-z.+!-]*$)");
  return re;
}

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  for (const std::string& s : list) {
    if (s == item) return true;
  }
  return false;
}

}  // namespace

namespace detail {

const regex::Regex& Pattern(std::string_view text) {
  auto r = regex::Regex::Compile(text);
  if (!r) {
    fmt::print(stderr, "fatal: built-in pattern {} does not compile: {}\n", text,
               r.error().Message());
    std::abort();
  }
  return *new regex::Regex(std::move(*r));
}

}  // namespace detail

PublicAddresses Public = {
    SplitList(WISPEN_PUBLIC_NPM_REGISTRY ";" WISPEN_PUBLIC_YARN_REGISTRY),
    SplitList(WISPEN_PUBLIC_PYPI_INDEX ";" WISPEN_PUBLIC_PYPI_FORMER_INDEX),
    WISPEN_PUBLIC_GO_PROXY,
    SplitList(WISPEN_GO_THREE_ELEMENT_HOSTS),
    SplitList(WISPEN_GO_TWO_ELEMENT_HOSTS),
    WISPEN_GO_PROJECT_HOST,
    WISPEN_GO_VERSIONED_HOST,
};

std::string escapeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                      c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool isOneOfURL(std::string_view text, const std::vector<std::string>& list) {
  std::string_view t = sys::TrimSpace(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  const std::string lower = Lower(t);
  for (const std::string& address : list) {
    if (!address.empty() && lower == address) return true;
  }
  return false;
}

namespace {
// The listed addresses as isOneOfURL compares them.
std::vector<std::string> Normalised(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& a : list) {
    std::string_view t = sys::TrimSpace(a);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    if (!t.empty()) out.push_back(Lower(t));
  }
  return out;
}
}  // namespace

bool publicRegistry(std::string_view ecosystem, std::string_view registry) {
  std::string_view r = sys::TrimSpace(registry);
  if (r.empty()) return true;
  if (ecosystem == "npm") return isOneOfURL(r, Normalised(Public.NPM));
  if (ecosystem == "pypi") {
    const size_t eq = r.find('=');
    if (eq != std::string_view::npos && r.substr(0, eq).find('/') == std::string_view::npos) {
      r = r.substr(eq + 1);
    }
    return isOneOfURL(r, Normalised(Public.PyPI));
  }
  return false;
}

std::string pypiName(std::string_view name) {
  std::string out = Lower(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string npmPath(std::string_view name) {
  const size_t slash = name.find('/');
  if (slash != std::string_view::npos && slash > 0 && name[0] == '@') {
    return "%40" + escapeSegment(name.substr(1, slash - 1)) + "/" +
           escapeSegment(name.substr(slash + 1));
  }
  return escapeSegment(name);
}

std::string segmentsPath(std::string_view path) {
  std::string out;
  bool first = true;
  for (const std::string& part : Split(path, '/')) {
    if (!first) out += '/';
    first = false;
    out += escapeSegment(part);
  }
  return out;
}

GoModule goModule(std::string_view path) {
  std::vector<std::string> parts = Split(path, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].find("...") != std::string::npos) {
      parts.resize(i);
      break;
    }
  }
  if (parts.empty() || parts[0].empty()) return {};
  const std::string& host = parts[0];
  size_t n = parts.size();
  if (Contains(Public.GoThreeElementHosts, host)) {
    n = 3;
  } else if (Contains(Public.GoTwoElementHosts, host)) {
    n = 2;
  } else if (!Public.GoProjectHost.empty() && host == Public.GoProjectHost && parts.size() > 1 &&
             parts[1] == "x") {
    n = 3;
  } else if (!Public.GoVersionedHost.empty() && host == Public.GoVersionedHost) {
    n = (parts.size() > 1 && parts[1].find(".v") != std::string::npos) ? 2 : 3;
  }
  if (n > parts.size()) n = parts.size();
  if (n < parts.size() && GoMajorPattern().MatchString(parts[n])) ++n;
  return {Join(parts, 0, n), Join(parts, n, parts.size()), true};
}

ExactVersion exactSemver(std::string_view text) {
  std::string_view t = sys::TrimSpace(text);
  if (t.starts_with('=')) t.remove_prefix(1);
  return {std::string(t), SemverPattern().MatchString(t)};
}

ExactVersion exactCargo(std::string_view text) {
  std::string_view t = sys::TrimSpace(text);
  if (!t.starts_with('=')) return {std::string(t), false};
  std::string_view rest = sys::TrimSpace(t.substr(1));
  return {std::string(rest), SemverPattern().MatchString(rest)};
}

ExactVersion exactGo(std::string_view text) {
  std::string_view t = sys::TrimSpace(text);
  return {std::string(t), GoVersionPattern().MatchString(t)};
}

ExactVersion exactPyPI(std::string_view text) {
  std::string_view t = sys::TrimSpace(text);
  std::string_view v;
  if (t.starts_with("===")) {
    v = sys::TrimSpace(t.substr(3));
  } else if (t.starts_with("==")) {
    v = sys::TrimSpace(t.substr(2));
  } else if (t.empty() || std::string_view("<>!~^=").find(t[0]) != std::string_view::npos) {
    return {std::string(t), false};
  } else {
    v = t;
  }
  const bool exact = v.find_first_of("*, ") == std::string_view::npos &&
                     PyPIVersionPattern().MatchString(v) &&
                     v.find_first_of("0123456789") != std::string_view::npos;
  return {std::string(v), exact};
}

PURLResult PURL(const morvellanobserve::shellcmd::PackageInstall& install) {
  if (install.Source != "registry" || install.Name.empty() ||
      !publicRegistry(install.Ecosystem, install.Registry)) {
    return {};
  }
  std::string url;
  ExactVersion version;
  std::string subpath;
  if (install.Ecosystem == "npm") {
    url = "pkg:npm/" + npmPath(install.Name);
    version = exactSemver(install.Version);
  } else if (install.Ecosystem == "pypi") {
    url = "pkg:pypi/" + escapeSegment(pypiName(install.Name));
    version = exactPyPI(install.Version);
  } else if (install.Ecosystem == "cargo") {
    url = "pkg:cargo/" + escapeSegment(install.Name);
    version = exactCargo(install.Version);
  } else if (install.Ecosystem == "golang") {
    GoModule m = goModule(install.Name);
    if (!m.OK) return {};
    url = "pkg:golang/" + segmentsPath(m.Module);
    version = exactGo(install.Version);
    subpath = std::move(m.Subpath);
  } else {
    return {};
  }
  if (version.Exact) url += "@" + escapeSegment(version.Version);
  if (!subpath.empty()) url += "#" + segmentsPath(subpath);
  return {std::move(url), version.Exact, true};
}

std::string recordPURL(std::string_view type, std::string_view ns, std::string_view name,
                       std::string_view version) {
  std::string full = ns.empty() ? std::string(name) : std::string(ns) + "/" + std::string(name);
  std::string path;
  if (type == "npm") {
    path = npmPath(full);
  } else if (type == "pypi") {
    path = escapeSegment(pypiName(name));
  } else {
    path = segmentsPath(full);
  }
  std::string url = "pkg:" + std::string(type) + "/" + path;
  if (!version.empty()) url += "@" + escapeSegment(version);
  return url;
}

std::string purlKey(std::string_view url, bool drop_version) {
  const size_t cut = url.find_first_of("#?");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  if (drop_version) {
    const size_t at = url.rfind('@');
    if (at != std::string_view::npos && at > 4) url = url.substr(0, at);
  }
  return std::string(url);
}

}  // namespace wispen::supplychain
