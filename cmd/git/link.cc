// `git link` and `git notes`, and the link-event recording and share-URL
// lookup the hook entry points use as well.
#include <fmt/format.h>

#include <ctime>
#include <memory>

#include "cmd/cmdutil/indented_json.h"
#include "cmd/git/git.h"
#include "cmd/version.h"
#include "internal/gitlink/note.h"
#include "internal/gitlink/notes.h"
#include "internal/gitlink/records_json.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/http/http.h"
#include "lib/json/value.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/event/event.h"
#include "pkg/morvellanobserve/event/harness.h"

namespace wispen::cmd {

namespace {

std::string ShortSHA(const std::string& sha) { return sha.substr(0, 12); }

// A record as indented JSON: encoded through its field list, then read back
// as a value with its members in the same order.
template <class T>
Status WriteGitJSON(cli::Writer& out, const T& value) {
  auto v = json::Parse(json::Marshal(value));
  if (!v) return v.error();
  return writeIndentedJSON(out, *v);
}

void AllowHTTPSHost(std::string_view address) {
  auto u = http::ParseUrl(address);
  if (u && u->scheme == "https" && !u->host.empty()) gitlink::AllowShareHost(u->HostPort());
}

}  // namespace

std::string gitLocalTime(const gitlink::Stamp& t) {
  std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string summarizeFiles(const std::vector<std::string>& files, size_t n) {
  // The paths come from the runtime log and the commit: shown escaped.
  std::vector<std::string> head;
  for (size_t i = 0; i < files.size() && i < n; ++i) head.push_back(textquote::EscapeControl(files[i]));
  if (n >= files.size()) return fmt::format("{}", fmt::join(head, ", "));
  return fmt::format("{}, +{} more", fmt::join(head, ", "), files.size() - n);
}

void printGitLinkResult(cli::Writer& out, const gitlink::Result& r) {
  // A commit subject, like the sessions' texts, may be an agent's.
  auto shown = [&](std::string_view t) { return cli::ShownText(out, t); };
  std::string text = fmt::format("commit {}  {}\n", ShortSHA(r.Commit.SHA), shown(r.Commit.Subject));
  text += fmt::format("window {} .. {}\n", gitLocalTime(r.Since), gitLocalTime(r.Until));
  if (r.ChangedFiles == 0) {
    text += "The commit changes no files; nothing to link.\n";
    out.Write(text);
    return;
  }
  if (r.Candidates.empty()) {
    text += fmt::format(
        "No session in the runtime log wrote any of the {} file(s) this commit changes.\n",
        r.ChangedFiles);
    out.Write(text);
    return;
  }
  for (const gitlink::Candidate& c : r.Candidates) {
    std::string status = "skipped (limit)";
    if (c.AlreadyLinked) {
      status = "already linked";
    } else {
      for (const gitlink::Link& a : r.Added) {
        if (a.Harness == c.Link.Harness && a.SessionID == c.Link.SessionID) {
          status = r.DryRun ? "would link" : "linked";
          break;
        }
      }
    }
    text +=
        fmt::format("  {:<15} {}/{}  {} of {} file(s): {}\n", status, shown(c.Link.Harness),
                    shown(c.Link.SessionID), c.Files.size(), r.ChangedFiles, summarizeFiles(c.Files, 3));
  }
  if (r.DryRun) {
    text += "Dry run: the note was not written.\n";
  } else if (r.NoteUpdated) {
    text += fmt::format("Wrote {} link(s) to {}.\n", r.Added.size(), gitlink::kNotesRef);
  } else {
    text += "The note already had every link.\n";
  }
  out.Write(text);
}

Status recordLinkEvents(const context::Context& ctx, const gitlink::Repo& repo,
                        const std::string& log_path, const gitlink::Result& result) {
  if (result.DryRun || !result.NoteUpdated || result.Added.empty()) return {};
  auto [branch, remote] = gitlink::ResolveCommitContext(ctx, repo, result.Commit);
  runtimelog::writer::Options options;
  options.path = gitRuntimeLog(log_path);
  options.user_mode = true;
  for (auto& event : gitlink::LinkEvents(branch, remote, kBuildVersion, result)) {
    auto written = runtimelog::writer::AppendEvent(options, std::move(event));
    if (!written) return written.error();
  }
  return {};
}

void gitAllowShareHosts() {
  AllowHTTPSHost(account::ResolveBaseURL(""));
  auto session = gitLoadSession();
  if (!session) return;
  AllowHTTPSHost(session->BaseURL);
}

std::string gitShareKey(const std::string& harness, const std::string& session_id) {
  std::string name = morvellanobserve::NormalizeHarnessName(harness);
  if (name.empty()) name = harness;
  return name + "/" + session_id;
}

std::map<std::string, std::string> localShareURLs(const std::string& log_path) {
  std::map<std::string, std::string> urls;
  std::FILE* f = gitlink::OpenLogFile(log_path);
  if (!f) return urls;
  // A line too long for any event is skipped without being held whole.
  gitlink::LineReader reader(f, gitlink::kMaxLogLine);
  std::string line;
  while (reader.readLine(line)) {
    if (line.find("\"session.shared\"") == std::string::npos) continue;
    auto e = morvellanobserve::UnmarshalEvent(line);
    if (!e || e->event.action != "session.shared" || !e->session || e->session->id.empty()) {
      continue;
    }
    auto it = e->raw.find("shared_url");
    if (it == e->raw.end() || !it->second.is_string()) continue;
    const std::string& url = it->second.text();
    if (!gitlink::ValidShareURL(url)) continue;
    urls[gitShareKey(e->harness.name, e->session->id)] = url;
  }
  std::fclose(f);
  return urls;
}

gitlink::ShareURLFunc gitShareURLLookup(const std::string& log_path) {
  auto slot = std::make_shared<std::optional<std::map<std::string, std::string>>>();
  return [log_path, slot](const std::string& harness, const std::string& session_id,
                          const std::string&) -> std::string {
    if (!*slot) {
      gitAllowShareHosts();
      *slot = localShareURLs(log_path);
    }
    auto it = (*slot)->find(gitShareKey(harness, session_id));
    return it == (*slot)->end() ? std::string() : it->second;
  };
}

Status runGitLink(cli::Command& cmd, const std::vector<std::string>& args) {
  auto ctx = context::Context::Background();
  auto repo = gitlink::OpenRepo(ctx, gitCwdFlag(cmd), std::nullopt, {});
  if (!repo) return repo.error();
  const std::string log_flag = gitLogPathFlag(cmd);
  const std::string log_path = gitRuntimeLog(log_flag);
  gitlink::LinkOptions options;
  options.Repo = *repo;
  options.Rev = args.empty() ? "" : args[0];
  options.LogPath = log_path;
  options.MinLookback = cmd.LookupFlag("min-lookback")->Duration();
  options.MaxLookback = cmd.LookupFlag("max-lookback")->Duration();
  options.DryRun = cmd.LookupFlag("dry-run")->Bool();
  options.ShareURL = gitShareURLLookup(log_path);
  auto result = gitlink::Attribute(ctx, options);
  if (!result) return result.error();
  if (Status st = recordLinkEvents(ctx, *repo, log_flag, *result); !st) {
    cmd.ErrOrStderr().Write(fmt::format(
        "warning: the note was written, but the runtime log was not: {}\n",
        cli::ShownText(cmd.ErrOrStderr(), st.error().Message())));
  }
  if (gitJSONFlag(cmd)) return WriteGitJSON(cmd.OutOrStdout(), gitlink::ViewOf(*result));
  printGitLinkResult(cmd.OutOrStdout(), *result);
  return {};
}

Status runGitNotes(cli::Command& cmd, const std::vector<std::string>& args) {
  auto ctx = context::Context::Background();
  auto repo = gitlink::OpenRepo(ctx, gitCwdFlag(cmd), std::nullopt, {});
  if (!repo) return repo.error();
  gitAllowShareHosts();
  const int64_t limit = cmd.LookupFlag("limit")->Int();
  auto linked = gitlink::ListLinked(ctx, args.empty() ? "" : args[0], limit, repo->Git);
  if (!linked) return linked.error();
  if (gitJSONFlag(cmd)) return WriteGitJSON(cmd.OutOrStdout(), *linked);
  cli::Writer& out = cmd.OutOrStdout();
  if (linked->empty()) {
    out.Write(fmt::format(
        "No linked commits in the last {} commit(s). `wispen git link` links one.\n", limit));
    return {};
  }
  // Subjects and the notes' links may come from others' pushes: shown escaped.
  auto shown = [&](std::string_view t) { return cli::ShownText(out, t); };
  std::string text;
  for (const gitlink::LinkedCommit& c : *linked) {
    text += fmt::format("{}  {}  {}\n", ShortSHA(c.SHA), gitLocalTime(c.CommitTime), shown(c.Subject));
    for (const gitlink::Link& l : c.Links) {
      text += l.URL.empty() ? fmt::format("    {}/{}\n", shown(l.Harness), shown(l.SessionID))
                            : fmt::format("    {}/{}  {}\n", shown(l.Harness), shown(l.SessionID), shown(l.URL));
    }
  }
  out.Write(text);
  return {};
}

}  // namespace wispen::cmd
