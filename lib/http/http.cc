// The GET client over libcurl. Redirects are followed here rather than by
// libcurl, so that every target passes the caller's hook first and so that
// credentials are attached per request, only for the first request's origin.
#include "lib/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "lib/curlload/curlload.h"
#include "lib/http/http_detail.h"

namespace wispen::http {

namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using detail::EqualFold;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Bytes that may not stand bare in a request line are percent-encoded; what
// is already encoded stays as it is.
std::string EncodeForRequest(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u <= 0x20 ||
        std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      out += fmt::format("%{:02X}", u);
    } else {
      out += c;
    }
  }
  return out;
}

// The address handed to libcurl: no user information, no fragment.
std::string RequestAddress(const Url& url) {
  std::string out = url.scheme + "://" + url.HostPort();
  out += url.path.empty() ? "/" : EncodeForRequest(url.path);
  if (url.has_query) out += "?" + EncodeForRequest(url.query);
  return out;
}

std::string FormatLimit(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one request's callbacks collect.
struct Exchange {
  uint64_t limit = 0;
  // The limit of a final answer outside 200-299 (0: `limit`).
  uint64_t error_limit = 0;
  int status = 0;
  std::string reason;
  std::optional<uint64_t> declared_length;
  std::optional<std::string> location;
  std::string body;
  // Body bytes taken so far, into `body` or the sink.
  uint64_t taken = 0;
  const std::function<Status(std::string_view)>* sink = nullptr;
  std::optional<Error> sink_error;
  bool over_limit = false;
  bool redirecting = false;
  // Redirects are followed (else a redirect answer is the final one).
  bool follow = true;
  std::vector<std::pair<std::string, std::string>> headers;
  // The caller's cancellation poll, and whether it fired.
  const std::function<bool()>* canceled = nullptr;
  bool was_canceled = false;
  // The final header block has ended; later header lines are trailers.
  bool in_body = false;
  // Set when a callback ended the transfer on purpose.
  bool stopped = false;
};

void StartResponse(Exchange& x, std::string_view status_line) {
  x.status = 0;
  x.reason.clear();
  x.in_body = false;
  x.redirecting = false;
  x.declared_length.reset();
  x.location.reset();
  x.headers.clear();
  size_t space = status_line.find(' ');
  if (space == std::string_view::npos) return;
  std::string_view code = status_line.substr(space + 1, 3);
  int value = 0;
  auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (ec == std::errc() && ptr == code.data() + code.size()) x.status = value;
  if (status_line.size() > space + 4) x.reason = std::string(Trim(status_line.substr(space + 4)));
}

std::string_view UsualReason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one, or a proxy's CONNECT answer).
    StartResponse(x, Trim(line));
    return n;
  }
  if (x.in_body) return n;
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    // End of a header block. Interim (1xx) responses are passed over.
    if (x.status < 200) return n;
    x.in_body = true;
    if (x.follow && IsRedirectStatus(x.status) && x.location) {
      x.redirecting = true;
      return n;
    }
    if (x.error_limit > 0 && (x.status < 200 || x.status > 299)) {
      x.limit = std::min(x.limit, x.error_limit);
    }
    if (x.declared_length && *x.declared_length > x.limit) {
      x.over_limit = true;
      x.stopped = true;
      return 0;
    }
    return n;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = trimmed.substr(0, colon);
  std::string_view value = Trim(trimmed.substr(colon + 1));
  x.headers.emplace_back(std::string(Trim(name)), std::string(value));
  if (EqualFold(name, "content-length")) {
    uint64_t length = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && ptr == value.data() + value.size()) x.declared_length = length;
  } else if (EqualFold(name, "location")) {
    x.location = std::string(value);
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  size_t n = size * count;
  if (x.redirecting) {
    // A redirect's body is not wanted.
    x.stopped = true;
    return 0;
  }
  uint64_t room = x.limit - x.taken;
  const bool over = n > room;
  const size_t keep = over ? static_cast<size_t>(room) : n;
  if (x.sink != nullptr && *x.sink) {
    if (keep > 0) {
      if (auto st = (*x.sink)(std::string_view(data, keep)); !st) {
        x.sink_error = st.error();
        x.stopped = true;
        return 0;
      }
    }
  } else {
    x.body.append(data, keep);
  }
  x.taken += keep;
  if (over) {
    x.over_limit = true;
    x.stopped = true;
    return 0;
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.canceled != nullptr && *x.canceled && (*x.canceled)()) {
    x.was_canceled = true;
    return 1;
  }
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Sends one request to `url`. `credentials`, when set, is the address whose
// user information is sent (the first request's, for its own origin only).
Status Perform(const Request& request, const std::string& method, const Url& url, const Url* credentials,
               std::chrono::milliseconds remaining, Exchange& x) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    std::string why = curlload::LoadError();
    return errors::New(why.empty() ? "cannot start an HTTP transfer" : "cannot start an HTTP transfer: " + why);
  }
  CURL* h = easy.get();
  char error_text[CURL_ERROR_SIZE] = {0};
  std::string address = RequestAddress(url);
  std::string user, password;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    bool credential = EqualFold(name, "authorization") || EqualFold(name, "cookie");
    if (credential && credentials == nullptr) continue;
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return errors::New("cannot build the request headers");
    headers.release();
    headers.reset(next);
  }
  const bool post = method != "GET";
  if (post) {
    // An empty "Expect:" stops libcurl waiting for a 100 Continue.
    std::vector<std::string> extra = {"Expect:"};
    if (!request.content_type.empty()) extra.push_back("Content-Type: " + request.content_type);
    for (const auto& line : extra) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (!next) return errors::New("cannot build the request headers");
      headers.release();
      headers.reset(next);
    }
  }

  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.insecure_skip_verify ? 0L : 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, remaining.count())));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  if (!request.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.canceled) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  }
  if (credentials != nullptr && credentials->has_user_info) {
    user = PercentDecode(credentials->user);
    password = PercentDecode(credentials->password);
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  if (x.was_canceled) return errors::New("request canceled");
  if (x.sink_error) return *x.sink_error;
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && x.stopped)) return {};
  if (code == CURLE_OPERATION_TIMEDOUT)
    return errors::Errorf("request exceeded the time limit of {}", FormatLimit(request.timeout));
  std::string detail =
      error_text[0] != '\0' ? std::string(Trim(error_text)) : curl_easy_strerror(code);
  return errors::New(detail);
}

}  // namespace

