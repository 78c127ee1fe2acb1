#include "pkg/morvellanobserve/activesession/activesession.h"

#include <algorithm>
#include <tuple>

#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event.h"

namespace wispen::morvellanobserve::activesession {

namespace {

// The document as it is written, with times as texts; converted after decoding.
struct RawEntry {
  std::string harness;
  std::string session_id;
  std::string working_directory;
  std::string last_seen;
};
struct RawRequested {
  std::string harness;
  std::string session_id;
  std::string at;
};
struct RawTranscript {
  std::string harness;
  std::string path;
  std::string last_seen;
};
struct RawDocument {
  std::string schema_version;
  std::vector<RawEntry> sessions;
  std::vector<RawRequested> share_requested;
  std::vector<RawTranscript> transcripts;
};

constexpr auto JsonFields(json::Tag<RawEntry>) {
  return std::tuple{json::Field{"harness", &RawEntry::harness},
                    json::Field{"session_id", &RawEntry::session_id},
                    json::Field{"working_directory", &RawEntry::working_directory},
                    json::Field{"last_seen", &RawEntry::last_seen}};
}
constexpr auto JsonFields(json::Tag<RawRequested>) {
  return std::tuple{json::Field{"harness", &RawRequested::harness},
                    json::Field{"session_id", &RawRequested::session_id},
                    json::Field{"at", &RawRequested::at}};
}
constexpr auto JsonFields(json::Tag<RawTranscript>) {
  return std::tuple{json::Field{"harness", &RawTranscript::harness},
                    json::Field{"path", &RawTranscript::path},
                    json::Field{"last_seen", &RawTranscript::last_seen}};
}
constexpr auto JsonFields(json::Tag<RawDocument>) {
  return std::tuple{json::Field{"schema_version", &RawDocument::schema_version},
                    json::Field{"sessions", &RawDocument::sessions},
                    json::Field{"share_requested", &RawDocument::share_requested, json::kOmitEmpty},
                    json::Field{"transcripts", &RawDocument::transcripts, json::kOmitEmpty}};
}

// A missing time member is the zero time; a present one must be RFC 3339.
Result<TimePoint> ParseTime(const std::string& text) {
  if (text.empty()) return TimePoint{};
  auto t = DefaultParseTimestamp(text);
  if (!t) return t.error();
  return t->ToTimePoint();
}

constexpr auto kTranscriptMaxAge = std::chrono::seconds(1'209'600);
constexpr size_t kMaxTranscripts = 64;

}  // namespace

Result<Document> DecodeDocument(std::string_view bytes) {
  Document doc;
  if (bytes.empty()) return doc;
  RawDocument raw;
  if (auto s = json::Unmarshal(bytes, raw); !s) return s.error();
  for (auto& r : raw.sessions) {
    auto t = ParseTime(r.last_seen);
    if (!t) return t.error();
    doc.sessions.push_back(
        {std::move(r.harness), std::move(r.session_id), std::move(r.working_directory), *t});
  }
  for (auto& r : raw.share_requested) {
    auto t = ParseTime(r.at);
    if (!t) return t.error();
    doc.share_requested.push_back({std::move(r.harness), std::move(r.session_id), *t});
  }
  for (auto& r : raw.transcripts) {
    auto t = ParseTime(r.last_seen);
    if (!t) return t.error();
    doc.transcripts.push_back({std::move(r.harness), std::move(r.path), *t});
  }
  return doc;
}

std::string DefaultPath() {
  std::string env{sys::TrimSpace(sys::GetenvOr("WISPEN_ACTIVE_SESSIONS_FILE"))};
  if (!env.empty()) return env;
  const std::string home = sys::GetenvOr("HOME");
  if (home.empty()) return "";
  return (std::filesystem::path(home) / ".wispen" / "endpoint" / "active-sessions.json").string();
}

Result<std::vector<Entry>> Read(const std::string& path) {
  if (path.empty()) return std::vector<Entry>{};
  auto bytes = sys::ReadFile(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return std::vector<Entry>{};
    return bytes.error();
  }
  auto doc = DecodeDocument(*bytes);
  if (!doc) return std::vector<Entry>{};  // a damaged registry reads as empty
  std::vector<Entry> out = std::move(doc->sessions);
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.last_seen > b.last_seen; });
  return out;
}

std::vector<Transcript> Transcripts(std::string_view bytes, std::string_view harness,
                                    TimePoint now) {
  auto doc = DecodeDocument(bytes);
  if (!doc) return {};
  std::vector<Transcript> kept;
  for (auto& t : doc->transcripts) {
    if (t.harness != harness) continue;
    if (t.path.empty() || t.path.front() != '/') continue;
    if (t.last_seen < now - kTranscriptMaxAge) continue;
    kept.push_back(std::move(t));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Transcript& a, const Transcript& b) {
    return a.last_seen > b.last_seen;
  });
  if (kept.size() > kMaxTranscripts) kept.resize(kMaxTranscripts);
  return kept;
}

}  // namespace wispen::morvellanobserve::activesession
