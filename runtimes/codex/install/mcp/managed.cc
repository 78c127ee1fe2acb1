#include "runtimes/codex/install/mcp/managed.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>

#include "internal/jsonc/jsonc.h"
#include "internal/tomledit/tomledit.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/toml/toml.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::runtimes::codex::install::mcp {

namespace {

// Its word in the results and in `--harness`: its hook target.
std::string CodexManagedWord() {
  return std::string(catalog::HookTarget(catalog::Runtime::kCodexCli));
}

constexpr std::string_view kCodexServersTable = "mcp_servers";

std::string JoinedCodexText(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

bool PlainCodexServerHeader(const tomledit::HeaderLine& h, std::string_view name) {
  return h.ok && !h.array && h.path.size() == 2 && h.path[0] == kCodexServersTable &&
         h.path[1] == name;
}

std::string StripCodexTrailing(std::string_view s) {
  size_t end = s.size();
  while (end > 0 &&
         (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r' || s[end - 1] == '\n')) {
    --end;
  }
  return std::string(s.substr(0, end));
}

std::vector<std::string> SplitCodexLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

json::Value CodexTableOf(const json::Value& v) { return v.is_object() ? v : json::Value::Object(); }

void DropEmptyCodexServers(json::Value& v) {
  const json::Value* t = v.Find(kCodexServersTable);
  if (t != nullptr && t->is_object() && t->size() == 0) v.Erase(kCodexServersTable);
}

json::Value CodexServerTree(const mcpmanaged::Server& s) {
  json::Value t = json::Value::Object();
  t.Set("url", json::Value::String(s.url));
  if (!s.headers.empty()) {
    json::Value h = json::Value::Object();
    for (const auto& [k, v] : s.headers) h.Set(k, json::Value::String(v));
    t.Set("http_headers", std::move(h));
  }
  return t;
}

errors::Result<json::Value> ParseCodexTOML(std::string_view text) {
  if (sys::TrimSpace(text).empty()) return json::Value::Object();
  return toml::Decode(text);
}

json::Value NormalizeCodexValue(const json::Value& v) {
  auto back = json::Parse(json::Encode(v));
  if (!back) return v;
  return std::move(*back);
}

errors::Status VerifyCodexEdit(const json::Value& old_tree, std::string_view new_text,
                               const std::vector<std::string>& owned,
                               const std::vector<std::string>& written,
                               const mcpmanaged::Servers& servers) {
  auto parsed = ParseCodexTOML(new_text);
  if (!parsed) return errors::Errorf("Wispen's edit would not parse ({})", parsed.error());
  json::Value expected = CodexTableOf(NormalizeCodexValue(old_tree));
  if (json::Value* t = expected.Find(kCodexServersTable); t != nullptr && t->is_object()) {
    for (const auto& name : owned) t->Erase(name);
  }
  if (!written.empty()) {
    json::Value* t = expected.Find(kCodexServersTable);
    if (t == nullptr || !t->is_object()) {
      expected.Set(std::string(kCodexServersTable), json::Value::Object());
      t = expected.Find(kCodexServersTable);
    }
    for (const auto& key : written) {
      t->Set(key, NormalizeCodexValue(CodexServerTree(servers.at(key.substr(4)))));
    }
  }
  json::Value actual = CodexTableOf(NormalizeCodexValue(*parsed));
  DropEmptyCodexServers(expected);
  DropEmptyCodexServers(actual);
  if (NormalizeCodexValue(expected) != NormalizeCodexValue(actual)) {
    return Error(
        "Wispen's edit would have changed more than its own servers; the file was left unchanged");
  }
  return {};
}

}  // namespace

mcpmanaged::RuntimePaths ManagedPaths(std::string_view os) {
  mcpmanaged::RuntimePaths p;
  if (os == "linux" || os == "darwin") {
    p.config = "/etc/codex/config.toml";
    p.policy = "/etc/codex/requirements.toml";
  }
  return p;
}

std::string ManagedBlock(std::string_view key, const mcpmanaged::Server& s, std::string_view eol) {
  std::string out =
      "[" + std::string(kCodexServersTable) + "." + std::string(key) + "]" + std::string(eol);
  out += std::string(kManagedMarker) + std::string(eol);
  out += "url = " + jsonc::Quote(s.url) + std::string(eol);
  if (!s.headers.empty()) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : s.headers) parts.push_back(jsonc::Quote(k) + " = " + jsonc::Quote(v));
    out += "http_headers = { " + JoinedCodexText(parts, ", ") + " }" + std::string(eol);
  }
  return out;
}

std::vector<std::string> ManagedOwned(std::string_view text) {
  std::vector<std::string> owned;
  std::optional<std::string> current;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    auto h = tomledit::Header(line);
    if (h.ok) {
      current.reset();
      if (!h.array && h.path.size() == 2 && h.path[0] == kCodexServersTable) current = h.path[1];
    } else if (current && sys::TrimSpace(line) == kManagedMarker) {
      owned.push_back(*current);
      current.reset();
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::sort(owned.begin(), owned.end());
  return owned;
}

std::pair<std::string, bool> RemoveOwnedTable(std::string_view text, std::string_view name) {
  const std::vector<std::string> lines = SplitCodexLines(text);
  size_t start = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (PlainCodexServerHeader(tomledit::Header(lines[i]), name)) {
      start = i;
      break;
    }
  }
  if (start == lines.size()) return {std::string(text), false};
  size_t end = lines.size();
  for (size_t i = start + 1; i < lines.size(); ++i) {
    auto h = tomledit::Header(lines[i]);
    if (!h.ok) continue;
    const bool deeper = h.path.size() >= 3 && h.path[0] == kCodexServersTable && h.path[1] == name;
    if (!deeper) {
      end = i;
      break;
    }
  }
  const bool to_end = end == lines.size();
  for (size_t i = end; i > start + 1; --i) {
    std::string_view t = sys::TrimSpace(lines[i - 1]);
    if (!t.empty() && t.front() != '#') break;
    if (!t.empty() && t != kManagedMarker) end = i - 1;
  }
  std::vector<std::string> kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(start));
  kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
  if (to_end) {
    while (!kept.empty() && sys::TrimSpace(kept.back()).empty()) kept.pop_back();
  }
  std::string out;
  for (const auto& l : kept) out += l;
  return {out, true};
}

