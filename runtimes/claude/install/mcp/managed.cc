#include "runtimes/claude/install/mcp/managed.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

#ifndef WISPEN_CLAUDE_DROPIN_NAME
#define WISPEN_CLAUDE_DROPIN_NAME "50-wispen-mcp.json"
#endif

namespace wispen::runtimes::claude::install::mcp {

namespace {

// Its word in the results and in `--harness`: its hook target.
std::string ClaudeManagedWord() {
  return std::string(catalog::HookTarget(catalog::Runtime::kClaudeCode));
}

}  // namespace

mcpmanaged::RuntimePaths ManagedPaths(std::string_view os) {
  mcpmanaged::RuntimePaths p;
  if (os == "linux") {
    p.config = std::string("/etc/claude-code/managed-settings.d/") + WISPEN_CLAUDE_DROPIN_NAME;
  } else if (os == "darwin") {
    p.config = std::string("/Library/Application Support/ClaudeCode/managed-settings.d/") +
               WISPEN_CLAUDE_DROPIN_NAME;
    p.policy = "/Library/Managed Preferences/com.anthropic.claudecode.plist";
  }
  return p;
}

std::string RenderManaged(const mcpmanaged::Servers& servers) {
  json::Writer w(json::WriteOptions{.indent = true});
  w.BeginObject();
  w.Key("managedMcpServers");
  w.BeginObject();
  for (const auto& name : mcpmanaged::Names(servers)) {
    const mcpmanaged::Server& s = servers.at(name);
    w.Key(name);
    w.BeginObject();
    w.Key("type");
    w.String("http");
    w.Key("url");
    w.String(s.url);
    if (!s.headers.empty()) {
      w.Key("headers");
      w.BeginObject();
      for (const auto& [k, v] : s.headers) {
        w.Key(k);
        w.String(v);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return w.Take() + "\n";
}

mcpmanaged::Result ApplyManaged(const mcpmanaged::Servers& servers,
                                const mcpmanaged::RuntimePaths& paths, bool dry_run) {
  mcpmanaged::Result r;
  r.runtime = ClaudeManagedWord();
  r.path = paths.config;
  auto file = mcpmanaged::ReadSystemFile(paths.config);
  if (!file) return mcpmanaged::Failed(std::move(r), file.error());
  if (!servers.empty()) {
    const std::string text = RenderManaged(servers);
    r.servers = mcpmanaged::Names(servers);
    if (file->exists && file->content == text) {
      r.action = "unchanged";
      return r;
    }
    if (!dry_run) {
      if (auto st = mcpmanaged::WriteSystemFile(paths.config, text); !st) {
        return mcpmanaged::Failed(std::move(r), st.error());
      }
    }
    r.action = "write";
    return r;
  }
  if (!file->exists) {
    r.action = "absent";
    return r;
  }
  if (!dry_run && ::unlink(paths.config.c_str()) != 0 && errno != ENOENT) {
    return mcpmanaged::Failed(std::move(r), sys::ErrnoError(errno, "remove", paths.config));
  }
  r.action = "remove";
  return r;
}

mcpmanaged::RuntimeStatus ManagedStatus(const mcpmanaged::RuntimePaths& paths) {
  mcpmanaged::RuntimeStatus s;
  auto file = mcpmanaged::ReadStatusFile(s, ClaudeManagedWord(), paths.config);
  if (!file) return s;
  if (file->exists) {
    auto doc = json::Parse(file->content);
    const json::Value* list = doc && doc->is_object() ? doc->Find("managedMcpServers") : nullptr;
    if (!doc || !doc->is_object() || (list != nullptr && !list->is_object() && !list->is_null())) {
      s.error =
          fmt::format("{} is not valid JSON ({})", paths.config,
                      doc ? std::string("not a managed-settings object") : doc.error().Message());
      return s;
    }
    if (list != nullptr && list->is_object()) {
      for (const auto& m : list->members()) {
        const json::Value* u = m.value.is_object() ? m.value.Find("url") : nullptr;
        s.servers.push_back({m.key, u != nullptr && u->is_string() ? u->text() : ""});
      }
      std::sort(
          s.servers.begin(), s.servers.end(),
          [](const mcpmanaged::Pushed& a, const mcpmanaged::Pushed& b) { return a.name < b.name; });
    }
  }
  if (!paths.policy.empty() && !s.servers.empty() && ::access(paths.policy.c_str(), F_OK) == 0) {
    s.warnings.push_back(
        "a configuration profile delivers Claude Code managed preferences (" + paths.policy +
        "); Claude Code then ignores managed-settings files, including Wispen's, unless that "
        "profile sets managedSourcesBehavior to \"merge\"");
  }
  return s;
}

}  // namespace wispen::runtimes::claude::install::mcp
