// Muse Code's own hook rules: its tool names say what they do, so an edit
// tool is one whose name has edit, write, create or patch in it.
#include "runtimes/muse/hook/muse_hook.h"

#include "internal/hookhandler/tool_rules.h"

namespace wispen::hookhandler {

const HookRules& MuseRules() {
  static const HookRules rules = {
      .is_file_edit_tool = namedEditTool,
  };
  return rules;
}

}  // namespace wispen::hookhandler
