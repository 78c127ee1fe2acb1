// The one-shot callback server: browser redirects and pasted addresses race
// for one completion; the winner's result goes to the single waiting caller.
#include <condition_variable>
#include <mutex>

#include "internal/auth/auth.h"
#include "lib/http/http.h"
#include "lib/http/server.h"
#include "lib/sys/sys.h"

namespace wispen::auth {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component: "+" is a blank, "%XX" a byte. An invalid
// escape fails.
Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return errors::Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first values of `state`, `exchange_code` and `error` of a query.
struct CallbackParams {
  std::string state, code, error;
};

Result<CallbackParams> ParseCallbackQuery(std::string_view query) {
  CallbackParams p;
  bool have_state = false, have_code = false, have_error = false;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    auto key = QueryUnescape(item.substr(0, eq));
    if (!key) return key.error();
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : item.substr(eq + 1));
    if (!value) return value.error();
    if (*key == "state" && !have_state) {
      p.state = *value;
      have_state = true;
    } else if (*key == "exchange_code" && !have_code) {
      p.code = *value;
      have_code = true;
    } else if (*key == "error" && !have_error) {
      p.error = *value;
      have_error = true;
    }
  }
  return p;
}

bool HostIsLoopback(std::string_view host, int port) {
  std::string suffix = ":" + std::to_string(port);
  return sys::EqualFold(host, "127.0.0.1" + suffix) || sys::EqualFold(host, "localhost" + suffix);
}

std::string StripPasteQuotes(std::string_view text) {
  std::string_view t = sys::TrimSpace(text);
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '<' || c == '>'; };
  while (!t.empty() && quote(t.front())) t.remove_prefix(1);
  while (!t.empty() && quote(t.back())) t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

struct CallbackServer::Impl {
  std::unique_ptr<http::LoopbackServer> server;
  int port = 0;
  std::string state, verifier;
  ExchangeFunc exchange;
  context::Context lifetime = context::Context::WithCancel(context::Context::Background());

  std::mutex mu;  // guards completed and the page texts
  bool completed = false;
  std::string success_title = "Signed in to Wispen";
  std::string success_body = "You can close this window and return to the terminal.";
  std::string success_label, success_href;

  // The one-slot result queue.
  std::mutex result_mu;
  std::condition_variable result_cv;
  std::optional<CallbackResult> result;

  bool Reserve() {
    std::lock_guard lock(mu);
    if (completed) return false;
    completed = true;
    return true;
  }
  void Deliver(CallbackResult r) {
    std::lock_guard lock(result_mu);
    if (result) return;
    result = std::move(r);
    result_cv.notify_all();
  }
  std::string Success() {
    std::lock_guard lock(mu);
    return SuccessPage(success_title, success_body, success_label, success_href);
  }

  void Serve(const http::ServerRequest& req, http::ServerResponse& res) {
    res.content_type = "text/html; charset=utf-8";
    res.headers.emplace_back("Cache-Control", "no-store");
    if (!HostIsLoopback(req.Header("Host"), port)) {
      res.status = 403;
      res.body = FailurePage("request host must be a loopback address");
      return;
    }
    res.status = 200;
    std::string got_state = req.Query("state");
    std::string error = req.Query("error");
    std::string code = req.Query("exchange_code");
    if (got_state != state) {
      res.body = FailurePage("Security error: state mismatch");
      return;
    }
    if (!error.empty()) {
      if (!Reserve()) {
        res.body = FailurePage("Callback already handled");
        return;
      }
      Deliver(CallbackResult{.State = "", .Error = error});
      res.body = FailurePage(error);
      return;
    }
    if (code.empty()) {
      res.body = FailurePage("No exchange code received");
      return;
    }
    if (!Reserve()) {
      res.body = FailurePage("Callback already handled");
      return;
    }
    Status st = exchange(lifetime, code, state, verifier);
    if (!st) {
      std::string message = fmt::format("failed to exchange code: {}", st.error().Message());
      Deliver(CallbackResult{.State = "", .Error = message});
      res.body = FailurePage(message);
      return;
    }
    Deliver(CallbackResult{.State = state, .Error = ""});
    res.body = Success();
  }
};

CallbackServer::CallbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackServer::~CallbackServer() { Shutdown(); }

