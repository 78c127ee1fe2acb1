// The helpers the handoff commands (and resume and share) share: the store
// flags and folders, sessions resolved from the stores or the runtime log,
// the brief, the session table, and small text helpers.
#include <fmt/core.h>

#include <ctime>
#include <filesystem>

#include "cmd/commands.h"
#include "cmd/handoff/handoff.h"
#include "cmd/handoff/handoff_detail.h"
#include "cmd/handoff/resume.h"
#include "cmd/cmdutil/timeflag.h"
#include "internal/runtimelog/config/config.h"
#include "internal/endpoint/lifecycle/lifecycle.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/handoff/logsessions.h"
#include "internal/handoff/session_json.h"
#include "internal/handoff/sources.h"
#include "internal/handoff/text.h"
#include "lib/json/mapping.h"
#include "lib/tabwriter/tabwriter.h"
#include "lib/textquote/textquote.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

namespace fs = std::filesystem;
namespace ho = handoff;

namespace handoffcmd {

Result<std::string> ParsedHarness(const cli::Command& c) {
  return ho::ParseHarness(handoffStringFlag(c, "harness"));
}

Result<ho::SourceList> Sources(const cli::Command& c) {
  auto dirs = handoffStoreDirs(c);
  if (!dirs) return dirs.error();
  return handoffSources(*dirs);
}

Error NotFoundAnywhere(const Error& not_found, const std::string& log_path) {
  return Error::FromErrno(
      0,
      fmt::format("{}; not in the runtime log {} either (`wispen handoff list` shows what is "
                  "available)",
                  not_found.Message(), log_path),
      &ho::ErrSessionNotFound);
}

Result<handoffSubject> resolveHandoffLogSession(const cli::Command& c, const std::string& id,
                                                const std::string& harness,
                                                const ho::NotFoundError* not_found) {
  const std::string log_path = handoffRuntimeLogPath(c);
  ho::LogSessionResult r = ho::LogSession(log_path, id, harness);
  if (r.ambiguous) {
    return errors::Wrap(r.ambiguous->ToError(), "in the runtime log {}", log_path);
  }
  if (r.error) return errors::Wrap(*r.error, "read runtime log {}", log_path);
  if (r.found && (harness.empty() || r.session.Harness == harness)) {
    if (not_found) {
      if (const ho::SourceError* u = not_found->UnreadableStore(r.session.Harness)) {
        return errors::Errorf(
            "the {} session store could not be read ({}); fix that rather than build the brief "
            "from the runtime log, which keeps less",
            r.session.Harness, u->Err.Message());
      }
    }
    handoffSubject s;
    s.session = std::move(r.session);
    s.fromLog = true;
    s.events = std::move(r.events);
    return s;
  }
  Error base = not_found ? not_found->ToError() : ho::NotFoundError{id, {}}.ToError();
  return NotFoundAnywhere(base, log_path);
}

std::string handoffRuntimeLabel(const ho::Session& s) {
  return s.Subagent ? s.Harness + " (subagent)" : s.Harness;
}

std::string handoffLogReason(const ho::Session& s) {
  if (ho::ReadsStore(s.Harness)) {
    return fmt::format("{} session {} is no longer in its runtime's store", s.Harness, s.ID);
  }
  return fmt::format("wispen handoff does not read {} session stores", s.Harness);
}

}  // namespace handoffcmd

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::string handoffStringFlag(const cli::Command& c, std::string_view name) {
  const cli::Flag* f = c.LookupFlag(name);
  return f ? f->String() : std::string();
}

bool handoffBoolFlag(const cli::Command& c, std::string_view name) {
  const cli::Flag* f = c.LookupFlag(name);
  return f && f->Bool();
}

Result<std::string> handoffAbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Error(ec.message());
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string joinWithAnd(const std::vector<std::string>& items) {
  if (items.size() < 2) return items.empty() ? std::string() : items.front();
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return joinComma(head) + " and " + items.back();
}

std::string handoffAge(const ho::Time& t, std::chrono::system_clock::time_point now) {
  if (t.IsZero()) return "-";
  const auto d = now - t.ToTimePoint();
  using std::chrono::hours;
  using std::chrono::minutes;
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) {
    return fmt::format("{}m ago", std::chrono::duration_cast<minutes>(d).count());
  }
  if (d >= hours(48)) {
    std::time_t secs = static_cast<std::time_t>(t.unix_seconds);
    std::tm local{};
    ::localtime_r(&secs, &local);
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  }
  return fmt::format("{}h ago", std::chrono::duration_cast<hours>(d).count());
}

