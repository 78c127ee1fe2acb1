// The anonymous client of the Wispen Intel risk index of MCP servers and
// agent skills: look up, fetch one artifact, check a batch, read the status.
// Every argument is validated before anything is sent, redirects are handed
// back rather than followed, answers are capped at 4 MiB, and every text the
// service returns for a message passes the one-line clipper. Also the
// descriptions and strict argument parsers of the three MCP tools over it.
// HTTP and JSON mapping headers stay in the .cc files.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::intelapi {

// The only API name the client accepts in an answer's envelope.
inline constexpr std::string_view kAPIName = "intel.v1";
// The most answer bytes read; one more is an error.
inline constexpr uint64_t kMaxAnswerBytes = 4194304;
// Query texts are at most this many code points after trimming.
inline constexpr size_t kMaxQuery = 300;
inline constexpr int kMaxLookupLimit = 25;
inline constexpr size_t kMaxCheckItems = 50;

// The service's default origin (a build setting).
std::string_view DefaultOrigin();

// The HTTP settings of a client: one time limit for the whole exchange.
struct HTTPClient {
  std::chrono::milliseconds Timeout{std::chrono::seconds(15)};
};

struct Client;

// One artifact named in a check: a query and "mcp", "skill" or "" (either).
struct CheckItem {
  std::string Q;
  std::string Kind;
};

// One index entry as a lookup or a check returns it.
struct Summary {
  std::string EntityKey;
  std::string Kind;
  std::string Name;
  std::string Description;
  std::string Repository;
  std::string CodePath;
  std::vector<std::string> Registries;
  std::string Risk;
  std::string Coverage;
  std::string Guidance;
  std::string AnalyzedAt;
  std::vector<std::string> RepositoryFlags;
  std::optional<int64_t> Stars;  // absent stays apart from zero
  std::string URL;
};

struct LookupQuery {
  std::string Q;
  std::string Kind;
  int64_t Limit = 0;
  std::string MatchedBy;
};

struct LookupResult {
  LookupQuery Query;
  std::vector<Summary> Results;
  bool More = false;
  std::string Note;
};

struct Finding {
  std::string ID;
  std::string Class;
  std::string ClassLabel;
  std::string Severity;
  std::string Confidence;
  std::string Level;
  std::string Review;
  std::string Affects;
  std::string Path;
  std::vector<int64_t> Lines;
  std::string Claim;
};

struct Verdict {
  std::string Risk;
  std::string Coverage;
  std::string AnalyzedAt;
  std::string Model;
  std::string Commit;
  std::vector<std::string> Reasons;
  std::vector<std::string> CoverageReasons;
  std::vector<std::string> Unresolved;
  std::vector<Finding> Findings;
  int64_t FindingsTotal = 0;
  int64_t NotesTotal = 0;
  int64_t FlagsTotal = 0;
  int64_t RefutedFindings = 0;
};

struct RepositoryLineage {
  std::string FullName;
  std::vector<std::string> Flags;
  std::vector<std::string> PreviousNames;
};

struct Advisory {
  std::string Ecosystem;
  std::string Package;
  std::string Version;
  std::string AdvisoryID;
  std::string Severity;
  bool Malicious = false;
  std::string Summary;
};

struct RiskyDependency {
  std::string Repository;
  std::vector<std::string> Flags;
};

// One artifact in full.
struct Artifact {
  std::string EntityKey;
  std::string Kind;
  std::string Name;
  std::string Description;
  std::string Repository;
  std::string CodePath;
  std::string URL;
  std::vector<std::string> Registries;
  std::string Risk;
  std::string Coverage;
  std::string Guidance;
  std::optional<intelapi::Verdict> Verdict;
  std::optional<intelapi::RepositoryLineage> RepositoryLineage;
  std::vector<Advisory> Advisories;
  int64_t AdvisoriesTotal = 0;
  std::vector<RiskyDependency> RiskyDependencies;
  std::map<std::string, std::vector<std::string>> ExecutionChain;
  std::string Note;
};

