#include "internal/handoff/session.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "internal/handoff/sources.h"
#include "internal/handoff/text.h"
#include "lib/civil/civil.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/harness.h"

namespace wispen::handoff {

namespace fs = std::filesystem;

// ---- time ----

bool Before(const Time& a, const Time& b) {
  if (a.unix_seconds != b.unix_seconds) return a.unix_seconds < b.unix_seconds;
  return a.nanos < b.nanos;
}

std::string FormatRFC3339Nano(const Time& t) {
  return civil::RFC3339(t.unix_seconds, t.nanos, civil::Fraction::kTrimmed);
}

std::string FormatRFC3339(const Time& t) {
  return civil::RFC3339(t.unix_seconds, 0, civil::Fraction::kNone);
}

Time TimeAt(std::chrono::system_clock::time_point t) {
  Time out = Time::FromTimePoint(t);
  out.offset_seconds = 0;
  return out;
}

// ---- the runtime table ----

namespace {

using Args = std::vector<std::string>;
using Resume = std::function<std::optional<Args>(const Session&)>;
using NewArgsFn = std::function<Args(const std::string&)>;

// Session ids, keys and paths come from other programs' stores: one that
// begins with "-" would be read by the runtime as an option, so such a
// session is not reopened natively.
std::optional<Args> SafeArgs(const Session& s, Args args) {
  for (const auto& a : args) {
    if (!a.starts_with('-')) continue;
    if (a == s.ID || a == s.Key || a == s.SourcePath) return std::nullopt;
  }
  return args;
}

Resume Always(std::function<Args(const Session&)> f) {
  return [f = std::move(f)](const Session& s) -> std::optional<Args> { return SafeArgs(s, f(s)); };
}
Resume NotSubagent(std::function<Args(const Session&)> f) {
  return [f = std::move(f)](const Session& s) -> std::optional<Args> {
    if (s.Subagent) return std::nullopt;
    return SafeArgs(s, f(s));
  };
}
NewArgsFn Prefixed(Args head) {
  return [head = std::move(head)](const std::string& p) {
    Args out = head;
    out.push_back(p);
    return out;
  };
}

Launcher MakeLauncher(std::string command, Resume resume, NewArgsFn new_args,
                      bool directory_bound = false, std::map<std::string, std::string> env = {}) {
  Launcher l;
  l.Command = std::move(command);
  l.ResumeArgs = std::move(resume);
  l.NewArgs = std::move(new_args);
  l.DirectoryBound = directory_bound;
  l.Env = std::move(env);
  return l;
}

const std::vector<Launcher>& Launchers() {
  static const std::vector<Launcher> kLaunchers = [] {
    std::vector<Launcher> v;
    v.reserve(23);
    // claude_code
    v.push_back(MakeLauncher("claude", NotSubagent([](const Session& s) {
                               if (s.Store == "recorded") return Args{"--resume", s.SourcePath};
                               return Args{"--resume", s.ID};
                             }),
                             Prefixed({})));
    // codex_cli
    v.push_back(MakeLauncher("codex", Always([](const Session& s) {
                               return Args{"resume", s.ID};
                             }),
                             Prefixed({})));
    // opencode
    v.push_back(MakeLauncher("opencode", Always([](const Session& s) {
                               return Args{"--session", s.ID};
                             }),
                             Prefixed({"--prompt"})));
    // kilo_code
    v.push_back(MakeLauncher("kilo", Always([](const Session& s) {
                               return Args{"--session", s.ID};
                             }),
                             Prefixed({"--prompt"})));
    // cline
    v.push_back(MakeLauncher(
        "cline",
        [](const Session& s) -> std::optional<Args> {
          if (s.Store != "messages" || s.Subagent) return std::nullopt;
          return SafeArgs(s, Args{"--tui", "--auto-approve", "false", "--id", s.ID});
        },
        Prefixed({"--tui", "--auto-approve", "false"})));
    // pi_cli
    v.push_back(MakeLauncher("pi", Always([](const Session& s) {
                               return Args{"--session", s.SourcePath};
                             }),
                             Prefixed({"--"})));
    // prime_agent
    v.push_back(MakeLauncher("prime-agent", NotSubagent([](const Session& s) {
                               return Args{"--resume", s.SourcePath};
                             }),
                             Prefixed({"--"})));
    // factory
    v.push_back(MakeLauncher("droid", Always([](const Session& s) {
                               return Args{"--resume", s.ID};
                             }),
                             Prefixed({})));
    // copilot_cli
    v.push_back(MakeLauncher(
        "copilot", Always([](const Session& s) { return Args{"--resume=" + s.ID}; }),
        Prefixed({"-i"}), false, {{"COPILOT_ALLOW_ALL", ""}, {"COPILOT_PLAN_THEN_AUTOPILOT", ""}}));
    // hermes
    v.push_back(MakeLauncher("hermes", NotSubagent([](const Session& s) {
                               return Args{"--resume", s.ID};
                             }),
                             nullptr, false, {{"HERMES_YOLO_MODE", ""}}));
    // vercel_fx
    v.push_back(MakeLauncher("fx", Always([](const Session& s) {
                               return Args{"--resume", s.ID};
                             }),
                             nullptr, true));
    // grok
    v.push_back(MakeLauncher("grok", NotSubagent([](const Session& s) {
                               return Args{"--permission-mode", "default", "--resume", s.ID};
                             }),
                             Prefixed({"--permission-mode", "default"}), true));
    // openclaw_gateway
    v.push_back(MakeLauncher(
        "openclaw",
        [](const Session& s) -> std::optional<Args> {
          if (s.Key.empty()) return std::nullopt;
          return SafeArgs(s, Args{"tui", "--session", s.Key});
        },
        [](const std::string& p) {
          return Args{"tui", "--session", openClawNewSessionKey(p), "--message", p};
        }));
    // cursor
    v.push_back(MakeLauncher(
        "cursor-agent",
        [](const Session& s) -> std::optional<Args> {
          if (!cursorCLIChat(s)) return std::nullopt;
          return SafeArgs(s, Args{"--resume", s.ID});
        },
        Prefixed({}), true));
    // omp
    v.push_back(MakeLauncher("omp", nullptr, Prefixed({"--approval-mode=always-ask"})));
    // gemini_cli
    v.push_back(MakeLauncher("gemini", nullptr,
                             Prefixed({"--approval-mode", "default", "--prompt-interactive"})));
    // qwen_code
    v.push_back(MakeLauncher("qwen", nullptr,
                             Prefixed({"--approval-mode", "default", "--prompt-interactive"})));
    // kiro
    v.push_back(MakeLauncher("kiro-cli", nullptr, Prefixed({"chat"})));
    // antigravity_cli
    v.push_back(MakeLauncher("agy", nullptr, Prefixed({"--prompt-interactive"})));
    // devin-cli
    v.push_back(MakeLauncher("devin", nullptr, Prefixed({"--permission-mode", "auto", "--"})));
    // muse_code
    v.push_back(MakeLauncher("muse", nullptr, Prefixed({"--approval-mode", "on-request"})));
    // openhands
    v.push_back(MakeLauncher("openhands", nullptr, Prefixed({"--task"})));
    // goose
    v.push_back(MakeLauncher("goose", nullptr, Prefixed({"run", "--interactive", "--text"}), false,
                             {{"GOOSE_MODE", "approve"}}));
    return v;
  }();
  return kLaunchers;
}

template <class S>
std::function<std::shared_ptr<const Source>(const std::string&)> SourceOf() {
  return [](const std::string& dir) -> std::shared_ptr<const Source> {
    return std::make_shared<const S>(dir);
  };
}

}  // namespace

const std::vector<Runtime>& Runtimes() {
  static const std::vector<Runtime> kRuntimes = [] {
    const auto& l = Launchers();
    auto L = [&](size_t i) { return &l[i]; };
    std::vector<Runtime> v;
    v.push_back(
        {"claude_code", "Claude Code", {"claude", "claude-code"}, SourceOf<claudeSource>(), L(0)});
    v.push_back({"codex_cli",
                 "Codex CLI",
                 {"codex", "codex-cli", "codex_desktop"},
                 SourceOf<codexSource>(),
                 L(1)});
    // Sources of rows without a built collector are added with those collectors.
    v.push_back({"opencode", "OpenCode", {}, nullptr, L(2)});
    v.push_back({"kilo_code", "Kilo Code", {}, nullptr, L(3)});
    v.push_back({"cline", "Cline", {}, SourceOf<clineSource>(), L(4)});
    v.push_back({"pi_cli", "Pi", {"pi", "pi-cli"}, nullptr, L(5)});
    v.push_back({"prime_agent", "Prime Agent", {"prime", "prime-agent"}, nullptr, L(6)});
    v.push_back({"factory", "Factory Droid", {"droid", "factory-droid"}, nullptr, L(7)});
    v.push_back({"copilot_cli", "GitHub Copilot CLI", {"copilot", "copilot-cli"}, nullptr, L(8)});
    v.push_back({"hermes", "Hermes Agent", {"hermes-agent"}, SourceOf<hermesSource>(), L(9)});
    v.push_back({"deepseek_harness", "DeepSeek Harness", {"dsh"}, nullptr, nullptr});
    v.push_back({"zed_agent", "Zed Agent", {"zed", "zed-agent", "zed agent"}, nullptr, nullptr});
    v.push_back({"vercel_fx", "fx", {"fx"}, nullptr, L(10)});
    v.push_back({"grok", "Grok Build", {"grok-build"}, nullptr, L(11)});
    v.push_back(
        {"openclaw_gateway", "OpenClaw Gateway", {"openclaw", "openclaw-gateway"}, nullptr, L(12)});
    v.push_back({"cursor", "Cursor", {}, nullptr, L(13)});
    v.push_back({"omp", "Oh My Pi", {"oh-my-pi"}, nullptr, L(14)});
    v.push_back({"gemini_cli", "Gemini CLI", {"gemini", "gemini-cli"}, nullptr, L(15)});
    v.push_back({"qwen_code", "Qwen Code", {"qwen", "qwen-code"}, nullptr, L(16)});
    v.push_back({"kiro", "Kiro", {"kiro-cli"}, nullptr, L(17)});
    v.push_back({"antigravity_cli", "Antigravity CLI", {"antigravity", "agy"}, nullptr, L(18)});
    v.push_back({"devin-cli", "Devin CLI", {"devin"}, nullptr, L(19)});
    v.push_back({"muse_code", "Muse Code", {"muse", "muse-code"}, nullptr, L(20)});
    v.push_back({"openhands", "OpenHands", {}, nullptr, L(21)});
    v.push_back({"goose", "goose", {}, nullptr, L(22)});
    return v;
  }();
  return kRuntimes;
}

const std::vector<std::string>& RuntimeIDs() {
  static const std::vector<std::string> kIDs = [] {
    std::vector<std::string> ids;
    for (const auto& r : Runtimes()) ids.push_back(r.ID);
    return ids;
  }();
  return kIDs;
}

const Runtime* LookupRuntime(std::string_view id) {
  for (const auto& r : Runtimes()) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

std::string RuntimeLabel(std::string_view id) {
  const Runtime* r = LookupRuntime(id);
  return r ? r->Label : std::string(id);
}

bool ReadsStore(std::string_view id) {
  const Runtime* r = LookupRuntime(id);
  return r && static_cast<bool>(r->NewSource);
}

namespace {
std::string ShortestName(const Runtime& r) {
  std::string pick = r.ID;
  for (const auto& a : r.Aliases) {
    if (a.size() < pick.size()) pick = a;
  }
  return pick;
}
}  // namespace

std::vector<std::string> RuntimeNames() {
  std::vector<std::string> out;
  for (const auto& r : Runtimes()) out.push_back(ShortestName(r));
  return out;
}

std::vector<std::string> StartableNames() {
  std::vector<std::string> out;
  for (const auto& r : Runtimes()) {
    if (r.Launcher) out.push_back(ShortestName(r));
  }
  return out;
}

std::vector<std::string> BriefTargetNames() {
  std::vector<std::string> out;
  for (const auto& r : Runtimes()) {
    if (r.Launcher && r.Launcher->NewArgs) out.push_back(ShortestName(r));
  }
  return out;
}

std::string canonicalHarness(std::string_view name) {
  std::string n = morvellanobserve::NormalizeHarnessName(name);
  if (LookupRuntime(n)) return n;
  for (const auto& r : Runtimes()) {
    for (const auto& a : r.Aliases) {
      if (a == n) return r.ID;
    }
  }
  return n;
}

Result<std::string> ParseHarness(std::string_view name) {
  std::string text = unicode::ToLower(TrimSpaceU(name));
  if (text.empty()) return std::string();
  for (const auto& r : Runtimes()) {
    if (text == r.ID) return r.ID;
    for (const auto& a : r.Aliases) {
      if (text == a) return r.ID;
    }
  }
  std::string n = morvellanobserve::NormalizeHarnessName(text);
  if (!n.empty() && LookupRuntime(n)) return n;
  std::string names;
  for (const auto& s : RuntimeNames()) {
    if (!names.empty()) names += ", ";
    names += s;
  }
  return errors::Errorf("unsupported runtime {} (supported: {})", textquote::Quote(text), names);
}

// ---- errors ----

std::string SourceError::Message() const { return Harness + ": " + Err.Message(); }
Error SourceError::ToError() const { return errors::Wrap(Err, "{}", Harness); }

std::string NotFoundError::Message() const {
  std::string base = std::string(ErrSessionNotFound.text) + ": " + ID;
  if (Unreadable.empty()) return base;
  std::string list;
  for (const auto& u : Unreadable) {
    if (!list.empty()) list += "; ";
    list += u.Message();
  }
  return base + " (some session stores could not be read: " + list + ")";
}

Error NotFoundError::ToError() const { return Error::FromErrno(0, Message(), &ErrSessionNotFound); }

const SourceError* NotFoundError::UnreadableStore(std::string_view harness) const {
  for (const auto& u : Unreadable) {
    if (u.Harness == harness) return &u;
  }
  return nullptr;
}

std::string AmbiguousError::Message() const {
  std::string list;
  for (const auto& c : Candidates) {
    if (!list.empty()) list += ", ";
    list += c.Harness + " " + c.ID;
  }
  return fmt::format("session {} matches {} sessions ({}); pass the full id or --harness",
                     textquote::Quote(ID), Candidates.size(), list);
}

Error AmbiguousError::ToError() const { return Error(Message()); }

Error ToError(const FindFailure& f) {
  if (const auto* e = std::get_if<Error>(&f)) return *e;
  if (const auto* a = std::get_if<AmbiguousError>(&f)) return a->ToError();
  return std::get<NotFoundError>(f).ToError();
}

std::optional<Error> joinErrors(std::vector<Error> errs) {
  if (errs.empty()) return std::nullopt;
  if (errs.size() == 1) return errs.front();
  return errors::Join(std::move(errs));
}

// ---- listing ----

SourceList DefaultSources(const StoreDirs& dirs) {
  SourceList out;
  for (const auto& r : Runtimes()) {
    if (!r.NewSource) continue;
    auto it = dirs.find(r.ID);
    out.push_back(r.NewSource(it == dirs.end() ? std::string() : it->second));
  }
  return out;
}

SessionListing listSessions(const SourceList& sources, const ListOptions& opts) {
  SessionListing out;
  std::vector<Session> all;
  for (const auto& src : sources) {
    std::string h = src->Harness();
    if (!opts.Harness.empty() && opts.Harness != h) continue;
    Source::Listing l = src->List();
    if (l.error) out.errors.push_back(SourceError{h, *l.error});
    for (auto& s : l.sessions) all.push_back(std::move(s));
  }
  out.sessions = filterSessions(std::move(all), opts);
  return out;
}

ListResult List(const SourceList& sources, const ListOptions& opts) {
  SessionListing l = listSessions(sources, opts);
  ListResult out;
  out.sessions = std::move(l.sessions);
  std::vector<Error> errs;
  for (const auto& e : l.errors) errs.push_back(e.ToError());
  out.error = joinErrors(std::move(errs));
  return out;
}

std::vector<Session> filterSessions(std::vector<Session> sessions, const ListOptions& opts) {
  const std::string query = unicode::ToLower(opts.Query);
  auto in_dir = directoryMatcher(opts.Directory);
  std::vector<Session> kept;
  for (auto& s : sessions) {
    if (s.ID.empty()) continue;
    if (!opts.Harness.empty() && opts.Harness != s.Harness) continue;
    if (s.Subagent && !opts.Subagents) continue;
    if (!opts.Directory.empty() && !in_dir(s.Directory)) continue;
    if (!opts.Since.IsZero() && Before(s.UpdatedAt, opts.Since)) continue;
    if (!query.empty() && unicode::ToLower(s.Title).find(query) == std::string::npos &&
        unicode::ToLower(s.Directory).find(query) == std::string::npos) {
      continue;
    }
    kept.push_back(std::move(s));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Session& a, const Session& b) {
    if (Before(b.UpdatedAt, a.UpdatedAt)) return true;
    if (Before(a.UpdatedAt, b.UpdatedAt)) return false;
    if (a.Harness != b.Harness) return a.Harness < b.Harness;
    return a.ID < b.ID;
  });
  if (opts.Limit > 0 && static_cast<size_t>(opts.Limit) < kept.size()) {
    kept.resize(static_cast<size_t>(opts.Limit));
  }
  return kept;
}

std::expected<Session, FindFailure> Find(const SourceList& sources, std::string_view harness,
                                         std::string_view id_in) {
  std::string id(sys::TrimSpace(id_in));
  if (id.empty()) return std::unexpected(FindFailure{Error("session id is required")});
  ListOptions opts;
  opts.Harness = std::string(harness);
  opts.Subagents = true;
  SessionListing l = listSessions(sources, opts);
  std::vector<Session> exact, prefix;
  for (const auto& s : l.sessions) {
    if (s.ID == id) {
      exact.push_back(s);
    } else if (id.size() >= 6 && s.ID.starts_with(id)) {
      prefix.push_back(s);
    }
  }
  std::vector<Session>& use = exact.empty() ? prefix : exact;
  if (use.size() == 1) return use.front();
  if (use.size() > 1) return std::unexpected(FindFailure{AmbiguousError{id, use}});
  return std::unexpected(FindFailure{NotFoundError{id, l.errors}});
}

// ---- directories ----

namespace {

std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = fs::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) return ".";
  return out;
}

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

