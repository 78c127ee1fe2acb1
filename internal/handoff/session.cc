#include "internal/handoff/session.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "internal/handoff/handoff_row.h"
#include "internal/handoff/sources.h"
#include "internal/handoff/text.h"
#include "lib/civil/civil.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::handoff {

namespace fs = std::filesystem;
namespace catalog = runtimes::catalog;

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

// How `r` is started again: its row's arguments, the program its
// descriptor's launch_command names and the variables of its launch_env;
// nullopt for a runtime hand-over cannot start.
std::optional<Launcher> LauncherFor(catalog::Runtime r) {
  const HandoffRow* row = HandoffRowOf(r);
  if (!row || (!row->resume_args && !row->new_args)) return std::nullopt;
  Launcher l;
  if (auto* resume = row->resume_args) {
    l.ResumeArgs = [resume](const Session& s) -> std::optional<Args> {
      std::optional<Args> args = resume(s);
      if (!args) return std::nullopt;
      return SafeArgs(s, std::move(*args));
    };
  }
  if (row->new_args) l.NewArgs = row->new_args;
  l.DirectoryBound = row->directory_bound;
  catalog::ForEachName(catalog::Describe(r).launch_env, [&](std::string_view line) {
    const size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) return;
    l.Env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  });
  return l;
}

// The session source of `r`'s store from its directory; null for a runtime
// whose store hand-over does not read.
std::function<std::shared_ptr<const Source>(const std::string&)> SourceFor(catalog::Runtime r) {
  const HandoffRow* row = HandoffRowOf(r);
  if (!row || !row->new_source) return nullptr;
  return row->new_source;
}

// The shortest name the row accepts: the descriptor's handoff_name, else
// the first shortest of its harness, aliases and command aliases.
std::string ShortestName(const catalog::Descriptor& d) {
  if (!d.handoff_name.empty()) return std::string(d.handoff_name);
  std::string_view pick = d.harness;
  auto shorter = [&](std::string_view a) {
    if (a.size() < pick.size()) pick = a;
  };
  catalog::ForEachName(d.aliases, shorter);
  catalog::ForEachName(d.command_aliases, shorter);
  return std::string(pick);
}

}  // namespace

const std::vector<Runtime>& Runtimes() {
  static const std::vector<Runtime> kRuntimes = [] {
    std::vector<const catalog::Descriptor*> rows;
    catalog::ForEach([&](const catalog::Descriptor& d) {
      if (d.handoff_order > 0) rows.push_back(&d);
    });
    std::sort(rows.begin(), rows.end(),
              [](const auto* a, const auto* b) { return a->handoff_order < b->handoff_order; });
    // The rows point at their launchers for the life of the program.
    static std::vector<std::unique_ptr<const handoff::Launcher>> launchers;
    std::vector<Runtime> v;
    v.reserve(rows.size());
    for (const catalog::Descriptor* d : rows) {
      Runtime r;
      r.Which = d->runtime;
      r.ID = std::string(d->harness);
      r.Label = std::string(d->label.empty() ? d->display_name : d->label);
      r.Name = ShortestName(*d);
      r.NewSource = SourceFor(d->runtime);
      if (auto l = LauncherFor(d->runtime)) {
        l->Command = std::string(d->launch_command);
        launchers.push_back(std::make_unique<const handoff::Launcher>(std::move(*l)));
        r.Launcher = launchers.back().get();
      }
      v.push_back(std::move(r));
    }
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

std::vector<std::string> RuntimeNames() {
  std::vector<std::string> out;
  for (const auto& r : Runtimes()) out.push_back(r.Name);
  return out;
}

std::vector<std::string> StartableNames() {
  std::vector<std::string> out;
  for (const auto& r : Runtimes()) {
    if (r.Launcher) out.push_back(r.Name);
  }
  return out;
}

std::vector<std::string> BriefTargetNames() {
  std::vector<std::string> out;
  for (const auto& r : Runtimes()) {
    if (r.Launcher && r.Launcher->NewArgs) out.push_back(r.Name);
  }
  return out;
}

namespace {

// The row `name` names by the catalogue's command-line lookup; null
// when none does. A runtime hand-over lists as its base answers as the base.
const Runtime* RowNamed(std::string_view name) {
  auto r = catalog::FindCommandName(name);
  if (!r) return nullptr;
  return LookupRuntime(catalog::Harness(catalog::SessionsOf(*r)));
}

}  // namespace

std::string canonicalHarness(std::string_view name) {
  std::string n = morvellanobserve::NormalizeHarnessName(name);
  if (LookupRuntime(n)) return n;
  if (const Runtime* r = RowNamed(catalog::LookupForm(n))) return r->ID;
  return n;
}

Result<std::string> ParseHarness(std::string_view name) {
  std::string text = unicode::ToLower(TrimSpaceU(name));
  if (text.empty()) return std::string();
  if (const Runtime* r = LookupRuntime(text)) return r->ID;
  if (const Runtime* r = RowNamed(catalog::LookupForm(text))) return r->ID;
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

std::string newHandoffSessionKey(std::string_view prompt) {
  auto digest = crypto::Sha256(prompt);
  return "wispen-handoff-" + crypto::Hex(digest.data(), 8);
}

}  // namespace wispen::handoff