// The answer for one artifact of a check.
struct CheckOutcome {
  std::string Q;
  std::string MatchedBy;
  std::string Status;  // "matched", "ambiguous" or "not_found"
  std::string Risk;
  std::string Coverage;
  std::string Guidance;
  std::vector<Summary> Matches;
  bool More = false;
};

struct CheckResult {
  std::vector<CheckOutcome> Results;
  std::map<std::string, int64_t> Counts;
  std::string Note;
};

// The counts of one kind; `Other` holds every further integer member.
struct IndexCounts {
  int64_t Artifacts = 0;
  int64_t Analyzed = 0;
  int64_t High = 0;
  int64_t Medium = 0;
  int64_t Low = 0;
  int64_t Benign = 0;
  int64_t Partial = 0;
  std::map<std::string, int64_t> Other;
};

struct Status {
  std::map<std::string, IndexCounts> Index;
  std::string LatestAnalyzedAt;
  std::string LatestListedAt;
};

// A decoded record with the answer bytes it came from.
template <class T>
struct Answer {
  T Record;
  std::string Raw;
};

// The service answered with a status other than 200. Code and Message are
// filled only from an "intel.v1" envelope, clipped to 64 and 300 code points.
struct APIError {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
  // "Wispen Intel: <message> (HTTP <status>)", or "Wispen Intel answered
  // HTTP <status>" without a message; never the code.
  std::string Text() const;
};
errors::Error MakeAPIError(const APIError& api);
// The APIError `err` is or wraps, if any.
std::optional<APIError> AsAPIError(const errors::Error& err);

// An argument refused before anything was sent; its text is the message.
inline constexpr errors::Sentinel ErrInput{"invalid argument"};
errors::Error InputError(std::string message);
bool IsInputError(const errors::Error& err);

// The client. Holds nothing mutable; one client serves concurrent calls.
struct Client {
  std::string BaseURL;                             // normalised origin
  std::optional<intelapi::HTTPClient> HTTPClient;  // none: 15-second limit
  std::string UserAgent;                           // sent when non-empty

  // GET /api/v1/lookup with q (trimmed, 1 to 300 code points), kind (when
  // non-empty) and limit (when above 0, at most 25), keys sorted.
  Result<Answer<LookupResult>> Lookup(const context::Context& ctx, std::string_view q,
                                      std::string_view kind, int64_t limit) const;
  // GET /api/v1/artifact with key (an "mcp:" or "skill:" entity key).
  Result<Answer<intelapi::Artifact>> Artifact(const context::Context& ctx,
                                              std::string_view key) const;
  // POST /api/v1/check with 1 to 50 items.
  Result<Answer<CheckResult>> Check(const context::Context& ctx,
                                    const std::vector<CheckItem>& items) const;
  // GET /api/v1/status.
  Result<Answer<intelapi::Status>> Status(const context::Context& ctx) const;

  // One request: the answer bytes on a 200 "intel.v1" answer, else an error.
  Result<std::string> do_(const context::Context& ctx, std::string_view method,
                          std::string_view path,
                          const std::vector<std::pair<std::string, std::string>>& query,
                          const std::optional<std::string>& body) const;
};

// A client on the normalised `base_url`; its error is NormalizeBaseURL's.
Result<Client> New(std::string_view base_url, std::string user_agent,
                   std::optional<HTTPClient> http_client = std::nullopt);

// "https://" and the host as written (port kept), or "http://" and a
// loopback host; anything else is refused with a message naming the text
// as passed.
Result<std::string> NormalizeBaseURL(std::string_view text);

// Empty, "mcp" and "skill" pass (exactly, untrimmed); else an InputError.
errors::Status ValidateKind(std::string_view kind);

// The text trimmed, or an InputError naming `name` when blank or longer
// than 300 code points.
Result<std::string> validateQuery(std::string_view name, std::string_view value);
// An InputError unless the trimmed key begins with "mcp:" or "skill:".
errors::Status validateKey(std::string_view key);

// Service text made safe for one terminal line: controls, line and
// paragraph separators and bidirectional marks become one blank between
// kept characters, and a text longer than `limit` code points is cut to
// exactly `limit` ending in "…".
std::string clipLine(std::string_view text, size_t limit);

}  // namespace wispen::intelapi
