// Entry of the hook handler: flags, the command table, payload reading, the
// per-runtime session id and working directory, and the reply writer.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "internal/hookhandler/handlers.h"
#include "internal/hookhandler/handlers_detail.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "lib/cli/cli.h"
#include "lib/json/salvage.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/activesession/activesession.h"
#include "pkg/morvellanobserve/capture/runtime_helpers.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::hookhandler {

namespace fs = std::filesystem;
namespace mo = morvellanobserve;
namespace catalog = runtimes::catalog;

RunState& Run() {
  static auto* run = new RunState();
  return *run;
}

namespace {

using detail::StringMember;

// A payload is kept up to this many bytes; the rest is read and dropped, so
// that the runtime's write completes and the handler's memory stays bounded
// whatever arrives. What was kept is read as far as it goes.
constexpr size_t kPayloadReadCap = size_t{8} << 20;
// A text of the payload is kept up to this many bytes: every text an event
// records is cut far shorter, and neither a diff nor an excerpt scan reads
// further.
constexpr size_t kPayloadTextCap = size_t{1} << 20;
// Arrays and objects deeper than this are cut, the rest of the call still
// recorded: an event holds parts of the payload a few levels down, and its
// line must stay well inside the nesting the log's readers accept (1,000).
constexpr int kPayloadMaxDepth = 100;
constexpr std::string_view kCutTooDeep = "[cut: nested too deeply]";
constexpr std::string_view kCutTooLong = " [cut]";

// The deadline of a run: the longest designed wait (a policy provider's
// 20-second budget, the cloud upload's 10-second limit) fits inside it, and
// nothing else the handler waits for (standard input left open, the
// registry's lock, a child process) holds the runtime longer. An append to
// the log that is under way when it passes ends first, so that no line is
// lost or torn. WISPEN_HOOK_DEADLINE_MS shortens it in tests.
constexpr std::chrono::milliseconds kHookDeadline{30000};

// What the deadline writes and exits with: the neutral reply of the running
// command, set once the command and its platform are known and cleared when
// a reply is written, and the run's exit status.
char deadline_reply[256];
volatile sig_atomic_t deadline_reply_size = 0;
RunState* deadline_run = nullptr;
// Set while a line is being appended: the deadline then waits for the append
// to end (a line waiting for the log's lock is written, never lost).
volatile sig_atomic_t deadline_deferred = 0;
volatile sig_atomic_t deadline_passed = 0;

[[noreturn]] void EndAtDeadline() {
  const sig_atomic_t n = deadline_reply_size;
  if (n > 0) (void)!::write(1, deadline_reply, static_cast<size_t>(n));
  ::_exit(deadline_run != nullptr ? deadline_run->exit_code : 0);
}

void OnDeadline(int) {
  if (deadline_deferred != 0) {
    deadline_passed = 1;
    return;
  }
  EndAtDeadline();
}

std::chrono::milliseconds HookDeadline() {
  const std::string_view text = sys::TrimSpace(sys::GetenvOr("WISPEN_HOOK_DEADLINE_MS"));
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec == std::errc() && end == text.data() + text.size() && ms > 0 && ms < kHookDeadline.count()) {
    return std::chrono::milliseconds(ms);
  }
  return kHookDeadline;
}

void ArmDeadlineTimer() {
  deadline_run = &Run();
  struct sigaction action {};
  action.sa_handler = OnDeadline;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGALRM, &action, nullptr) != 0) return;
  const auto ms = HookDeadline().count();
  struct itimerval timer {};
  timer.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)::setitimer(ITIMER_REAL, &timer, nullptr);
}