namespace detail {

bool withinDirectory(const std::string& path, const std::string& dir) {
  if (path.empty()) return false;
  std::string p = CleanPath(path), d = CleanPath(dir);
  if (p == d) return true;
  if ((p.front() == '/') != (d.front() == '/')) return false;
  std::string rel = fs::path(p).lexically_relative(d).string();
  if (rel.empty() || rel == "." || rel == "..") return false;
  if (rel.size() < 3) return true;
  return !rel.starts_with("../");
}

std::string resolveExisting(const std::string& path) {
  std::string cur = CleanPath(path);
  std::vector<std::string> rest;
  while (true) {
    if (auto r = RealPath(cur)) {
      fs::path out(*r);
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
      return out.string();
    }
    std::string parent = fs::path(cur).parent_path().string();
    if (parent.empty()) parent = ".";
    if (parent == cur) return "";
    rest.push_back(fs::path(cur).filename().string());
    cur = parent;
  }
}

}  // namespace detail

std::function<bool(const std::string&)> directoryMatcher(const std::string& dir) {
  if (dir.empty()) return [](const std::string&) { return true; };
  std::string resolved = detail::resolveExisting(dir);
  return [dir, resolved](const std::string& path) {
    if (path.empty()) return false;
    if (detail::withinDirectory(path, dir)) return true;
    if (resolved.empty()) return false;
    if (detail::withinDirectory(path, resolved)) return true;
    std::string rp = detail::resolveExisting(path);
    return !rp.empty() && detail::withinDirectory(rp, resolved);
  };
}

