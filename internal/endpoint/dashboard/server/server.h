// The local dashboard's HTTP server: the loopback listener, the launch token
// and its cookie, the request guards, the route table of the JSON API and
// the embedded browser application. Reads through the dashboard's views and
// the lens registry; what it needs of the endpoint status and the inventory
// scan comes through replaceable function values the command layer fills.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/endpoint/lifecycle/lifecycle.h"
#include "lib/errors/errors.h"
#include "lib/http/listener.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::dashboard::server {

using http::Answer;
using http::AnswerHandler;
using http::Incoming;

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:8765";

// The caller's settings.
struct Options {
  std::string Addr;  // "host:port"; empty: 127.0.0.1:8765
  std::string LogPath;  // empty: the runtime-log resolution chooses
  bool UserMode = false;
  std::vector<std::string> LensFiles;  // registered beside the built-in lenses
  std::string Token;                   // the launch token; required
  // Called once with the bound address after the listener is bound and
  // before any request is served; its error stops the server.
  std::function<Status(const std::string&)> Ready;
  // Threads the process's whole-log walks run on once the handler is built
  // (the findings scan, the token report's walk): 0 every core the process
  // may run on.
  int Jobs = 0;
};

// Validates, listens, builds the served handler, calls Ready and serves
// until serving fails; the reason it stopped. Errors: the address check's,
// "dashboard: a launch token is required (dashboard.NewToken)", "cannot
// listen on ADDR: another dashboard is probably running; stop it or pass
// --addr 127.0.0.1:0: CAUSE", a listen error unchanged, a handler build
// error or Ready's error (the listener is closed before anything is served).
Status ListenAndServe(Options options);

// The route table inside the security headers, without access control.
// Resolves the runtime log once; fails when the application tree, the
// built-in lenses or a lens file cannot be loaded.
Result<AnswerHandler> Handler(const Options& options);
// Handler inside the token check inside the loopback Host check. `Addr`
// must be the bound address (its port names the cookie).
Result<AnswerHandler> servedHandler(const Options& options);

// host:port with an IP literal host in 127.0.0.0/8 or ::1 (brackets
// allowed); else "dashboard address must bind to a loopback IP". A splitter
// error (a missing port) is returned unchanged.
Status ValidateLoopbackAddr(std::string_view addr);

// 32 bytes of the system's random source (getrandom) in URL-safe base64
// without padding: 43 characters.
Result<std::string> NewToken();
// The random source NewToken reads; replaceable for tests of its failure.
Result<std::string> DefaultTokenBytes(size_t n);
inline std::function<Result<std::string>(size_t)> TokenBytes = DefaultTokenBytes;

// "http://" + address (127.0.0.1:8765 when empty, trailing slashes removed)
// + path ("/" when empty) + "?" + its query with `token` set, keys sorted.
std::string LaunchURL(std::string_view addr, std::string_view token, std::string_view path);
// "wispen_dashboard_" + the address's port, or + "default" when the address
// does not split or its port is empty.
std::string CookieName(std::string_view addr);
// The redirect target after an accepted token: the escaped path when it
// begins with "/" but not "//" or "/\", else "/"; then "?" and the encoded
// values when they encode to something.
std::string withoutToken(std::string_view escaped_path,
                         const std::vector<std::pair<std::string, std::string>>& values);

// ---- Answers shared by every route ----

// Plain-text refusal of the token check: text/plain; charset=utf-8,
// no-store, nosniff, the message and a newline.
void refuseAccess(Answer& w, int status, std::string_view message);
// Status 200, application/json, the JSON text and a newline.
void writeJSON(Answer& w, std::string_view json_text);
// application/json, the status, {"error": text} and a newline.
void writeError(Answer& w, int status, std::string_view error_text);
// 405 {"error":"method not allowed"}; no Allow header.
void methodNotAllowed(Answer& w);

// ---- Request guards ----

inline constexpr std::string_view kHostRefusal = "request host must be a loopback address";
inline constexpr std::string_view kCrossOriginRefusal = "cross-origin requests are not accepted";
inline constexpr std::string_view kNeedsLinkText =
    "This Wispen dashboard needs the link it printed when it started. Open the URL that `wispen "
    "endpoint dashboard` printed (it ends in ?token=...).";
inline constexpr std::string_view kInvalidLinkText =
    "This dashboard link is not valid for the running dashboard (it may be from an earlier run). "
    "Open the URL that `wispen endpoint dashboard` printed when it started.";
inline constexpr std::string_view kDashboardCSP =
    "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// 403 JSON for a Host that is not a loopback host, and for a request another
// site's page makes: an Origin other than "http://" + the request's own
// Host, or Sec-Fetch-Site "cross-site"/"same-site" on anything but a
// top-level document navigation.
AnswerHandler RequireLoopbackHost(AnswerHandler next);
// The launch token from the query once (then the cookie and a 303 without
// it), or the access cookie.
AnswerHandler RequireToken(std::string_view addr, std::string_view token, AnswerHandler next);
// Stamps the browser-hardening headers, then runs the route table.
AnswerHandler securityHeaders(AnswerHandler next);

// ---- What the routes read of other parts ----

// The parts of the endpoint status the status and inventory routes serve;
// the JSON members are raw JSON texts.
struct EndpointStatus {
  std::string version, config_path, log_path;
  std::string harnesses = "null", collector = "null", service = "null", diagnostics = "null";
};
// The default knows only the version, the configuration path and the
// resolved log; the command layer replaces it with the endpoint status.
EndpointStatus DefaultGetStatus(bool user_mode, const std::string& log_path);
inline std::function<EndpointStatus(bool, const std::string&)> GetStatus = DefaultGetStatus;

// One inventory scan with default options, its members as raw JSON texts.
struct InventoryScan {
  std::string generated_at = "\"\"";
  std::string user_scope = "{}", configs = "null", mcp_servers = "null", skills = "[]";
};
// The default finds nothing (generated now); the command layer fills it.
InventoryScan DefaultScanInventory();
inline std::function<InventoryScan()> ScanInventory = DefaultScanInventory;

// ---- The embedded application ----

// The files below "static/" and the runtimes' logos built into the
// executable, by relative path ("index.html", "fonts/inter-roman.woff2",
// "runtime-logos/cursor.svg").
const std::vector<std::pair<std::string_view, std::string_view>>& StaticFiles();
// The relative path of runtime `r`'s logo: "runtime-logos/NAME.svg", NAME its
// descriptor's logo (runtimes/<folder>/logo.svg is the file).
std::string_view RuntimeLogoFile(runtimes::catalog::Runtime r);
// The script "runtime-logos.js" that every page loads before app.js: it sets
// window.WISPEN_RUNTIME_LOGOS to the names of the runtime logos served
// (each descriptor's logo, in catalogue order, once each), so a runtime
// added with a logo shows it.
std::string_view RuntimeLogosScript();
// The file server over them and that script: GET and HEAD; "/" is
// index.html; anything else that is no file is 404 "404 page not found".
void serveStatic(const Incoming& r, Answer& w);

// ---- Opening a browser ----

// Opens the URL in the user's browser without putting it on a command line
// (see auth::OpenBrowser); "no browser can be opened on this machine" is a
// notice for callers.
Status OpenBrowser(std::string_view url);

}  // namespace wispen::endpoint::dashboard::server
