// The catalogue of agent runtimes: the runtime enum (one enumerator per line
// of runtimes/runtimes.def), each runtime's descriptor, and the one lookup
// from any of a runtime's names to the runtime. The lowest layer both
// programs link: it depends on the standard library and lib/packedtext alone,
// and holds facts, never behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wispen::runtimes::catalog {

enum class Runtime : uint8_t {
#define WISPEN_RUNTIME(E, folder) E,
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
};

inline constexpr size_t kRuntimeCount = 0
#define WISPEN_RUNTIME(E, folder) +1
#include "runtimes/runtimes.def"
#undef WISPEN_RUNTIME
    ;

// The ways a runtime's activity reaches the log.
enum Channel : uint8_t {
  kHooks = 1 << 0,      // a hook file that runs wispen-hooks
  kPlugin = 1 << 1,     // a plug-in we install that runs wispen-hooks
  kExtension = 1 << 2,  // an extension we install that runs wispen-hooks
  kStore = 1 << 3,      // a session store `wispen endpoint NAME sync` reads
  kOtlp = 1 << 4,       // OpenTelemetry export to the endpoint collector
};

// How a hook that records nothing tells a runtime to go on.
enum class GoOnReply : uint8_t {
  kEmpty,           // {}
  kContinue,        // {"continue": true}; before a tool {"permission": "allow"}
  kDecision,        // {"decision": "allow"} before a tool and at a stop; else {}
  kNoneBeforeTool,  // no reply before a tool; else {}
};

// How a runtime is told that policy refused a call.
enum class DenyStyle : uint8_t {
  kNone,                 // it is not told
  kPermissionDeny,       // {"permission": "deny"}
  kDecisionReject,       // {"decision": "reject"}
  kDecisionDeny,         // {"decision": "deny"}
  kDecisionDenyReason,   // {"decision": "deny", "reason": ...}
  kDecisionBlockReason,  // {"decision": "block", "reason": ...}
  kHookSpecific,         // hookSpecificOutput: a PermissionRequest decision in the
                         // permission phase, else a PreToolUse permission decision
  kHookSpecificPreTool,  // hookSpecificOutput: a PreToolUse permission decision
  kHookSpecificNamed,    // the same, named after the hook event of the phase
  kExitStatus,           // exit status 2 and the reason on standard error
  kExitStatusPreTool,    // the same, before a tool only
  kDecisionDenyPreTool,  // {"decision": "deny", "reason": ...}, before a tool only
};