// Reads standard input up to the cap and drains the rest. The bytes are
// read straight into the text that keeps them, so a payload's pages are
// written once, not first in a buffer and then again in the text.
Result<std::string> ReadBoundedStdin() {
  std::string bytes;
  std::unique_ptr<char[]> drain;
  constexpr size_t kDrainBlock = 65536;
  for (;;) {
    const size_t have = bytes.size();
    const size_t room = kPayloadReadCap - std::min(kPayloadReadCap, have);
    ssize_t n = 0;
    if (room > 0) {
      // Into the room the text has; when little is left, its size again
      // (at least a page), so that the text grows by doubling.
      const size_t spare = bytes.capacity() - have;
      const size_t want =
          std::min(room, spare >= 1024 ? spare : std::max<size_t>(bytes.capacity(), 4096));
      bytes.resize_and_overwrite(have + want, [&](char* p, size_t) {
        n = ::read(0, p + have, want);
        return have + static_cast<size_t>(std::max<ssize_t>(n, 0));
      });
    } else {
      // Past the cap: what is left is read and dropped.
      if (!drain) drain = std::make_unique_for_overwrite<char[]>(kDrainBlock);
      n = ::read(0, drain.get(), kDrainBlock);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoError(errno, "read", "standard input");
    }
    if (n == 0) break;
  }
  // A short payload gives back the rest of its page, for the memory that
  // follows to use rather than fresh pages.
  if (bytes.capacity() > 2 * bytes.size() + 64) bytes.shrink_to_fit();
  return bytes;
}

std::string FirstString(const json::Value& payload, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string v = StringMember(payload, k);
    if (!v.empty()) return v;
  }
  return "";
}

using detail::FirstOf;
using detail::FirstOrExtra;

std::string FirstElement(const json::Value& payload, std::string_view key) {
  const json::Value* list = payload.Find(key);
  if (list == nullptr || !list->is_array() || list->items().empty()) return "";
  const json::Value& first = list->items().front();
  if (first.is_string()) return first.text();
  if (first.is_object()) return FirstString(first, {"path", "root"});
  return "";
}