static Result<Response> SendRequest(const Request& request, std::string method) {
  GlobalInit();
  const Clock::time_point deadline = Clock::now() + request.timeout;
  const Url& first = request.url;
  if (first.scheme != "http" && first.scheme != "https")
    return errors::Errorf("unsupported protocol scheme \"{}\"", first.scheme);
  std::vector<Url> via;
  Url current = first;
  while (true) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
      return errors::Errorf("request exceeded the time limit of {}", FormatLimit(request.timeout));
    if (request.canceled && request.canceled()) return errors::New("request canceled");
    Exchange x;
    x.limit = request.body_limit;
    x.error_limit = request.error_body_limit;
    x.follow = request.follow_redirects;
    x.canceled = &request.canceled;
    x.sink = &request.body_sink;
    // The user information of a redirect target itself is never used.
    const Url* credentials = SameOrigin(current, first) ? &first : nullptr;
    if (auto st = Perform(request, method, current, credentials, remaining, x); !st)
      return st.error();
    via.push_back(current);
    if (x.redirecting) {
      auto next = ResolveReference(current, *x.location);
      if (!next) return errors::Wrap(next.error(), "redirect");
      if (static_cast<int>(via.size()) >= request.max_requests)
        return errors::Errorf("stopped after {} redirects", request.max_requests);
      if (request.check_redirect) {
        if (auto st = request.check_redirect(*next, via); !st) return st.error();
      }
      if (next->scheme != "http" && next->scheme != "https")
        return errors::Errorf("unsupported protocol scheme \"{}\"", next->scheme);
      // Only a 307 or 308 repeats the method; the others continue with a GET.
      if (x.status != 307 && x.status != 308) method = "GET";
      current = *next;
      continue;
    }
    Response response;
    response.status = x.status;
    response.reason = x.reason.empty() ? std::string(UsualReason(x.status)) : x.reason;
    response.declared_length = x.declared_length;
    response.body = std::move(x.body);
    response.body_over_limit = x.over_limit;
    response.body_bytes = x.taken;
    response.url = current;
    response.headers = std::move(x.headers);
    return response;
  }
}

Result<Response> Get(const Request& request) { return SendRequest(request, "GET"); }

Result<Response> Post(const Request& request) { return SendRequest(request, "POST"); }

Result<Response> Send(std::string_view method, const Request& request) {
  std::string m(method);
  for (char& c : m) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (m.empty()) m = "GET";
  return SendRequest(request, std::move(m));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

std::string StatusText(const Response& response) {
  if (response.reason.empty()) return std::to_string(response.status);
  return fmt::format("{} {}", response.status, response.reason);
}

}  // namespace wispen::http
