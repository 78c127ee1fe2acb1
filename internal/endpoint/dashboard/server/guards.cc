// The three request wrappers, outermost first: the loopback Host check (with
// the cross-origin refusal), the launch-token check and the security headers.
#include "internal/endpoint/dashboard/server/server.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"

namespace wispen::endpoint::dashboard::server {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// A page of another origin reached the dashboard: its Origin is not this
// server's own, or the browser marks the request as made by another site
// (another local port is "same-site") and it is not a top-level navigation
// (which the token and cookie rules still guard).
bool CrossOrigin(const Incoming& r) {
  if (r.HasHeader("Origin")) {
    if (!EqualFold(r.Header("Origin"), "http://" + r.Header("Host"))) return true;
  }
  std::string site = r.Header("Sec-Fetch-Site");
  if (EqualFold(site, "cross-site") || EqualFold(site, "same-site")) {
    bool navigation = EqualFold(r.Header("Sec-Fetch-Mode"), "navigate") &&
                      EqualFold(r.Header("Sec-Fetch-Dest"), "document");
    if (!navigation) return true;
  }
  return false;
}

// The value of the first cookie of that name in the request's Cookie
// headers; nullopt when none.
std::optional<std::string> CookieValue(const Incoming& r, std::string_view name) {
  for (const auto& [key, value] : r.headers) {
    if (!EqualFold(key, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = sys::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (sys::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view v = sys::TrimSpace(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace

AnswerHandler RequireLoopbackHost(AnswerHandler next) {
  return [next = std::move(next)](const Incoming& r, Answer& w) {
    if (!morvellanobserve::IsLoopbackHost(r.Header("Host"))) {
      writeError(w, 403, kHostRefusal);
      return;
    }
    if (CrossOrigin(r)) {
      writeError(w, 403, kCrossOriginRefusal);
      return;
    }
    next(r, w);
  };
}

AnswerHandler RequireToken(std::string_view addr, std::string_view token, AnswerHandler next) {
  auto expected = std::make_shared<const std::string>(token);
  auto valid = [expected](std::string_view candidate) {
    if (expected->empty()) return false;
    return crypto::ConstantTimeEqual(candidate, *expected);
  };
  std::string cookie_name = CookieName(addr);
  return [valid, cookie_name, expected, next = std::move(next)](const Incoming& r, Answer& w) {
    auto query = http::ParseQueryString(r.raw_query);
    auto first = std::find_if(query.begin(), query.end(),
                              [](const auto& kv) { return kv.first == "token"; });
    if (first != query.end()) {
      if (!valid(first->second)) {
        refuseAccess(w, 403, kInvalidLinkText);
        return;
      }
      w.Add("Set-Cookie", cookie_name + "=" + *expected + "; Path=/; HttpOnly; SameSite=Strict");
      if (r.method == "GET" || r.method == "HEAD") {
        std::erase_if(query, [](const auto& kv) { return kv.first == "token"; });
        w.Set("Cache-Control", "no-store");
        w.Set("Referrer-Policy", "no-referrer");
        w.Set("Location", withoutToken(r.raw_path, query));
        w.status = 303;
        return;
      }
      next(r, w);
      return;
    }
    auto cookie = CookieValue(r, cookie_name);
    if (cookie && valid(*cookie)) {
      next(r, w);
      return;
    }
    refuseAccess(w, 401, kNeedsLinkText);
  };
}

AnswerHandler securityHeaders(AnswerHandler next) {
  return [next = std::move(next)](const Incoming& r, Answer& w) {
    w.Set("Content-Security-Policy", std::string(kDashboardCSP));
    w.Set("X-Content-Type-Options", "nosniff");
    w.Set("Referrer-Policy", "no-referrer");
    w.Set("X-Frame-Options", "DENY");
    if (r.path.starts_with("/api/")) w.Set("Cache-Control", "no-store");
    next(r, w);
  };
}

void refuseAccess(Answer& w, int status, std::string_view message) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("Cache-Control", "no-store");
  w.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body = std::string(message) + "\n";
}

void writeJSON(Answer& w, std::string_view json_text) {
  w.Set("Content-Type", "application/json");
  w.status = 200;
  w.body = std::string(json_text) + "\n";
}

void writeError(Answer& w, int status, std::string_view error_text) {
  w.Set("Content-Type", "application/json");
  w.status = status;
  std::string body = "{\"error\":";
  json::AppendQuoted(body, error_text);
  body += "}\n";
  w.body = std::move(body);
}

void methodNotAllowed(Answer& w) { writeError(w, 405, "method not allowed"); }

}  // namespace wispen::endpoint::dashboard::server