errors::Result<ManagedPlan> PlanManaged(std::string_view current,
                                        const mcpmanaged::Servers& servers) {
  auto tree = ParseCodexTOML(current);
  if (!tree) return errors::Errorf("not valid TOML ({})", tree.error());
  const json::Value* table = tree->Find(kCodexServersTable);
  if (table != nullptr && !table->is_object()) {
    return errors::Errorf("{} is not a table", jsonc::Quote(kCodexServersTable));
  }
  const std::vector<std::string> owned = ManagedOwned(current);
  const std::string eol = tomledit::LineEnding(current, "\n");
  std::string text(current);
  for (const auto& name : owned) {
    auto [next, found] = RemoveOwnedTable(text, name);
    if (!found)
      return errors::Errorf("Wispen's [{}.{}] table could not be removed", kCodexServersTable,
                            name);
    text = std::move(next);
  }
  if (!owned.empty()) {
    text = StripCodexTrailing(text);
    if (!text.empty()) text += eol;
  }
  ManagedPlan plan;
  std::vector<std::string> blocks;
  for (const auto& name : mcpmanaged::Names(servers)) {
    const std::string key = "org-" + name;
    const bool mine = std::find(owned.begin(), owned.end(), key) != owned.end();
    if (table != nullptr && table->Find(key) != nullptr && !mine) {
      plan.conflicts.push_back(key);
      continue;
    }
    plan.written.push_back(key);
    blocks.push_back(ManagedBlock(key, servers.at(name), eol));
  }
  if (!blocks.empty()) {
    const std::string all = JoinedCodexText(blocks, eol);
    const std::string stripped = StripCodexTrailing(text);
    text = stripped.empty() ? all : stripped + eol + eol + all;
  }
  if (auto st = VerifyCodexEdit(*tree, text, owned, plan.written, servers); !st) return st.error();
  plan.text = std::move(text);
  return plan;
}

mcpmanaged::Result ApplyManaged(const mcpmanaged::Servers& servers,
                                const mcpmanaged::RuntimePaths& paths, bool dry_run) {
  mcpmanaged::Result r;
  r.runtime = CodexManagedWord();
  r.path = paths.config;
  auto file = mcpmanaged::ReadSystemFile(paths.config);
  if (!file) return mcpmanaged::Failed(std::move(r), file.error());
  auto plan = PlanManaged(file->content, servers);
  if (!plan) {
    return mcpmanaged::Failed(std::move(r), errors::Errorf("{}: {}", paths.config, plan.error()));
  }
  r.servers = plan->written;
  r.conflicts = plan->conflicts;
  if (!r.conflicts.empty()) {
    r.detail = fmt::format("{} already has {} that Wispen did not write; left alone", paths.config,
                           JoinedCodexText(r.conflicts, ", "));
  }
  if (plan->text == file->content) {
    r.action =
        plan->written.empty() && ManagedOwned(file->content).empty() ? "absent" : "unchanged";
    return r;
  }
  r.action = plan->written.empty() ? "remove" : "write";
  if (!dry_run) {
    // Another writer of the shared file must not lose its change.
    if (auto st = mcpmanaged::WriteSystemFile(paths.config, plan->text, *file); !st) {
      return mcpmanaged::Failed(std::move(r), st.error());
    }
  }
  return r;
}

mcpmanaged::RuntimeStatus ManagedStatus(const mcpmanaged::RuntimePaths& paths) {
  mcpmanaged::RuntimeStatus s;
  auto file = mcpmanaged::ReadStatusFile(s, CodexManagedWord(), paths.config);
  if (!file) return s;
  auto tree = ParseCodexTOML(file->content);
  if (!tree) {
    s.error = fmt::format("{} is not valid TOML ({})", paths.config, tree.error());
    return s;
  }
  const json::Value* table = tree->Find(kCodexServersTable);
  for (const auto& name : ManagedOwned(file->content)) {
    const json::Value* entry = table != nullptr ? table->Find(name) : nullptr;
    const json::Value* u = entry != nullptr && entry->is_object() ? entry->Find("url") : nullptr;
    s.servers.push_back({name, u != nullptr && u->is_string() ? u->text() : ""});
  }
  if (!s.servers.empty() && !paths.policy.empty()) {
    auto allow = mcpmanaged::ReadSystemFile(paths.policy);
    if (allow && allow->exists) {
      auto parsed = ParseCodexTOML(allow->content);
      if (parsed && parsed->Find(kCodexServersTable) != nullptr) {
        s.warnings.push_back(paths.policy +
                             " has an [mcp_servers] allowlist; Codex disables every server it does "
                             "not list, pushed ones included");
      }
    }
  }
  return s;
}

}  // namespace wispen::runtimes::codex::install::mcp