// What wispen knows of one runtime, as plain data. Name lists are texts with
// one name per line. Names that a lookup compares (aliases, name parts) are
// in lookup form: lower case, "-" where the runtime writes "_" or a blank.
// A std::string_view member is also listed in catalog.cc's kTextMembers,
// which keeps the descriptor table free of pointers.
struct Descriptor {
  Runtime runtime = Runtime::kClaudeCode;
  // runtimes/<folder>; empty for a runtime known by its names alone.
  std::string_view folder = {};
  // The runtime's id in discovery, inventory and install plans.
  std::string_view id = {};
  std::string_view display_name = {};
  // The value events carry as their harness.
  std::string_view harness = {};
  // Every name that names the runtime as a whole, in lookup form; the id,
  // harness, targets and platform words are among them where they apply.
  std::string_view aliases = {};
  // Free text that contains one of these names the runtime; tried before
  // the aliases, in the order of kNameRules.
  std::string_view name_parts = {};
  // Whole names tried among the ordered rules, beside name_parts.
  std::string_view exact_names = {};
  // The `--harness` target that configures its OpenTelemetry export, and the
  // one that installs its hooks, plug-in or extension; empty: none.
  std::string_view otlp_target = {};
  std::string_view hook_target = {};
  // Naming its OTLP target selects its hook target too.
  bool otlp_brings_hooks = false;
  // A name that selects the hook target alone even where an OTLP target
  // exists ("claude-hooks").
  std::string_view hook_only_alias = {};
  // Names among the aliases that select its OTLP target alone and are
  // refused where a hook target is named ("vscode-copilot"), one a line.
  std::string_view otlp_only_aliases = {};
  // The words its hook commands pass as `wispen-hooks --platform`, the one
  // wispen writes first.
  std::string_view platforms = {};
  // How discovery reads its configuration ("otel_env", "plugin", ...).
  std::string_view discovery = {};
  // The programs it installs, by the names discovery looks for on PATH, in
  // the order it tries them (the first found is the one run with
  // --version); empty: discovery finds it by its files alone.
  std::string_view executables = {};
  // The CLI command words of `wispen endpoint WORD sync`; empty: none.
  std::string_view sync_command = {};
  // Why `--harness auto` passes it over although it is detected; empty: it
  // installs its targets.
  std::string_view auto_skip = {};
  // Its hooks are configured for the account only, never per project.
  bool user_scope_only = false;
  uint8_t channels = 0;
  // The runtime this one is a flavour of (it holds only what differs); the
  // runtime itself when none.
  Runtime flavour_of = Runtime::kClaudeCode;
  // Whether its reported input token count already includes cache reads.
  bool input_includes_cache_reads = false;
  // Its telemetry's traces are parts of its sessions (one per prompt): an
  // OTLP record that names a session joins the session's trace, keeping its
  // spans.
  bool otlp_traces_in_session = false;
  // Its spans of gen_ai operation "execute_tool" are its tool calls' records
  // (with the call's id), beside the hooks' and the store's.
  bool otlp_tool_spans = false;
  // Some of its OTLP log records are its actions (a tool's result, a user's
  // prompt): the collector reads them through its telemetry row
  // (internal/otelcol/row/telemetry_row.h).
  bool otlp_action_logs = false;
  // Its OTLP configurator writes a file of the current profile, which a
  // user's repair (`endpoint user-config`) writes again for each user.
  bool profile_otlp_config = false;
  // A CI job (`wispen ci`) can point its OTLP export at the job's collector;
  // those runtimes, in list order, are what `ci start` configures unless
  // told otherwise, the first of them what a CI run records by default.
  bool ci_otlp = false;
  // An OTLP forward that names no runtime carries its OTLP.
  bool otlp_forward_default = false;
  // Its OTLP logs can carry raw API bodies ("body", "request_body",
  // "response_body"), which the collector's API body processor reduces to
  // their sizes unless model context is captured.
  bool otlp_api_bodies = false;
  // Its metric points that carry no usage are operational metrics, its own
  // activity metrics among them: the collector writes them only when runtime
  // metrics are asked for.
  bool otlp_operational_metrics = false;
  // What a user's repair configures of it when no runtime is named: kOtlp
  // (its profile's OTLP configuration), kHooks (its hooks).
  uint8_t user_config_default = 0;
  // The name reports and hand-over lists give it where display_name reads
  // worse there; empty: display_name.
  std::string_view label = {};
  // Hand-over: its place in the hand-over lists (from 1; 0: hand-over does
  // not know it) and the name those lists show (empty: the shortest of its
  // harness, aliases and command aliases).
  uint8_t handoff_order = 0;
  std::string_view handoff_name = {};
  // Names a command's runtime flag accepts besides the aliases (FindCommandName),
  // in lookup form; kept out of Find and Recognise so that no harness name
  // in an event reads as them.
  std::string_view command_aliases = {};
  // The program hand-over starts it with; empty: none.
  std::string_view launch_command = {};
  // Its sessions and their usage are those of the runtime it is a flavour
  // of (a desktop application over the CLI's sessions).
  bool sessions_of_base = false;
  // The flag of the session commands that names its store directory, and
  // the flag's help; empty: none.
  std::string_view store_dir_flag = {};
  std::string_view store_dir_help = {};
  // The words between `wispen endpoint` and `sync` of the command that reads
  // its store where that is not sync_command; empty: sync_command.
  std::string_view sync_words = {};
  // The harness the events of its cloud agents carry (pulled from the
  // vendor's service); empty: none.
  std::string_view cloud_harness = {};
  // The environment variables set (not blank) in a process it starts, and
  // prefixes of such variables; the name analytics give such a process
  // (empty: its id).
  std::string_view agent_env = {};
  std::string_view agent_env_prefixes = {};
  std::string_view agent_name = {};
  // How token usage reaches the log from it: "reported", "generic_otlp" or
  // "none" (empty: unknown, read as generic OTLP), and why.
  std::string_view token_usage = {};
  std::string_view token_usage_reason = {};
  // How the token reports tell its records apart, as the records name them
  // (a flavour reads its base's). The raw "source" of its OTLP trace spans,
  // each one turn's usage (empty: its spans carry no usage), and the metric
  // of per-turn usage that such a span supersedes.
  std::string_view turn_span_source = {};
  std::string_view turn_usage_metric = {};
  // The raw "source" of the session-context event its session-start hook
  // records; empty: none.
  std::string_view session_start_source = {};
  // The raw object its store's events carry to say which store record they
  // come from (in its "source" member), and the source of a record that
  // counts one request's tokens; empty: none.
  std::string_view store_provenance_key = {};
  std::string_view store_request_source = {};
  // The name of the log event that reports one API request's usage, besides
  // the shared "api_request"; empty: none.
  std::string_view api_request_event = {};
  // The name of its telemetry span that repeats the usage of one API
  // request its request log (api_request, or the response's completion
  // event) already reports; the span's usage is never counted. Empty: none.
  std::string_view otlp_request_span = {};
  // Its log records and spans that repeat the usage of a model call another
  // of its records already reports, one name a line: recorded without usage,
  // so that the call counts once. Empty: none.
  std::string_view otlp_repeated_usage = {};
  // The log event that reports one model call's usage with an input count
  // that includes the cache reads: the usage keeps the uncached part, as
  // every other channel does. Empty: none (input_includes_cache_reads says
  // so for all its records).
  std::string_view otlp_cached_input_log = {};
  // Its row among the dashboard's hook statuses (from 1; 0: none) and the
  // name that row gives it (empty: display_name).
  uint8_t hook_view_order = 0;
  std::string_view hook_view_label = {};
  // The name of its logo among the dashboard's files, served as
  // /runtime-logos/NAME.svg from runtimes/<folder>/logo.svg; empty: none
  // (the dashboard shows its default logo).
  std::string_view logo = {};
  // Its place in the all-runtime session sweep (from 1); 0: the sweep does
  // not read it.
  uint8_t sweep_order = 0;
  // The file its sync command and the sweep keep its collector's cursors in
  // beside the system runtime log (system mode, no --state); empty: the
  // collector's own system path.
  std::string_view system_state_file = {};
  // The `wispen-hooks` command word its plug-in, extension or hook file runs
  // for every event it sends ("amp-event"), and that command's help line;
  // empty: none of its own.
  std::string_view event_command = {};
  std::string_view event_command_help = {};
  // The other `wispen-hooks` commands of its own, one a line, and their
  // help lines, line for line; empty: none.
  std::string_view hook_commands = {};
  std::string_view hook_commands_help = {};
  // What its hook payloads carry, as member names in order of preference;
  // empty: the shared names ("session_id", "transcript_path" then
  // "transcriptPath", "cwd").
  std::string_view session_id_members = {};
  std::string_view transcript_members = {};
  std::string_view cwd_members = {};
  // The members that carry a tool call's id; empty: the shared list.
  std::string_view tool_call_id_members = {};
  // The key of the raw map its hook events copy the payload under; empty:
  // no copy. Edits carry it too when raw_in_edits.
  std::string_view raw_payload_key = {};
  bool raw_in_edits = false;
  // Objects of the payload ("member" or "member.member") searched next for
  // the working directory, under the names of cwd_object_members.
  std::string_view cwd_objects = {};
  std::string_view cwd_object_members = {};
  // Lists whose first entry (a path, or an object's "path" or "root") is the
  // working directory when no member names it.
  std::string_view cwd_lists = {};
  // The members of a prompt's text tried before the shared ones, and of the
  // final reply a stop carries.
  std::string_view prompt_members = {};
  std::string_view final_reply_members = {};
  // The environment variable that names the working directory when the
  // payload does not.
  std::string_view cwd_env = {};
  // An object of the payload whose members stand in for those the payload
  // lacks ("extra").
  std::string_view payload_extra = {};
  // The session id is the name of the transcript file when there is one.
  bool session_id_from_transcript = false;
  // Its working directory texts are read trimmed, a blank one as none.
  bool cwd_trimmed = false;
  // It reads a hook's standard output as instructions: no reply is written.
  bool silent_reply = false;
  GoOnReply go_on_reply = GoOnReply::kEmpty;
  // A pre-tool hook records the tool call as observed (else as an inferred
  // allowance).
  bool pre_tool_records_invocation = false;
  // Session start and end and a stop without a session id still record.
  bool records_without_session = false;
  DenyStyle deny_style = DenyStyle::kNone;
  // It runs hooks inside its session's sandbox, which may confine their
  // writes to the session's workspace.
  bool hooks_sandboxed = false;
  // Its tool hooks name the tool as "toolName" or "tool_name" and carry the
  // tool's input and response in members of its own, which the hook handler
  // resolves (else Claude Code's "tool_name", "tool_input", "tool_response").
  bool tool_payload_resolved = false;
  // The folder of its hook handler's state and log under the hook home;
  // empty: the hook_frame runtime's.
  std::string_view hook_state_dir = {};

