// The `share` command tree, its flags and checks, `--list`, and the flags
// the choice of the session to share (internal/share/subject.h) reads.
#include "cmd/share/share.h"

#include <fmt/core.h>

#include "cmd/handoff/handoff.h"
#include "cmd/cmdutil/indented_json.h"
#include "internal/account/share.h"
#include "internal/handoff/logsessions.h"
#include "internal/handoff/session_json.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace ho = handoff;

Status runShare(cli::Command& c, const std::vector<std::string>& args);
Status runShareRefresh(cli::Command& c, const std::vector<std::string>& args);

namespace {

std::string StringFlag(const cli::Command& c, std::string_view name) {
  return handoffStringFlag(c, name);
}

std::string runtimeLogPath(const cli::Command& c) { return handoffRuntimeLogPath(c); }

// Where the choice of the session looks, for the flags of `c`.
share::SubjectStores shareSubjectStores(const cli::Command& c, const ho::SourceList& sources) {
  return {sources, runtimeLogPath(c), [] { return shareNow(); }};
}

struct shareListData {
  std::string directory;
  std::vector<ho::SessionJSON> sessions;
};
constexpr auto JsonFields(json::Tag<shareListData>) {
  return json::List{json::Field{"directory", &shareListData::directory},
                    json::Field{"sessions", &shareListData::sessions}};
}
struct shareListResult {
  shareListData data;
  bool ok = true;
};
constexpr auto JsonFields(json::Tag<shareListResult>) {
  return json::List{json::Field{"data", &shareListResult::data},
                    json::Field{"ok", &shareListResult::ok}};
}

}  // namespace

Status runShareList(cli::Command& c, const std::string& harness) {
  auto sources = shareSources(c);
  if (!sources) return sources.error();
  auto dir = shareDirectory(c);
  if (!dir) return dir.error();
  const cli::Flag* limit = c.LookupFlag("limit");
  auto candidates = share::SubjectCandidates(shareSubjectStores(c, *sources), harness, *dir,
                                             limit ? limit->Int() : 20);
  if (!candidates) return candidates.error();
  if (handoffBoolFlag(c, "json")) {
    shareListResult r;
    r.data.directory = *dir;
    for (const auto& s : *candidates) r.data.sessions.push_back(ho::ToJSON(s));
    auto v = json::Parse(json::Marshal(r));
    if (!v) return v.error();
    return writeIndentedJSON(c.OutOrStdout(), *v);
  }
  printHandoffSessions(c.OutOrStdout(), *candidates, shareNow());
  return {};
}

namespace {

struct shareJSONError {
  std::string error;
  bool ok = false;
};
constexpr auto JsonFields(json::Tag<shareJSONError>) {
  return json::List{json::Field{"error", &shareJSONError::error},
                    json::Field{"ok", &shareJSONError::ok}};
}

Status shareJSONErrors(cli::Command& c, Status st) {
  if (!st && handoffBoolFlag(c, "json")) {
    c.OutOrStdout().Write(json::Marshal(shareJSONError{st.error().Message(), false}) + "\n");
  }
  return st;
}

std::string HarnessHelp() {
  std::string names;
  for (const auto& n : ho::RuntimeNames()) names += (names.empty() ? "" : ", ") + n;
  return "Only sessions of this runtime (" + names + "), or auto";
}

void AddCommonShareFlags(cli::Command& c) {
  c.Flags().String("harness", 0, "auto", HarnessHelp());
  c.Flags().String("key", 0, "",
                   "Wispen API key (" + std::string(account::kAPIKeyPrefix) +
                       "...) to share with instead of your sign-in");
  c.Flags().String("auth-url", 0, "",
                   "Wispen service an API key is sent to (defaults to " +
                       std::string(account::DefaultBaseURL()) + ", or WISPEN_AUTH_URL)");
  c.Flags().Bool("json", 0, false, "Print the result as JSON");
  c.Flags().String("log-path", 0, "",
                   "Runtime JSONL log to read sessions from and record the share in (default the "
                   "local runtime log)");
  c.Flags().StringSlice("store-dir", 0, {},
                        "Read a runtime's sessions from this directory, as <runtime>=<path> "
                        "(repeatable)");
  c.Flags().String("cwd", 0, "",
                   "Use the most recent session that ran in this directory (default: the current "
                   "directory)");
  c.Flags().Bool("print", 0, false, "Print the payload that would be uploaded and send nothing");
  c.Flags().Bool("dry-run", 0, false, "Same as --print");
  c.Flags().String("title", 0, "",
                   "Title for the shared trace (default for a new trace: the session's title or "
                   "first prompt, or none in Metadata-only mode; an existing trace keeps its "
                   "title)");
}

}  // namespace

