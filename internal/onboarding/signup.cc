#include "internal/onboarding/signup.h"

#include <array>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "internal/onboarding/signup_json.h"
#include "lib/http/http.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::onboarding {

namespace fs = std::filesystem;

namespace {

// Consumer webmail providers, their national and alias domains, and
// privacy-focused and regional providers.
constexpr std::array<std::string_view, 33> kFreeProviders = {
    "gmail.com",     "googlemail.com", "yahoo.com",    "yahoo.co.uk",   "yahoo.fr",
    "ymail.com",     "outlook.com",    "hotmail.com",  "hotmail.co.uk", "hotmail.fr",
    "live.com",      "msn.com",        "icloud.com",   "me.com",        "mac.com",
    "aol.com",       "proton.me",      "protonmail.com", "pm.me",       "tutanota.com",
    "tuta.io",       "gmx.com",        "gmx.de",       "gmx.net",       "web.de",
    "mail.com",      "yandex.com",     "yandex.ru",    "mail.ru",       "qq.com",
    "163.com",       "zoho.com",       "fastmail.com",
};

// Domains people copy from examples.
constexpr std::array<std::string_view, 8> kPlaceholderDomains = {
    "example.com", "example.org",    "example.net",  "domain.com",
    "yourdomain.com", "your-domain.com", "mydomain.com", "my-domain.com",
};

constexpr std::array<std::string_view, 5> kReservedTopLevel = {"test", "invalid", "localhost",
                                                                "example", "local"};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view s) {
  for (std::string_view e : set)
    if (e == s) return true;
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Where the sign-up record may go: https anywhere, plain http only to this
// machine, so the address in the record never crosses a network in the clear.
bool AllowedAddress(const http::Url& url) {
  if (url.scheme == "https") return true;
  return url.scheme == "http" && http::IsLoopbackHost(url.host);
}

Error NotAllowed() {
  return errors::Errorf(
      "{} must be an https address, or plain http to a loopback host; the sign-up was not sent",
      kEndpointVariable);
}

}  // namespace

std::string EncodeSubmission(const Submission& s) { return json::Marshal(s); }

Result<Submission> DecodeSubmission(std::string_view text) {
  Submission s;
  if (auto st = json::Unmarshal(text, s); !st) return st.error();
  return s;
}

std::string_view BuildOS() { return "linux"; }

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string Endpoint() {
  auto over = sys::Getenv(std::string(kEndpointVariable).c_str());
  if (over) {
    std::string_view v = sys::TrimSpace(*over);
    if (!v.empty()) return std::string(v);
  }
  return WISPEN_SIGNUP_DEFAULT_ENDPOINT;
}

SubmitResult Submit(const context::Context& ctx, const Submission& s) {
  std::string body = EncodeSubmission(s);
  auto url = http::ParseUrl(Endpoint());
  if (!url) return {std::string(kRejected), errors::Wrap(url.error(), "build signup request")};
  if (url->scheme != "http" && url->scheme != "https") {
    return {std::string(kRejected),
            errors::Wrap(errors::Errorf("unsupported protocol scheme \"{}\"", url->scheme),
                         "build signup request")};
  }
  if (url->host.empty()) {
    return {std::string(kRejected),
            errors::Wrap(errors::New("no host in request URL"), "build signup request")};
  }
  if (!AllowedAddress(*url)) return {std::string(kRejected), NotAllowed()};

  std::chrono::milliseconds limit = std::chrono::seconds(5);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                      context::Clock::now());
    if (left < limit) limit = left;
  }
  if (auto st = ctx.Err(); !st) return {std::string(kPending), errors::Wrap(st.error(), "send signup")};
  if (limit.count() <= 0) {
    return {std::string(kPending),
            errors::Wrap(Error(context::ErrDeadlineExceeded), "send signup")};
  }

  http::Request req;
  req.url = *url;
  req.user_agent = fmt::format("wispen/{} ({}/{})", s.wispen_version, s.os, s.arch);
  req.timeout = limit;
  req.body = std::move(body);
  req.content_type = "application/json";
  req.body_limit = 64 << 10;
  bool refused = false;
  req.check_redirect = [&refused](const http::Url& next, const std::vector<http::Url>&) -> Status {
    if (AllowedAddress(next)) return {};
    refused = true;
    return NotAllowed();
  };
  auto r = http::Post(req);
  if (!r) {
    if (refused) return {std::string(kRejected), r.error()};
    return {std::string(kPending), errors::Wrap(r.error(), "send signup")};
  }
  if (r->status >= 200 && r->status <= 299) return {std::string(kSubmitted), std::nullopt};
  Error err = errors::Errorf("signup endpoint returned {}", http::StatusText(*r));
  if (r->status < 500) return {std::string(kRejected), err};
  return {std::string(kPending), err};
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