bool DirectoryWithin(const std::string& path, const std::string& dir) {
  if (path.empty() || dir.empty()) return false;
  return directoryMatcher(dir)(path);
}

bool SameDirectory(const std::string& a, const std::string& b) {
  return DirectoryWithin(a, b) && DirectoryWithin(b, a);
}

// ---- launch helpers ----

namespace {

std::string CursorConfigDir() {
  std::string v(sys::TrimSpace(sys::GetenvOr("CURSOR_CONFIG_DIR")));
  if (!v.empty()) return v;
  std::string xdg(sys::TrimSpace(sys::GetenvOr("XDG_CONFIG_HOME")));
  if (!xdg.empty()) return (fs::path(xdg) / "cursor").string();
  std::string home(sys::TrimSpace(sys::GetenvOr("HOME")));
  if (!home.empty()) return (fs::path(home) / ".cursor").string();
  return "";
}

}  // namespace

bool cursorCLIChat(const Session& s) {
  if (s.Store != "agent_transcript" || s.Subagent || s.ID.empty() || s.Directory.empty()) {
    return false;
  }
  std::string config = CursorConfigDir();
  if (config.empty()) return false;
  std::string dir = RealPath(s.Directory).value_or(s.Directory);
  std::string hash = crypto::Hex(crypto::Md5(dir));
  struct stat st {};
  std::string db = (fs::path(config) / "chats" / hash / s.ID / "store.db").string();
  return ::stat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string openClawNewSessionKey(std::string_view prompt) {
  auto digest = crypto::Sha256(prompt);
  return "wispen-handoff-" + crypto::Hex(digest.data(), 8);
}

}  // namespace wispen::handoff
