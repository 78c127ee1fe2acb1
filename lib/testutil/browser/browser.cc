#include "lib/testutil/browser/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/json/writer.h"
#include "lib/sys/sys.h"

extern char** environ;

namespace wispen::testutil::browser {

std::string Quote(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

std::string FindChromium() {
  if (auto env = sys::Getenv("WISPEN_CHROMIUM"); env && !env->empty()) return *env;
  std::string path = sys::GetenvOr("PATH", "/usr/bin:/bin");
  for (std::string_view name : {"chromium", "chromium-browser"}) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!dir.empty()) {
        std::string candidate = dir + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return "";
}

Result<std::unique_ptr<Browser>> Browser::Start(const std::filesystem::path& profile_dir) {
  return Start(profile_dir, "MAP * ~NOTFOUND, EXCLUDE 127.0.0.1");
}

Result<std::unique_ptr<Browser>> Browser::Start(const std::filesystem::path& profile_dir,
                                                std::string_view host_resolver_rules) {
  std::string exe = FindChromium();
  if (exe.empty()) {
    return errors::New("no Chromium found: install the chromium package (scripts/install-deps) or set WISPEN_CHROMIUM");
  }
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0) return sys::ErrnoError(errno, "pipe");
  if (::pipe2(from, O_CLOEXEC) != 0) return sys::ErrnoError(errno, "pipe");
  std::vector<std::string> args = {
      exe,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--host-resolver-rules=" + std::string(host_resolver_rules),
      // Keep a sandboxed frame in its page's process, so one page session
      // sees every context and virtual time covers the frame too.
      "--disable-site-isolation-trials",
      "--disable-features=IsolateSandboxedIframes",
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile_dir.string(),
      "about:blank",
  };
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], 3);
  posix_spawn_file_actions_adddup2(&actions, from[1], 4);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  }
  std::unique_ptr<Browser> b(new Browser());
  int rc = posix_spawn(&b->pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (devnull >= 0) ::close(devnull);
  ::close(to[0]);
  ::close(from[1]);
  b->to_browser_ = to[1];
  b->from_browser_ = from[0];
  if (rc != 0) {
    b->pid_ = -1;
    return sys::ErrnoError(rc, "start", exe);
  }
  return b;
}

Browser::~Browser() {
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

Result<json::Value> Browser::ReadMessage(int timeout_ms) {
  while (true) {
    size_t nul = buffer_.find('\0');
    if (nul != std::string::npos) {
      std::string text = buffer_.substr(0, nul);
      buffer_.erase(0, nul + 1);
      return json::Parse(text);
    }
    pollfd p{from_browser_, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::ErrnoError(errno, "poll");
    if (n == 0) return errors::Errorf("the browser sent nothing for {} ms", timeout_ms);
    char chunk[65536];
    ssize_t got = ::read(from_browser_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return sys::ErrnoError(errno, "read from the browser");
    if (got == 0) return errors::New("the browser closed its pipe");
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

Result<json::Value> Browser::Call(std::string_view method, std::string_view params, std::string_view session) {
  int64_t id = next_id_++;
  std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":" + Quote(method) + ",\"params\":" +
                    std::string(params);
  if (!session.empty()) msg += ",\"sessionId\":" + Quote(session);
  msg += "}";
  msg.push_back('\0');
  std::string_view rest = msg;
  while (!rest.empty()) {
    ssize_t n = ::write(to_browser_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys::ErrnoError(errno, "write to the browser");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  while (true) {
    auto m = ReadMessage(60000);
    if (!m) return m.error();
    const json::Value* mid = m->Find("id");
    if (mid == nullptr || mid->AsInt64() != id) {
      if (m->Find("method") != nullptr) events_.push_back(std::move(*m));
      continue;
    }
    if (const json::Value* err = m->Find("error")) {
      const json::Value* text = err->Find("message");
      return errors::Errorf("{}: {}", std::string(method), text && text->is_string() ? text->text() : "error");
    }
    const json::Value* result = m->Find("result");
    return result ? *result : json::Value::Object();
  }
}

Result<json::Value> Browser::WaitEvent(const std::function<bool(const json::Value&)>& match, int timeout_ms) {
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (match(*it)) {
      json::Value v = std::move(*it);
      events_.erase(it);
      return v;
    }
  }
  while (true) {
    auto m = ReadMessage(timeout_ms);
    if (!m) return m.error();
    if (m->Find("method") == nullptr) continue;
    if (match(*m)) return std::move(*m);
    events_.push_back(std::move(*m));
  }
}

Result<std::string> Browser::NewPage() {
  auto target = Call("Target.createTarget", R"({"url":"about:blank"})");
  if (!target) return target.error();
  const json::Value* id = target->Find("targetId");
  if (id == nullptr || !id->is_string()) return errors::New("Target.createTarget: no target id");
  auto attached = Call("Target.attachToTarget", "{\"targetId\":" + Quote(id->text()) + ",\"flatten\":true}");
  if (!attached) return attached.error();
  const json::Value* session = attached->Find("sessionId");
  if (session == nullptr || !session->is_string()) return errors::New("Target.attachToTarget: no session id");
  return session->text();
}

}  // namespace wispen::testutil::browser