void printHandoffSessions(cli::Writer& out, const std::vector<ho::Session>& sessions,
                          std::chrono::system_clock::time_point now) {
  if (sessions.empty()) {
    out.Write("No resumable sessions found.\n");
    return;
  }
  std::string text = "ID\tRUNTIME\tUPDATED\tDIRECTORY\tTITLE\n";
  for (const auto& s : sessions) {
    std::string title = s.Title;
    if (ho::CharCount(title) > 60) title = title.substr(0, ho::PrefixBytes(title, 59)) + "\u2026";
    text += fmt::format("{}\t{}\t{}\t{}\t{}\n", cli::ShownText(out, s.ID),
                        cli::ShownText(out, handoffcmd::handoffRuntimeLabel(s)),
                        handoffAge(s.UpdatedAt, now), cli::ShownText(out, s.Directory),
                        cli::ShownText(out, title));
  }
  tabwriter::Options o;
  o.min_width = 0;
  o.padding = 2;
  o.pad_char = ' ';
  out.Write(tabwriter::Align(text, o));
}

void addHandoffStoreFlags(cli::Command& c) {
  c.Flags().String("harness", 0, "", "Only this runtime: " + joinComma(ho::RuntimeNames()));
  c.Flags().StringSlice("store-dir", 0, {},
                        "Read a runtime's sessions from this directory, as <runtime>=<path> "
                        "(repeatable)");
  for (const auto& r : ho::Runtimes()) {
    const auto& d = runtimes::catalog::Describe(r.Which);
    if (!d.store_dir_flag.empty()) {
      c.Flags().String(std::string(d.store_dir_flag), 0, "", std::string(d.store_dir_help));
    }
  }
}

Result<ho::StoreDirs> handoffStoreDirs(const cli::Command& c) {
  ho::StoreDirs dirs;
  if (const cli::Flag* f = c.LookupFlag("store-dir")) {
    for (const auto& value : f->StringSlice()) {
      size_t eq = value.find('=');
      if (eq == std::string::npos || sys::TrimSpace(value.substr(0, eq)).empty() ||
          eq + 1 == value.size()) {
        return errors::Errorf("--store-dir {}: want <runtime>=<path>", textquote::Quote(value));
      }
      auto h = ho::ParseHarness(value.substr(0, eq));
      if (!h) return errors::Wrap(h.error(), "--store-dir {}", textquote::Quote(value));
      dirs[*h] = value.substr(eq + 1);
    }
  }
  for (const auto& r : ho::Runtimes()) {
    const auto& flag = runtimes::catalog::Describe(r.Which).store_dir_flag;
    if (flag.empty()) continue;
    std::string v = handoffStringFlag(c, std::string(flag));
    if (!v.empty()) dirs[r.ID] = v;
  }
  for (auto& [harness, path] : dirs) {
    auto abs = handoffAbsolutePath(path);
    if (!abs) {
      return errors::Wrap(abs.error(), "resolve the {} store directory {}", harness, path);
    }
    path = *abs;
  }
  return dirs;
}

Result<handoffSubject> resolveHandoffSession(const cli::Command& c, const std::string& id) {
  auto harness = handoffcmd::ParsedHarness(c);
  if (!harness) return harness.error();
  auto sources = handoffcmd::Sources(c);
  if (!sources) return sources.error();
  auto found = ho::Find(*sources, *harness, id);
  if (found) {
    handoffSubject s;
    s.session = std::move(*found);
    return s;
  }
  if (const auto* nf = std::get_if<ho::NotFoundError>(&found.error())) {
    return handoffcmd::resolveHandoffLogSession(c, std::string(sys::TrimSpace(id)), *harness, nf);
  }
  return ho::ToError(found.error());
}

Result<ho::Brief> handoffBrief(const cli::Command& c, const handoffSubject& subject) {
  if (subject.fromLog) {
    return ho::BuildBrief(subject.session, subject.events, "runtime_log", handoffNow());
  }
  auto sources = handoffcmd::Sources(c);
  if (!sources) return sources.error();
  auto events = ho::BriefEvents(*sources, subject.session);
  if (!events) {
    if (errors::Is(events.error(), ho::ErrSessionNotFound)) {
      auto logged = handoffcmd::resolveHandoffLogSession(c, subject.session.ID,
                                                         subject.session.Harness, nullptr);
      if (!logged) return logged.error();
      return ho::BuildBrief(logged->session, logged->events, "runtime_log", handoffNow());
    }
    return errors::Wrap(events.error(), "read {} session {}", subject.session.Harness,
                        subject.session.ID);
  }
  return ho::BuildBrief(subject.session, *events, "session_store", handoffNow());
}

std::string handoffBriefDir(const cli::Command& c) {
  std::string dir(sys::TrimSpace(handoffStringFlag(c, "output-dir")));
  if (!dir.empty()) return dir;
  return (runtimelog::config::BaseDir(true) / "handoffs").string();
}

std::string handoffRuntimeLogPath(const cli::Command& c) {
  std::string explicit_path(sys::TrimSpace(handoffStringFlag(c, "log-path")));
  std::string path = endpoint::lifecycle::ResolveRuntimeLog(true, explicit_path).EffectiveLogPath;
  if (path.empty()) path = runtimelog::writer::DefaultPath(true).string();
  return path;
}

}  // namespace wispen::cmd