  // Installing its hooks, plug-in or extension (the hook target).
  // The name the hook target's messages use; empty: display_name.
  std::string_view hook_display_name = {};
  // The label of its `endpoint hooks status` line ("Cursor hooks"); the
  // install result line is the label and " installed: " unless
  // hook_installed_line gives another start.
  std::string_view hook_label = {};
  std::string_view hook_installed_line = {};
  // Advice printed after every install of the hook target; empty: none.
  std::string_view hook_advice = {};
  // The member of its hook status record that names the runtime file.
  std::string_view hook_status_path_key = {};
  // Its place (1 first) where hook targets are refreshed in a fixed order;
  // 0: no hook target.
  uint8_t hook_rank = 0;
  // `--all` leaves its hook target out: its hooks come with the endpoint
  // install.
  bool hook_outside_all = false;
  // Its place (1 first) in the list of hook targets `--all` selects; 0 where
  // it has no hook target or hook_outside_all.
  uint8_t hook_all_order = 0;
  // The target hook commands mean when no --harness is given.
  bool hook_default = false;
  // The marker the installed plug-in, extension or hook file carries, by
  // which its own copy is told from the user's files; empty: none.
  std::string_view install_marker = {};
  // The environment variables that move its configuration folder, one a
  // line, the one that wins first; empty: none.
  std::string_view config_dir_env = {};
  // Its hook file (settings, hooks, plug-in or extension file) relative to
  // the home folder and to the working directory, "/" between names, where
  // that path is fixed when no configuration variable is set; empty: no
  // such file at that level, or a path found otherwise.
  std::string_view user_hook_file = {};
  std::string_view project_hook_file = {};
  // What its channels do not record, as discovery and the status commands
  // tell the user ("the prompt arrives with the session sync"); empty:
  // nothing known.
  std::string_view channel_gaps = {};
  // The word of the command group that sets up its telemetry, under
  // `wispen cloud` for a cloud flavour (`cloud_command`) or `wispen endpoint
  // integrations` (`integration_command`); empty: none.
  std::string_view cloud_command = {};
  std::string_view integration_command = {};
  // The service name its telemetry is set up with; empty: the runtime's own.
  std::string_view otlp_service_name = {};
  // The host of its web application, whose traffic the network proxy reads;
  // empty: none.
  std::string_view web_host = {};
  // Its cloud sandboxes (the vendor's hosted sessions, which upload their
  // runtime log from the sandbox): the provider their uploads name when the
  // setup names none (the run's id then comes from run_id_env when
  // WISPEN_RUN_ID is not set); empty: it has none.
  std::string_view sandbox_provider = {};
  // An administrator's managed MCP servers (`wispen mcp managed`) are pushed
  // into its machine-wide configuration.
  bool managed_mcp = false;
  // Its place (1 first) in the table of runtimes that can receive the cloud
  // MCP entry (`wispen mcp connect`): the automatic targets, then the manual
  // ones; 0: the entry does not reach it.
  uint8_t mcp_target_order = 0;