std::string SessionIDFromTranscriptPath(std::string_view path) {
  if (path.empty()) return "";
  const fs::path file{std::string(path)};
  // A session's folder holding its events.jsonl names the session.
  if (file.filename() == "events.jsonl") return file.parent_path().filename().string();
  std::string base = file.filename().string();
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Transcripts of `runtime` kept outside its own store (the "projects" folder
// of its configuration folder) are noted in the active-session registry so
// that its store sync also reads them.
void NoteOutsideTranscripts(catalog::Runtime runtime, const json::Value& payload) {
  // The store's path is found for the first transcript path the payload
  // names: most calls (a tool's) name none.
  std::optional<std::string> projects;
  for (std::string_view key : {"transcript_path", "agent_transcript_path"}) {
    const std::string path = StringMember(payload, key);
    if (path.empty() || path.front() != '/' || !EndsWith(path, ".jsonl")) continue;
    if (!projects) {
      const std::string home = logging::HomeDir();
      if (home.empty()) return;
      const std::string config = mo::RuntimeConfigDir(runtime, home);
      if (config.empty()) return;
      projects = (fs::path(config) / "projects").string();
    }
    if (mo::TranscriptInStore(*projects, path)) continue;
    (void)mo::activesession::RecordTranscript(mo::activesession::DefaultPath(),
                                              catalog::Harness(runtime), path, sys::Now());
  }
}

// Replies.
using detail::EmptyReply;
using detail::ObjectWith;

// The reply of a handler that records nothing (yet): what the runtime
// expects to let the call go on.
std::optional<json::Value> NeutralReply(std::string_view command, std::string_view platform) {
  const std::optional<catalog::Runtime> runtime = RuntimeOf(platform);
  const catalog::GoOnReply style = runtime ? catalog::GoOnReplyOf(*runtime)
                                           : catalog::GoOnReply::kEmpty;
  if (command == "prompt-submit" || command == "pre-compact" || command == "post-compact" ||
      command == "agent-response" || command == "agent-thought") {
    if (style == catalog::GoOnReply::kContinue) {
      return ObjectWith("continue", json::Value::Bool(true));
    }
    return EmptyReply();
  }
  if (command == "pre-tool") {
    switch (style) {
      case catalog::GoOnReply::kContinue:
        return ObjectWith("permission", json::Value::String("allow"));
      case catalog::GoOnReply::kDecision:
        return ObjectWith("decision", json::Value::String("allow"));
      case catalog::GoOnReply::kNoneBeforeTool:
        return std::nullopt;
      case catalog::GoOnReply::kEmpty:
        break;
    }
    return EmptyReply();
  }
  if (command == "stop" && style == catalog::GoOnReply::kDecision) {
    return ObjectWith("decision", json::Value::String("allow"));
  }
  return EmptyReply();
}

void SetDeadlineReply(std::string_view command, std::string_view platform) {
  deadline_reply_size = 0;
  if (command.empty() || command == "version" || SilentReplyPlatform(platform)) return;
  auto reply = NeutralReply(command, platform);
  if (!reply) return;
  const std::string line = json::Encode(*reply) + "\n";
  if (line.size() > sizeof deadline_reply) return;
  std::memcpy(deadline_reply, line.data(), line.size());
  deadline_reply_size = static_cast<sig_atomic_t>(line.size());
}

struct CommandSpec {
  std::string_view name;
  std::string_view short_help;
  std::string_view long_help;  // empty: the short help stands
};

// The frame's commands, then every runtime's own (its descriptor's hook
// commands and event command, in list order), then the last two; the help
// lists them sorted. Read only here, at compile time: the program reads
// kCommands below.
constexpr CommandSpec kFrameCommands[] = {
    {"session-start", "Initialize session and cleanup stale data",
     "SessionStart hook - triggered when a new coding session begins."},
    {"session-end", "Cleanup session data when coding session exits",
     "SessionEnd hook - triggered when the coding session terminates."},
    {"prompt-submit", "Handle prompt submission for local endpoint telemetry",
     "UserPromptSubmit hook - triggered when the user submits a prompt.\n"
     "Records local prompt submission telemetry."},
    {"pre-tool", "Observe pre-tool events for local endpoint telemetry",
     "PreToolUse hook - triggered before a Write tool execution in Cursor.\n"
     "Records local telemetry for the tool request and allows the runtime to continue."},
    {"post-tool", "Record file-edit telemetry",
     "PostToolUse hook - triggered after Write, Edit, or MultiEdit operations.\n"
     "The public Wispen build writes local endpoint telemetry with local redaction and size "
     "limits."},
    {"stop", "Record agent response completion",
     "Stop hook - triggered when the coding agent finishes responding.\n"
     "The public Wispen build does not poll hosted evaluations."},
    {"permission-request", "Observe permission requests for local endpoint telemetry",
     "PermissionRequest hook - triggered when an agent runtime needs a permission decision."},
    {"subagent-start", "Record subagent start telemetry", ""},
    {"subagent-stop", "Record subagent stop telemetry", ""},
    {"pre-compact", "Record the start of context compaction", ""},
    {"post-compact", "Record the completion of context compaction", ""},
    {"agent-response", "Record the agent's reply for local endpoint telemetry",
     "afterAgentResponse hook - triggered when the agent finishes an assistant message.\n"
     "Records the reply text as local endpoint telemetry."},
    {"agent-thought", "Record agent reasoning output for local endpoint telemetry",
     "afterAgentThought hook - triggered when the agent completes a thinking block.\n"
     "Records the aggregated reasoning text as local endpoint telemetry."},
};
constexpr CommandSpec kLastCommands[] = {
    {"inventory-heartbeat",
     "No-op kept for hooks installed by older versions; inventory is a scheduled job now", ""},
    {"version", "Print the hooks binary version", ""},
};

constexpr size_t RuntimeCommandCount() {
  size_t n = 0;
  for (const catalog::Descriptor& d : catalog::kDescriptors) {
    size_t words = 0, helps = 0;
    catalog::ForEachName(d.hook_commands, [&](std::string_view) { ++words; });
    catalog::ForEachName(d.hook_commands_help, [&](std::string_view) { ++helps; });
    if (words != helps) throw "a runtime's hook commands and their help lines differ in number";
    n += words + (d.event_command.empty() ? 0 : 1);
  }
  return n;
}

constexpr auto kCommandSpecs = [] {
  std::array<CommandSpec, std::size(kFrameCommands) + RuntimeCommandCount() +
                              std::size(kLastCommands)>
      out{};
  size_t at = 0;
  for (const CommandSpec& c : kFrameCommands) out[at++] = c;
  for (const catalog::Descriptor& d : catalog::kDescriptors) {
    std::string_view helps = d.hook_commands_help;
    catalog::ForEachName(d.hook_commands, [&](std::string_view word) {
      const size_t nl = helps.find('\n');
      out[at++] = {word, helps.substr(0, nl), ""};
      helps.remove_prefix(nl == std::string_view::npos ? helps.size() : nl + 1);
    });
    if (!d.event_command.empty()) out[at++] = {d.event_command, d.event_command_help, ""};
  }
  for (const CommandSpec& c : kLastCommands) out[at++] = c;
  return out;
}();

constexpr size_t kCommandCount = std::size(kCommandSpecs);

constexpr size_t CommandTextBytes() {
  size_t n = 0;
  for (const CommandSpec& c : kCommandSpecs) {
    n += c.name.size() + c.short_help.size() + c.long_help.size();
  }
  return n;
}

// The commands' texts end to end, text 3 * i + k (k: name, short help, long
// help) at [ends[3 * i + k], ends[3 * i + k + 1]): a table without a single
// address, which the program's start would otherwise relocate.
struct CommandTable {
  std::array<char, CommandTextBytes()> chars{};
  std::array<uint16_t, 3 * kCommandCount + 1> ends{};

  constexpr std::string_view Text(size_t i) const {
    return {chars.data() + ends[i], static_cast<size_t>(ends[i + 1] - ends[i])};
  }
  constexpr CommandSpec operator[](size_t i) const {
    return {Text(3 * i), Text(3 * i + 1), Text(3 * i + 2)};
  }
  static constexpr size_t size() { return kCommandCount; }
};

consteval CommandTable MakeCommandTable() {
  CommandTable t;
  size_t at = 0, k = 0;
  for (const CommandSpec& c : kCommandSpecs) {
    for (std::string_view text : {c.name, c.short_help, c.long_help}) {
      for (char ch : text) t.chars[at++] = ch;
      t.ends[++k] = static_cast<uint16_t>(at);
    }
  }
  return t;
}

constexpr CommandTable kCommands = MakeCommandTable();

// The root's flags, each with the member of RootFlags that holds its value.
struct RootFlagSlot {
  std::string_view name;
  std::string detail::RootFlags::*value;
};
constexpr RootFlagSlot kRootFlagSlots[] = {{"platform", &detail::RootFlags::platform},
                                           {"log", &detail::RootFlags::log},
                                           {"config", &detail::RootFlags::config},
                                           {"cli", &detail::RootFlags::cli}};

void ApplyEndpointFlagsToEnv(const detail::RootFlags& flags) {
  bool any = false;
  struct FlagVar {
    const std::string& value;
    const char* var;
  };
  for (FlagVar fv :
       {FlagVar{flags.log, "WISPEN_ENDPOINT_LOG"}, FlagVar{flags.config, "WISPEN_ENDPOINT_CONFIG"},
        FlagVar{flags.cli, "WISPEN_ENDPOINT_CLI"}}) {
    std::string v{sys::TrimSpace(fv.value)};
    if (v.empty()) continue;
    sys::Setenv(fv.var, v);
    any = true;
  }
  if (any && sys::GetenvOr("WISPEN_ENDPOINT_MODE").empty()) sys::Setenv("WISPEN_ENDPOINT_MODE", "1");
}

// What the root's pre-run does before the command `name` runs: the run's
// command and platform, the endpoint flags' variables and the deadline's
// reply.
void PrepareRun(std::string_view name, const detail::RootFlags& flags) {
  RunState& run = Run();
  run.command = std::string(name);
  run.platform = flags.platform;
  run.requested_platform = run.platform;
  ApplyEndpointFlagsToEnv(flags);
  SetDeadlineReply(run.command, run.platform);
}

// A command that reads the payload and answers neutrally.
Status RunNeutral(std::string_view command) {
  (void)ReadStdinJSON();
  if (auto reply = NeutralReply(command, Run().platform)) OutputJSON(*reply);
  return {};
}

// The action of the hook command `name` (any but "version").
Status RunHookCommand(std::string_view name) {
  if (auto handled = RunHandler(name)) return *handled;
  return RunNeutral(name);
}

// The command the arguments name, read as the command tree would read them:
// the first word that is neither a flag nor the separate value of one of the
// root's flags that take a value (as the root declares them). Empty when
// there is none, when "--" comes first, or when the word names no hook
// command (help, completion, a typo): those need the whole tree.
std::string_view NamedHookCommand(const cli::Command& root, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") return {};
    if (a.size() > 1 && a[0] == '-') {
      if (a[1] == '-' && a.find('=') == std::string_view::npos) {
        const cli::Flag* flag = root.LookupFlag(a.substr(2));
        if (flag != nullptr && flag->kind() != cli::FlagKind::kBool) ++i;
      }
      continue;
    }
    for (size_t c = 0; c < kCommands.size(); ++c) {
      if (a == kCommands[c].name) return kCommands[c].name;
    }
    return {};
  }
  return {};
}

// The root and its commands; with `args`, only the command they name when
// they name one, which is all such a hook call reads (the rest are never
// looked at).
std::unique_ptr<cli::Command> NewRoot(std::string_view version,
                                      const std::vector<std::string>* args = nullptr) {
  // The runtimes and platform words come from the catalogue, whose texts
  // are built at compile time.
  const std::string_view runtimes = catalog::HookRuntimeNames();
  auto root = std::make_unique<cli::Command>("wispen-hooks",
                                             std::string("Wispen hooks for ").append(runtimes));
  root->long_help = std::string("Wispen hooks binary for ").append(runtimes) +
                    " integration.\n\n"
                    "This binary provides hook commands that are called by IDE plugin systems\n"
                    "to evaluate code changes for security violations.\n\n"
                    "Use --platform to specify the calling platform (default: " +
                    std::string(catalog::Platform(catalog::FrameRuntime())) + ").";
  auto& pf = root->PersistentFlags();
  pf.String("platform", 0, std::string(catalog::Platform(catalog::FrameRuntime())),
            std::string("Platform context: ").append(catalog::PlatformWords()));
  pf.String("log", 0, "", "Endpoint runtime log to append to (same value as WISPEN_ENDPOINT_LOG)");
  pf.String("config", 0, "",
            "Endpoint config to read (same value as WISPEN_ENDPOINT_CONFIG)");
  pf.String("cli", 0, "",
            "Ignored; kept for hook commands written by older versions (mapped to "
            "WISPEN_ENDPOINT_CLI)")
      .hidden = true;
  root->persistent_pre_run = [](cli::Command& cmd, const std::vector<std::string>&) -> Status {
    detail::RootFlags flags;
    for (const RootFlagSlot& slot : kRootFlagSlots) {
      if (const cli::Flag* f = cmd.LookupFlag(slot.name)) flags.*slot.value = f->String();
    }
    PrepareRun(cmd.Name(), flags);
    return {};
  };
  const std::string version_text(version);
  const std::string_view only = args != nullptr ? NamedHookCommand(*root, *args) : "";
  for (size_t c = 0; c < kCommands.size(); ++c) {
    const CommandSpec spec = kCommands[c];
    if (!only.empty() && only != spec.name) continue;
    auto cmd =
        std::make_unique<cli::Command>(std::string(spec.name), std::string(spec.short_help));
    cmd->long_help = spec.long_help;
    cmd->args = cli::ArbitraryArgs();
    const std::string name(spec.name);
    if (name == "version") {
      cmd->run = [version_text](cli::Command& c, const std::vector<std::string>&) -> Status {
        c.OutOrStdout().Write(version_text + "\n");
        return {};
      };
    } else {
      cmd->run = [name](cli::Command&, const std::vector<std::string>&) -> Status {
        return RunHookCommand(name);
      };
    }
    root->AddCommand(std::move(cmd));
  }
  return root;
}

// Whether a plain hook call goes through the command tree all the same (a
// test compares the two ways).
bool plain_calls_take_the_tree = false;

// A plain hook call run without the command tree: building and walking it
// (the root's flags and texts, the generated help and completion commands)
// is some 2 % of a hook call, which would use nothing of it. An error of the
// command is reported as the tree reports one: "Error: " and the message,
// then the command's usage.
std::optional<int> RunPlainHookCall(const std::vector<std::string>& args,
                                    std::string_view version) {
  if (plain_calls_take_the_tree) return std::nullopt;
  std::optional<detail::PlainHookCall> call = detail::ReadPlainHookCall(args);
  if (!call) return std::nullopt;
  PrepareRun(call->command, call->flags);
  Status s = RunHookCommand(call->command);
  if (s) return Run().exit_code;
  auto root = NewRoot(version, &args);
  root->InitDefaults();
  if (const cli::Command* cmd = root->FindChild(call->command)) cmd->ReportFailure(s.error());
  std::fprintf(stderr, "%s\n", s.error().Message().c_str());
  return 1;
}

}  // namespace

