#include "internal/updatecheck/updatecheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "lib/civil/civil.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/statefile/statefile.h"

#ifndef WISPEN_PUBLIC_RELEASE
#define WISPEN_PUBLIC_RELEASE 1
#endif

namespace wispen::updatecheck {

namespace fs = std::filesystem;

bool DefaultPublicRelease() { return WISPEN_PUBLIC_RELEASE != 0; }

std::string DefaultManifestLocation() { return WISPEN_UPDATE_MANIFEST_LOCATION; }
std::string DefaultLatestReleaseAPI() { return WISPEN_RELEASE_API_LOCATION; }
std::string ReleasePageURL() { return WISPEN_RELEASE_PAGE_LOCATION; }
std::string ChangelogURL() { return WISPEN_CHANGELOG_LOCATION; }

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Parsed {
  int64_t major = 0, minor = 0, patch = 0;
};

std::optional<Parsed> Parse(std::string_view text) {
  text = sys::TrimSpace(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  int64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? text.find('.') : text.size();
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return Parsed{parts[0], parts[1], parts[2]};
}

int CompareInts(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

Error NotComparable(std::string_view version) {
  return Error::FromErrno(0, std::string(ErrNotComparable.text) + ": " + textquote::Quote(version),
                          &ErrNotComparable);
}

}  // namespace

bool Disabled(const Getenv& env) {
  if (!publicRelease()) return true;
  if (auto v = env("WISPEN_UPDATE_CHECK")) {
    std::string s = Lower(sys::TrimSpace(*v));
    if (s == "0" || s == "no" || s == "off" || s == "false") return true;
  }
  auto ci = env("CI");
  return ci && !sys::TrimSpace(*ci).empty();
}

bool IsReleaseVersion(std::string_view text) { return Parse(text).has_value(); }

bool IsDev(std::string_view text) { return sys::TrimSpace(text) == "dev"; }

bool CanCheckVersion(std::string_view text) {
  std::string_view t = sys::TrimSpace(text);
  if (t.empty() || t == "dev") return false;
  return IsReleaseVersion(t);
}

std::string displayVersion(std::string_view text) {
  std::string_view t = sys::TrimSpace(text);
  if (t.empty()) return "";
  if (!IsReleaseVersion(t)) return std::string(t);
  if (t.front() == 'v') t.remove_prefix(1);
  return "v" + std::string(t);
}

std::pair<int, bool> compareVersions(std::string_view a, std::string_view b) {
  auto pa = Parse(a);
  auto pb = Parse(b);
  if (!pa || !pb) return {0, false};
  if (int c = CompareInts(pa->major, pb->major); c != 0) return {c, true};
  if (int c = CompareInts(pa->minor, pb->minor); c != 0) return {c, true};
  return {CompareInts(pa->patch, pb->patch), true};
}

std::optional<Artifact> UpdateManifest::ArtifactFor(std::string_view key) const {
  auto it = artifacts.find(std::string(key));
  if (it == artifacts.end()) return std::nullopt;
  if (sys::TrimSpace(it->second.url).empty() || sys::TrimSpace(it->second.sha256).empty()) {
    return std::nullopt;
  }
  return it->second;
}

std::string HostArtifactKey() {
#if defined(__aarch64__)
  return "linux_arm64";
#else
  return "linux_amd64";
#endif
}

std::string ManifestURL(const Getenv& env) {
  if (auto v = env("WISPEN_UPDATE_MANIFEST_URL")) {
    std::string_view t = sys::TrimSpace(*v);
    if (!t.empty()) return std::string(t);
  }
  return DefaultManifestLocation();
}

Result<UpdateManifest> ParseManifest(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc) return errors::Wrap(doc.error(), "decode update manifest");
  if (!doc->is_object())
    return errors::New("decode update manifest: the document is not a JSON object");
  UpdateManifest m;
  auto text = [&](std::string_view key, std::string& out) -> Status {
    const json::Value* v = doc->Find(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) {
      return errors::Errorf("decode update manifest: {} is not a string", textquote::Quote(key));
    }
    out = v->text();
    return {};
  };
  if (const json::Value* s = doc->Find("schema"); s != nullptr && !s->is_null()) {
    auto n = s->AsInt64();
    if (!s->is_number() || !n)
      return errors::New("decode update manifest: \"schema\" is not an integer");
    m.schema = *n;
  }
  if (auto st = text("version", m.version); !st) return st.error();
  if (auto st = text("min_supported_version", m.min_supported_version); !st) return st.error();
  if (auto st = text("pkg_identifier", m.pkg_identifier); !st) return st.error();
  if (const json::Value* a = doc->Find("artifacts"); a != nullptr && !a->is_null()) {
    if (!a->is_object())
      return errors::New("decode update manifest: \"artifacts\" is not an object");
    for (const json::Member& e : a->members()) {
      if (!e.value.is_object()) {
        return errors::Errorf("decode update manifest: artifact {} is not an object",
                              textquote::Quote(e.key));
      }
      Artifact art;
      if (const json::Value* u = e.value.Find("url"); u != nullptr && u->is_string())
        art.url = u->text();
      if (const json::Value* h = e.value.Find("sha256"); h != nullptr && h->is_string()) {
        art.sha256 = h->text();
      }
      m.artifacts[e.key] = art;
    }
  }
  if (m.schema == 0) return errors::New("update manifest missing schema");
  if (m.schema > 1) {
    return errors::Errorf("update manifest schema {} is newer than supported {}", m.schema, 1);
  }
  if (sys::TrimSpace(m.version).empty()) return errors::New("update manifest missing version");
  if (!IsReleaseVersion(m.version)) {
    return errors::Errorf("update manifest version {} is not a release version",
                          textquote::Quote(m.version));
  }
  return m;
}

Status RequireSecureURL(std::string_view url) {
  auto u = http::ParseUrl(sys::TrimSpace(url));
  if (!u) return u.error();
  const std::string scheme = Lower(u->scheme);
  if (scheme == "https") {
    if (u->host.empty()) return errors::Errorf("{} has no host", textquote::Quote(url));
    return {};
  }
  // "localhost" only in lower case; otherwise a loopback address.
  if (scheme == "http" && (u->host == "localhost" ||
                           (Lower(u->host) != "localhost" && http::IsLoopbackHost(u->host)))) {
    return {};
  }
  return errors::Errorf("refusing non-https update URL {}", textquote::Quote(url));
}

http::RedirectCheck SecureRedirects(http::RedirectCheck previous) {
  return [previous = std::move(previous)](const http::Url& next,
                                          const std::vector<http::Url>& via) -> Status {
    if (auto st = RequireSecureURL(next.String()); !st) return st;
    if (previous) return previous(next, via);
    // `via` holds every request made so far: 11 of them means 10 redirects
    // were followed.
    if (via.size() > 10) return errors::New("stopped after 10 redirects");
    return {};
  };
}

Result<http::Response> DefaultClient(const http::Request& request) { return http::Get(request); }

namespace {

Result<http::Request> NewRequest(std::string_view url, std::string_view accept,
                                 std::string_view agent, std::chrono::milliseconds timeout) {
  auto u = http::ParseUrl(sys::TrimSpace(url));
  if (!u) return u.error();
  http::Request req;
  req.url = *u;
  req.headers = {{"Accept", std::string(accept)}};
  req.user_agent = std::string(agent);
  if (timeout.count() > 0) req.timeout = timeout;
  return req;
}

}  // namespace

Result<Release> GitHubSource::Latest() {
  const std::string url = endpoint.empty() ? DefaultLatestReleaseAPI() : endpoint;
  auto req = NewRequest(url, "application/vnd.github+json", "wispen-update-check", timeout);
  if (!req) return req.error();
  req->body_limit = 1 << 20;
  auto resp = (client ? client : DefaultClient)(*req);
  if (!resp) return resp.error();
  if (resp->status != 200) return errors::Errorf("release lookup returned HTTP {}", resp->status);
  if (resp->body_over_limit) return errors::New("release lookup body is larger than 1 MiB");
  auto doc = json::Parse(resp->body);
  if (!doc) return doc.error();
  Release r;
  if (doc->is_object()) {
    if (const json::Value* t = doc->Find("tag_name"); t != nullptr && t->is_string())
      r.Version = t->text();
    if (const json::Value* h = doc->Find("html_url"); h != nullptr && h->is_string())
      r.URL = h->text();
  }
  if (r.Version.empty()) return errors::New("release lookup did not include tag_name");
  return r;
}

Result<UpdateManifest> ManifestSource::Fetch() const {
  const std::string target = url.empty() ? ManifestURL() : url;
  if (auto st = RequireSecureURL(target); !st) return errors::Wrap(st.error(), "update manifest");
  auto req = NewRequest(target, "application/json", "wispen-self-update", timeout);
  if (!req) return req.error();
  req->check_redirect = SecureRedirects({});
  req->max_requests = 1000;
  req->body_limit = 1 << 20;
  auto resp = (client ? client : DefaultClient)(*req);
  if (!resp) return resp.error();
  if (resp->status != 200)
    return errors::Errorf("update manifest lookup returned HTTP {}", resp->status);
  // A body past the limit is cut there, so it fails as a decoding error.
  std::string body = resp->body_over_limit ? std::string() : resp->body;
  if (resp->body_over_limit && resp->body.size() > 0) body = resp->body.substr(0, 1 << 20);
  return ParseManifest(body);
}

Result<ManifestEvaluation> EvaluateManifest(std::string_view current, const UpdateManifest& m) {
  ManifestEvaluation e;
  e.CurrentVersion = displayVersion(current);
  e.LatestVersion = displayVersion(m.version);
  e.Manifest = m;
  if (IsDev(current)) {
    e.CurrentIsDev = true;
    return e;
  }
  if (!CanCheckVersion(current)) {
    e.UnsupportedCurrentVersion = true;
    return e;
  }
  auto [order, ok] = compareVersions(current, m.version);
  if (!ok) return NotComparable(m.version);
  e.UpdateAvailable = order < 0;
  if (!m.min_supported_version.empty()) {
    auto [below, cmp] = compareVersions(current, m.min_supported_version);
    e.BelowMinimumSupported = cmp && below < 0;
  }
  return e;
}

std::pair<CheckResult, std::optional<Error>> Checker::Check() const {
  CheckResult r;
  r.CurrentVersion = displayVersion(CurrentVersion);
  if (IsDev(CurrentVersion)) {
    r.CurrentIsDev = true;
    return {r, std::nullopt};
  }
  if (!CanCheckVersion(CurrentVersion)) {
    r.UnsupportedCurrentVersion = true;
    return {r, std::nullopt};
  }
  std::shared_ptr<Source> src = source ? source : std::make_shared<GitHubSource>();
  auto rel = src->Latest();
  if (!rel) return {r, rel.error()};
  r.LatestVersion = displayVersion(rel->Version);
  r.ReleaseURL = rel->URL;
  auto [order, ok] = compareVersions(CurrentVersion, rel->Version);
  if (!ok) return {r, NotComparable(rel->Version)};
  r.UpdateAvailable = order < 0;
  return {r, std::nullopt};
}

Result<std::string> ReleaseAPIURL(const Getenv& env) {
  if (auto v = env("WISPEN_RELEASE_API_URL")) {
    std::string_view t = sys::TrimSpace(*v);
    if (!t.empty()) {
      if (auto st = RequireSecureURL(t); !st) return errors::Wrap(st.error(), "release lookup");
      return std::string(t);
    }
  }
  return DefaultLatestReleaseAPI();
}

namespace {

// A source that fails with the address error before any request.
class FailingSource : public Source {
 public:
  explicit FailingSource(Error e) : err_(std::move(e)) {}
  Result<Release> Latest() override { return err_; }

