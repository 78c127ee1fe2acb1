// The parts of a browser sign-in that do not depend on what is signed in to:
// PKCE parameters, the one-shot callback server on 127.0.0.1 that receives
// the browser's redirect and runs the code exchange, the browser opener and
// its display check, the dashboard address, and a JSON POST with a typed
// HTTP error. Knows nothing of the stored session; depends on lib/http,
// lib/crypto, lib/context, lib/json and lib/sys.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::auth {

inline constexpr errors::Sentinel ErrNoBrowser{"no browser can be opened on this machine"};
inline constexpr errors::Sentinel ErrNotSignInAddress{
    "that is not the sign-in address for this terminal"};
// The identity of an HTTPError (see MakeHTTPError).
inline constexpr errors::Sentinel ErrHTTPStatus{"request failed"};

// "<sentinel text>: <detail>", recognised as the sentinel by errors::Is.
Error SentinelError(const errors::Sentinel& sentinel, std::string_view detail);

// Unpadded base64url (RFC 4648 section 5) of the bytes.
std::string Base64URL(std::string_view bytes);

struct PKCEParams {
  std::string CodeVerifier;
  std::string CodeChallenge;
  std::string State;
};

// The challenge of a verifier: unpadded base64url of SHA-256 of its text.
std::string PKCEChallenge(std::string_view verifier);

// A verifier and a state, each 32 random bytes in unpadded base64url (43
// characters), and the verifier's S256 challenge. Fails only when the
// system's random source fails.
Result<PKCEParams> GeneratePKCE();
// The random source GeneratePKCE reads (getrandom(2)); replaceable in tests.
Result<std::string> DefaultRandomBytes(size_t n);
extern std::function<Result<std::string>(size_t)> RandomBytes;

// The HTTP client settings of a request: one overall time limit, and whether
// redirects are followed (false hands the redirect answer back as final).
struct HTTPClient {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  bool follow_redirects = true;
};

// An error for an answer outside 200..299: its text is `detail`, or "request
// failed with status %d" when the detail is empty. HTTPStatusOf reads the
// status back, through wrapping.
Error MakeHTTPError(int status, std::string_view detail);
std::optional<int> HTTPStatusOf(const Error& err);

// The failure text of an error answer: the answer as JSON with `detail` and
// `error` gives the first non-empty of them; otherwise the body trimmed.
std::string ErrorDetail(std::string_view body);

// POSTs `request_json` to `address` with Content-Type and Accept
// "application/json" and User-Agent "wispen-cli", bound to `ctx`, reading at
// most 1 MiB of the answer, and returns the 2xx answer's body. Errors:
// "request to %s failed: %w", "failed to read response: %w", an HTTPError.
Result<std::string> PostJSON(const context::Context& ctx, const std::optional<HTTPClient>& client,
                             std::string_view address, std::string_view request_json);

// The exchange a callback server runs at most once: (context, exchange code,
// state, code verifier).
using ExchangeFunc = std::function<Status(const context::Context&, const std::string& code,
                                          const std::string& state, const std::string& verifier)>;

// Delivered to the waiting caller: exactly one of the two is non-empty.
struct CallbackResult {
  std::string State;
  std::string Error;
};

// A one-shot listener on 127.0.0.1 for the browser's redirect to /callback.
// Requests whose Host header is not 127.0.0.1:<port> or localhost:<port>
// are refused with 403 and change nothing, so a page reached through DNS
// rebinding can neither complete nor end a sign-in.
class CallbackServer {
 public:
  // Listening but not serving. `exchange_timeout` is the exchange client's
  // time limit; the server's write timeout is it plus 5 seconds (35 seconds
  // when not positive). Errors: "callback server needs an exchange
  // function", "failed to start callback server: %w".
  static Result<std::unique_ptr<CallbackServer>> New(std::string state, std::string verifier,
                                                     ExchangeFunc exchange,
                                                     std::chrono::milliseconds exchange_timeout);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int Port() const;
  void SetSuccessPage(std::string title, std::string body);
  void SetSuccessLink(std::string label, std::string href);
  // Serves in the background; returns at once.
  void Start();
  // The first of: a delivered result, the end of `ctx` (its error), or the
  // timeout ("timeout waiting for the browser to finish").
  Result<CallbackResult> WaitContext(const context::Context& ctx,
                                     std::chrono::milliseconds timeout);
  Result<CallbackResult> Wait(std::chrono::milliseconds timeout);
  // Completes from text the user pasted: a whole callback address or a bare
  // exchange code. Errors wrap ErrNotSignInAddress when the text is not
  // usable; "sign-in already finished" when another completion came first.
  Status CompletePasted(const context::Context& ctx, std::string_view pasted);
  // Stops the server; safe to call more than once.
  void Shutdown();

 private:
  struct Impl;
  explicit CallbackServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The result page: one self-contained HTML page; every inserted text is
// HTML-escaped. `success` picks the accent colour, note and texts.
std::string SuccessPage(std::string_view title, std::string_view body, std::string_view label,
                        std::string_view href);
std::string FailurePage(std::string_view message);
// The five characters & ' < > " as entities.
std::string EscapeHTML(std::string_view text);

// Replaceable process facts the browser opener reads.
std::optional<std::string> DefaultGetenv(const std::string& name);
extern std::function<std::optional<std::string>(const std::string&)> Getenv;
// The full path of a program on the executable search path, or "".
std::string DefaultLookPath(const std::string& program);
extern std::function<std::string(const std::string&)> LookPath;
// True under the Windows Subsystem for Linux.
bool DefaultIsWSL();
extern std::function<bool()> IsWSL;
// Starts a program with arguments without waiting for it; its start error.
Status DefaultStartProcess(const std::string& program, const std::vector<std::string>& args);
extern std::function<Status(const std::string&, const std::vector<std::string>&)> StartProcess;

// Refuses (wrapping ErrNoBrowser) a machine where no browser can be shown:
// an SSH session without a forwarded X11 display, or no display at all.
Status CheckDisplay();
// Starts the desktop's address opener for `address` and returns its start
// error (or CheckDisplay's refusal). Not waited for.
Status OpenBrowser(const std::string& address);

// Opens `address` without putting it on a command line, where every local
// account can read it while the opener runs: writes a page that redirects to
// it, mode 0600 in a new private 0700 folder below the temporary directory,
// hands the opener that file's path and removes both after
// RedirectPageLifetime. CheckDisplay's refusal comes first; a write failure
// is returned and nothing is started.
Status OpenBrowserViaPage(const std::string& address);
inline std::chrono::milliseconds RedirectPageLifetime{std::chrono::minutes(1)};
// The redirect page of an address: a refresh and a link, the address
// HTML-escaped.
std::string RedirectPage(std::string_view address);

// The built-in web origin of the cloud dashboard (a build setting).
std::string_view DefaultDashboardOrigin();
// Trimmed, empty replaced by the default origin, trailing "/" removed.
std::string NormalizeDashboardURL(std::string_view value);
// A non-empty override, else a non-empty WISPEN_DASHBOARD_URL, normalised.
std::string ResolveDashboardURL(std::string_view override_value);
// The address normalised, with "/dashboard" appended unless it ends with it.
std::string DashboardHomeURL(std::string_view value);

}  // namespace wispen::auth