Submission NewSubmission(std::string install_id, std::string email, std::string usage,
                         std::string wispen_version, std::string install_mode,
                         std::optional<std::vector<std::string>> runtimes) {
  Submission s;
  s.install_id = std::move(install_id);
  s.email_domain = EmailDomain(email);
  s.email_domain_kind = ClassifyDomain(s.email_domain);
  s.email = std::move(email);
  s.usage = std::move(usage);
  s.os = std::string(BuildOS());
  s.arch = std::string(BuildArch());
  s.wispen_version = std::move(wispen_version);
  s.install_method = InstallMethod();
  s.install_mode = std::move(install_mode);
  if (runtimes) s.detected_runtimes = std::move(*runtimes);
  s.source = "cli_onboarding";
  s.client_sent_at = FormatLocalTime(Now());
  return s;
}

std::string InstallMethodOf(std::string_view p) {
  if (p.find("/Cellar/") != std::string_view::npos ||
      p.find("/homebrew/") != std::string_view::npos ||
      p.find("/linuxbrew/") != std::string_view::npos) {
    return "homebrew";
  }
  if (p.starts_with("/opt/wispen/") || p.starts_with("/usr/local/wispen/")) return "package";
  return "source";
}

std::string InstallMethod() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "source";
  fs::path real = fs::canonical(exe, ec);
  return InstallMethodOf((ec ? exe : real).string());
}

std::pair<std::string, bool> NormalizeUsage(std::string_view text) {
  std::string t = Lower(sys::TrimSpace(text));
  if (t == "1" || t == "work" || t == "company") return {"work", true};
  if (t == "2" || t == "personal") return {"personal", true};
  if (t == "3" || t == "team" || t == "evaluating" || t == "evaluation") return {"evaluating", true};
  return {"", false};
}

Result<std::string> NormalizeEmail(std::string_view text) {
  std::string_view t = sys::TrimSpace(text);
  while (!t.empty() && (t.front() == '<' || t.front() == '>')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '<' || t.back() == '>')) t.remove_suffix(1);
  t = sys::TrimSpace(t);
  if (t.empty()) return errors::New("an email address is required");
  size_t ats = std::count(t.begin(), t.end(), '@');
  if (ats == 0) return errors::New("an email address needs an @ (for example: you@company.com)");
  if (ats > 1) return errors::New("an email address can only contain one @");
  size_t at = t.find('@');
  std::string_view local = t.substr(0, at);
  if (local.empty()) return errors::New("there's nothing before the @");
  if (local.size() > 64) return errors::New("the part before the @ is too long");
  for (char c : local) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127) {
      return errors::New("the part before the @ contains a space or control character");
    }
  }
  std::string domain = Lower(t.substr(at + 1));
  if (domain.empty()) return errors::New("there's nothing after the @");
  if (domain.size() > 255) return errors::New("the domain is too long");
  if (domain.find('.') == std::string::npos) {
    return errors::New("the domain needs a dot (for example: company.com)");
  }
  const Error bad_extension = errors::New("the domain doesn't end in a valid extension");
  std::string_view last;
  size_t start = 0;
  for (;;) {
    size_t dot = domain.find('.', start);
    std::string_view part = std::string_view(domain).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty()) return errors::New("the domain has an empty part, like a doubled or trailing dot");
    for (char c : part) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return bad_extension;
    }
    last = part;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (last.size() < 2) return bad_extension;
  for (char c : last)
    if (c < 'a' || c > 'z') return bad_extension;
  if (Contains(kPlaceholderDomains, domain) || Contains(kReservedTopLevel, last)) {
    return errors::New("that looks like a placeholder address");
  }
  return Lower(local) + "@" + domain;
}

std::string EmailDomain(std::string_view email) {
  size_t at = email.find('@');
  if (at == std::string_view::npos) return "";
  return std::string(email.substr(at + 1));
}

std::string ClassifyDomain(std::string_view domain) {
  std::string d = Lower(sys::TrimSpace(domain));
  if (d.empty()) return "unknown";
  if (Contains(kFreeProviders, d)) return "free";
  return "corporate";
}

std::optional<std::string> ProcessEnv(const char* name) { return sys::Getenv(name); }

bool IsCIEnvironment(const EnvLookup& lookup) {
  for (const char* name : {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI",
                           "BUILDKITE", "JENKINS_URL", "TEAMCITY_VERSION"}) {
    auto v = lookup(name);
    if (v && !sys::TrimSpace(*v).empty()) return true;
  }
  return false;
}

struct RuntimeProbe::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  std::vector<std::string> names;
};

RuntimeProbe::RuntimeProbe() : state_(std::make_shared<State>()) {}

void RuntimeProbe::Deliver(std::vector<std::string> names) {
  std::lock_guard lock(state_->mu);
  if (state_->done) return;
  state_->done = true;
  state_->names = std::move(names);
  state_->cv.notify_all();
}

void RuntimeProbe::Close() {
  std::lock_guard lock(state_->mu);
  state_->done = true;
  state_->cv.notify_all();
}

std::vector<std::string> RuntimeProbe::Wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->done; })) return {};
  return state_->names;
}

std::vector<std::string> Wait(const RuntimeProbe* probe, std::chrono::milliseconds timeout) {
  if (probe == nullptr) return {};
  return probe->Wait(timeout);
}

}  // namespace wispen::onboarding