// Replaceable hooks.
std::function<std::chrono::system_clock::time_point()> shareNow = [] { return sys::Now(); };
std::function<Result<account::Session>()> shareLoadSession = [] { return account::Load(); };
std::function<bool()> shareStdinTerminal = [] { return sys::IsTerminal(0); };

Status validateShareFlags(const cli::Command& c) {
  const std::string vis = StringFlag(c, "visibility");
  if (vis != "public" && vis != "direct" && vis != "private") {
    return errors::Errorf("--visibility must be public, direct or private, not {}",
                          textquote::Quote(vis));
  }
  const bool print = handoffBoolFlag(c, "print") || handoffBoolFlag(c, "dry-run");
  const bool follow = handoffBoolFlag(c, "follow");
  if (handoffBoolFlag(c, "list")) {
    if (!StringFlag(c, "session").empty() || !StringFlag(c, "source-path").empty() ||
        handoffBoolFlag(c, "current")) {
      return errors::New(
          "--list shows candidates; combine it with --cwd or --harness, not --session, "
          "--source-path or --current");
    }
    if (print) return errors::New("--list and --print cannot be combined");
    if (follow) return errors::New("--list and --follow cannot be combined");
  }
  if (follow && print) return errors::New("--follow uploads; it cannot be combined with --print");
  if (const cli::Flag* limit = c.LookupFlag("limit"); limit && limit->Int() < 0) {
    return errors::New("--limit cannot be negative");
  }
  return {};
}

Result<std::string> shareHarness(const cli::Command& c) {
  std::string h(sys::TrimSpace(StringFlag(c, "harness")));
  if (h.empty() || sys::EqualFold(h, "auto")) return std::string();
  return ho::ParseHarness(h);
}

Result<ho::StoreDirs> shareStoreDirs(const cli::Command& c) {
  ho::StoreDirs dirs;
  const cli::Flag* f = c.LookupFlag("store-dir");
  if (!f) return dirs;
  for (const auto& value : f->StringSlice()) {
    size_t eq = value.find('=');
    if (eq == std::string::npos || sys::TrimSpace(value.substr(0, eq)).empty() ||
        eq + 1 == value.size()) {
      return errors::Errorf("--store-dir {}: want <runtime>=<path>", textquote::Quote(value));
    }
    auto h = ho::ParseHarness(value.substr(0, eq));
    if (!h) return errors::Wrap(h.error(), "--store-dir {}", textquote::Quote(value));
    auto abs = handoffAbsolutePath(value.substr(eq + 1));
    if (!abs) return abs.error();
    dirs[*h] = *abs;
  }
  return dirs;
}

Result<ho::SourceList> shareSources(const cli::Command& c) {
  auto dirs = shareStoreDirs(c);
  if (!dirs) return dirs.error();
  return handoffSources(*dirs);
}

Result<std::string> shareDirectory(const cli::Command& c) {
  std::string cwd = StringFlag(c, "cwd");
  if (sys::TrimSpace(cwd).empty()) cwd = ".";
  auto abs = handoffAbsolutePath(cwd);
  if (!abs) return errors::Wrap(abs.error(), "resolve --cwd {}", cwd);
  return *abs;
}

Result<shareSubject> resolveShareLog(const cli::Command& c, const std::string& harness,
                                     const std::string& id) {
  return share::LogSubject(runtimeLogPath(c), harness, id);
}

Result<shareSubject> resolveShareSubject(const cli::Command& c, const std::string& harness,
                                         const std::string& session_id) {
  auto sources = shareSources(c);
  if (!sources) return sources.error();
  const share::SubjectStores stores = shareSubjectStores(c, *sources);
  if (!session_id.empty()) {
    auto s = share::SubjectByID(stores, harness, session_id);
    if (s) s->selectedBy = "session";
    return s;
  }
  const std::string source_path = StringFlag(c, "source-path");
  if (!sys::TrimSpace(source_path).empty()) {
    auto abs = handoffAbsolutePath(source_path);
    if (!abs) return abs.error();
    return share::SubjectBySourcePath(stores, harness, source_path, *abs);
  }
  auto dir = shareDirectory(c);
  if (!dir) return dir.error();
  return share::CurrentSubject(stores, harness, *dir, sys::TrimSpace(StringFlag(c, "cwd")).empty());
}