  // Environment variables of its own, beyond those that move its
  // configuration folder (names as the runtime spells them; name lists one a
  // line). The variable naming a file of shell exports it reads into its
  // session's commands, to which the session start appends the session's id
  // and harness; empty: none.
  std::string_view session_env_file = {};
  // The variable that, set in a process of a run it hosts (a cloud
  // session), names the run when the run's own variable does not; empty:
  // none.
  std::string_view run_id_env = {};
  // The variable that names the program it was started from (an editor or
  // a terminal application); empty: none.
  std::string_view entrypoint_env = {};
  // Its configuration folder relative to the home folder, where it is when
  // no variable of config_dir_env is set; empty: none known.
  std::string_view home_config_dir = {};
  // The variables a user-mode background job (the inventory and session
  // sync jobs) takes over from the shell it is installed from, where set:
  // job_env_paths with a relative path made absolute (a value starting with
  // "~" or blank kept as it is), job_env_absolute only when the value is an
  // absolute path already, job_env_plain as they are, job_env_set as they
  // are when not empty; the sync_job_ lists for the session sync job alone.
  // A variable whose value its own store resolves is copied by the job's
  // case of the runtime instead.
  std::string_view job_env_paths = {};
  std::string_view job_env_absolute = {};
  std::string_view job_env_plain = {};
  std::string_view job_env_set = {};
  std::string_view sync_job_env_paths = {};
  std::string_view sync_job_env_plain = {};
  // The variables a hand-over carries from the shell it is asked in to the
  // runtime it launches, where set and not empty.
  std::string_view handoff_env = {};
  // The variables a hand-over sets in the runtime it launches, one
  // "NAME=value" a line, over those of the shell; an empty value removes the
  // variable (a mode that would skip the user's approvals); empty: none.
  std::string_view launch_env = {};
  // The variable that names the profile (a set of folders of its own) it
  // runs with; empty: none.
  std::string_view profile_env = {};
  // Its own tools that write a whole file, one "tool=member" a line: the
  // member of the call's input (else its response) holding the file's new
  // text, from which the change's diff is made; empty: none.
  std::string_view whole_file_write_tools = {};
  // The file, relative to the home folder ("/" between names), that points
  // it at this endpoint (its telemetry settings or its hooks), which the
  // doctor reads in the logged-in user's home; empty: none read.
  std::string_view user_endpoint_file = {};
  // Why `wispen endpoint install --harness NAME` does not set up its
  // telemetry, and what does, as the install's error: "{port}" stands for
  // the collector's OTLP/HTTP port and "{name}" for the name given (other
  // braces doubled); empty: the install sets it up or refuses it otherwise.
  std::string_view install_refusal = {};
  // It refuses a managed MCP server that is not an https URL, which the
  // declaration's check names as the reason it asks for one.
  bool managed_mcp_https_only = false;
  // The endpoint doctor asks it for a repair or a check of its own (its
  // doctor/ row), beside the checks every runtime gets.
  bool doctor_checks = false;
  // Endpoint install configures its telemetry or sends the user to its hooks,
  // or the background jobs resolve its configuration folder: its lifecycle/
  // row says which.
  bool lifecycle = false;
  // It reads Agent Skills from a folder of its own, which the skills install
  // fills too: its store/ row of the skills table names the folder.
  bool agent_skills = false;
  // Its place (1 first) among the runtimes the help examples name, which
  // they take from here; 0: the examples do not name it.
  uint8_t help_example_order = 0;
  // The name prose uses for it where display_name is longer than a sentence
  // needs; empty: display_name.
  std::string_view short_name = {};

