// VS Code's own hook rules: its tool names say what they do, so an edit
// tool is one whose name has edit, write, create or patch in it. Copilot CLI
// reads the same folder of hook files (~/.copilot/hooks) and runs VS Code's
// hooks too: a call it runs is Copilot CLI's, recorded by Copilot CLI's own
// hooks where they are installed beside these, else read as Copilot CLI's.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/logging/logging.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/vscode/hook/vscode_hook.h"

namespace wispen::hookhandler {

namespace {

namespace catalog = runtimes::catalog;

bool RegularFile(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether Copilot CLI's own hooks file is in the user's folder (moved by
// its configuration variable) or the project's.
bool CopilotHooksBeside(const json::Value& payload) {
  // Read through the catalogue's accessors: the descriptor table is not
  // linked into the hook handler.
  std::filesystem::path user;
  if (std::string moved(sys::TrimSpace(
          sys::GetenvOr(catalog::ConfigDirEnv(catalog::Runtime::kCopilotCli))));
      !moved.empty()) {
    // The user file's path below the configuration folder.
    std::string_view rel = catalog::UserHookFile(catalog::Runtime::kCopilotCli);
    rel.remove_prefix(std::min(rel.size(), rel.find('/') + 1));
    user = std::filesystem::path(moved) / std::string(rel);
  } else if (std::string home = logging::HomeDir(); !home.empty()) {
    user = std::filesystem::path(home) /
           std::string(catalog::UserHookFile(catalog::Runtime::kCopilotCli));
  }
  if (!user.empty() && RegularFile(user)) return true;
  const std::string cwd = detail::StringMember(payload, "cwd");
  return !cwd.empty() &&
         RegularFile(std::filesystem::path(cwd) /
                     std::string(catalog::ProjectHookFile(catalog::Runtime::kCopilotCli)));
}

std::string_view VSCodeHooksRunBy(const json::Value& payload) {
  // Copilot CLI marks the processes it starts.
  if (sys::TrimSpace(sys::GetenvOr("COPILOT_CLI")).empty()) return {};
  if (CopilotHooksBeside(payload)) return "-";
  return catalog::Platform(catalog::Runtime::kCopilotCli);
}

}  // namespace

const HookRules& VSCodeRules() {
  static const HookRules rules = {
      .is_file_edit_tool = namedEditTool,
      .hooks_run_by = VSCodeHooksRunBy,
  };
  return rules;
}

}  // namespace wispen::hookhandler
