#include "runtimes/catalog/catalog.h"

#include <string.h>

#include <array>
#include <atomic>
#include <iterator>
#include <mutex>
#include <utility>

#include "lib/packedtext/packed_text.h"
#include "runtimes/catalog/catalog_detail.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::runtimes::catalog {

namespace {

// The tables below are derived from kDescriptors at compile time and hold no
// pointer (lib/packedtext): the hook handler looks names up on every call,
// and pointers in constant data are relocations its start would write.

template <std::string_view Descriptor::*kMember>
inline constexpr std::array<std::string_view, kRuntimeCount> kFieldList = [] {
  std::array<std::string_view, kRuntimeCount> out{};
  for (size_t i = 0; i < kRuntimeCount; ++i) out[i] = kDescriptors[i].*kMember;
  return out;
}();

template <std::string_view Descriptor::*kMember>
inline constexpr auto kPacked = packedtext::Pack<kFieldList<kMember>>();

// Small fields as plain arrays of bytes.
template <typename T, T Descriptor::*kMember>
inline constexpr std::array<T, kRuntimeCount> kSmallField = [] {
  std::array<T, kRuntimeCount> out{};
  for (size_t i = 0; i < kRuntimeCount; ++i) out[i] = kDescriptors[i].*kMember;
  return out;
}();

// The runtimes whose name rules are tried, in order: desktop and web
// applications come before the broader runtime names their names contain.
inline constexpr std::array<Runtime, 15> kNameRules = {
    Runtime::kClaudeCowork,   Runtime::kClaudeAgentSdk, Runtime::kClaudeDesktop,
    Runtime::kChatGptDesktop, Runtime::kClaudeWeb,      Runtime::kChatGptWeb,
    Runtime::kPerplexityWeb,  Runtime::kClaudeCode,     Runtime::kOpenClaw,
    Runtime::kAntigravity,    Runtime::kCodexDesktop,   Runtime::kCodexCli,
    Runtime::kGeminiCli,      Runtime::kVSCode,         Runtime::kCopilotCli,
};

// An index of names: "\n" then, for each name, the name, a tab and a byte
// 0x80 + the runtime's number, then "\n". A name holds neither a tab nor a
// line break, so one search finds a name and reads its runtime beside it.
constexpr char Mark(size_t runtime) { return static_cast<char>(0x80 + runtime); }

template <std::string_view Descriptor::*kList>
constexpr size_t IndexSize() {
  size_t n = 1;
  for (const Descriptor& d : kDescriptors) {
    ForEachName(d.*kList, [&](std::string_view name) { n += name.size() + 3; });
  }
  return n;
}

template <std::string_view Descriptor::*kList>
constexpr std::array<char, IndexSize<kList>()> BuildIndex() {
  std::array<char, IndexSize<kList>()> out{};
  size_t at = 0;
  out[at++] = '\n';
  for (size_t i = 0; i < kRuntimeCount; ++i) {
    ForEachName(kDescriptors[i].*kList, [&](std::string_view name) {
      for (char c : name) out[at++] = c;
      out[at++] = '\t';
      out[at++] = Mark(i);
      out[at++] = '\n';
    });
  }
  return out;
}

static_assert(kRuntimeCount < 0x80, "a runtime's number fits the index's mark byte");

inline constexpr auto kAliasIndex = BuildIndex<&Descriptor::aliases>();
inline constexpr auto kPlatformIndex = BuildIndex<&Descriptor::platforms>();
inline constexpr auto kEventCommandIndex = BuildIndex<&Descriptor::event_command>();

// A list of names as prose: "a, b, and c" (`last` is "and" or "or").
// `names(d, f)` calls f for each name of a descriptor; with `out` null only
// the size is counted.
template <typename Names>
constexpr size_t JoinNames(Names names, std::string_view last, char* out) {
  size_t total = 0;
  for (const Descriptor& d : kDescriptors) names(d, [&](std::string_view) { ++total; });
  size_t at = 0, seen = 0;
  auto put = [&](std::string_view text) {
    for (char c : text) {
      if (out != nullptr) out[at] = c;
      ++at;
    }
  };
  for (const Descriptor& d : kDescriptors) {
    names(d, [&](std::string_view name) {
      if (seen > 0) put(total > 2 ? ", " : " ");
      if (seen > 0 && seen + 1 == total) {
        put(last);
        put(" ");
      }
      put(name);
      ++seen;
    });
  }
  return at;
}

constexpr auto kHookRuntimeNames = [](const Descriptor& d, auto f) {
  if (!d.platforms.empty()) f(d.display_name);
};
constexpr auto kPlatformWordNames = [](const Descriptor& d, auto f) {
  ForEachName(d.platforms, f);
};

inline constexpr auto kHookRuntimeNameText = [] {
  std::array<char, JoinNames(kHookRuntimeNames, "and", nullptr)> out{};
  JoinNames(kHookRuntimeNames, "and", out.data());
  return out;
}();
inline constexpr auto kPlatformWordText = [] {
  std::array<char, JoinNames(kPlatformWordNames, "or", nullptr)> out{};
  JoinNames(kPlatformWordNames, "or", out.data());
  return out;
}();

template <size_t N>
std::optional<Runtime> Search(const std::array<char, N>& index, std::string_view key) {
  if (key.empty() || key.find_first_of("\t\n") != std::string_view::npos) return std::nullopt;
  const char* hay = index.data();
  size_t left = index.size();
  while (const void* found = ::memmem(hay, left, key.data(), key.size())) {
    const char* at = static_cast<const char*>(found);
    // The index starts with a line break and every name is followed by a
    // tab and its mark, so both neighbours exist.
    const size_t rest = left - static_cast<size_t>(at - hay);
    if (at[-1] == '\n' && rest > key.size() + 1 && at[key.size()] == '\t') {
      return static_cast<Runtime>(static_cast<unsigned char>(at[key.size() + 1]) - 0x80);
    }
    left -= static_cast<size_t>(at + 1 - hay);
    hay = at + 1;
  }
  return std::nullopt;
}

bool AnyName(std::string_view list, std::string_view key, bool contains) {
  bool hit = false;
  ForEachName(list, [&](std::string_view name) {
    if (hit || name.empty()) return;
    hit = contains ? key.find(name) != std::string_view::npos : key == name;
  });
  return hit;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "_" and blanks read as "-", the rest as given.
std::string Dashed(std::string_view lowered) {
  std::string key(lowered);
  for (char& c : key) {
    if (c == '_' || c == ' ') c = '-';
  }
  return key;
}

}  // namespace

// Describe's table. kDescriptors itself is never emitted: each of its texts
// is a pointer the start of a position-independent program would relocate
// (some 2,000 pointers on 18 pages of data written before main). Instead its
// scalars stay in place in a copy whose texts are emptied (kSkeleton, no
// pointer, read-only), the texts are packed into one character array
// (kTextImage), and Describe puts a runtime's descriptor together once, on
// first use, in writable memory that a program which asks for no descriptor
// never touches.
namespace {

// Every std::string_view member of Descriptor. A member missing here keeps
// its pointer in kSkeleton, which then holds relocations again; the
// catalogue's tests find it there.
inline constexpr std::string_view Descriptor::*kTextMembers[] = {
    &Descriptor::folder,
    &Descriptor::id,
    &Descriptor::display_name,
    &Descriptor::harness,
    &Descriptor::aliases,
    &Descriptor::name_parts,
    &Descriptor::exact_names,
    &Descriptor::otlp_target,
    &Descriptor::hook_target,
    &Descriptor::hook_only_alias,
    &Descriptor::otlp_only_aliases,
    &Descriptor::platforms,
    &Descriptor::discovery,
    &Descriptor::executables,
    &Descriptor::sync_command,
    &Descriptor::auto_skip,
    &Descriptor::label,
    &Descriptor::handoff_name,
    &Descriptor::command_aliases,
    &Descriptor::launch_command,
    &Descriptor::store_dir_flag,
    &Descriptor::store_dir_help,
    &Descriptor::sync_words,
    &Descriptor::cloud_harness,
    &Descriptor::agent_env,
    &Descriptor::agent_env_prefixes,
    &Descriptor::agent_name,
    &Descriptor::token_usage,
    &Descriptor::token_usage_reason,
    &Descriptor::turn_span_source,
    &Descriptor::turn_usage_metric,
    &Descriptor::session_start_source,
    &Descriptor::store_provenance_key,
    &Descriptor::store_request_source,
    &Descriptor::api_request_event,
    &Descriptor::otlp_request_span,
    &Descriptor::otlp_repeated_usage,
    &Descriptor::otlp_cached_input_log,
    &Descriptor::hook_view_label,
    &Descriptor::logo,
    &Descriptor::system_state_file,
    &Descriptor::event_command,
    &Descriptor::event_command_help,
    &Descriptor::hook_commands,
    &Descriptor::hook_commands_help,
    &Descriptor::session_id_members,
    &Descriptor::transcript_members,
    &Descriptor::cwd_members,
    &Descriptor::tool_call_id_members,
    &Descriptor::raw_payload_key,
    &Descriptor::cwd_objects,
    &Descriptor::cwd_object_members,
    &Descriptor::cwd_lists,
    &Descriptor::prompt_members,
    &Descriptor::final_reply_members,
    &Descriptor::cwd_env,
    &Descriptor::payload_extra,
    &Descriptor::hook_state_dir,
    &Descriptor::hook_display_name,
    &Descriptor::hook_label,
    &Descriptor::hook_installed_line,
    &Descriptor::hook_advice,
    &Descriptor::hook_status_path_key,
    &Descriptor::install_marker,
    &Descriptor::config_dir_env,
    &Descriptor::user_hook_file,
    &Descriptor::project_hook_file,
    &Descriptor::channel_gaps,
    &Descriptor::cloud_command,
    &Descriptor::integration_command,
    &Descriptor::otlp_service_name,
    &Descriptor::web_host,
    &Descriptor::sandbox_provider,
    &Descriptor::session_env_file,
    &Descriptor::run_id_env,
    &Descriptor::entrypoint_env,
    &Descriptor::home_config_dir,
    &Descriptor::job_env_paths,
    &Descriptor::job_env_absolute,
    &Descriptor::job_env_plain,
    &Descriptor::job_env_set,
    &Descriptor::sync_job_env_paths,
    &Descriptor::sync_job_env_plain,
    &Descriptor::handoff_env,
    &Descriptor::launch_env,
    &Descriptor::profile_env,
    &Descriptor::whole_file_write_tools,
    &Descriptor::user_endpoint_file,
    &Descriptor::install_refusal,
    &Descriptor::short_name,
};
inline constexpr size_t kTextCount = std::size(kTextMembers);

inline constexpr std::array<Descriptor, kRuntimeCount> kSkeleton = [] {
  std::array<Descriptor, kRuntimeCount> out = kDescriptors;
  for (Descriptor& d : out) {
    for (std::string_view Descriptor::*member : kTextMembers) d.*member = {};
  }
  return out;
}();

constexpr size_t TextChars() {
  size_t n = 0;
  for (const Descriptor& d : kDescriptors) {
    for (std::string_view Descriptor::*member : kTextMembers) n += (d.*member).size();
  }
  return n;
}

// The texts of runtime i, member by member in kTextMembers' order, start at
// starts[i * kTextCount] and end where the next one starts.
struct TextImage {
  std::array<char, TextChars()> chars{};
  std::array<uint32_t, kRuntimeCount * kTextCount + 1> starts{};
};

inline constexpr TextImage kTextImage = [] {
  TextImage out;
  size_t at = 0, k = 0;
  for (const Descriptor& d : kDescriptors) {
    for (std::string_view Descriptor::*member : kTextMembers) {
      out.starts[k++] = static_cast<uint32_t>(at);
      for (char c : d.*member) out.chars[at++] = c;
    }
  }
  out.starts[k] = static_cast<uint32_t>(at);
  return out;
}();

static_assert(TextChars() < UINT32_MAX, "text offsets fit 32 bits");

struct DescriptorSlot {
  std::atomic<bool> ready{false};
  Descriptor descriptor;
};
// Zero until a runtime's descriptor is first asked for.
DescriptorSlot descriptor_slots[kRuntimeCount];
std::mutex descriptor_fill;

[[gnu::noinline, gnu::cold]] void FillDescriptor(size_t i) {
  const std::lock_guard<std::mutex> lock(descriptor_fill);
  DescriptorSlot& slot = descriptor_slots[i];
  if (slot.ready.load(std::memory_order_relaxed)) return;
  Descriptor d = kSkeleton[i];
  for (size_t k = 0; k < kTextCount; ++k) {
    const uint32_t begin = kTextImage.starts[i * kTextCount + k];
    const uint32_t end = kTextImage.starts[i * kTextCount + k + 1];
    if (end > begin) d.*kTextMembers[k] = std::string_view(kTextImage.chars.data() + begin, end - begin);
  }
  slot.descriptor = d;
  slot.ready.store(true, std::memory_order_release);
}

}  // namespace

const Descriptor& Describe(Runtime r) {
  const size_t i = static_cast<size_t>(r);
  DescriptorSlot& slot = descriptor_slots[i];
  if (!slot.ready.load(std::memory_order_acquire)) FillDescriptor(i);
  return slot.descriptor;
}

namespace detail {
const Descriptor* DescriptorSkeleton() { return kSkeleton.data(); }
const char* DescriptorTexts() { return kTextImage.chars.data(); }
size_t DescriptorTextsSize() { return kTextImage.chars.size(); }
}  // namespace detail

std::string_view Id(Runtime r) { return kPacked<&Descriptor::id>[static_cast<size_t>(r)]; }
std::string_view Harness(Runtime r) {
  return kPacked<&Descriptor::harness>[static_cast<size_t>(r)];
}
std::string_view Folder(Runtime r) { return kPacked<&Descriptor::folder>[static_cast<size_t>(r)]; }
std::string_view DisplayName(Runtime r) {
  return kPacked<&Descriptor::display_name>[static_cast<size_t>(r)];
}
std::string_view HookTarget(Runtime r) {
  return kPacked<&Descriptor::hook_target>[static_cast<size_t>(r)];
}
std::string_view OtlpTarget(Runtime r) {
  return kPacked<&Descriptor::otlp_target>[static_cast<size_t>(r)];
}
std::string_view Platform(Runtime r) {
  std::string_view words = kPacked<&Descriptor::platforms>[static_cast<size_t>(r)];
  return words.substr(0, words.find('\n'));
}

namespace {
inline constexpr std::array<uint8_t, kRuntimeCount> kChannels = [] {
  std::array<uint8_t, kRuntimeCount> out{};
  for (size_t i = 0; i < kRuntimeCount; ++i) out[i] = kDescriptors[i].channels;
  return out;
}();
inline constexpr std::array<Runtime, kRuntimeCount> kSessionsOf = [] {
  std::array<Runtime, kRuntimeCount> out{};
  for (size_t i = 0; i < kRuntimeCount; ++i) {
    out[i] =
        kDescriptors[i].sessions_of_base ? kDescriptors[i].flavour_of : kDescriptors[i].runtime;
  }
  return out;
}();
}  // namespace

uint8_t Channels(Runtime r) { return kChannels[static_cast<size_t>(r)]; }

std::string ChannelGapsNote(Runtime r) {
  const Descriptor& d = Describe(r);
  if (d.channel_gaps.empty()) return "";
  static constexpr std::pair<Channel, std::string_view> kNames[] = {{kHooks, "hooks"},
                                                                    {kPlugin, "plug-in"},
                                                                    {kExtension, "extension"},
                                                                    {kStore, "session sync"},
                                                                    {kOtlp, "telemetry"}};
  std::string out = "channels: ";
  bool first = true;
  for (const auto& [bit, name] : kNames) {
    if ((d.channels & bit) == 0) continue;
    if (!first) out += " + ";
    out += name;
    first = false;
  }
  if (first) out += "none";
  out += "; gaps: ";
  out += d.channel_gaps;
  return out;
}
std::vector<std::string_view> Executables(Runtime r) {
  std::vector<std::string_view> names;
  ForEachName(Describe(r).executables, [&](std::string_view name) { names.push_back(name); });
  return names;
}
Runtime SessionsOf(Runtime r) { return kSessionsOf[static_cast<size_t>(r)]; }
std::string_view SessionIDMembers(Runtime r) {
  const std::string_view v = kPacked<&Descriptor::session_id_members>[static_cast<size_t>(r)];
  return v.empty() ? kSessionIDMembers : v;
}
std::string_view TranscriptMembers(Runtime r) {
  const std::string_view v = kPacked<&Descriptor::transcript_members>[static_cast<size_t>(r)];
  return v.empty() ? kTranscriptMembers : v;
}
std::string_view CwdMembers(Runtime r) {
  const std::string_view v = kPacked<&Descriptor::cwd_members>[static_cast<size_t>(r)];
  return v.empty() ? kCwdMembers : v;
}
std::string_view ToolCallIDMembers(Runtime r) {
  const std::string_view v = kPacked<&Descriptor::tool_call_id_members>[static_cast<size_t>(r)];
  return v.empty() ? kToolCallIDMembers : v;
}
std::string_view RawPayloadKey(Runtime r) {
  return kPacked<&Descriptor::raw_payload_key>[static_cast<size_t>(r)];
}
bool OtlpForwardDefault(Runtime r) {
  return kSmallField<bool, &Descriptor::otlp_forward_default>[static_cast<size_t>(r)];
}
bool RawInEdits(Runtime r) {
  return kSmallField<bool, &Descriptor::raw_in_edits>[static_cast<size_t>(r)];
}
std::string_view CwdObjects(Runtime r) {
  return kPacked<&Descriptor::cwd_objects>[static_cast<size_t>(r)];
}
std::string_view CwdObjectMembers(Runtime r) {
  return kPacked<&Descriptor::cwd_object_members>[static_cast<size_t>(r)];
}
std::string_view CwdLists(Runtime r) {
  return kPacked<&Descriptor::cwd_lists>[static_cast<size_t>(r)];
}
std::string_view CwdEnv(Runtime r) { return kPacked<&Descriptor::cwd_env>[static_cast<size_t>(r)]; }
std::string_view PayloadExtra(Runtime r) {
  return kPacked<&Descriptor::payload_extra>[static_cast<size_t>(r)];
}
std::string_view PromptMembers(Runtime r) {
  return kPacked<&Descriptor::prompt_members>[static_cast<size_t>(r)];
}
std::string_view FinalReplyMembers(Runtime r) {
  return kPacked<&Descriptor::final_reply_members>[static_cast<size_t>(r)];
}
bool PreToolRecordsInvocation(Runtime r) {
  return kSmallField<bool, &Descriptor::pre_tool_records_invocation>[static_cast<size_t>(r)];
}
bool RecordsWithoutSession(Runtime r) {
  return kSmallField<bool, &Descriptor::records_without_session>[static_cast<size_t>(r)];
}
bool SessionIDFromTranscript(Runtime r) {
  return kSmallField<bool, &Descriptor::session_id_from_transcript>[static_cast<size_t>(r)];
}
bool CwdTrimmed(Runtime r) {
  return kSmallField<bool, &Descriptor::cwd_trimmed>[static_cast<size_t>(r)];
}
bool SilentReply(Runtime r) {
  return kSmallField<bool, &Descriptor::silent_reply>[static_cast<size_t>(r)];
}
GoOnReply GoOnReplyOf(Runtime r) {
  return kSmallField<GoOnReply, &Descriptor::go_on_reply>[static_cast<size_t>(r)];
}

DenyStyle DenyStyleOf(Runtime r) {
  return kSmallField<DenyStyle, &Descriptor::deny_style>[static_cast<size_t>(r)];
}
bool HooksSandboxed(Runtime r) {
  return kSmallField<bool, &Descriptor::hooks_sandboxed>[static_cast<size_t>(r)];
}

bool ToolPayloadResolved(Runtime r) {
  return kSmallField<bool, &Descriptor::tool_payload_resolved>[static_cast<size_t>(r)];
}

bool InputIncludesCacheReads(Runtime r) {
  return kSmallField<bool, &Descriptor::input_includes_cache_reads>[static_cast<size_t>(r)];
}

std::string_view ConfigDirEnv(Runtime r) {
  return kPacked<&Descriptor::config_dir_env>[static_cast<size_t>(r)];
}

std::string_view UserHookFile(Runtime r) {
  return kPacked<&Descriptor::user_hook_file>[static_cast<size_t>(r)];
}

std::string_view ProjectHookFile(Runtime r) {
  return kPacked<&Descriptor::project_hook_file>[static_cast<size_t>(r)];
}

namespace {

// The runtime whose descriptor holds hook_frame: exactly one does, and that
// runtime has a platform word (it is the default `--platform`) and a state
// folder (the one of runtimes without their own).
constexpr size_t HookFrameHolders() {
  size_t n = 0;
  for (const Descriptor& d : kDescriptors) n += d.hook_frame ? 1 : 0;
  return n;
}
static_assert(HookFrameHolders() == 1, "exactly one descriptor holds hook_frame");

inline constexpr Runtime kFrameRuntime = [] {
  for (const Descriptor& d : kDescriptors) {
    if (d.hook_frame) return d.runtime;
  }
  return Runtime{};
}();
static_assert(!kDescriptors[static_cast<size_t>(kFrameRuntime)].platforms.empty() &&
                  !kDescriptors[static_cast<size_t>(kFrameRuntime)].hook_state_dir.empty(),
              "the hook_frame runtime has a platform word and a hook state folder");

}  // namespace

Runtime FrameRuntime() { return kFrameRuntime; }

std::string_view HookStateDir(Runtime r) {
  const std::string_view v = kPacked<&Descriptor::hook_state_dir>[static_cast<size_t>(r)];
  return v.empty() ? kPacked<&Descriptor::hook_state_dir>[static_cast<size_t>(kFrameRuntime)] : v;
}
bool NotesOutsideTranscripts(Runtime r) {
  return kSmallField<bool, &Descriptor::notes_outside_transcripts>[static_cast<size_t>(r)];
}
bool PromptIDFromTranscript(Runtime r) {
  return kSmallField<bool, &Descriptor::prompt_id_from_transcript>[static_cast<size_t>(r)];
}
bool FailureEventFailsEdit(Runtime r) {
  return kSmallField<bool, &Descriptor::failure_event_fails_edit>[static_cast<size_t>(r)];
}
bool ShellFailureInError(Runtime r) {
  return kSmallField<bool, &Descriptor::shell_failure_in_error>[static_cast<size_t>(r)];
}
bool RuntimeLogDefault(Runtime r) {
  return kSmallField<bool, &Descriptor::runtime_log_default>[static_cast<size_t>(r)];
}
bool TranscriptsNameSubagents(Runtime r) {
  return kSmallField<bool, &Descriptor::transcripts_name_subagents>[static_cast<size_t>(r)];
}
bool ExtendedExtensionEvents(Runtime r) {
  return kSmallField<bool, &Descriptor::extended_extension_events>[static_cast<size_t>(r)];
}
std::string_view WholeFileWriteTools(Runtime r) {
  return kPacked<&Descriptor::whole_file_write_tools>[static_cast<size_t>(r)];
}
std::string_view SessionEnvFile(Runtime r) {
  return kPacked<&Descriptor::session_env_file>[static_cast<size_t>(r)];
}
std::string_view HomeConfigDir(Runtime r) {
  return kPacked<&Descriptor::home_config_dir>[static_cast<size_t>(r)];
}

namespace {

// The names of one field over every runtime, each followed by a NUL byte.
template <std::string_view Descriptor::*kMember>
constexpr size_t CNamesSize() {
  size_t n = 0;
  for (const Descriptor& d : kDescriptors) {
    ForEachName(d.*kMember, [&](std::string_view name) {
      if (!name.empty()) n += name.size() + 1;
    });
  }
  return n;
}

template <std::string_view Descriptor::*kMember>
inline constexpr size_t kCNamesSize = CNamesSize<kMember>();

template <std::string_view Descriptor::*kMember>
inline constexpr auto kCNames = [] {
  std::array<char, kCNamesSize<kMember> + 1> out{};
  size_t at = 0;
  for (const Descriptor& d : kDescriptors) {
    ForEachName(d.*kMember, [&](std::string_view name) {
      if (name.empty()) return;
      for (char c : name) out[at++] = c;
      out[at++] = '\0';
    });
  }
  return out;
}();

template <std::string_view Descriptor::*kMember>
std::string_view CNames() {
  return std::string_view(kCNames<kMember>.data(), kCNamesSize<kMember>);
}

}  // namespace

std::string_view RunIDEnvNames() { return CNames<&Descriptor::run_id_env>(); }
std::string_view EntrypointEnvNames() { return CNames<&Descriptor::entrypoint_env>(); }

std::optional<Runtime> SandboxRuntime() {
  static constexpr int kFirst = [] {
    for (size_t i = 0; i < kRuntimeCount; ++i) {
      if (!kDescriptors[i].sandbox_provider.empty()) return static_cast<int>(i);
    }
    return -1;
  }();
  if (kFirst < 0) return std::nullopt;
  return static_cast<Runtime>(kFirst);
}
std::string_view SandboxProvider(Runtime r) {
  return kPacked<&Descriptor::sandbox_provider>[static_cast<size_t>(r)];
}
std::string_view SandboxRunIDEnv(Runtime r) {
  return kPacked<&Descriptor::run_id_env>[static_cast<size_t>(r)];
}

std::string LookupForm(std::string_view name) {
  while (!name.empty() && IsBlank(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  std::string key = Dashed(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::optional<Runtime> Find(std::string_view name) { return Search(kAliasIndex, LookupForm(name)); }

std::optional<Runtime> FindLowered(std::string_view lowered) {
  return Search(kAliasIndex, Dashed(lowered));
}

std::optional<Runtime> FindCommandName(std::string_view name) {
  if (auto r = Find(name)) return r;
  const std::string key = LookupForm(name);
  if (key.empty()) return std::nullopt;
  for (size_t i = 0; i < kRuntimeCount; ++i) {
    bool hit = false;
    ForEachName(kPacked<&Descriptor::command_aliases>[i],
                [&](std::string_view a) { hit |= a == key; });
    if (hit) return static_cast<Runtime>(i);
  }
  return std::nullopt;
}

std::optional<Runtime> Recognise(std::string_view lowered) {
  const std::string key = Dashed(lowered);
  if (key.empty()) return std::nullopt;
  for (Runtime r : kNameRules) {
    const size_t i = static_cast<size_t>(r);
    if (AnyName(kPacked<&Descriptor::name_parts>[i], key, true) ||
        AnyName(kPacked<&Descriptor::exact_names>[i], key, false)) {
      return r;
    }
  }
  return Search(kAliasIndex, key);
}

std::optional<Runtime> FindPlatform(std::string_view word) {
  // The hook handler asks for its own platform word several times a call
  // (its state folder, its logs, its collection method), and each search
  // reads the whole index: the thread's last answer is kept, in plain bytes
  // a thread's start has nothing to construct for.
  struct LastPlatform {
    char word[30];
    uint8_t size;    // the word's size plus one; 0: nothing kept
    uint8_t answer;  // the runtime's number plus one; 0: none
  };
  thread_local LastPlatform last{};
  if (last.size == word.size() + 1 &&
      (word.empty() || ::memcmp(last.word, word.data(), word.size()) == 0))
    return last.answer == 0 ? std::nullopt
                            : std::optional<Runtime>(static_cast<Runtime>(last.answer - 1));
  const std::optional<Runtime> found = Search(kPlatformIndex, word);
  if (word.size() <= sizeof last.word) {
    if (!word.empty()) ::memcpy(last.word, word.data(), word.size());
    last.size = static_cast<uint8_t>(word.size() + 1);
    last.answer = found ? static_cast<uint8_t>(static_cast<size_t>(*found) + 1) : 0;
  }
  return found;
}

std::optional<Runtime> FindEventCommand(std::string_view command) {
  return Search(kEventCommandIndex, command);
}

std::string_view HookRuntimeNames() {
  return {kHookRuntimeNameText.data(), kHookRuntimeNameText.size()};
}
std::string_view PlatformWords() { return {kPlatformWordText.data(), kPlatformWordText.size()}; }

}  // namespace wispen::runtimes::catalog
