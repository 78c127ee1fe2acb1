// Fetching a rule pack from an address the user names, up to a folder of
// pack files ready for the store's install: the address rules (https, plain
// http only for a loopback host), a bounded download with an optional
// SHA-256 check, and a tarball unpacker that writes nothing outside its own
// temporary folder. Installing is the caller's step. Addresses are masked
// (user information, query values) in every message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace wispen::morvellanobserve::rulestore {

namespace fs = std::filesystem;

// Fixed limits of a pull.
inline constexpr std::chrono::seconds kPullTimeout{60};
inline constexpr int kPullMaxRequests = 10;
inline constexpr int64_t kPullMaxDownload = 33554432;
inline constexpr int64_t kPullMaxTarEntries = 10000;
inline constexpr int64_t kPullMaxUnpacked = 67108864;
inline constexpr int64_t kPullMaxFile = 1048576;

// The --sha256 value: trimmed, lower-cased, a leading "sha256:" dropped.
// Returns "" when no checksum is required, else the 64 lower-case hex
// digits. Errors: "--sha256 must be hex: %w", "--sha256 must be %d hex
// digits".
Result<std::string> ParseRulesPullSHA256(std::string_view value);

// The address rules, for the address given and every redirect target:
// "https" with a host; "http" only for a loopback host; nothing else.
// Errors: "url %q has no host", "url must use https:// (plain http:// is
// accepted only for a loopback host such as 127.0.0.1)", "url must start
// with https://".
Status CheckRulesPullURL(const http::Url& url);

// Before each redirect: at most 10 requests; a download begun on https
// stays on https; the target passes the address rules. Errors: "stopped
// after 10 redirects", "refusing redirect from https to %s://%s",
// "refusing redirect to %s: %w".
Status RulesPullCheckRedirect(const http::Url& next, const std::vector<http::Url>& via);

// Limits of the unpacker (the fixed ones by default).
struct TarballLimits {
  int64_t entries = kPullMaxTarEntries;
  int64_t unpacked = kPullMaxUnpacked;
  int64_t file = kPullMaxFile;
};

// Unpacks a gzipped tarball into `dest` (an existing folder). Only regular
// files whose names are pack file names are written (owner-only, with their
// parent folders); folders, links and other files are passed over, and
// nothing is ever written through a link. Errors: "gzip: %w", "tar: %w",
// "tarball contained no rule or definitions files (%s, %s, %s)", "tarball
// has more than %d entries", "archive entry %q contains a path traversal
// element", "archive entry %q is %d bytes, over the %d-byte limit for one
// %s", "archive entry %q is an absolute path", "archive entry %q resolves
// outside the destination directory", "tarball exceeds the %d-byte
// uncompressed limit for a rule pack", and file write errors.
Status ExtractRuleTarball(std::string_view bytes, const fs::path& dest,
                          const TarballLimits& limits = {});

// The HTTP GET the pull uses; tests replace it.
inline std::function<Result<http::Response>(const http::Request&)> RulesPullGet = http::Get;

struct PullOptions {
  std::string url;
  // The --sha256 value as given (may be empty).
  std::string sha256;
  // Sent as the User-Agent header.
  std::string user_agent;
};

// Installs the pack files at `path` (a folder or one file).
using PullInstall = std::function<Status(const fs::path& path)>;

// Checks the options and the address, fetches the pack (printing the
// progress lines through `print`), verifies it, lays it out in a new
// temporary folder "wispen-rules-pull-..." and hands that folder (tarball)
// or the one file in it to `install`. The folder is removed on every path
// once it was made. Errors as above, and "parse url: %w", "unsupported
// url: ...", "fetch: %w", "fetch %s: HTTP %d", "download is %d bytes, over
// the %d-byte limit for a rule pack", "download exceeds the %d-byte limit
// for a rule pack", "sha256 mismatch: downloaded %s, expected %s; nothing
// was installed", "%s file is %d bytes, over the %d-byte limit for one %s",
// and install's error unchanged.
Status PullRulePack(const PullOptions& options, const std::function<void(std::string_view)>& print,
                    const PullInstall& install);

}  // namespace wispen::morvellanobserve::rulestore