 private:
  Error err_;
};

}  // namespace

Checker DefaultChecker(std::string_view current, const Getenv& env) {
  Checker c;
  c.CurrentVersion = std::string(current);
  auto url = ReleaseAPIURL(env);
  if (!url) {
    c.source = std::make_shared<FailingSource>(url.error());
    return c;
  }
  auto gh = std::make_shared<GitHubSource>();
  gh->endpoint = *url;
  gh->timeout = std::chrono::milliseconds(1500);
  c.source = gh;
  return c;
}

bool Cache::Stale(TimePoint now) const {
  if (last_checked_at == TimePoint{}) return true;
  if (last_checked_at > now) return true;
  return now - last_checked_at >= std::chrono::hours(24);
}

CheckResult Cache::Notice(std::string_view current) const {
  CheckResult r;
  r.CurrentVersion = displayVersion(current);
  r.LatestVersion = displayVersion(latest_version);
  r.ReleaseURL = release_url;
  if (CanCheckVersion(current) && !sys::TrimSpace(latest_version).empty()) {
    auto [order, ok] = compareVersions(current, latest_version);
    r.UpdateAvailable = ok && order < 0;
  }
  return r;
}

Cache Cache::Record(const CheckResult& result, const std::optional<Error>& err,
                    TimePoint now) const {
  Cache next = *this;
  if (!err && !result.LatestVersion.empty()) {
    next.latest_version = result.LatestVersion;
    next.release_url = result.ReleaseURL;
  }
  next.last_checked_at = now;
  return next;
}

std::string FormatTime(TimePoint t) { return civil::RFC3339(t, civil::Fraction::kTrimmed); }

std::optional<TimePoint> ParseTime(std::string_view s) { return sys::ParseRFC3339(s); }

std::string EncodeCache(const Cache& cache) {
  json::Writer w(json::WriteOptions{.indent = true, .keep_value_order = false});
  w.BeginObject();
  if (!cache.latest_version.empty()) {
    w.Key("latest_version");
    w.String(cache.latest_version);
  }
  if (!cache.release_url.empty()) {
    w.Key("release_url");
    w.String(cache.release_url);
  }
  w.Key("last_checked_at");
  w.String(FormatTime(cache.last_checked_at));
  w.EndObject();
  return w.str() + "\n";
}

Cache LoadCache(const std::string& path) {
  Cache c;
  auto bytes = statefile::Read(path);
  if (!bytes) return c;
  auto doc = json::Parse(*bytes);
  if (!doc || !doc->is_object()) return c;
  const json::Value* lv = doc->Find("latest_version");
  const json::Value* ru = doc->Find("release_url");
  const json::Value* at = doc->Find("last_checked_at");
  if ((lv != nullptr && !lv->is_string() && !lv->is_null()) ||
      (ru != nullptr && !ru->is_string() && !ru->is_null()) ||
      (at != nullptr && !at->is_string() && !at->is_null())) {
    return Cache{};
  }
  if (lv != nullptr && lv->is_string()) c.latest_version = lv->text();
  if (ru != nullptr && ru->is_string()) c.release_url = ru->text();
  if (at != nullptr && at->is_string()) {
    auto t = ParseTime(at->text());
    if (!t) return Cache{};
    c.last_checked_at = *t;
  }
  return c;
}

Status SaveCache(const std::string& path, const Cache& cache) {
  if (path.empty()) return errors::New("update cache path is empty");
  const fs::path dir =
      fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errors::Errorf("create {}: {}", dir.string(), ec.message());
  ::chmod(dir.c_str(), 0700);
  std::string tmpl = (dir / ".update-check-XXXXXX.json").string();
  int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) return errors::Error::FromErrno(errno, "create temporary cache file", nullptr);
  auto fail = [&](const std::string& what) {
    Error e = errors::Error::FromErrno(errno, what, nullptr);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  const std::string body = EncodeCache(cache);
  size_t off = 0;
  while (off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmpl);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return fail("chmod " + tmpl);
  if (::close(fd) != 0) {
    Error e = errors::Error::FromErrno(errno, "close " + tmpl, nullptr);
    ::unlink(tmpl.c_str());
    return e;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    Error e = errors::Error::FromErrno(errno, "rename " + tmpl, nullptr);
    ::unlink(tmpl.c_str());
    return e;
  }
  return {};
}

}  // namespace wispen::updatecheck
