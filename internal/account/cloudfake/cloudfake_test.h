// A stand-in for the Wispen cloud on 127.0.0.1 for tests: it serves the
// sign-in routes (/api/cli/auth/init, /exchange, /revoke), the MCP-token
// route and the ingest service's routes (/v1/ingest/health, /backfill,
// /runtime, /inventory) with default answers, plays scripted answers per
// route, and records every request (method, path, headers, body; the
// gzip-compressed bodies of the runtime and inventory routes gunzipped).
// Later tests (sharing, feedback, cloud connect) add their routes with
// Script.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wispen::account::cloudfake {

struct Recorded {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // gunzipped for the runtime and inventory routes
  // The body was gzip-compressed and is shown gunzipped; a body that does
  // not gunzip is kept as sent and `gunzipped` stays false.
  bool gunzipped = false;

  // The first value of the header (name letter case ignored), or "".
  std::string Header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string body = {};  // JSON text
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string content_type = "application/json";
  // How long the fake waits before answering.
  std::chrono::milliseconds delay{0};
  // The fake closes the connection without a byte of answer (after `delay`).
  bool close_connection = false;
};

// An answer that closes the connection without answering.
inline Answer ClosedConnection() {
  Answer a;
  a.close_connection = true;
  return a;
}

class FakeCloud {
 public:
  // Listens on 127.0.0.1 with a free port and serves at once.
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;

  // Every later request to `path` (any method) gets `answer`.
  void Script(const std::string& path, Answer answer);
  // The next request to `path` only gets `answer` (queued before the
  // persistent one).
  void ScriptOnce(const std::string& path, Answer answer);

  // The default exchange answer's parts, used unless the route is scripted.
  std::string access_token = "tok-SECRET";
  std::string token_type = "bearer";
  std::string expires_at = "2999-01-01T00:00:00Z";
  std::string user_json = R"({"id":"u1","email":"a@b.test","name":"Ann"})";
  std::string mcp_token = "wsp_mcp_abcdef0123456789";

  // Requests so far, first first.
  std::vector<Recorded> Requests() const;
  // The requests to `path`.
  std::vector<Recorded> RequestsTo(std::string_view path) const;
  // The lines of every recorded request to `path` (gunzipped bodies split
  // at newlines, empty lines left out), first first.
  std::vector<std::string> LinesTo(std::string_view path) const;
  // Waits until `count` requests to `path` arrived; false on timeout.
  bool WaitFor(std::string_view path, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Stops serving (later connections are refused).
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A stored session `S` for the fake at `base_url` (expires in 2999, user
// u1 / a@b.test / Ann, token tok-SECRET) with the given scopes, as the text
// of session.json.
std::string SessionJSON(const std::string& base_url, const std::vector<std::string>& scopes,
                        std::string_view extra_members = "");

}  // namespace wispen::account::cloudfake