  // Its hook mapping is the hook frame's own (its hook row adds nothing):
  // its first platform word is wispen-hooks' default `--platform`, a
  // platform word no runtime has keeps its hook state in this runtime's
  // folder, and other runtimes may run its hooks as their own. Exactly one
  // runtime holds it (FrameRuntime).
  bool hook_frame = false;
  // Its hook payloads may name transcripts (".jsonl" files, in
  // "transcript_path" or "agent_transcript_path") outside its session store,
  // the "projects" folder of its configuration folder: the hook notes them
  // in the active-session registry so that its store sync reads them too.
  bool notes_outside_transcripts = false;
  // A hook of its that carries no prompt id, for an event after the prompt
  // (a tool call, a stop, a compaction, a sub-agent's start or stop, a
  // permission), takes the id of the newest prompt of the transcript the
  // payload names.
  bool prompt_id_from_transcript = false;
  // A hook for a failed tool call (its failure event) means the edit failed:
  // no change is scanned. Runtimes with tool rules of their own say so in
  // their rules instead.
  bool failure_event_fails_edit = false;
  // The response of its failed shell call ("Bash") carries the exit status
  // in its error text ("Exit code N" and the output): the post-tool hook
  // records a failed command.
  bool shell_failure_in_error = false;
  // It is among the harnesses a new runtime log configuration names (in
  // list order, by its OTLP target).
  bool runtime_log_default = false;
  // The records its store sync reads from a sub-agent's own transcript name
  // that sub-agent (gen_ai.agent.id): the channel fold keeps such a reply
  // the sub-agent's, and reads such a record as a sidechain's.
  bool transcripts_name_subagents = false;
  // Its extension sends the Pi extension format extended: path markers and
  // drive aliases in file paths, MCP tools called as devices, context
  // listings, Python commands and tool approvals.
  bool extended_extension_events = false;

