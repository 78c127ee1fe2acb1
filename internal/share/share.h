// What sharing keeps and checks on this machine, apart from the commands:
// the share-keys file (the key each shared trace names its events under),
// the secret pre-scan of an upload by the outside scanner, this endpoint's
// forwarding state as sharing sees it, the keyed-id checks alignment uses,
// and an upload's events held once encoded. Knows nothing of the command line, session sources or the cloud
// client. Depends on the connection files' read side, the endpoint
// configuration's places, the event library and lib/ layers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::morvellanobserve {
struct TraceEventV1;
struct ShareTraceV1;
struct ShareResumeFacts;
class MetadataDigest;
}  // namespace wispen::morvellanobserve

namespace wispen::share {

namespace fs = std::filesystem;

// ---- Terminal text ----------------------------------------------------------

// Runs of spaces, control characters and invisible direction or separator
// marks become one space between visible characters (none at either end); a
// result longer than `max_chars` code points is cut to max_chars-1 and "…".
std::string termLine(std::string_view text, size_t max_chars);

// ---- Share keys -------------------------------------------------------------

// ~/.wispen/endpoint/share-keys.json, or "find the home directory for
// share-keys.json: %v".
Result<fs::path> shareKeysPath();

struct shareKeysDoc {
  std::string SchemaVersion = "1";
  std::map<std::string, std::string> Traces;  // external id -> key text
};
// The file; a missing one is empty with schema "1"; "%s: %w" on bad JSON.
Result<shareKeysDoc> loadShareKeys(const fs::path& path);
// The key recorded for the external id, "" for none; "%s: the key of %s: %w"
// for an entry that is not a key.
Result<std::string> recordedShareKey(std::string_view external_id);
// Under the exclusive lock of share-keys.json.lock: without `replace` an
// existing entry wins and is returned; otherwise `key` becomes the entry (an
// empty key removes it). Returns the key now recorded.
Result<std::string> recordShareKey(std::string_view external_id, std::string_view key,
                                   bool replace);

// ---- Forwarding state -------------------------------------------------------

struct shareForwarding {
  bool metadataOnly = false;
  std::string hash = "plain";  // "plain", "keyed" or "omit"
  std::string key;             // empty when not read
  std::optional<Error> keyErr;
};

// "standard" for blank, "metadata_only" for a refused mode, else normalised.
std::string recordedPrivacyMode(std::string_view mode);
// The mode's enrolment record's privacy mode; "metadata_only" when the record
// cannot be read.
std::string enrolledPrivacyMode(bool user_mode);
struct CloudConnection {
  bool connected = false;
  std::string privacy_mode;  // "" when unknown
};
CloudConnection unreadableCloudConnection(const fs::path& enrollment_path,
                                          const fs::path& config_path);
std::string unreadableMetadataHash(const fs::path& config_path, const fs::path& key_path);
// User mode first, then system mode. Replaceable.
CloudConnection defaultCloudConnection();
extern std::function<CloudConnection()> cloudConnection;
struct MetadataHashSetting {
  std::string hash;
  fs::path key_path;
};
MetadataHashSetting defaultMetadataHashSetting();
extern std::function<MetadataHashSetting()> metadataHashSetting;
// The state from the two lookups above; never fails.
shareForwarding currentShareForwarding();
// The digest the forwarded log's metadata is written with: none when
// forwarding is not Metadata-only; an error when the key cannot be read.
Result<std::optional<morvellanobserve::MetadataDigest>> forwardingMetadata();

// The key a new plan of the external id names events with ("" for plain
// ids): the recorded key; else none unless forwarding is Metadata-only with a
// hash other than "plain"; else the forwarding key or a fresh one, recorded
// without replacing a key another process recorded first.
Result<std::string> proposedShareKey(std::string_view external_id, const shareForwarding& fwd);

// ---- Keyed ids --------------------------------------------------------------

// 36 characters, "-" at 8, 13, 18 and 23, "8" at 14 and "a" at 19.
bool shareKeyedIDShape(std::string_view id);
// Whether some id, named under the key (plain ids without one), equals
// `name`.
Result<bool> shareIDsName(const std::vector<std::string>& ids, std::string_view key,
                          std::string_view name);

// ---- Secret pre-scan --------------------------------------------------------

inline constexpr std::string_view kSecretScanEnv = "WISPEN_SHARE_SECRET_SCAN";

// "path: value\n" for every non-empty string of the JSON tree, object keys in
// sorted order, list items as "[i]".
std::vector<std::string> shareScanLeaves(const json::Value& tree);

struct shareScanPart {
  std::string label;
  std::vector<std::string> leaves;
  std::string text() const;
};
struct shareScanHit {
  int64_t part = -1;
  std::string detector;
};
struct shareSecretFinding {
  std::string Detector;
  std::string Where;
  bool operator==(const shareSecretFinding&) const = default;
};
inline constexpr errors::Sentinel ErrShareSecrets{"the secret scanner found likely secrets"};
// The refusal's text for the findings.
std::string shareSecretsMessage(std::string_view external_id,
                                const std::vector<shareSecretFinding>& findings);

// Texts scanned once in a run: clean leaves and flagged parts, by SHA-256.
class shareScanCache {
 public:
  // The detectors recorded for the part's text, and whether every leaf is
  // known clean.
  std::pair<std::vector<std::string>, bool> known(const shareScanPart& part) const;
  void record(const shareScanPart& part, const std::vector<std::string>& detectors);

