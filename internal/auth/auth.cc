// PKCE, the JSON POST, the dashboard addresses and the browser opener.
#include "internal/auth/auth.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "lib/crypto/crypto.h"
#include "lib/http/http.h"
#include "lib/json/value.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::auth {

namespace {

constexpr uint64_t kMaxAnswer = 1 << 20;

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Error SentinelError(const errors::Sentinel& sentinel, std::string_view detail) {
  return Error::FromErrno(0, fmt::format("{}: {}", sentinel.text, detail), &sentinel);
}

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string PKCEChallenge(std::string_view verifier) {
  crypto::Sha256Digest d = crypto::Sha256(verifier);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> DefaultRandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "getrandom");
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<PKCEParams> GeneratePKCE() {
  auto verifier_bytes = RandomBytes(32);
  if (!verifier_bytes) return verifier_bytes.error();
  auto state_bytes = RandomBytes(32);
  if (!state_bytes) return state_bytes.error();
  PKCEParams p;
  p.CodeVerifier = Base64URL(*verifier_bytes);
  p.CodeChallenge = PKCEChallenge(p.CodeVerifier);
  p.State = Base64URL(*state_bytes);
  return p;
}

Error MakeHTTPError(int status, std::string_view detail) {
  std::string text =
      detail.empty() ? fmt::format("request failed with status {}", status) : std::string(detail);
  return Error::FromErrno(status, std::move(text), &ErrHTTPStatus);
}

std::optional<int> HTTPStatusOf(const Error& err) {
  if (err.Identity() == &ErrHTTPStatus) return err.Errno();
  for (const Error& cause : err.Causes()) {
    if (auto s = HTTPStatusOf(cause)) return s;
  }
  return std::nullopt;
}

std::string ErrorDetail(std::string_view body) {
  auto v = json::Parse(body);
  if (v && v->is_object()) {
    for (const char* key : {"detail", "error"}) {
      const json::Value* m = v->Find(key);
      if (m != nullptr && m->is_string() && !m->text().empty()) return m->text();
    }
  }
  return std::string(sys::TrimSpace(body));
}

Result<std::string> PostJSON(const context::Context& ctx, const std::optional<HTTPClient>& client,
                             std::string_view address, std::string_view request_json) {
  HTTPClient c = client.value_or(HTTPClient{});
  auto url = http::ParseUrl(address);
  if (!url) return errors::Wrap(url.error(), "failed to create request");
  http::Request req;
  req.url = *url;
  req.headers = {{"Accept", "application/json"}};
  req.user_agent = "wispen-cli";
  req.timeout = c.timeout;
  req.follow_redirects = c.follow_redirects;
  req.body_limit = kMaxAnswer;
  req.body = std::string(request_json);
  req.content_type = "application/json";
  req.canceled = [ctx] { return ctx.Done(); };
  auto res = http::Post(req);
  if (!res) {
    Error cause = res.error();
    // A cancelled request reports why it was cancelled.
    if (auto st = ctx.Err(); !st) cause = st.error();
    return errors::Wrap(cause, "request to {} failed", address);
  }
  if (res->status < 200 || res->status > 299) {
    return MakeHTTPError(res->status, ErrorDetail(res->body));
  }
  // An answer longer than the limit is cut there, as read.
  return std::move(res->body);
}

std::string_view DefaultDashboardOrigin() { return WISPEN_DASHBOARD_ORIGIN; }

std::string NormalizeDashboardURL(std::string_view value) {
  std::string v(sys::TrimSpace(value));
  if (v.empty()) v = std::string(DefaultDashboardOrigin());
  return TrimTrailingSlashes(v);
}

std::string ResolveDashboardURL(std::string_view override_value) {
  if (!override_value.empty()) return NormalizeDashboardURL(override_value);
  std::string env = Getenv("WISPEN_DASHBOARD_URL").value_or("");
  if (!env.empty()) return NormalizeDashboardURL(env);
  return TrimTrailingSlashes(std::string(DefaultDashboardOrigin()));
}

std::string DashboardHomeURL(std::string_view value) {
  std::string v = TrimTrailingSlashes(std::string(sys::TrimSpace(value)));
  if (v.empty()) v = TrimTrailingSlashes(std::string(DefaultDashboardOrigin()));
  if (!v.ends_with("/dashboard")) v += "/dashboard";
  return v;
}

std::optional<std::string> DefaultGetenv(const std::string& name) {
  return sys::Getenv(name.c_str());
}

std::string DefaultLookPath(const std::string& program) {
  return sys::LookPath(program).value_or("");
}

bool DefaultIsWSL() {
  if (!Getenv("WSL_DISTRO_NAME").value_or("").empty()) return true;
  if (!Getenv("WSL_INTEROP").value_or("").empty()) return true;
  auto text = sys::ReadFile("/proc/sys/kernel/osrelease");
  if (!text) return false;
  std::string lower = *text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("microsoft") != std::string::npos;
}

Status DefaultStartProcess(const std::string& program, const std::vector<std::string>& args) {
  std::string path = LookPath(program);
  if (path.empty())
    return errors::Errorf("exec: \"{}\": executable file not found in $PATH", program);
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return sys::ErrnoError(rc, "start " + program);
  // Not waited for by the caller; a detached reaper keeps it from lingering
  // as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

namespace {

// The WSL opener and its arguments, when one is installed.
std::optional<std::pair<std::string, std::vector<std::string>>> WSLOpener(
    const std::string& address) {
  if (!IsWSL()) return std::nullopt;
  if (!LookPath("wslview").empty()) {
    return std::pair<std::string, std::vector<std::string>>{"wslview", {address}};
  }
  if (!LookPath("rundll32.exe").empty()) {
    return std::pair<std::string, std::vector<std::string>>{
        "rundll32.exe", {"url.dll,FileProtocolHandler", address}};
  }
  return std::nullopt;
}

}  // namespace

Status CheckDisplay() {
  std::string display = Getenv("DISPLAY").value_or("");
  bool ssh =
      !Getenv("SSH_CONNECTION").value_or("").empty() || !Getenv("SSH_TTY").value_or("").empty();
  if (ssh) {
    size_t colon = display.find(':');
    if (colon != std::string::npos) {
      std::string host = display.substr(0, colon);
      if (!host.empty() && host != "unix" && host[0] != '/') return {};
    }
    return SentinelError(ErrNoBrowser, "this is an SSH session");
  }
  if (WSLOpener("").has_value()) return {};
  if (!display.empty()) return {};
  if (!Getenv("WAYLAND_DISPLAY").value_or("").empty()) return {};
  return SentinelError(ErrNoBrowser, "DISPLAY and WAYLAND_DISPLAY are not set");
}

Status OpenBrowser(const std::string& address) {
  if (auto st = CheckDisplay(); !st) return st;
  if (auto wsl = WSLOpener(address)) return StartProcess(wsl->first, wsl->second);
  return StartProcess("xdg-open", {address});
}

// The replaceable entry points declared in auth.h, defined once here
// rather than in every file that includes it.
std::function<Result<std::string>(size_t)> RandomBytes = DefaultRandomBytes;
std::function<std::optional<std::string>(const std::string&)> Getenv = DefaultGetenv;
std::function<std::string(const std::string&)> LookPath = DefaultLookPath;
std::function<bool()> IsWSL = DefaultIsWSL;
std::function<Status(const std::string&, const std::vector<std::string>&)> StartProcess =
    DefaultStartProcess;

}  // namespace wispen::auth
