// Release checks: the rules for release version text, the update manifest
// published with every release, the latest-release source behind the CLI's
// version check, the rule every update download follows (https, plain http
// only to this machine, redirects included) and the cache file behind the
// update notice. Nothing here writes to the terminal.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace wispen::updatecheck {

// The build's public-release switch; tests replace it.
bool DefaultPublicRelease();
inline std::function<bool()> publicRelease = DefaultPublicRelease;

// The release locations of this build (all https).
std::string DefaultManifestLocation();
std::string DefaultLatestReleaseAPI();
std::string ReleasePageURL();
std::string ChangelogURL();

using Getenv = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// Release checks are off: the public-release switch is off,
// WISPEN_UPDATE_CHECK is 0/no/off/false, or CI is set to a non-blank value.
bool Disabled(const Getenv& env);

// Whether the text (trimmed, one leading lower-case "v" dropped) is
// MAJOR.MINOR.PATCH of ASCII digits.
bool IsReleaseVersion(std::string_view text);
// False for blank and "dev"; else IsReleaseVersion.
bool CanCheckVersion(std::string_view text);
// "dev" after trimming.
bool IsDev(std::string_view text);
// "v1.2.3" for a release version, the trimmed text otherwise.
std::string displayVersion(std::string_view text);
// -1, 0 or 1, and false when either is not a release version.
std::pair<int, bool> compareVersions(std::string_view a, std::string_view b);

struct Artifact {
  std::string url;
  std::string sha256;
};

struct UpdateManifest {
  int64_t schema = 0;
  std::string version;
  std::string min_supported_version;
  std::string pkg_identifier;
  std::map<std::string, Artifact> artifacts;
  // The entry for the key when its url and sha256 are both non-blank.
  std::optional<Artifact> ArtifactFor(std::string_view key) const;
};

// The artifact key of this host ("linux_amd64", "linux_arm64", ...).
std::string HostArtifactKey();

// WISPEN_UPDATE_MANIFEST_URL when non-blank, else the default location.
std::string ManifestURL(const Getenv& env = ProcessEnv);
// Decodes and validates a manifest.
Result<UpdateManifest> ParseManifest(std::string_view bytes);

// The download rule: https with a host, or plain http to a loopback host.
Status RequireSecureURL(std::string_view url);
// A redirect check that applies RequireSecureURL to every target, then the
// previous check when there is one, else stops after 10 redirects.
http::RedirectCheck SecureRedirects(http::RedirectCheck previous);

// The HTTP exchange every source uses; tests and callers may give their own
// time limit through the request.
using Client = std::function<Result<http::Response>(const http::Request&)>;
Result<http::Response> DefaultClient(const http::Request& request);

struct Release {
  std::string Version;
  std::string URL;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual Result<Release> Latest() = 0;
};

// The code host's latest-release API.
class GitHubSource : public Source {
 public:
  Client client;
  std::string endpoint;
  // The time limit of each request; zero means none given (60 s).
  std::chrono::milliseconds timeout{0};
  Result<Release> Latest() override;
};

class ManifestSource {
 public:
  Client client;
  std::string url;
  std::chrono::milliseconds timeout{0};
  Result<UpdateManifest> Fetch() const;
};

inline constexpr errors::Sentinel ErrNotComparable{"latest release version could not be compared"};

struct CheckResult {
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string ReleaseURL;
  bool UpdateAvailable = false;
  bool CurrentIsDev = false;
  bool UnsupportedCurrentVersion = false;
};

struct ManifestEvaluation {
  std::string CurrentVersion;
  std::string LatestVersion;
  bool UpdateAvailable = false;
  bool CurrentIsDev = false;
  bool UnsupportedCurrentVersion = false;
  bool BelowMinimumSupported = false;
  UpdateManifest Manifest;
};
Result<ManifestEvaluation> EvaluateManifest(std::string_view current, const UpdateManifest& m);

struct Checker {
  std::string CurrentVersion;
  std::shared_ptr<Source> source;
  // The result as far as the check got, and its error.
  std::pair<CheckResult, std::optional<Error>> Check() const;
};
// A checker asking the latest-release API (WISPEN_RELEASE_API_URL when set
// and allowed) with a 1.5 s time limit.
Checker DefaultChecker(std::string_view current, const Getenv& env = ProcessEnv);
// The latest-release API address: the override when it is set (it must pass
// RequireSecureURL), else the built-in one.
Result<std::string> ReleaseAPIURL(const Getenv& env = ProcessEnv);

using TimePoint = std::chrono::system_clock::time_point;

struct Cache {
  std::string latest_version;
  std::string release_url;
  TimePoint last_checked_at{};

  bool Stale(TimePoint now) const;
  CheckResult Notice(std::string_view current) const;
  Cache Record(const CheckResult& result, const std::optional<Error>& err, TimePoint now) const;
};
// A missing or bad file reads as the empty cache.
Cache LoadCache(const std::string& path);
Status SaveCache(const std::string& path, const Cache& cache);
std::string EncodeCache(const Cache& cache);

// RFC 3339 in UTC with nanoseconds, and its reader.
std::string FormatTime(TimePoint t);
std::optional<TimePoint> ParseTime(std::string_view text);

}  // namespace wispen::updatecheck