  // Equal texts and equal scalars.
  constexpr bool operator==(const Descriptor&) const = default;
};

// The descriptor of `r`. Code the hook handler links reads the fields below
// instead: a call of this links in the descriptor table, whose pointers the
// handler's start would relocate (tens of thousands of instructions per hook).
// Safe from any thread; the reference stays valid for the life of the
// program.
const Descriptor& Describe(Runtime r);

// Descriptor fields read without the descriptor table, for the hook handler,
// whose start pays for every pointer of constant data (see lib/packedtext):
// hook code reads fields through these alone, so that neither Describe nor
// the table is linked into it.
std::string_view Id(Runtime r);
std::string_view Harness(Runtime r);
std::string_view Folder(Runtime r);
std::string_view DisplayName(Runtime r);
std::string_view HookTarget(Runtime r);
std::string_view OtlpTarget(Runtime r);
// The first of its platform words; empty: none.
std::string_view Platform(Runtime r);
// Its channels (a set of Channel bits).
uint8_t Channels(Runtime r);
// What discovery and the status commands tell the user of a runtime whose
// channels miss something: "channels: hooks + session sync; gaps: " and its
// descriptor's channel_gaps. Empty when the descriptor names no gaps.
std::string ChannelGapsNote(Runtime r);
// Its executables, one entry a name, in the order discovery tries them on
// PATH; empty when discovery finds it by its files alone.
std::vector<std::string_view> Executables(Runtime r);
// The runtime whose sessions its sessions are: flavour_of where
// sessions_of_base, else `r`.
Runtime SessionsOf(Runtime r);
// Its hook payload's facts: member lists with the shared names filled in.
std::string_view SessionIDMembers(Runtime r);
std::string_view TranscriptMembers(Runtime r);
std::string_view CwdMembers(Runtime r);
std::string_view ToolCallIDMembers(Runtime r);
std::string_view RawPayloadKey(Runtime r);
bool RawInEdits(Runtime r);
std::string_view CwdObjects(Runtime r);
std::string_view CwdObjectMembers(Runtime r);
std::string_view CwdLists(Runtime r);
std::string_view CwdEnv(Runtime r);
std::string_view PayloadExtra(Runtime r);
std::string_view PromptMembers(Runtime r);
std::string_view FinalReplyMembers(Runtime r);
bool SessionIDFromTranscript(Runtime r);
bool PreToolRecordsInvocation(Runtime r);
bool RecordsWithoutSession(Runtime r);
bool CwdTrimmed(Runtime r);
bool SilentReply(Runtime r);
GoOnReply GoOnReplyOf(Runtime r);
DenyStyle DenyStyleOf(Runtime r);
bool HooksSandboxed(Runtime r);
bool ToolPayloadResolved(Runtime r);
// Whether an OTLP forward that names no runtime carries its OTLP.
bool OtlpForwardDefault(Runtime r);
// Its hook state folder, FrameRuntime's where it has none of its own.
std::string_view HookStateDir(Runtime r);
// The runtime whose hook mapping is the hook frame's own: the one whose
// descriptor holds hook_frame (the catalogue refuses to build unless exactly
// one does, and it has a platform word).
Runtime FrameRuntime();
// Its notes_outside_transcripts, prompt_id_from_transcript,
// failure_event_fails_edit, shell_failure_in_error, runtime_log_default,
// transcripts_name_subagents and extended_extension_events.
bool NotesOutsideTranscripts(Runtime r);
bool PromptIDFromTranscript(Runtime r);
bool FailureEventFailsEdit(Runtime r);
bool ShellFailureInError(Runtime r);
bool RuntimeLogDefault(Runtime r);
bool TranscriptsNameSubagents(Runtime r);
bool ExtendedExtensionEvents(Runtime r);
// Its whole_file_write_tools.
std::string_view WholeFileWriteTools(Runtime r);
// The runtime a cloud sandbox runs when its setup names no provider: the
// first in list order whose descriptor names a sandbox provider.
std::optional<Runtime> SandboxRuntime();
std::string_view SandboxProvider(Runtime r);
std::string_view SandboxRunIDEnv(Runtime r);
// Its session_env_file, config_dir_env, home_config_dir, user_hook_file,
// project_hook_file and input_includes_cache_reads.
std::string_view SessionEnvFile(Runtime r);
std::string_view ConfigDirEnv(Runtime r);
std::string_view HomeConfigDir(Runtime r);
std::string_view UserHookFile(Runtime r);
std::string_view ProjectHookFile(Runtime r);
bool InputIncludesCacheReads(Runtime r);
// The run_id_env and entrypoint_env variables of every runtime that has one,
// in list order, each name followed by a NUL byte: a name's data() is the C
// string getenv takes. Built at compile time.
std::string_view RunIDEnvNames();
std::string_view EntrypointEnvNames();

