// The two runtimes: Claude Code's drop-in, wholly Wispen's, is written, kept
// or deleted; Codex CLI's shared file is edited table by table, only the
// tables that carry Wispen's marker are replaced, and the edit is proved on
// the parsed trees before it is written.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/jsonc/jsonc.h"
#include "internal/mcpmanaged/managed.h"
#include "internal/mcpmanaged/managed_detail.h"
#include "internal/tomledit/tomledit.h"
#include "lib/json/writer.h"
#include "runtimes/catalog/catalog.h"
#include "lib/sys/sys.h"
#include "lib/toml/toml.h"

namespace wispen::mcpmanaged {

namespace {
using runtimes::catalog::Runtime;

// A runtime's word in the results and in `--harness`: its hook target.
std::string RuntimeWord(Runtime r) { return std::string(runtimes::catalog::HookTarget(r)); }
}  // namespace

namespace detail {

namespace {

constexpr std::string_view kTable = "mcp_servers";

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

bool plainServerHeader(const tomledit::HeaderLine& h, std::string_view name) {
  return h.ok && !h.array && h.path.size() == 2 && h.path[0] == kTable && h.path[1] == name;
}

std::string stripTrailing(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r' || s[end - 1] == '\n')) {
    --end;
  }
  return std::string(s.substr(0, end));
}

std::vector<std::string> splitKeepingBreaks(std::string_view text) {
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

json::Value tableOf(const json::Value& v) { return v.is_object() ? v : json::Value::Object(); }

void dropEmptyServers(json::Value& v) {
  const json::Value* t = v.Find(kTable);
  if (t != nullptr && t->is_object() && t->size() == 0) v.Erase(kTable);
}

json::Value serverTree(const Server& s) {
  json::Value t = json::Value::Object();
  t.Set("url", json::Value::String(s.url));
  if (!s.headers.empty()) {
    json::Value h = json::Value::Object();
    for (const auto& [k, v] : s.headers) h.Set(k, json::Value::String(v));
    t.Set("http_headers", std::move(h));
  }
  return t;
}

}  // namespace

std::string renderClaude(const Servers& servers) {
  json::Writer w(json::WriteOptions{.indent = true});
  w.BeginObject();
  w.Key("managedMcpServers");
  w.BeginObject();
  for (const auto& name : Names(servers)) {
    const Server& s = servers.at(name);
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

std::string codexBlock(std::string_view key, const Server& s, std::string_view eol) {
  std::string out = "[" + std::string(kTable) + "." + std::string(key) + "]" + std::string(eol);
  out += std::string(kMarker) + std::string(eol);
  out += "url = " + jsonc::Quote(s.url) + std::string(eol);
  if (!s.headers.empty()) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : s.headers) parts.push_back(jsonc::Quote(k) + " = " + jsonc::Quote(v));
    out += "http_headers = { " + joined(parts, ", ") + " }" + std::string(eol);
  }
  return out;
}

std::vector<std::string> codexOwned(std::string_view text) {
  std::vector<std::string> owned;
  std::optional<std::string> current;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    auto h = tomledit::Header(line);
    if (h.ok) {
      current.reset();
      if (!h.array && h.path.size() == 2 && h.path[0] == kTable) current = h.path[1];
    } else if (current && sys::TrimSpace(line) == kMarker) {
      owned.push_back(*current);
      current.reset();
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::sort(owned.begin(), owned.end());
  return owned;
}

std::pair<std::string, bool> removeOwnedTable(std::string_view text, std::string_view name) {
  const std::vector<std::string> lines = splitKeepingBreaks(text);
  size_t start = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (plainServerHeader(tomledit::Header(lines[i]), name)) {
      start = i;
      break;
    }
  }
  if (start == lines.size()) return {std::string(text), false};
  size_t end = lines.size();
  for (size_t i = start + 1; i < lines.size(); ++i) {
    auto h = tomledit::Header(lines[i]);
    if (!h.ok) continue;
    const bool deeper = h.path.size() >= 3 && h.path[0] == kTable && h.path[1] == name;
    if (!deeper) {
      end = i;
      break;
    }
  }
  const bool to_end = end == lines.size();
  for (size_t i = end; i > start + 1; --i) {
    std::string_view t = sys::TrimSpace(lines[i - 1]);
    if (!t.empty() && t.front() != '#') break;
    if (!t.empty() && t != kMarker) end = i - 1;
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

errors::Result<json::Value> parseTOML(std::string_view text) {
  if (sys::TrimSpace(text).empty()) return json::Value::Object();
  return toml::Decode(text);
}

json::Value normalizeValue(const json::Value& v) {
  auto back = json::Parse(json::Encode(v));
  if (!back) return v;
  return std::move(*back);
}

errors::Status verifyCodex(const json::Value& old_tree, std::string_view new_text,
                           const std::vector<std::string>& owned,
                           const std::vector<std::string>& written, const Servers& servers) {
  auto parsed = parseTOML(new_text);
  if (!parsed) return errors::Errorf("Wispen's edit would not parse ({})", parsed.error());
  json::Value expected = tableOf(normalizeValue(old_tree));
  if (json::Value* t = expected.Find(kTable); t != nullptr && t->is_object()) {
    for (const auto& name : owned) t->Erase(name);
  }
  if (!written.empty()) {
    json::Value* t = expected.Find(kTable);
    if (t == nullptr || !t->is_object()) {
      expected.Set(std::string(kTable), json::Value::Object());
      t = expected.Find(kTable);
    }
    for (const auto& key : written) {
      t->Set(key, normalizeValue(serverTree(servers.at(key.substr(4)))));
    }
  }
  json::Value actual = tableOf(normalizeValue(*parsed));
  dropEmptyServers(expected);
  dropEmptyServers(actual);
  if (normalizeValue(expected) != normalizeValue(actual)) {
    return Error(
        "Wispen's edit would have changed more than its own servers; the file was left unchanged");
  }
  return {};
}

errors::Result<codexPlan> planCodex(std::string_view current, const Servers& servers) {
  auto tree = parseTOML(current);
  if (!tree) return errors::Errorf("not valid TOML ({})", tree.error());
  const json::Value* table = tree->Find(kTable);
  if (table != nullptr && !table->is_object()) {
    return errors::Errorf("{} is not a table", jsonc::Quote(kTable));
  }
  const std::vector<std::string> owned = codexOwned(current);
  const std::string eol = tomledit::LineEnding(current, "\n");
  std::string text(current);
  for (const auto& name : owned) {
    auto [next, found] = removeOwnedTable(text, name);
    if (!found) return errors::Errorf("Wispen's [{}.{}] table could not be removed", kTable, name);
    text = std::move(next);
  }
  if (!owned.empty()) {
    text = stripTrailing(text);
    if (!text.empty()) text += eol;
  }
  codexPlan plan;
  std::vector<std::string> blocks;
  for (const auto& name : Names(servers)) {
    const std::string key = "org-" + name;
    const bool mine = std::find(owned.begin(), owned.end(), key) != owned.end();
    if (table != nullptr && table->Find(key) != nullptr && !mine) {
      plan.conflicts.push_back(key);
      continue;
    }
    plan.written.push_back(key);
    blocks.push_back(codexBlock(key, servers.at(name), eol));
  }
  if (!blocks.empty()) {
    const std::string all = joined(blocks, eol);
    const std::string stripped = stripTrailing(text);
    text = stripped.empty() ? all : stripped + eol + eol + all;
  }
  if (auto st = verifyCodex(*tree, text, owned, plan.written, servers); !st) return st.error();
  plan.text = std::move(text);
  return plan;
}

Result applyClaude(const Servers& servers, const Paths& paths, bool dry_run) {
  Result r;
  r.runtime = RuntimeWord(Runtime::kClaudeCode);
  r.path = paths.ClaudeDropInPath;
  auto failed = [&r](Error e) {
    r.action = "failed";
    r.servers.reset();
    r.detail = e.Message();
    r.Err = std::move(e);
    return r;
  };
  auto file = readSystemFile(paths.ClaudeDropInPath);
  if (!file) return failed(file.error());
  if (!servers.empty()) {
    const std::string text = renderClaude(servers);
    r.servers = Names(servers);
    if (file->exists && file->content == text) {
      r.action = "unchanged";
      return r;
    }
    if (!dry_run) {
      if (auto st = writeSystemFile(paths.ClaudeDropInPath, text); !st) return failed(st.error());
    }
    r.action = "write";
    return r;
  }
  if (!file->exists) {
    r.action = "absent";
    return r;
  }
  if (!dry_run && ::unlink(paths.ClaudeDropInPath.c_str()) != 0 && errno != ENOENT) {
    return failed(sys::ErrnoError(errno, "remove", paths.ClaudeDropInPath));
  }
  r.action = "remove";
  return r;
}

Result applyCodex(const Servers& servers, const Paths& paths, bool dry_run) {
  Result r;
  r.runtime = RuntimeWord(Runtime::kCodexCli);
  r.path = paths.CodexConfigPath;
  auto failed = [&r](Error e) {
    r.action = "failed";
    r.servers.reset();
    r.conflicts.clear();
    r.detail = e.Message();
    r.Err = std::move(e);
    return r;
  };
  auto file = readSystemFile(paths.CodexConfigPath);
  if (!file) return failed(file.error());
  auto plan = planCodex(file->content, servers);
  if (!plan) return failed(errors::Errorf("{}: {}", paths.CodexConfigPath, plan.error()));
  r.servers = plan->written;
  r.conflicts = plan->conflicts;
  if (!r.conflicts.empty()) {
    r.detail = fmt::format("{} already has {} that Wispen did not write; left alone",
                           paths.CodexConfigPath, joined(r.conflicts, ", "));
  }
  if (plan->text == file->content) {
    r.action = plan->written.empty() && codexOwned(file->content).empty() ? "absent" : "unchanged";
    return r;
  }
  r.action = plan->written.empty() ? "remove" : "write";
  if (!dry_run) {
    // Another writer of the shared file must not lose its change.
    if (auto st = writeSystemFile(paths.CodexConfigPath, plan->text, *file); !st) {
      return failed(st.error());
    }
  }
  return r;
}

RuntimeStatus claudeStatus(const Paths& paths) {
  RuntimeStatus s;
  s.runtime = RuntimeWord(Runtime::kClaudeCode);
  s.path = paths.ClaudeDropInPath;
  auto file = readSystemFile(paths.ClaudeDropInPath);
  if (!file) {
    s.error = file.error().Message();
    return s;
  }
  if (file->exists) {
    auto doc = json::Parse(file->content);
    const json::Value* list = doc && doc->is_object() ? doc->Find("managedMcpServers") : nullptr;
    if (!doc || !doc->is_object() || (list != nullptr && !list->is_object() && !list->is_null())) {
      s.error = fmt::format("{} is not valid JSON ({})", paths.ClaudeDropInPath,
                            doc ? std::string("not a managed-settings object") : doc.error().Message());
      return s;
    }
    if (list != nullptr && list->is_object()) {
      for (const auto& m : list->members()) {
        const json::Value* u = m.value.is_object() ? m.value.Find("url") : nullptr;
        s.servers.push_back({m.key, u != nullptr && u->is_string() ? u->text() : ""});
      }
      std::sort(s.servers.begin(), s.servers.end(),
                [](const Pushed& a, const Pushed& b) { return a.name < b.name; });
    }
  }
  if (!paths.ClaudeProfilePath.empty() && !s.servers.empty() &&
      ::access(paths.ClaudeProfilePath.c_str(), F_OK) == 0) {
    s.warnings.push_back(
        "a configuration profile delivers Claude Code managed preferences (" +
        paths.ClaudeProfilePath +
        "); Claude Code then ignores managed-settings files, including Wispen's, unless that "
        "profile sets managedSourcesBehavior to \"merge\"");
  }
  return s;
}

RuntimeStatus codexStatus(const Paths& paths) {
  RuntimeStatus s;
  s.runtime = RuntimeWord(Runtime::kCodexCli);
  s.path = paths.CodexConfigPath;
  auto file = readSystemFile(paths.CodexConfigPath);
  if (!file) {
    s.error = file.error().Message();
    return s;
  }
  auto tree = parseTOML(file->content);
  if (!tree) {
    s.error = fmt::format("{} is not valid TOML ({})", paths.CodexConfigPath, tree.error());
    return s;
  }
  const json::Value* table = tree->Find(kTable);
  for (const auto& name : codexOwned(file->content)) {
    const json::Value* entry = table != nullptr ? table->Find(name) : nullptr;
    const json::Value* u = entry != nullptr && entry->is_object() ? entry->Find("url") : nullptr;
    s.servers.push_back({name, u != nullptr && u->is_string() ? u->text() : ""});
  }
  if (!s.servers.empty() && !paths.CodexAllowlistPath.empty()) {
    auto allow = readSystemFile(paths.CodexAllowlistPath);
    if (allow && allow->exists) {
      auto parsed = parseTOML(allow->content);
      if (parsed && parsed->Find(kTable) != nullptr) {
        s.warnings.push_back(paths.CodexAllowlistPath +
                             " has an [mcp_servers] allowlist; Codex disables every server it does "
                             "not list, pushed ones included");
      }
    }
  }
  return s;
}

}  // namespace detail

namespace {
bool wants(const std::vector<std::string>& runtimes, std::string_view id) {
  return runtimes.empty() || std::find(runtimes.begin(), runtimes.end(), id) != runtimes.end();
}
}  // namespace

std::vector<Result> Apply(const Servers& servers, const Paths& paths,
                          const std::vector<std::string>& runtimes, bool dry_run) {
  std::vector<Result> out;
  if (wants(runtimes, RuntimeWord(Runtime::kClaudeCode))) out.push_back(detail::applyClaude(servers, paths, dry_run));
  if (wants(runtimes, RuntimeWord(Runtime::kCodexCli))) out.push_back(detail::applyCodex(servers, paths, dry_run));
  return out;
}

std::vector<RuntimeStatus> Status(const Paths& paths, const std::vector<std::string>& runtimes) {
  std::vector<RuntimeStatus> out;
  if (wants(runtimes, RuntimeWord(Runtime::kClaudeCode))) out.push_back(detail::claudeStatus(paths));
  if (wants(runtimes, RuntimeWord(Runtime::kCodexCli))) out.push_back(detail::codexStatus(paths));
  return out;
}

}  // namespace wispen::mcpmanaged
