#include "pkg/morvellanobserve/capture/runtime_helpers.h"

#include <filesystem>
#include <system_error>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/logfile/logfile.h"
#include "pkg/morvellanobserve/text/text_detail.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::morvellanobserve {

namespace {

namespace fs = std::filesystem;
using detail::TrimSpace;

}  // namespace

bool IsAntigravityUserInput(std::string_view source, std::string_view type) {
  return detail::ToLowerAscii(type) == "user_input" ||
         detail::ToLowerAscii(source) == "user_explicit";
}

std::string AntigravityPrompt(std::string_view content) {
  constexpr std::string_view kOpen = "<USER_REQUEST>";
  constexpr std::string_view kClose = "</USER_REQUEST>";
  size_t open = content.find(kOpen);
  if (open == std::string_view::npos) return std::string(TrimSpace(content));
  std::string_view rest = content.substr(open + kOpen.size());
  size_t close = rest.find(kClose);
  if (close != std::string_view::npos) rest = rest.substr(0, close);
  return std::string(TrimSpace(rest));
}

std::string AntigravityToolAction(std::string_view name) {
  std::string n = detail::TrimLower(name);
  for (std::string_view x : {"list_dir", "view_file", "grep_search", "find_by_name"}) {
    if (n == x) return "file.read";
  }
  for (std::string_view x : {"edit_file", "write_file", "apply_patch", "write_to_file",
                             "replace_file_content", "multi_replace_file_content"}) {
    if (n == x) return "file.modified";
  }
  if (n == "run_command") return "command.executed";
  auto has = [&](std::string_view s) { return n.find(s) != std::string::npos; };
  if (has("mcp")) return "mcp.tool_invoked";
  if (has("shell") || has("terminal") || has("command")) return "command.executed";
  if (has("read")) return "file.read";
  if (has("edit") || has("write") || has("create") || has("patch")) return "file.modified";
  return "";
}

std::string AntigravityToolPath(const json::Value& args) {
  for (std::string_view key :
       {"TargetFile", "AbsolutePath", "DirectoryPath", "SearchPath", "SearchDirectory"}) {
    const json::Value* v = args.Find(key);
    if (v != nullptr && v->is_string() && !TrimSpace(v->text()).empty()) return v->text();
  }
  return "";
}

std::string RuntimeConfigDir(runtimes::catalog::Runtime runtime, std::string_view home) {
  std::string env;
  namespace catalog = runtimes::catalog;
  catalog::ForEachName(catalog::ConfigDirEnv(runtime), [&](std::string_view name) {
    if (env.empty() && !name.empty()) env = std::string(sys::TrimSpace(sys::GetenvOr(name)));
  });
  if (!env.empty()) return env;
  const std::string_view folder = runtimes::catalog::HomeConfigDir(runtime);
  if (folder.empty() || sys::TrimSpace(home).empty()) return "";
  return sys::JoinPathText(std::string(home), folder);
}

bool TranscriptInStore(std::string_view store, std::string_view transcript) {
  if (store.empty()) return false;
  fs::path s{std::string(store)};
  fs::path t{std::string(transcript)};
  if (PathWithin(t, s)) return true;
  std::error_code ec;
  fs::path real_store = fs::canonical(s, ec);
  if (ec) return false;
  fs::path dir = t.parent_path();
  fs::path real_dir = fs::canonical(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) real_dir = dir;
  return PathWithin(real_dir / t.filename(), real_store);
}

bool IsWispenOnlyAction(std::string_view action) {
  std::string a = detail::TrimLower(action);
  for (std::string_view x :
       {"proxy.bypassed", "session.shared", "proxy.chat_unrecorded", "session.commit_linked",
        "gateway.call_unrecorded", "session.share_requested", "git.hook_budget_exceeded",
        "gateway.history_unverified"}) {
    if (a == x) return true;
  }
  return false;
}

}  // namespace wispen::morvellanobserve