// The shared payload member lists, for a platform word no runtime has.
inline constexpr std::string_view kSessionIDMembers = "session_id";
inline constexpr std::string_view kTranscriptMembers = "transcript_path\ntranscriptPath";
inline constexpr std::string_view kCwdMembers = "cwd";
inline constexpr std::string_view kToolCallIDMembers =
    "gen_ai.tool.call.id\nwispen.gen_ai.tool.call.id\ntool_use_id\ntoolUseId\ntool_call_id\n"
    "toolCallId\ncall_id\ncallId\ncallID\ncursor.grok_bot.tool_call.id";

// `name` in lookup form: trimmed of ASCII blanks, ASCII letters lower-cased,
// "_" and blanks read as "-".
std::string LookupForm(std::string_view name);

// The runtime one of whose aliases is `name` (any case, "_", "-" and blanks
// alike); nullopt for a blank or unknown name. The one name lookup: flags,
// targets, platform words and harness names all go through it.
std::optional<Runtime> Find(std::string_view name);
// The same for a name already lower-cased and trimmed by the caller (a
// Unicode-aware caller does its own).
std::optional<Runtime> FindLowered(std::string_view lowered);

// Find, then the runtimes' command aliases: the lookup of a runtime named on
// a command line.
std::optional<Runtime> FindCommandName(std::string_view name);

// The runtime that free text names, by the ordered name rules (a part it
// contains or a whole name), then by its aliases; nullopt when none does.
// `lowered` is trimmed and lower-cased by the caller.
std::optional<Runtime> Recognise(std::string_view lowered);

// The runtime whose platform words include `word` exactly; nullopt else.
std::optional<Runtime> FindPlatform(std::string_view word);

// The runtime whose event command is `command` exactly; nullopt else.
std::optional<Runtime> FindEventCommand(std::string_view command);

// For the hook handler's help, built at compile time: the display names of
// every runtime with platform words, in list order ("A, B, and C"), and the
// platform words themselves ("a, b, or c").
std::string_view HookRuntimeNames();
std::string_view PlatformWords();

// Calls `f(descriptor)` for every runtime in list order.
template <typename F>
void ForEach(F f) {
  for (size_t i = 0; i < kRuntimeCount; ++i) f(Describe(static_cast<Runtime>(i)));
}

// Calls `f(name)` for each line of a name list.
template <typename F>
constexpr void ForEachName(std::string_view list, F f) {
  while (!list.empty()) {
    const size_t nl = list.find('\n');
    f(list.substr(0, nl));
    if (nl == std::string_view::npos) break;
    list.remove_prefix(nl + 1);
  }
}

// Calls `f(name)` for each name of a list of RunIDEnvNames' form, with
// `name` a NUL-terminated C string.
template <typename F>
void ForEachCName(std::string_view list, F f) {
  for (size_t at = 0; at < list.size();) {
    const char* name = list.data() + at;
    f(name);
    const size_t end = list.find('\0', at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
}

// Whether `r` reaches the log by one of `channels`.
inline bool Has(const Descriptor& d, uint8_t channels) { return (d.channels & channels) != 0; }

}  // namespace wispen::runtimes::catalog
