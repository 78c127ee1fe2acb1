// MCP server definitions found in configuration files, described without
// their secrets, their launch packages, and the test for this system's own
// installation in a file.
#include <algorithm>
#include <tuple>

#include "internal/endpoint/inventory/inventory_detail.h"
#include "internal/endpoint/inventory/toml_detail.h"
#include "internal/sessionfs/sessionfs.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/yaml/tree.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"

namespace wispen::endpoint::inventory {

void MCPServer::RecordPackage(const launchpkg::Package& pkg) {
  if (pkg.Private) {
    Package.clear();
    PackageRegistry = "private";
    PrivatePackage = pkg.Ref;
  } else {
    Package = pkg.Ref;
    PackageRegistry = "public";
    PrivatePackage.clear();
  }
}

namespace detail {
namespace {

using Servers = std::vector<MCPServer>;

struct Walk {
  const contentOptions& options;
  const candidate& row;
};

bool isMCPServerBlockKey(std::string_view key) {
  return key == "mcp" || key == "mcpServers" || key == "mcp_servers";
}

bool looksLikeServerDefinition(const json::Value& v) {
  if (!v.is_object()) return false;
  for (std::string_view k : {"command", "args", "env", "url", "transport"}) {
    if (v.Find(k)) return true;
  }
  return false;
}

std::vector<std::string> mapKeys(const json::Value* v) {
  std::vector<std::string> keys;
  if (!v || !v->is_object()) return keys;
  for (const json::Member& m : v->members()) keys.push_back(m.key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::vector<std::string> valuesForEnvKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> safe;
  for (const std::string& k : keys) {
    if (!morvellanobserve::secretKeyName(k).first) safe.push_back(k);
  }
  return safe;
}

std::string lastElement(std::string_view command) {
  while (!command.empty() && command.back() == '/') command.remove_suffix(1);
  if (auto slash = command.rfind('/'); slash != std::string_view::npos) {
    command = command.substr(slash + 1);
  }
  return std::string(command);
}

std::string textMember(const json::Value& def, std::string_view key) {
  const json::Value* v = def.Find(key);
  return v && v->is_string() ? v->text() : std::string();
}

MCPServer serverFromDefinition(const Walk& w, const std::string& name, const json::Value& def) {
  const std::string command = textMember(def, "command");
  const std::string url = textMember(def, "url");
  const std::vector<std::string> env_names = mapKeys(def.Find("env"));
  json::Value redacted = redactStructured(def);

  MCPServer s;
  s.Runtime = w.row.runtime;
  s.SourcePath = w.row.path;
  s.SourceScope = w.row.scope;
  s.ServerName = name;
  s.ServerNameHash = hashString(name);
  s.SourcePathHash = hashString(w.row.path);
  s.Transport = inferTransport(def, url, command);
  s.CommandPresent = !command.empty();
  if (!command.empty()) {
    s.CommandName = lastElement(command);
    s.CommandNameHash = hashString(s.CommandName);
  }
  if (const json::Value* args = def.Find("args"); args && args->is_array()) {
    s.ArgsCount = static_cast<int64_t>(args->items().size());
  }
  s.URLPresent = !url.empty();
  s.EnvKeys = valuesForEnvKeys(env_names);
  s.EnvKeyCount = static_cast<int64_t>(env_names.size());
  s.DefinitionHash = "sha256:" + canonicalHash(redacted);
  s.ParserStatus = "ok";
  s.Redaction = w.options.mode;
  if (w.options.include) s.Definition = redacted;
  s.Launch = std::move(redacted);
  return s;
}

void serversFromBlock(const Walk& w, const json::Value& block, Servers& out) {
  if (!block.is_object()) return;
  for (const json::Member& entry : block.members()) {
    if (!entry.value.is_object()) continue;
    if (looksLikeServerDefinition(entry.value)) {
      out.push_back(serverFromDefinition(w, entry.key, entry.value));
      continue;
    }
    // A group of definitions; groups do not nest further.
    for (const json::Member& inner : entry.value.members()) {
      if (inner.value.is_object() && looksLikeServerDefinition(inner.value)) {
        out.push_back(serverFromDefinition(w, inner.key, inner.value));
      }
    }
  }
}

void serversFromNestedMCPBlocks(const Walk& w, const json::Value& v, Servers& out, int depth);

void serversFromProjects(const Walk& w, const json::Value& projects, Servers& out, int depth) {
  for (const json::Member& entry : projects.members()) {
    Servers found;
    serversFromNestedMCPBlocks(w, entry.value, found, depth + 1);
    if (!entry.key.empty() && entry.key[0] == '/') {
      for (MCPServer& s : found) {
        if (s.projectDirs.empty()) s.projectDirs = {entry.key};
      }
    }
    for (MCPServer& s : found) out.push_back(std::move(s));
  }
}

void serversFromNestedMCPBlocks(const Walk& w, const json::Value& v, Servers& out, int depth) {
  // The readers bound nesting; this guard only keeps a hand-built value from
  // recursing without end.
  if (depth > 512) return;
  if (v.is_object()) {
    for (const json::Member& entry : v.members()) {
      if (entry.key == "projects" && entry.value.is_object()) {
        serversFromProjects(w, entry.value, out, depth);
        continue;
      }
      if (isMCPServerBlockKey(entry.key)) serversFromBlock(w, entry.value, out);
      serversFromNestedMCPBlocks(w, entry.value, out, depth + 1);
    }
  } else if (v.is_array()) {
    for (const json::Value& item : v.items()) serversFromNestedMCPBlocks(w, item, out, depth + 1);
  }
}

Servers serversFromMap(const Walk& w, const json::Value& root) {
  Servers out;
  serversFromNestedMCPBlocks(w, root, out, 0);
  if (const json::Value* servers = root.Find("servers")) serversFromBlock(w, *servers, out);
  return dedupeServers(std::move(out));
}

errors::Result<json::Value> parseDocument(std::string_view bytes, const std::string& mode) {
  errors::Result<json::Value> doc = json::Value();
  if (mode == "json") {
    doc = json::Parse(bytes);
  } else if (mode == "toml") {
    doc = parseTOMLDocument(bytes);
  } else {
    auto tree = yaml::ParseYaml(bytes);
    if (!tree) {
      // A file without a document (empty, or only comments) holds no servers.
      if (tree.error().Message() == "yaml: document is empty") return json::Value::Object();
      return tree.error();
    }
    doc = yaml::YamlToJson(*tree);
  }
  if (!doc) return doc.error();
  if (doc->is_null()) return json::Value::Object();
  if (!doc->is_object()) {
    return errors::Errorf("{}: the document's top level is a {}, not a map", mode,
                          json::KindName(doc->kind()));
  }
  return doc;
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

std::string inferTransport(const json::Value& definition, std::string_view url,
                           std::string_view command) {
  if (const json::Value* t = definition.Find("transport"); t && t->is_string()) {
    std::string lower = t->text();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "sse" || lower == "http" || lower == "stdio" || lower == "websocket") return lower;
  }
  std::string u(url);
  for (char& c : u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.starts_with("ws://") || u.starts_with("wss://")) return "websocket";
  if (contains(u, "sse")) return "sse";
  if (u.starts_with("http://") || u.starts_with("https://")) return "http";
  return command.empty() ? "unknown" : "stdio";
}

std::vector<std::string> mergeDirs(std::vector<std::string> a, const std::vector<std::string>& b) {
  for (const std::string& d : b) {
    if (std::find(a.begin(), a.end(), d) == a.end()) a.push_back(d);
  }
  std::sort(a.begin(), a.end());
  return a;
}

std::vector<MCPServer> dedupeServers(std::vector<MCPServer> servers) {
  std::vector<MCPServer> out;
  std::map<std::string, size_t> seen;
  for (MCPServer& s : servers) {
    std::string key = s.Runtime;
    key += '\0';
    key += s.SourcePathHash;
    key += '\0';
    key += s.ServerNameHash;
    key += '\0';
    key += s.DefinitionHash;
    auto [it, fresh] = seen.emplace(std::move(key), out.size());
    if (!fresh) {
      MCPServer& first = out[it->second];
      first.projectDirs = mergeDirs(std::move(first.projectDirs), s.projectDirs);
      continue;
    }
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const MCPServer& a, const MCPServer& b) {
    return std::tie(a.Runtime, a.SourcePathHash, a.ServerNameHash, a.DefinitionHash) <
           std::tie(b.Runtime, b.SourcePathHash, b.ServerNameHash, b.DefinitionHash);
  });
  return out;
}

errors::Result<std::vector<MCPServer>> parseMCPServers(std::string_view bytes,
                                                       const contentOptions& options,
                                                       const candidate& row) {
  if (row.format == "metadata_only") return std::vector<MCPServer>{};
  if (row.format != "json" && row.format != "toml" && row.format != "yaml") {
    return errors::Errorf("unsupported config format \"{}\"", row.format);
  }
  auto doc = parseDocument(bytes, row.format);
  if (!doc) return doc.error();
  return serversFromMap(Walk{options, row}, *doc);
}

bool wispenManaged(std::string_view bytes, const candidate& row) {
  auto runtime = runtimes::catalog::Find(row.runtime);
  if (!runtime) return false;
  harness::InventoryParts parts = PartsOf(*runtime);
  return parts.managed != nullptr && parts.managed(bytes);
}

void resolvePackages(std::vector<MCPServer>& servers, const std::string& home,
                     const std::optional<launchpkg::RegistryEnv>& env, const Resolver& resolver) {
  if (servers.empty()) return;
  launchpkg::RegistryEnv re;
  if (env) {
    re = *env;
  } else {
    re.System = true;
  }
  re.Home = home;
  std::vector<launchpkg::Query> queries;
  queries.reserve(servers.size());
  for (const MCPServer& s : servers) queries.push_back({s.Launch, s.projectDirs});

  Resolver use = resolver;
  if (!use && !sessionfs::Confined(home)) {
    use = [](const launchpkg::RegistryEnv& e, const std::vector<launchpkg::Query>& q)
        -> errors::Result<std::vector<launchpkg::Answer>> { return launchpkg::ResolveAll(e, q); };
  }
  if (use) {
    auto answers = use(re, queries);
    if (answers && answers->size() == servers.size()) {
      for (size_t i = 0; i < servers.size(); ++i) {
        if ((*answers)[i].OK) servers[i].RecordPackage((*answers)[i].package);
      }
      return;
    }
  }
  // Without the registry configuration no launched package is reported as
  // public.
  for (MCPServer& s : servers) {
    std::string command = textMember(s.Launch, "command");
    std::vector<std::string> args;
    if (const json::Value* list = s.Launch.Find("args"); list && list->is_array()) {
      for (const json::Value& item : list->items()) {
        if (item.is_string()) args.push_back(item.text());
      }
    }
    if (auto pkg = launchpkg::FromCommand(command, args)) {
      pkg->Private = true;
      s.RecordPackage(*pkg);
    }
  }
}

}  // namespace detail
}  // namespace wispen::endpoint::inventory
