// Devin Cloud sessions into the runtime log: the organisation API client, the
// mapping of a session and its messages to events, the Cloud Storage snapshot
// uploader and the pull sweep with its per-organisation state file. Depends
// on the session-sync sink and state file, the event library and lib/ layers;
// knows nothing of the command tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/cli.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::devincloud {

// The harness of Devin's cloud agents' events, the member their raw record
// sits under and the folder of their pull state: the Devin descriptor's
// cloud_harness.
std::string_view CloudHarness();

// The origin of the Devin service the client asks by default.
inline constexpr std::string_view kDefaultBaseURL = "https://api.devin.ai";
// The object-name provider of Devin Cloud snapshots.
inline constexpr std::string_view kProvider = "devin_cloud";

// --- API records ---------------------------------------------------------------

struct PullRequest {
  std::string url;
  int64_t number = 0;
};

struct Session {
  std::string session_id;
  std::string url;
  std::string status;
  std::string status_detail;
  std::string title;
  std::vector<std::string> tags;
  std::string user_id;
  std::string org_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  double acus_consumed = 0;
  std::vector<PullRequest> pull_requests;
  std::optional<std::string> parent_session_id;
  std::vector<std::string> child_session_ids;
  std::string origin;
  bool is_archived = false;
};

struct Message {
  std::string event_id;
  std::string source;
  std::string message;
  int64_t created_at = 0;
};

// --- client --------------------------------------------------------------------

// Replaceable: the wait before a retried request; true when the context ended
// first.
extern std::function<bool(const context::Context&, std::chrono::milliseconds)> retrySleep;

class Client;
using Option = std::function<void(Client&)>;
// Sets the base address (trailing "/" removed); a blank one keeps the default.
Option WithBaseURL(std::string url);

// Cursor-paged GET requests of the version-3 organisation API with the
// service key as bearer token. The key goes only to an https base, or over
// http to a loopback host; redirects are never followed.
class Client {
 public:
  // The organisation id and key trimmed; options applied in order.
  static Client New(std::string_view org_id, std::string_view api_key,
                    const std::vector<Option>& options = {});

  // Every session of the organisation, all pages in the order received.
  Result<std::vector<Session>> ListSessions(const context::Context& ctx) const;
  // Every message of one session, all pages in the order received.
  Result<std::vector<Message>> SessionMessages(const context::Context& ctx,
                                               std::string_view session_id) const;
  // One GET of `path` (with `cursor` as the only query parameter when not
  // empty), retried on transport failures, 429 and 5xx; the 2xx body.
  Result<std::string> getJSON(const context::Context& ctx, const std::string& path,
                              const std::string& cursor) const;

  const std::string& base_url() const { return baseURL_; }
  friend Option WithBaseURL(std::string url);

 private:
  std::string baseURL_{kDefaultBaseURL};
  std::string orgID_;
  std::string apiKey_;
  int maxRetries_ = 3;
  std::chrono::milliseconds retryWait_{2000};
};

// --- mapping -------------------------------------------------------------------

struct MappedEvent {
  std::string DedupID;
  morvellanobserve::Event Event;
};

// Statuses, compared trimmed and lower-cased.
bool IsTerminal(std::string_view status);  // finished, expired, suspended
bool IsFinal(std::string_view status);     // finished, expired
// The session start, then one prompt or agent message per message in order.
std::vector<MappedEvent> MapSession(const std::vector<Message>& messages, const Session& session);
// The session's end event (at its updated_at).
morvellanobserve::Event EndedEvent(const Session& session);
// owner/repo of a pull-request address, or empty.
std::string parseRepoFromPRURL(std::string_view url);
std::string repoFromPullRequests(const std::vector<PullRequest>& prs);

// --- upload --------------------------------------------------------------------

class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual Status Upload(const context::Context& ctx, const std::string& object_name,
                        const std::string& body) = 0;
};

struct serviceAccount {
  std::string client_email;
  std::string private_key;
  std::string token_uri;
};

// Stores snapshots in a Cloud Storage bucket with a service account's token.
class GCSUploader : public Uploader {
 public:
  GCSUploader(std::string bucket, std::string endpoint, serviceAccount account)
      : bucket_(std::move(bucket)), endpoint_(std::move(endpoint)), account_(std::move(account)) {}
  Status Upload(const context::Context& ctx, const std::string& object_name,
                const std::string& body) override;
  // A cached token while it is fresh, else a new grant.
  Result<std::string> accessToken(const context::Context& ctx);

 private:
  std::string bucket_;
  std::string endpoint_;
  serviceAccount account_;
  std::string token_;
  std::chrono::system_clock::time_point tokenAt_{};
  std::chrono::seconds tokenLife_{0};
};

// The configured uploader from WISPEN_CLOUD_GCS_*; none when neither the
// bucket nor the credentials are set.
Result<std::unique_ptr<Uploader>> NewGCSUploaderFromEnv();
// WISPEN_CLOUD_GCS_PREFIX trimmed of blanks and "/", else "agent-traces".
std::string GCSPrefixFromEnv();
std::string ObjectName(std::string_view prefix, std::string_view provider,
                       std::string_view user_id, std::string_view run_id);
// One sanitised JSON line per event.
Result<std::string> marshalEvents(const std::vector<MappedEvent>& events);
// The signed RS256 grant assertion for the account.
Result<std::string> signedJWT(const serviceAccount& account);

// --- state and pull ------------------------------------------------------------

struct SessionState {
  int64_t updated_at = 0;
  std::string status;
  int64_t synced_at = 0;
  bool done = false;
  bool ended_emitted = false;
  int64_t uploaded_at = 0;
  std::optional<std::map<std::string, bool>> emitted;
};

struct State {
  std::optional<std::map<std::string, SessionState>> sessions;
  // The entry of a session, made (with an empty emitted set) when absent.
  SessionState& get(const std::string& session_id);
  // Nothing for an empty path; otherwise the file replaced owner-only.
  Status Save(const std::string& path);
};
// A fresh state for an empty path or a missing file.
Result<State> LoadState(const std::string& path);
// The pull's state file: an explicit non-blank path as given, else
// <home>/.wispen (or <temp>/wispen without a home)/cloud/devin/<org>/state.json.
std::string ResolveStatePath(std::string_view explicit_path, std::string_view org);
namespace detail {
// The state file's text decoded as json::Unmarshal would, in one pass that
// reads the emitted sets straight into their maps.
Status decodeState(std::string_view text, State& out);
// The state file's bytes as json::Marshal with two-space indent gives them,
// handed to `put` piece by piece.
Status encodeState(const State& state, const std::function<Status(std::string_view)>& put);
}  // namespace detail

struct PullOptions {
  bool Print = false;
  cli::Writer* Out = nullptr;
  bool Write = false;
  std::string LogPath;
  bool UserMode = false;
  std::string StatePath;
  devincloud::Uploader* Uploader = nullptr;
  std::string GCSPrefix;
  bool FullResync = false;
};

struct PullResult {
  int64_t SessionsListed = 0;
  int64_t SessionsChanged = 0;
  int64_t EventsEmitted = 0;
  int64_t SessionsUploaded = 0;
  int64_t Errors = 0;
};

// Held while a sweep runs with a state file: another pull of the same file
// gets this error at once.
inline constexpr errors::Sentinel ErrPullBusy{"another devin pull is using the state file"};

// One sweep over the organisation. The counts come back beside any error.
std::pair<PullResult, Status> PullOnce(const context::Context& ctx, const Client& client,
                                       PullOptions options);

}  // namespace wispen::devincloud