std::unique_ptr<cli::Command> NewShareCommand() {
  auto share = std::make_unique<cli::Command>(
      "share", "Share a local agent session as a trace on " + std::string(account::SiteHostName()));
  share->long_help =
      "Share one local agent session as a trace and print its link.\n"
      "\n"
      "With no selector the session is the one this command runs inside: the session named by\n"
      "WISPEN_SESSION_ID and WISPEN_HARNESS (the Claude Code hook exports them to the agent's\n"
      "shell), else the session a hook last saw in this directory, else the most recent session\n"
      "in this directory. --harness narrows every step; --session, --source-path or --cwd name\n"
      "another session, and --list shows the candidates. A session is read from its runtime's\n"
      "store when Wispen reads that store, and from the runtime log otherwise.\n"
      "\n"
      "What is uploaded: prompts, assistant text and reasoning, tool calls with their arguments,\n"
      "commands, file paths and diffs, and tool output, after the runtime log's redaction and\n"
      "size limits, with paths relative to the session's directory and the home directory as\n"
      "\"~\". Under Metadata-only forwarding prompts, answers, reasoning, tool arguments and\n"
      "results, command output, diffs and the derived title are left out. --print shows exactly\n"
      "what would be sent.\n"
      "\n"
      "Visibility: direct (the default for a new trace) lets anyone with the link view it;\n"
      "private only you; public lists it in Discover for anyone (you are asked first).\n"
      "Sharing again updates the same trace and keeps its visibility unless --visibility is\n"
      "given.\n"
      "\n"
      "Sharing needs `wispen login` with the traces:write permission, or an API key in --key or\n"
      "WISPEN_API_KEY. Hooks never upload, except the git pre-push hook after\n"
      "`wispen git setup --share-sessions`; `wispen share auto` asks the cloud to publish new\n"
      "sessions from events it already receives.";
  share->args = cli::NoArgs();
  share->silence_usage = true;
  AddCommonShareFlags(*share);
  share->Flags().String("session", 0, "",
                        "Session id, or a unique prefix of at least 6 characters");
  share->Flags().String("source-path", 0, "", "The session's file in its runtime's store");
  share->Flags().String("visibility", 0, "direct",
                        "Who can view the trace: public, direct (anyone with the link) or private");
  share->Flags().Bool("current", 0, false,
                      "Share the session this command runs inside (the default with no other "
                      "selector)");
  share->Flags().Bool("list", 0, false,
                      "List the sessions that could be shared, newest first, and share nothing");
  share->Flags().Int("limit", 0, 20, "With --list, the most sessions to show (0 for all)");
  share->Flags().Bool("yes", 0, false, "Share publicly without asking");
  share->Flags().Bool("follow", 0, false,
                      "Keep uploading the session's new events until it ends or Ctrl+C");
  share->Flags().Duration("interval", 0, std::chrono::seconds(10),
                          "With --follow, how often to check the session for new events");
  share->MarkFlagsMutuallyExclusive({"session", "source-path", "cwd", "current"});
  share->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return shareJSONErrors(c, runShare(c, args));
  };

  auto refresh = std::make_unique<cli::Command>("refresh [external-id|session-id]",
                                                "Upload a shared session's new events");
  refresh->long_help =
      "Upload the events a shared session gained since it was last shared.\n"
      "\n"
      "The argument is the trace's external id (as `wispen share --json` prints it) or a session\n"
      "id or unique prefix; without one the session this command runs inside is found the way\n"
      "`wispen share --current` finds it. The cloud reports the last event it has and only the\n"
      "events after it are sent (with that event and any tool call still waiting for its\n"
      "result). Sending again is harmless, so a failed refresh can simply be run again. The\n"
      "trace's visibility is not changed.";
  refresh->args = cli::MaximumNArgs(1);
  refresh->silence_usage = true;
  AddCommonShareFlags(*refresh);
  refresh->run = [](cli::Command& c, const std::vector<std::string>& args) {
    return shareJSONErrors(c, runShareRefresh(c, args));
  };
  share->AddCommand(std::move(refresh));
  share->AddCommand(NewShareAutoCommand());
  return share;
}

}  // namespace wispen::cmd
