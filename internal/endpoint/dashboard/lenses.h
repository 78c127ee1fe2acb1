// Lenses in the dashboard: the registry of built-in, file and installed
// lenses with the list behind the lens route, the frame route with its
// content policy and the prelude injected ahead of lens code, and the lens
// data a lens renders. The HTTP server itself lives elsewhere: the frame
// route answers a plain FrameAnswer the server copies onto its response.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/endpoint/dashboard/dashboard.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/lens/lens_data.h"
#include "pkg/morvellanobserve/lens/lens_manifest.h"
#include "pkg/morvellanobserve/trace/trace_builder.h"

namespace wispen::endpoint::dashboard {

// ---- Embedded files ----

// One file built into the executable, named "lenses/<file>".
struct EmbeddedLensFile {
  std::string_view name;
  std::string_view bytes;
};
// The built-in lens files in name order.
const std::vector<EmbeddedLensFile>& EmbeddedLensFiles();
// The script the frame runs before any lens code.
std::string_view LensPreludeScript();

// ---- Registry ----

// One lens as listed.
struct LensInfo {
  std::string id, title, description, icon;
  int64_t version = 0;
  std::string source;  // "builtin", "store" or "file"
};
struct LensListResponse {
  std::vector<LensInfo> lenses;
};

// The info of every built-in lens (source "builtin", by id).
Result<std::vector<LensInfo>> BuiltinLenses();
// The manifest of a built-in lens; false for an invalid id, no such
// embedded file, or a file that fails the lens check.
bool BuiltinLensManifest(std::string_view id, morvellanobserve::LensManifestV1* manifest);
// The ids of the built-in lenses.
Result<std::set<std::string>> BuiltinLensIDs();

// A registered lens: a built-in one carries its bytes, a file lens its path.
struct lens {
  LensInfo info;
  std::string html;
  std::filesystem::path path;
  // The bytes to serve: the built-in bytes, or the file read and checked
  // again (a changed id fails with "lens now declares id %q, not %q").
  Result<std::string> document() const;
};

// What a frame request is answered with. `headers` replace any value the
// server's security wrapper set; `drop_headers` are removed.
struct FrameAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> drop_headers;
  std::string body;
};

// The content policy of a lens frame.
inline constexpr std::string_view kLensFrameCSP =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: "
    "blob:; font-src data:; media-src data: blob:; connect-src 'none'; form-action 'none'; "
    "base-uri 'none'; frame-ancestors 'self'; sandbox allow-scripts";
inline constexpr std::string_view kLensFramePrefix = "/lenses/frame/";

// Built once when the server starts, read-only afterwards.
class lensRegistry {
 public:
  std::map<std::string, lens> byID;
  std::vector<std::string> order;  // sorted in byte order
  std::filesystem::path storeDir;  // empty: no store

  // "lens id %q is already taken" for an id already registered.
  Status add(lens l);
  // Registers each path as a file lens: a read error unchanged, a check or
  // add error as "lens PATH: ...".
  Status addLensFiles(const std::vector<std::filesystem::path>& paths);
  // Registered lenses by id, then store lenses whose id is free; store
  // trouble only hides store lenses.
  LensListResponse list() const;
  // The frame route: GET and HEAD only; an unknown id is 404 "404 page not
  // found"; a lens that cannot be read or checked is a 500 JSON error.
  FrameAnswer serveLensFrame(std::string_view method, std::string_view path) const;
};

// A new registry of the embedded lenses; a bad or misnamed file fails.
Result<lensRegistry> loadBuiltinLenses(const std::vector<EmbeddedLensFile>& files);
// The server's registry: built-ins, then the lens files, then the store.
Result<lensRegistry> NewLensRegistry(const std::vector<std::filesystem::path>& lens_files,
                                     const std::filesystem::path& store_dir);

// The document with the theme, the DNS-prefetch switch and the prelude
// script injected right after a leading doctype, or at the very start.
std::string withLensPrelude(std::string_view document);

std::string EncodeLensList(const LensListResponse& response);

// ---- Lens data ----

// 12 MiB of encoded events, one extra byte per event.
inline constexpr int64_t kLensEventBudget = 12582912;

// The lens data of a trace id; found false (and no error) when no event
// carries it. `rules_dir` empty: the mode's rule store.
Result<std::pair<morvellanobserve::LensDataV1, bool>> BuildLensData(const fs::path& log_path,
                                                                    std::string_view trace_id,
                                                                    bool user_mode,
                                                                    std::string_view rules_dir);
// The lens data of one session's records folded as one trace; found false
// when no record has exactly this session id.
Result<std::pair<morvellanobserve::LensDataV1, bool>> BuildSessionLensData(
    const fs::path& log_path, std::string_view session_id, bool user_mode, std::string_view rules_dir);

morvellanobserve::LensDataV1 lensDataFromShow(const std::vector<EventRecord>& records, bool user_mode,
                                              std::string_view rules_dir,
                                              morvellanobserve::TraceShowResultV1 show);
// Cuts the bundle's events before the first one that overflows the budget;
// true when it cut.
bool fitLensEvents(morvellanobserve::TraceBundleV1& bundle, int64_t budget);
Result<morvellanobserve::LensFindingsV1> lensFindings(const std::vector<EventRecord>& records,
                                                      bool user_mode, std::string_view rules_dir);
std::optional<morvellanobserve::LensTokenCoverageV1> lensTokenCoverage(const std::vector<Event>& events,
                                                                       std::string_view runtime);
std::optional<morvellanobserve::LensTokenUsageV1> lensTokenUsage(const std::vector<Event>& events);

// The program version the bundle's provenance names; the command layer
// sets it.
inline std::string LensProgramVersion = "dev";

std::string EncodeLensData(const morvellanobserve::LensDataV1& data, bool indent = false);

}  // namespace wispen::endpoint::dashboard
