// The Devin API client: cursor-paged GET requests with bounded retries.
#include <fmt/core.h>

#include <set>

#include "runtimes/devin/store/cloud/devincloud.h"
#include "runtimes/devin/store/cloud/devincloud_json.h"
#include "lib/http/http.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/objectkey/objectkey.h"

namespace wispen::devincloud {

namespace {

constexpr uint64_t kMaxBody = 16u << 20;

bool DefaultRetrySleep(const context::Context& ctx, std::chrono::milliseconds d) {
  return ctx.WaitFor(d);
}

std::string Snippet(std::string_view body) {
  std::string_view t = sys::TrimSpace(body);
  return std::string(t.substr(0, 300));
}

// Form encoding of one query value.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// One path segment: everything but the unreserved characters escaped.
std::string PathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

template <class Item>
Result<std::vector<Item>> ListAll(const Client& client, const context::Context& ctx,
                                  const std::string& path) {
  std::vector<Item> out;
  std::string cursor;
  std::set<std::string> sent;
  while (true) {
    auto body = client.getJSON(ctx, path, cursor);
    if (!body) return body.error();
    Page<Item> page;
    if (auto st = json::Unmarshal(*body, page); !st) {
      return errors::Wrap(st.error(), "decode devin response");
    }
    for (auto& item : page.items) out.push_back(std::move(item));
    const std::string next = page.end_cursor.value_or("");
    if (!page.has_next_page || next.empty() || next == cursor) return out;
    // A cursor that comes back after others would page in a circle.
    if (sent.contains(next)) {
      return errors::Errorf("devin api: page cursor {} repeated", textquote::Quote(next));
    }
    if (!cursor.empty()) sent.insert(cursor);
    sent.insert(next);
    cursor = next;
  }
}

}  // namespace

std::function<bool(const context::Context&, std::chrono::milliseconds)> retrySleep =
    DefaultRetrySleep;

Option WithBaseURL(std::string url) {
  return [url = std::move(url)](Client& c) {
    if (sys::TrimSpace(url).empty()) return;
    std::string base = url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    c.baseURL_ = base;
  };
}

Client Client::New(std::string_view org_id, std::string_view api_key,
                   const std::vector<Option>& options) {
  Client c;
  c.orgID_ = std::string(sys::TrimSpace(org_id));
  c.apiKey_ = std::string(sys::TrimSpace(api_key));
  for (const Option& o : options) o(c);
  return c;
}

Result<std::string> Client::getJSON(const context::Context& ctx, const std::string& path,
                                    const std::string& cursor) const {
  if (orgID_.empty()) return errors::New("devin org id is required");
  if (apiKey_.empty()) return errors::New("devin api key is required (set DEVIN_API_KEY)");
  std::string address = baseURL_ + path;
  if (!cursor.empty()) address += "?cursor=" + QueryEscape(cursor);
  auto url = http::ParseUrl(address);
  if (!url) return url.error();
  if (url->scheme != "https" && !(url->scheme == "http" && http::IsLoopbackHost(url->host))) {
    return errors::Errorf("refusing to send DEVIN_API_KEY over plain http to {}", url->host);
  }
  http::Request req;
  req.url = *url;
  req.headers = {{"Authorization", "Bearer " + apiKey_}, {"Accept", "application/json"}};
  req.timeout = std::chrono::seconds(30);
  req.body_limit = kMaxBody;
  req.follow_redirects = false;
  req.canceled = [ctx] { return ctx.Done(); };
  Error last = errors::New("no attempt made");
  const int attempts = maxRetries_ + 1;
  for (int n = 0; n < attempts; ++n) {
    if (n > 0 && retryWait_.count() > 0) {
      if (retrySleep(ctx, n * retryWait_)) return ctx.Err().error();
    }
    auto resp = http::Send("GET", req);
    if (!resp) {
      last = resp.error();
      continue;
    }
    const std::string status = http::StatusText(*resp);
    if (resp->status == 429 || resp->status >= 500) {
      last = errors::Errorf("devin api {}: {}", status, Snippet(resp->body));
      continue;
    }
    if (resp->status >= 200 && resp->status <= 299) {
      // Decoded (and a decoding failure reported) by the caller, once.
      return std::move(resp->body);
    }
    return errors::Errorf("devin api {}: {}", status, Snippet(resp->body));
  }
  return errors::Wrap(last, "devin api request failed after {} attempts", attempts);
}

Result<std::vector<Session>> Client::ListSessions(const context::Context& ctx) const {
  return ListAll<Session>(*this, ctx, fmt::format("/v3/organizations/{}/sessions",
                                                   PathSegment(orgID_)));
}

Result<std::vector<Message>> Client::SessionMessages(const context::Context& ctx,
                                                     std::string_view session_id) const {
  return ListAll<Message>(*this, ctx,
                          fmt::format("/v3/organizations/{}/sessions/{}/messages",
                                      PathSegment(orgID_), PathSegment(session_id)));
}

}  // namespace wispen::devincloud