namespace detail {

std::optional<PlainHookCall> ReadPlainHookCall(const std::vector<std::string>& args) {
  PlainHookCall call;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a.size() > 2 && a.starts_with("--")) {
      const std::string_view body = a.substr(2);
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      const RootFlagSlot* slot = nullptr;
      for (const RootFlagSlot& known : kRootFlagSlots) {
        if (known.name == name) slot = &known;
      }
      if (slot == nullptr) return std::nullopt;
      std::string* value = &(call.flags.*slot->value);
      if (eq != std::string_view::npos) {
        *value = std::string(body.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        *value = args[++i];
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (!a.empty() && a[0] == '-') return std::nullopt;
    // The words after the command's name are its arguments, which every
    // hook command takes and leaves alone.
    if (!call.command.empty()) continue;
    for (size_t c = 0; c < kCommands.size() && call.command.empty(); ++c) {
      if (a == kCommands[c].name) call.command = kCommands[c].name;
    }
    if (call.command.empty() || call.command == "version") return std::nullopt;
  }
  if (call.command.empty()) return std::nullopt;
  return call;
}

void SetPlainCallsTakeTheTreeForTesting(bool tree) { plain_calls_take_the_tree = tree; }

}  // namespace detail

Result<json::Value> ReadPayload(std::string_view bytes) {
  RunState& run = Run();
  run.suppress_recording = false;
  // A payload too deep, too long or broken part way still records the call
  // with what could be read: the over-deep part and long texts are cut and
  // marked, and a document that ends early keeps the members read whole.
  json::SalvageOptions options;
  options.max_depth = kPayloadMaxDepth;
  options.too_deep_text = kCutTooDeep;
  options.max_string_bytes = kPayloadTextCap;
  options.too_long_text = kCutTooLong;
  auto read = json::ParseSalvaging(bytes, options);
  Result<json::Value> value = read ? Result<json::Value>(std::move(read->value))
                                   : Result<json::Value>(read.error());
  if (value && read->stopped && (!value->is_object() || value->size() == 0)) {
    value = Result<json::Value>(*read->stopped);
  }
  if (!value || !value->is_object()) {
    NotePayload(nullptr);
    if (!value) return value.error();
    return errors::New("hook payload is not a JSON object");
  }
  // Hosts that run Claude Code's hooks as their own say so in their
  // environment or payload; their calls are theirs.
  ApplyHostOverride(*value);
  const std::string_view host = runtimeHooksRunBy(run.platform, *value);
  if (!host.empty() && host != "-") run.platform = std::string(host);
  runtimeCompletePayload(run.platform, *value);
  SetDeadlineReply(run.command, run.platform);
  ApplySkipChecks(*value);
  if (host == "-") run.suppress_recording = true;
  if (const std::optional<catalog::Runtime> runtime = RuntimeOf(run.platform);
      runtime && catalog::NotesOutsideTranscripts(*runtime))
    NoteOutsideTranscripts(*runtime, *value);
  NotePayload(&*value);
  return value;
}

Result<json::Value> ReadStdinJSON() {
  auto bytes = ReadBoundedStdin();
  if (!bytes) return bytes.error();
  return ReadPayload(*bytes);
}

bool SilentReplyPlatform(std::string_view p) {
  const std::optional<catalog::Runtime> runtime = RuntimeOf(p);
  return runtime && catalog::SilentReply(*runtime);
}

std::optional<catalog::Runtime> RuntimeOf(std::string_view platform) {
  RunState& run = Run();
  if (!run.resolved || platform != run.resolved_platform) {
    run.resolved_platform = platform;
    run.runtime = catalog::FindPlatform(platform);
    run.resolved = true;
  }
  return run.runtime;
}

void OutputJSON(const json::Value& reply) {
  // The reply is on its way: the deadline writes no second one.
  deadline_reply_size = 0;
  if (SilentReplyPlatform(Run().platform)) return;
  std::string line = json::Encode(reply) + "\n";
  (void)!::write(1, line.data(), line.size());
}

std::string ResolveSessionID(const json::Value& payload, std::string_view p) {
  if (!payload.is_object()) return "";
  const std::optional<catalog::Runtime> r = RuntimeOf(p);
  if (!r) return FirstOf(payload, catalog::kSessionIDMembers);
  if (catalog::SessionIDFromTranscript(*r)) {
    std::string id = SessionIDFromTranscriptPath(FirstOf(payload, catalog::TranscriptMembers(*r)));
    if (!id.empty()) return id;
  }
  return FirstOrExtra(payload, catalog::SessionIDMembers(*r), catalog::PayloadExtra(*r));
}

std::pair<std::string, std::string> ResolveSessionIDWithTranscript(const json::Value& payload,
                                                                   std::string_view p) {
  std::string id = ResolveSessionID(payload, p);
  const std::optional<catalog::Runtime> r = RuntimeOf(p);
  std::string transcript =
      r ? FirstOrExtra(payload, catalog::TranscriptMembers(*r), catalog::PayloadExtra(*r))
        : FirstOf(payload, catalog::kTranscriptMembers);
  return {std::move(id), std::move(transcript)};
}

std::string ResolveCwd(const json::Value& payload, std::string_view p) {
  if (!payload.is_object()) return "";
  const std::optional<catalog::Runtime> r = RuntimeOf(p);
  if (!r) return FirstOf(payload, catalog::kCwdMembers);
  std::string v;
  if (catalog::CwdTrimmed(*r)) {
    catalog::ForEachName(catalog::CwdMembers(*r), [&](std::string_view k) {
      if (v.empty()) v = sys::TrimSpace(StringMember(payload, k));
    });
  } else {
    v = FirstOrExtra(payload, catalog::CwdMembers(*r), catalog::PayloadExtra(*r));
  }
  // Objects of the payload, "member" or "member.member".
  catalog::ForEachName(catalog::CwdObjects(*r), [&](std::string_view path) {
    if (!v.empty()) return;
    const size_t dot = path.find('.');
    const json::Value* o = payload.Find(path.substr(0, dot));
    if (o != nullptr && dot != std::string_view::npos) {
      o = o->is_object() ? o->Find(path.substr(dot + 1)) : nullptr;
    }
    if (o != nullptr && o->is_object()) v = FirstOf(*o, catalog::CwdObjectMembers(*r));
  });
  catalog::ForEachName(catalog::CwdLists(*r), [&](std::string_view list) {
    if (v.empty()) v = FirstElement(payload, list);
  });
  if (v.empty() && !catalog::CwdEnv(*r).empty()) {
    v = sys::GetenvOr(std::string(catalog::CwdEnv(*r)).c_str());
  }
  return v;
}

void ArmDeadline() { ArmDeadlineTimer(); }

namespace detail {

Status WithDeadlineDeferred(const std::function<Status()>& append) {
  const sig_atomic_t outer = deadline_deferred;
  deadline_deferred = 1;
  Status s = append();
  deadline_deferred = outer;
  if (outer == 0 && deadline_passed != 0) EndAtDeadline();
  return s;
}

}  // namespace detail

logging::Logger NewHookLogger(std::string_view hook_name, std::string_view platform,
                              std::string_view session_id) {
  if (!session_id.empty()) return logging::NewSessionLogger(hook_name, platform, session_id);
  return logging::NewLoggerForPlatform(hook_name, platform);
}

int Main(const std::vector<std::string>& args, std::string_view version,
         const RuntimeDispatch& runtimes) {
  Run().runtimes = runtimes;
  try {
    if (std::optional<int> code = RunPlainHookCall(args, version)) return *code;
    auto root = NewRoot(version, &args);
    Status s = root->Execute(args);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
      return 1;
    }
    return Run().exit_code;
  } catch (...) {
    // Nothing may escape to the runtime: answer neutrally.
    if (!Run().command.empty() && Run().command != "version") {
      if (auto reply = NeutralReply(Run().command, Run().platform)) OutputJSON(*reply);
    }
    return 0;
  }
}

}  // namespace wispen::hookhandler
