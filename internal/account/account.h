// The person's Wispen cloud account on this machine: the browser sign-in
// (PKCE over the loopback callback server, or an address pasted back from
// another computer), the owner-only session file that is the one record of
// who is signed in, its revocation, and MCP access tokens created with it.
// The access token is never printed, logged or put into an error. Depends on
// internal/auth, lib/http, lib/json, lib/sys and the account-home lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/auth.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/sys/sys.h"

namespace wispen::account {

inline constexpr errors::Sentinel ErrNotSignedIn{"not signed in"};
inline constexpr errors::Sentinel ErrMCPTokenScope{
    "this Wispen sign-in cannot create MCP tokens: run `wispen login` again"};

// The version of the sign-in grant this client speaks.
inline constexpr std::string_view kGrantVersion = "2026-09-01";
// The scopes every sign-in asks for, in this order.
inline const std::vector<std::string> kLoginScopes = {"profile:read", "device:enroll",
                                                      "mcp:token:create", "traces:write"};
inline constexpr std::string_view kMCPTokenScope = "mcp:token:create";
// Every MCP token the cloud issues begins with this.
inline constexpr std::string_view kMCPTokenPrefix = "wsp_mcp_";

// A moment as an RFC 3339 text gives it: seconds since the epoch (any year
// 0001..9999), nanoseconds, and the zone offset written (kept when written
// back). `set` false is the zero time.
struct Time {
  bool set = false;
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
  int32_t offset_minutes = 0;

  static Time FromTimePoint(std::chrono::system_clock::time_point t);
  // RFC 3339 with the offset kept and as many fraction digits as needed;
  // the zero time is "0001-01-01T00:00:00Z".
  std::string Format() const;
  // Ordering of the instants (the zero time before every set time).
  bool Before(const Time& other) const;
};
// Reads RFC 3339 ("T"/"Z" in either case, "+hh:mm" offsets, up to nine
// fraction digits); nullopt for anything else. "0001-01-01T00:00:00Z" reads
// as the zero time.
std::optional<Time> ParseTime(std::string_view text);

struct User {
  std::string ID;
  std::string Email;
  std::string Name;
};

struct Organization {
  std::string ID;
  std::string Slug;
  std::string Name;
};

// The content of session.json.
struct Session {
  int64_t SchemaVersion = 0;
  std::string BaseURL;
  std::string AccessToken;
  std::string TokenType;
  Time ExpiresAt;
  Time CreatedAt;
  account::User User;
  std::vector<Organization> Organizations;
  std::optional<Organization> ActiveOrganization;
  std::vector<std::string> Scopes;

  // True when an expiry is set and `now` is not before it.
  bool Expired(std::chrono::system_clock::time_point now) const;
};

// What whoami reports.
struct Status {
  bool SignedIn = false;
  bool Expired = false;
  std::string BaseURL;
  Time ExpiresAt;
  account::User User;
  std::vector<Organization> Organizations;
  std::optional<Organization> ActiveOrganization;
  std::vector<std::string> Scopes;
  std::string SessionPath;
};

// The session and status records as JSON (compact, or indented two spaces).
std::string EncodeSession(const Session& s, bool indent);
std::string EncodeStatus(const Status& s, bool indent);
// Reads a session record; errors are the JSON reader's.
Result<Session> DecodeSession(std::string_view text);

// True for an absolute https address with a host, or plain http to
// "localhost", "127.0.0.1" or a loopback address (127.0.0.0/8, ::1): the
// only origins that may receive the cloud credential.
bool secureURL(std::string_view value);

// The built-in sign-in origin and the host name it shows (build settings).
std::string_view DefaultBaseURL();
std::string_view SignInHostName();

// The trimmed value, else the trimmed WISPEN_AUTH_URL, else the default
// origin; trailing "/" removed.
std::string ResolveBaseURL(std::string_view value);

// "ssh -L <port>:127.0.0.1:<port> <this machine>".
std::string SSHForwardCommand(int port);

// $HOME/.wispen/auth/session.json for the running account; under the
// working directory when no home is known.
std::filesystem::path Path();
// The stored session, or exactly one of: ErrNotSignedIn (no file), "read
// Wispen session: %w", "parse Wispen session: %w", "invalid Wispen session:
// %w". The expiry is not looked at. token_type comes back as "Bearer".
Result<Session> Load();
// Validates and stores the session through an owner-only temporary file,
// fsync and rename; the folder is made 0700. A schema version of 0 becomes
// 1 and an unset creation time the current time, in `session` too. A failure
// leaves no temporary file behind.
wispen::Status Save(Session& session);
// Deletes the file; an absent file is success.
wispen::Status Remove();
// The status at `now`: signed out (with the path only) when Load fails.
Status Inspect(std::chrono::system_clock::time_point now);

// The clock Save reads for the creation time; replaceable in tests.
inline sys::Clock Now = sys::DefaultNow;

// What Notify receives during Login.
struct LoginPrompt {
  std::string URL = {};
  bool WillOpen = false;
  std::optional<Error> BrowserErr = {};
  std::chrono::milliseconds Timeout{0};
  int Port = 0;
};

struct LoginOptions {
  std::string BaseURL = {};
  std::string ClientVersion = {};
  bool NoBrowser = false;
  // Default: auth::OpenBrowser.
  std::function<wispen::Status(const std::string&)> OpenBrowser = {};
  // Default: a client with a 30-second time limit.
  std::optional<auth::HTTPClient> HTTPClient = {};
  // Where messages go; default: discarded.
  std::function<void(std::string_view)> Out = {};
  // How long to wait for the browser; default 5 minutes.
  std::chrono::milliseconds Timeout{0};
  // Default: sys::Now.
  sys::Clock Now = {};
  std::function<void(const LoginPrompt&)> Notify = {};
  // A descriptor to read pasted callback addresses from, or -1.
  int In = -1;
};

// Signs in through the browser and returns the new session (not saved).
Result<Session> Login(const context::Context& ctx, LoginOptions options);

// Revokes the session's credential at its service. Errors: "refusing to
// send the Wispen credential to an insecure URL", the request's failure, the
// answer's detail or error, "revoke request returned HTTP %d".
wispen::Status Revoke(const context::Context& ctx, const std::optional<auth::HTTPClient>& client,
              const Session& session);

struct MCPTokenRequest {
  std::string name;
  int64_t expires_in_days = 0;
};

struct MCPTokenInfo {
  std::string id;
  std::string name;
  std::string prefix;
  std::vector<std::string> scopes;
  std::string created_at;
  std::optional<std::string> expires_at;
};

struct MCPToken {
  std::string token;
  MCPTokenInfo access_token;
  std::string mcp_url;
};

// The MCP token answer as two-space JSON (without a final newline).
std::string EncodeMCPToken(const MCPToken& token);

// The first failing rule of the (trimmed) name and the lifetime, or none.
wispen::Status ValidateMCPTokenRequest(const MCPTokenRequest& request);
// Asks the cloud for an MCP token with the session's credential; redirects
// are never followed.
Result<MCPToken> CreateMCPToken(const context::Context& ctx, const Session& session,
                                MCPTokenRequest request,
                                const std::optional<auth::HTTPClient>& client = std::nullopt);

}  // namespace wispen::account