 private:
  mutable std::mutex mu_;
  std::set<std::string> clean_;
  std::map<std::string, std::vector<std::string>> flagged_;
};

// The scanner: "" when scanning is off or no trufflehog is on PATH.
Result<std::string> shareSecretScannerPath();
// Part 0 is the trace summary, then one part per event in upload order.
std::vector<shareScanPart> shareScanParts(const std::vector<morvellanobserve::TraceEventV1>& events,
                                          const morvellanobserve::ShareTraceV1& trace);
// The hits of the scanner's JSON lines; other lines are skipped.
Result<std::vector<shareScanHit>> parseTruffleHogHits(std::string_view output,
                                                      const std::map<std::string, int64_t>& files);
// Removes scan folders of the root 15 minutes old or more (by sys::Now).
void removeStaleShareScanDirs(const fs::path& root);
// ~/.wispen/endpoint/share-scan, or the temporary folder without a home.
fs::path defaultShareScanRootPath();
extern std::function<fs::path()> defaultShareScanRoot;
// One scanner run over the parts in a fresh scan folder, removed afterwards;
// killed after `limit`.
Result<std::vector<shareScanHit>> defaultScanShareParts(const std::string& scanner,
                                                        const std::vector<shareScanPart>& parts,
                                                        std::chrono::milliseconds limit);
extern std::function<Result<std::vector<shareScanHit>>(
    const std::string&, const std::vector<shareScanPart>&, std::chrono::milliseconds)>
    scanShareParts;
// The hits of the parts, answered from the cache where it can.
Result<std::vector<shareScanHit>> scanShareSecrets(const std::vector<shareScanPart>& parts,
                                                   shareScanCache* cache);
// None, an error matching ErrShareSecrets with the refusal's text, or the
// scan's failure wrapped with what to do.
Status checkShareSecrets(std::string_view external_id,
                         const std::vector<morvellanobserve::TraceEventV1>& events,
                         const morvellanobserve::ShareTraceV1& trace,
                         shareScanCache* cache = nullptr);

// ---- An upload's events, encoded once ---------------------------------------

// The trace events of one upload, each encoded once as the event batches
// carry it (json::Marshal of the event) and kept back to back in buffers of
// a fixed size (an event never spans two; a larger one has its own), with
// the little that resuming after the cloud's last event reads of each. A
// long session is held as its encoded bytes rather than as records, the
// batches are cut from those bytes without encoding anything again, and a
// growing session never copies what it already holds to a larger buffer.
class shareEncodedEvents {
 public:
  shareEncodedEvents();
  ~shareEncodedEvents();
  shareEncodedEvents(const shareEncodedEvents&);
  shareEncodedEvents& operator=(const shareEncodedEvents&);
  shareEncodedEvents(shareEncodedEvents&&) noexcept;
  shareEncodedEvents& operator=(shareEncodedEvents&&) noexcept;

  // Encodes `te` after the events added so far.
  void Add(const morvellanobserve::TraceEventV1& te);
  // Adds an event by its encoding (json::Marshal of it) and its
  // ShareResumeFactsOf.
  void AddEncoded(std::string_view encoded, const morvellanobserve::ShareResumeFacts& facts);
  // Forgets every event and frees the buffer.
  void Clear();
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  // The encoded bytes of event `i` (i < size()); valid until Clear (an Add
  // leaves the bytes of earlier events where they are).
  std::string_view At(size_t i) const;
  std::string_view ID(size_t i) const;
  // The bytes of all events, as held.
  size_t Bytes() const { return bytes_; }
  // The index of the first event still to send when the cloud holds up to
  // `last_id` (or the first `count` events), by ShareEventsAfter's rule: 0
  // when the cloud's last event is not among them.
  size_t ResumeIndex(std::string_view last_id, int64_t count) const;
  // The events from `from` on, decoded from their bytes (for readers that
  // need records, such as the secret scan).
  Result<std::vector<morvellanobserve::TraceEventV1>> Decode(size_t from) const;
  // The SHA-256 (hex) of json::Marshal of the whole list of events, taken
  // from the held bytes.
  std::string Digest() const;

 private:
  struct Span {
    size_t chunk = 0;
    size_t begin = 0;
    size_t size = 0;
  };
  std::vector<std::string> chunks_;
  std::vector<Span> spans_;
  size_t bytes_ = 0;
  std::vector<morvellanobserve::ShareResumeFacts> facts_;
};

// checkShareSecrets over the events of `events` from `from` on; they are
// decoded only when a scanner runs.
Status checkEncodedShareSecrets(std::string_view external_id, const shareEncodedEvents& events,
                                size_t from, const morvellanobserve::ShareTraceV1& trace,
                                shareScanCache* cache = nullptr);

}  // namespace wispen::share
