// The lens store: one folder per install mode holding installed lenses, one
// file "<id>.lens.html" per lens, with listing, reading, installing and
// removing, plus the static lint of lens code. Depends on the lens manifest
// of the event library, the endpoint's base folders and lib/; never on the
// dashboard or its HTTP server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/lens/lens_manifest.h"

namespace wispen::lensstore {

namespace fs = std::filesystem;
using morvellanobserve::LensManifestV1;

// The suffix every store file carries, compared exactly.
inline constexpr std::string_view kLensSuffix = ".lens.html";

// An installed lens and the file it was read from.
struct Lens {
  LensManifestV1 Manifest;
  fs::path Path;
};

// A file in the store that is not a valid lens.
struct Problem {
  fs::path Path;
  Error Err;
};

// One lint finding; `Line` 0 is a finding about the whole file.
struct LintFinding {
  int64_t Line = 0;
  std::string Severity;  // "error" or "warning"
  std::string Message;
  bool operator==(const LintFinding&) const = default;
};

// The store folder of the mode: the mode's base folder joined with "lenses".
fs::path Dir(bool user_mode);

// "<dir>/<id>.lens.html"; "%q is not a lens id" when the id is not one, so a
// bad id never reaches the file system.
Result<fs::path> PathFor(const fs::path& dir, std::string_view id);

// The valid lenses sorted by id and the files that are not lenses, in the
// listing's name order. A missing folder is an empty store; directories and
// names without the exact suffix are passed over.
struct Listing {
  std::vector<Lens> lenses;
  std::vector<Problem> problems;
};
Result<Listing> List(const fs::path& dir);

// An installed lens's bytes and manifest, re-read and re-checked. A missing
// file is the plain not-exist error (sys::ErrNotExist).
struct ReadResult {
  std::string bytes;
  LensManifestV1 manifest;
};
Result<ReadResult> Read(const fs::path& dir, std::string_view id);

// Called with the new manifest before anything is written; an error stops
// the install.
using Confirm = std::function<Status(const LensManifestV1&)>;

// The outcome of an install: `replaced` is 0 for a new lens, -1 when an
// invalid file was replaced, else the version that was replaced.
struct Installed {
  int64_t replaced = 0;
  Lens lens;
};
// Installs the lens file at `source` as "<dir>/<id>.lens.html" (folder 0700,
// file 0600) through a temporary file renamed into place. Built-in ids are
// refused even with `force`; an installed version at or above the new one
// is refused without `force`. Nothing is written (not even the folder)
// before every check and the confirmation pass.
Result<Installed> Install(const fs::path& dir, const fs::path& source,
                          const std::set<std::string>& builtin_ids, bool force,
                          const Confirm& confirm = nullptr);

// Removes an installed lens and returns its path; "no installed lens %q in
// %s" when it is not there.
Result<fs::path> Remove(const fs::path& dir, std::string_view id);

// The lint findings of a lens file: manifest errors (line 0, one per line of
// the check's error), then a warning per rule matching each line (CR LF read
// as LF, lines from 1), then the whole-file warning for a lens that never
// asks for its trace.
std::vector<LintFinding> Lint(std::string_view file);

// The findings as one compact JSON array.
std::string EncodeLintFindings(const std::vector<LintFinding>& findings);

namespace detail {
// Reads `path` and checks that it declares `id`: the read error unchanged,
// the check's error unchanged, or "file is named for %q but declares id %q".
Result<ReadResult> readFile(const fs::path& path, std::string_view id);
}  // namespace detail

}  // namespace wispen::lensstore
