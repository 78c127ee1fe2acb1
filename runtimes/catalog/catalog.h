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

// What wispen knows of one runtime, as plain data. Name lists are texts with
// one name per line. Names that a lookup compares (aliases, name parts) are
// in lookup form: lower case, "-" where the runtime writes "_" or a blank.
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
  // The words its hook commands pass as `wispen-hooks --platform`, the one
  // wispen writes first.
  std::string_view platforms = {};
  // How discovery reads its configuration ("otel_env", "plugin", ...).
  std::string_view discovery = {};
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
};

// The descriptor of `r`.
const Descriptor& Describe(Runtime r);

// Descriptor fields read without the descriptor table, for the hook handler,
// whose start pays for every pointer of constant data (see lib/packedtext).
std::string_view Id(Runtime r);
std::string_view Harness(Runtime r);
std::string_view Folder(Runtime r);
std::string_view DisplayName(Runtime r);
std::string_view HookTarget(Runtime r);
std::string_view OtlpTarget(Runtime r);
// The first of its platform words; empty: none.
std::string_view Platform(Runtime r);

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

// The runtime that free text names, by the ordered name rules (a part it
// contains or a whole name), then by its aliases; nullopt when none does.
// `lowered` is trimmed and lower-cased by the caller.
std::optional<Runtime> Recognise(std::string_view lowered);

// The runtime whose platform words include `word` exactly; nullopt else.
std::optional<Runtime> FindPlatform(std::string_view word);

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

// Whether `r` reaches the log by one of `channels`.
inline bool Has(const Descriptor& d, uint8_t channels) { return (d.channels & channels) != 0; }

}  // namespace wispen::runtimes::catalog