Result<std::unique_ptr<CallbackServer>> CallbackServer::New(
    std::string state, std::string verifier, ExchangeFunc exchange,
    std::chrono::milliseconds exchange_timeout) {
  if (!exchange) return errors::New("callback server needs an exchange function");
  http::ServerOptions opts;
  opts.read_timeout = std::chrono::seconds(10);
  opts.write_timeout = exchange_timeout.count() > 0 ? exchange_timeout + std::chrono::seconds(5)
                                                    : std::chrono::milliseconds(35000);
  auto server = http::LoopbackServer::Listen(opts);
  if (!server) return errors::Wrap(server.error(), "failed to start callback server");
  auto impl = std::make_shared<Impl>();
  impl->server = std::move(*server);
  impl->port = impl->server->Port();
  impl->state = std::move(state);
  impl->verifier = std::move(verifier);
  impl->exchange = std::move(exchange);
  Impl* raw = impl.get();
  impl->server->Handle("/callback", [raw](const http::ServerRequest& req,
                                          http::ServerResponse& res) { raw->Serve(req, res); });
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

int CallbackServer::Port() const { return impl_->port; }

void CallbackServer::SetSuccessPage(std::string title, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->success_title = std::move(title);
  impl_->success_body = std::move(body);
}

void CallbackServer::SetSuccessLink(std::string label, std::string href) {
  std::lock_guard lock(impl_->mu);
  impl_->success_label = std::move(label);
  impl_->success_href = std::move(href);
}

void CallbackServer::Start() {
  Impl* raw = impl_.get();
  impl_->server->Start([raw](const Error& err) {
    raw->Deliver(CallbackResult{.State = "", .Error = fmt::format("server error: {}", err.Message())});
  });
}

Result<CallbackResult> CallbackServer::WaitContext(const context::Context& ctx,
                                                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->result_mu);
  while (true) {
    if (impl_->result) return *impl_->result;
    if (auto st = ctx.Err(); !st) return st.error();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return errors::New("timeout waiting for the browser to finish");
    auto step = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                              std::chrono::milliseconds(20));
    impl_->result_cv.wait_for(lock, step);
  }
}

Result<CallbackResult> CallbackServer::Wait(std::chrono::milliseconds timeout) {
  return WaitContext(context::Context::Background(), timeout);
}

Status CallbackServer::CompletePasted(const context::Context& ctx, std::string_view pasted) {
  std::string text = StripPasteQuotes(pasted);
  if (text.empty()) return SentinelError(ErrNotSignInAddress, "nothing was pasted");
  std::string code, state, error;
  if (text.find("://") != std::string::npos ||
      text.find_first_of("?&=") != std::string::npos) {
    auto url = http::ParseUrl(text);
    if (!url) return SentinelError(ErrNotSignInAddress, url.error().Message());
    auto params = ParseCallbackQuery(url->query);
    if (!params) return SentinelError(ErrNotSignInAddress, params.error().Message());
    if (params->state != impl_->state) {
      return SentinelError(ErrNotSignInAddress, "it belongs to a different sign-in");
    }
    if (params->code.empty() && params->error.empty()) {
      return SentinelError(ErrNotSignInAddress, "it has no exchange code");
    }
    code = params->code;
    state = params->state;
    error = params->error;
  } else {
    if (text.find_first_of(" \t/") != std::string::npos) {
      return SentinelError(ErrNotSignInAddress, "paste the whole address from the browser's address bar");
    }
    code = text;
    state = impl_->state;
  }
  if (!impl_->Reserve()) return errors::New("sign-in already finished");
  if (!error.empty()) {
    impl_->Deliver(CallbackResult{.State = "", .Error = error});
    return errors::New(error);
  }
  Status st = impl_->exchange(ctx, code, state, impl_->verifier);
  if (!st) {
    std::string message = fmt::format("failed to exchange code: {}", st.error().Message());
    impl_->Deliver(CallbackResult{.State = "", .Error = message});
    return errors::New(message);
  }
  impl_->Deliver(CallbackResult{.State = state, .Error = ""});
  return {};
}

void CallbackServer::Shutdown() {
  if (!impl_) return;
  impl_->lifetime.Cancel();
  if (impl_->server) impl_->server->Shutdown();
}

}  // namespace wispen::auth
