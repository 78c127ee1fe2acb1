// DeepSeek Harness: a hooks file of the system's name in the Harness home,
// one entry of the home's cordis.patch.yml that mounts the hook bridge at it
// (left out when the user mounts the bridge by path there already) and an
// Agent Skill. Install refuses, writing nothing, when the bridge probe finds
// no place dsh could load the bridge from.
#include "runtimes/dsh/install/dsh.h"

#include <map>
#include <string>
#include <vector>

#include "internal/endpoint/hooks/command_hooks_json.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "internal/endpoint/hooks/status_writer.h"
#include "internal/foreignfile/foreignfile.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/yamlnode/yamlnode.h"
#include "pkg/morvellanobserve/hookcmd/hookcmd.h"
#include "runtimes/dsh/install/dsh_detail.h"

namespace wispen::endpoint::hooks {

namespace fs = std::filesystem;
namespace hookcmd = morvellanobserve::hookcmd;
namespace yn = yamlnode;

namespace {

constexpr std::string_view kDshName = "DeepSeek Harness";
constexpr std::string_view kDshPlatform = "dsh";
constexpr std::string_view kDshHooksFileName = "wispen-endpoint-hooks.json";
constexpr std::string_view kDshPatchFileName = "cordis.patch.yml";
constexpr std::string_view kDshEntryId = "wispen-endpoint-hooks";
constexpr std::string_view kDshBridgePackage = "@deepseek-ai/dsh-hooks-claude-code";
constexpr std::string_view kDshSkillMarker = "wispen-managed-dsh-skill:v1";
constexpr std::string_view kDshEntryComment =
    "# Wispen endpoint telemetry. Mounts DeepSeek's Claude Code hook bridge at\n"
    "# a hooks file Wispen owns. Local only: the hooks make no network calls.\n"
    "# Managed by `wispen endpoint hooks`; remove with `wispen endpoint hooks uninstall`.";

constexpr std::string_view kDshSkill = R"(---
name: wispen-endpoint
description: Keep Wispen's local DeepSeek Harness backfill current for the active session.
---

# Wispen Endpoint

<!-- wispen-managed-dsh-skill:v1 -->

Use this skill when the user asks about Wispen, endpoint telemetry, local
traces, telemetry gaps, or whether the current DeepSeek Harness session has
been collected. Wispen is local-only telemetry: this skill publishes and
uploads nothing.

## Check Status

Run this first:

```sh
wispen endpoint dsh status --workspace "$PWD" --json
```

Summarise whether the workspace has pending session records or staged hook
events (`spool_bytes`), which wait for the next sync.

## Sync Current Workspace

When the user asks to collect, backfill, update or refresh the telemetry of
the current session, run:

```sh
wispen endpoint dsh sync --workspace "$PWD"
```

`--print` only previews the mapped events without writing the runtime log;
only a real sync drains the workspace spool into the log.
)";

using dshHookRef = CommandHookEntry;
using dshHookGroup = CommandHookGroup;

using dshHooksFile = std::map<std::string, std::vector<dshHookGroup>>;

fs::path dshPatchPathFor(const fs::path& hooks) { return hooks.parent_path() / kDshPatchFileName; }

Result<dshHooksFile> readDshHooks(const fs::path& path) {
  dshHooksFile file;
  auto bytes = detail::readHookFile(path);
  if (!bytes) return errors::Wrap(bytes.error(), "read {}", path.string());
  if (!*bytes || sys::TrimSpace(**bytes).empty()) return file;
  if (auto st = json::UnmarshalLastWins(**bytes, file); !st) {
    return errors::Wrap(st.error(), "read {}", path.string());
  }
  return file;
}

Status dshHookFileIsWispens(const fs::path& path) {
  auto file = readDshHooks(path);
  if (!file) return {};
  if (auto foreign = detail::findHookEntry(*file, kDshPlatform, false)) {
    return detail::foreignOwnedFileError(
        path, foreign->first, foreign->second,
        "Point the bridge at your own hooks file under a different name");
  }
  return {};
}

bool dshHasEndpointHooks(const fs::path& path) {
  auto file = readDshHooks(path);
  if (!file) return false;
  return detail::findHookEntry(*file, kDshPlatform, true).has_value();
}

Status writeDshHooksFile(const fs::path& path, const fs::path& program, const std::string& log,
                         const fs::path& config) {
  if (auto st = dshHookFileIsWispens(path); !st) return st;
  static constexpr CommandHookRow kRows[] = {
      {"SessionStart", "session-start", 10},
      {"UserPromptSubmit", "prompt-submit", 30},
      {"PreToolUse", "pre-tool", 10},
      {"PostToolUse", "post-tool", 10},
      {"Stop", "stop", 45},
      {"SubagentStart", "subagent-start", 10},
      {"SubagentStop", "subagent-stop", 10},
  };
  const std::string prefix =
      endpointCommandPrefix(kDshPlatform, program.string(), log, config.string());
  const dshHooksFile file = CommandHookGroups(kRows, prefix);
  if (auto st = sys::MkdirAll(path.parent_path(), 0755); !st) return st;
  return foreignfile::Write(path, json::Marshal(file, json::WriteOptions{.indent = true}), 0644);
}

// ---- patch file ----

struct dshPatch {
  yn::NodePtr doc;  // null when missing or empty
  bool existed = false;
};

Result<dshPatch> readDshPatch(const fs::path& path) {
  dshPatch out;
  auto bytes = detail::readHookFile(path);
  if (!bytes) return errors::Wrap(bytes.error(), "read {}", path.string());
  if (!*bytes) return out;
  out.existed = true;
  yn::Decoder decoder(**bytes);
  auto doc = decoder.Next();
  if (!doc) {
    if (errors::Is(doc.error(), yn::ErrEndOfInput)) return out;
    return errors::Errorf(
        "{} is not valid YAML ({}); Wispen will not rewrite a patch file it cannot read. Fix or "
        "move the file and run the install again",
        path.string(), doc.error().Message());
  }
  if ((*doc)->content.empty() || (*doc)->content[0]->IsNull()) return out;
  out.doc = *doc;
  return out;
}

Result<yn::Node*> dshPatchSequence(const fs::path& path, const dshPatch& patch) {
  yn::Node* root = patch.doc->content[0].get();
  if (root->kind != yn::Kind::kSequence) {
    return errors::Errorf(
        "{} is not a list of patch entries; Wispen will not rewrite it. A dsh patch file is a "
        "YAML sequence -- see the runtime's own overlay examples",
        path.string());
  }
  return root;
}

yn::NodePtr Quoted(std::string_view text) {
  yn::NodePtr n = yn::NewString(text);
  n->style = yn::kSingleQuoted;
  return n;
}

yn::NodePtr dshPatchEntryNode(const fs::path& hooks) {
  yn::NodePtr config = yn::NewMapping();
  config->content = {yn::NewString("configPath"), Quoted(hooks.string())};
  yn::NodePtr plugin = yn::NewMapping();
  plugin->content = {yn::NewString("id"),       yn::NewString(kDshEntryId), yn::NewString("name"),
                     Quoted(kDshBridgePackage), yn::NewString("config"),    config};
  yn::NodePtr list = yn::NewSequence();
  list->content.push_back(plugin);
  yn::NodePtr entry = yn::NewMapping();
  entry->content = {yn::NewString("insert"), list};
  entry->head_comment = std::string(kDshEntryComment);
  return entry;
}

bool isDshWispenElement(const yn::Node& entry) {
  if (entry.kind != yn::Kind::kMapping) return false;
  const yn::Node* insert = yn::MappingValue(entry, "insert");
  if (insert == nullptr || insert->kind != yn::Kind::kSequence || insert->content.size() != 1) {
    return false;
  }
  const yn::Node& item = *insert->content[0];
  if (item.kind != yn::Kind::kMapping) return false;
  const yn::Node* id = yn::MappingValue(item, "id");
  return id != nullptr && id->kind == yn::Kind::kScalar && id->value == kDshEntryId;
}

bool dshPatchHasEntry(const fs::path& path) {
  auto patch = readDshPatch(path);
  if (!patch || !patch->doc) return false;
  auto seq = dshPatchSequence(path, *patch);
  if (!seq) return false;
  for (const yn::NodePtr& e : (*seq)->content) {
    if (isDshWispenElement(*e)) return true;
  }
  return false;
}

Status writeDshPatch(const fs::path& path, const yn::Node& doc, const yn::Node& seq, bool existed) {
  if (seq.content.empty()) {
    if (!existed) return {};
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return errors::Errorf("remove {}: {}", path.string(), ec.message());
    return {};
  }
  if (auto st = sys::MkdirAll(path.parent_path(), 0755); !st) return st;
  return foreignfile::Write(path, yn::Encode(doc, 2), 0644);
}

Status addDshPatchEntry(const fs::path& path, const fs::path& hooks) {
  auto patch = readDshPatch(path);
  if (!patch) return patch.error();
  if (!patch->doc) {
    patch->doc = std::make_shared<yn::Node>();
    patch->doc->kind = yn::Kind::kDocument;
    patch->doc->content.push_back(yn::NewSequence());
  }
  auto seq = dshPatchSequence(path, *patch);
  if (!seq) return seq.error();
  yn::Node& list = **seq;
  // A list written as [] reads back in block style once it has an entry.
  if (list.content.empty()) list.style &= ~static_cast<unsigned>(yn::kFlow);
  yn::NodePtr entry = dshPatchEntryNode(hooks);
  bool replaced = false;
  for (yn::NodePtr& e : list.content) {
    if (isDshWispenElement(*e)) {
      entry->head_comment = e->head_comment;
      e = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) list.content.push_back(entry);
  return writeDshPatch(path, *patch->doc, list, patch->existed);
}

Result<bool> removeDshPatchEntry(const fs::path& path) {
  auto patch = readDshPatch(path);
  if (!patch) return patch.error();
  if (!patch->doc) return false;
  auto seq = dshPatchSequence(path, *patch);
  if (!seq) return seq.error();
  std::vector<yn::NodePtr> kept;
  for (const yn::NodePtr& e : (*seq)->content) {
    if (!isDshWispenElement(*e)) kept.push_back(e);
  }
  if (kept.size() == (*seq)->content.size()) return false;
  (*seq)->content = std::move(kept);
  if (auto st = writeDshPatch(path, *patch->doc, **seq, patch->existed); !st) return st.error();
  return true;
}

// ---- record steps ----

Status installDshHooks(const fs::path& hooks, const fs::path& program, const std::string& log,
                       const fs::path& config) {
  if (auto st = writeDshHooksFile(hooks, program, log, config); !st) return st;
  return addDshPatchEntry(dshPatchPathFor(hooks), hooks);
}

Status installDshHooksFileOnly(const fs::path& hooks, const fs::path& program,
                               const std::string& log, const fs::path& config) {
  if (auto st = writeDshHooksFile(hooks, program, log, config); !st) return st;
  auto removed = removeDshPatchEntry(dshPatchPathFor(hooks));
  if (!removed) return removed.error();
  return {};
}

Result<bool> removeDshHooks(const fs::path& hooks) {
  auto entry = removeDshPatchEntry(dshPatchPathFor(hooks));
  if (!entry) return entry.error();
  auto bytes = detail::readHookFile(hooks);
  if (bytes && !*bytes) return *entry;
  if (!dshHookFileIsWispens(hooks)) return *entry;
  if (auto st = detail::deleteHookFile(hooks); !st) return st.error();
  return true;
}

bool isDshInstalledAt(const fs::path& hooks) {
  return dshHasEndpointHooks(hooks) &&
         (dshPatchHasEntry(dshPatchPathFor(hooks)) || detail::dshHasPathMount(hooks));
}

Status installDshSkill(const fs::path& home) {
  const fs::path path = home / "skills" / "wispen-endpoint" / "SKILL.md";
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  if (*bytes && (*bytes)->find(kDshSkillMarker) == std::string::npos) {
    return errors::Errorf(
        "{} already exists and is not Wispen-managed; remove it or choose a different skill name "
        "before reinstalling",
        path.string());
  }
  if (auto st = sys::MkdirAll(path.parent_path(), 0755); !st) return st;
  return foreignfile::Write(path, kDshSkill, 0644);
}

Status removeDshSkill(const fs::path& home) {
  const fs::path dir = home / "skills" / "wispen-endpoint";
  const fs::path path = dir / "SKILL.md";
  auto bytes = detail::readHookFile(path);
  if (!bytes) return bytes.error();
  if (!*bytes || (*bytes)->find(kDshSkillMarker) == std::string::npos) return {};
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return errors::Errorf("remove {}: {}", path.string(), ec.message());
  fs::remove(dir, ec);  // only when empty; a failure is fine
  return {};
}

DshStatus dshStatusFromRuntime(const runtimeHookResult& r) {
  DshStatus s = detail::ownStatusFromResult<DshStatus, &DshStatus::HooksPath>(r);
  if (!s.HooksPath.empty()) s.PatchPath = dshPatchPathFor(s.HooksPath).string();
  return s;
}

}  // namespace

Result<fs::path> dshHomeDir(const Level& level) {
  if (level == kLevelProject) {
    return errors::New(
        "DeepSeek Harness has no project-scoped hook configuration: the hook bridge reads one "
        "process-level config chosen by the plugin tree, and the plugin tree is composed from the "
        "Harness home. Install at user scope, which covers every profile and every project on "
        "this machine");
  }
  if (!level.empty() && level != kLevelUser) return UnknownLevelError(level);
  const std::string env(sys::TrimSpace(sys::GetenvOr("DSH_HOME")));
  if (!env.empty()) return fs::path(env);
  auto home = UserHomeDir();
  if (!home) return home.error();
  return fs::path(*home) / ".dsh";
}

Result<fs::path> dshHooksPath(const Level& level) {
  auto home = dshHomeDir(level);
  if (!home) return home.error();
  return *home / kDshHooksFileName;
}

const runtimeHooks& DshRuntime() {
  static const runtimeHooks* const kRecord = new runtimeHooks{
      std::string(kDshName), dshHooksPath, installDshHooks, removeDshHooks, isDshInstalledAt};
  return *kRecord;
}

std::string EncodeDshStatus(const DshStatus& status) {
  detail::StatusWriter w;
  w.Bool("installed", status.Installed)
      .Bool("active", status.Active)
      .Text("binary_path", status.BinaryPath)
      .Text("hooks_path", status.HooksPath)
      .Text("patch_path", status.PatchPath)
      .Flag("path_mounted", status.PathMounted);
  if (status.Bridge) {
    w.Json().Key("bridge");
    detail::WriteDshBridgeReport(w.Json(), *status.Bridge);
  }
  return w.Text("message", status.Message).Take();
}

Result<DshStatus> InstallDsh(const Level& level, const std::string& log_path, bool user_mode) {
  auto hooks = dshHooksPath(level);
  if (!hooks) return hooks.error();
  DshBridgeReport report = InspectDshBridge(hooks->parent_path(), *hooks);
  if (!report.Ready) return DshBridgeUnavailableError{report}.ToError();
  const bool mounted = report.PathMounted();
  runtimeHooks record = DshRuntime();
  record.write = mounted ? installDshHooksFileOnly : installDshHooks;
  auto r = installRuntimeHooks(record, level, log_path, user_mode);
  if (!r) return r.error();
  if (auto st = installDshSkill(fs::path(r->SettingsPath).parent_path()); !st) return st.error();
  DshStatus s = dshStatusFromRuntime(*r);
  s.PathMounted = mounted;
  s.Bridge = std::move(report);
  s.Active = true;
  s.Message = s.Bridge->Summary();
  return s;
}

Result<DshStatus> UninstallDsh(const Level& level, const std::string& log_path, bool user_mode) {
  auto home = dshHomeDir(level);
  auto r = uninstallRuntimeHooks(DshRuntime(), level, log_path, user_mode);
  if (!r) return r.error();
  if (home) {
    if (auto st = removeDshSkill(*home); !st) return st.error();
  }
  DshStatus s = dshStatusFromRuntime(*r);
  s.BinaryPath.clear();
  return s;
}

DshStatus DshHookStatus(const Level& level, const std::string& log_path, bool user_mode) {
  DshStatus s = dshStatusFromRuntime(runtimeHookStatus(DshRuntime(), level, log_path, user_mode));
  if (s.HooksPath.empty()) return s;
  const fs::path hooks(s.HooksPath);
  DshBridgeReport report = InspectDshBridge(hooks.parent_path(), hooks);
  s.PathMounted = report.PathMounted();
  s.Active = s.Installed && report.Ready;
  if (s.Installed) s.Message = "DeepSeek Harness endpoint hooks are installed; " + report.Summary();
  s.Bridge = std::move(report);
  return s;
}

}  // namespace wispen::endpoint::hooks
