#include "cmd/mcp/managed.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "cmd/cmd_detail.h"
#include "cmd/intel/text.h"
#include "internal/endpoint/harness/harness.h"
#include "internal/endpoint/lifecycle/logaccess.h"
#include "internal/jsonc/jsonc.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

namespace mm = mcpmanaged;

namespace {

constexpr uint64_t kMaxList = 1048576;

constexpr std::string_view kManagedHelpStart =
    "Push administrator-chosen remote MCP servers to every account on this machine, for Claude\n"
    "Code and Codex CLI, on macOS and Linux.\n"
    "\n"
    "Servers go into each runtime's machine-wide configuration, which adds to what people "
    "configure\n"
    "themselves rather than replacing it:\n"
    "\n";

constexpr std::string_view kManagedHelpEnd =
    "\n"
    "The server list is JSON:\n"
    "\n"
    "  {\"servers\": {\"docs\": {\"url\": \"https://docs.example.com/mcp\"},\n"
    "               \"tickets\": {\"url\": \"https://tickets.example.com/mcp\", \"headers\": "
    "{\"X-Team\": \"platform\"}}}}\n"
    "\n"
    "Only https servers are accepted, with literal header values: Claude Code takes nothing else "
    "for\n"
    "a managed server. Both files are readable by every account on the machine, so never put a\n"
    "personal credential in a header; use servers that sign in with OAuth or a shared, "
    "low-privilege\n"
    "value.";

using detail::joined;

namespace catalog = runtimes::catalog;

std::string displayName(std::string_view runtime) {
  auto r = catalog::FindPlatform(runtime);
  return r ? std::string(catalog::DisplayName(*r)) : std::string(runtime);
}

// The first command names of the runtimes that take managed servers, joined
// as a list in prose ("a and b", "a, b and c") or with `sep`.
std::string managedWords(std::string_view sep, bool prose) {
  const auto runtimes = mm::ManagedRuntimes();
  std::string out;
  for (size_t i = 0; i < runtimes.size(); ++i) {
    if (i > 0) out += prose && i + 1 == runtimes.size() ? std::string(" and ") : std::string(sep);
    out += catalog::Platform(runtimes[i]);
  }
  return out;
}

struct managedOptions {
  mm::Paths paths;
  std::vector<std::string> runtimes;
  bool dry_run = false;
};

errors::Result<managedOptions> mcpManagedOptions(const cli::Command& c, const mcpManagedEnv& env,
                                                 bool writes) {
  managedOptions o;
  auto paths = env.paths();
  if (!paths) return paths.error();
  o.paths = *paths;
  auto runtimes = mcpManagedRuntimes(c.LookupFlag("harness")->StringSlice());
  if (!runtimes) return runtimes.error();
  o.runtimes = *runtimes;
  const cli::Flag* dry = c.LookupFlag("dry-run");
  o.dry_run = dry != nullptr && dry->Bool();
  if (writes && !o.dry_run && !env.privileged()) {
    return Error(
        "pushing MCP servers writes machine-wide configuration; run this as root (for example "
        "with sudo)");
  }
  return o;
}

errors::Result<mm::Servers> readMCPManagedDeclaration(const cli::Command& c,
                                                      const std::string& file) {
  if (file.empty()) return Error("--file is required: a JSON server list, or - for standard input");
  errors::Result<std::string> data = std::string();
  if (file == "-") {
    data = sys::ReadFd(c.InFd() >= 0 ? c.InFd() : 0, "standard input", kMaxList + 1);
  } else {
    data = sys::ReadRegularFile(file, kMaxList + 1);
  }
  if (!data) {
    if (errors::Is(data.error(), sys::ErrTooLarge)) return Error("the server list is larger than 1 MiB");
    return data.error();
  }
  if (data->size() > kMaxList) return Error("the server list is larger than 1 MiB");
  return mm::ParseDeclaration(*data);
}

errors::Status printMCPManagedResults(cli::Command& c, const std::vector<mm::Result>& results,
                                      bool dry_run) {
  cli::Writer& out = c.OutOrStdout();
  std::vector<std::string> failed;
  for (const auto& r : results) {
    if (r.action == "failed") failed.push_back(r.runtime);
  }
  if (c.LookupFlag("json")->Bool()) {
    std::string list;
    for (const auto& r : results) {
      if (!list.empty()) list += ",";
      list += mm::EncodeResult(r, true);
    }
    auto doc = json::Parse("{\"dry_run\":" + std::string(dry_run ? "true" : "false") +
                           ",\"results\":[" + list + "]}");
    if (!doc) return doc.error();
    out.Write(json::Encode(*doc, json::WriteOptions{.indent = true, .keep_value_order = true}) +
              "\n");
  } else {
    if (dry_run) out.Write("Dry run: nothing was written.\n");
    std::vector<std::vector<std::string>> rows{{"RUNTIME", "ACTION", "SERVERS", "PATH"}};
    for (const auto& r : results) {
      const std::string servers =
          r.servers && !r.servers->empty() ? joined(*r.servers, ",") : std::string("-");
      rows.push_back({displayName(r.runtime), r.action, servers, r.path});
    }
    out.Write(alignedColumns(rows));
    for (const auto& r : results) {
      if (!r.detail.empty()) out.Write(fmt::format("{}: {}\n", displayName(r.runtime), r.detail));
    }
  }
  if (!failed.empty()) return errors::Errorf("could not update {}", joined(failed, ", "));
  return {};
}

void addManagedFlags(cli::Command& c, bool writes) {
  c.Flags().StringSlice(
      "harness", 0, {},
      fmt::format("Runtimes to act on: {} (default: {})", managedWords(", ", false),
                  mm::ManagedRuntimes().size() == 2 ? "both" : "all"));
  c.Flags().Bool("json", 0, false, "Print the result as JSON");
  if (writes) c.Flags().Bool("dry-run", 0, false, "Show what would change without writing anything");
}

std::unique_ptr<cli::Command> managedLeaf(std::string use, std::string short_help) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  c->args = cli::NoArgs();
  c->silence_usage = true;
  return c;
}

}  // namespace

errors::Result<std::vector<std::string>> mcpManagedRuntimes(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& raw : values) {
    std::string v(sys::TrimSpace(raw));
    std::transform(v.begin(), v.end(), v.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (v.empty()) continue;
    std::string id;
    const auto managed = mm::ManagedRuntimes();
    if (auto r = catalog::Find(v);
        r && std::find(managed.begin(), managed.end(), *r) != managed.end()) {
      id = std::string(catalog::Platform(*r));
    }
    if (id.empty()) {
      return errors::Errorf("unsupported --harness {}; managed MCP servers are pushed to {}",
                            jsonc::Quote(raw), managedWords(", ", true));
    }
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

mcpManagedEnv defaultMCPManagedEnv() {
  return {[] { return mm::DefaultPaths(endpoint::harness::RunningOS()); },
          [] { return endpoint::lifecycle::HasSystemPrivileges(); }};
}

std::unique_ptr<cli::Command> NewMCPManagedCommand(mcpManagedEnv env) {
  auto group = std::make_unique<cli::Command>(
      "managed", "Push MCP servers to every account on this machine (for MDM)");
  // Each runtime's writer says where its servers go.
  group->long_help = std::string(kManagedHelpStart);
  for (catalog::Runtime r : mm::ManagedRuntimes()) group->long_help += mm::ManagedHelp(r);
  group->long_help += kManagedHelpEnd;

  auto apply = managedLeaf("apply", "Make the pushed MCP servers exactly the given list");
  apply->long_help =
      "Make the pushed MCP servers exactly the given list. A server left out of the list is "
      "removed\n"
      "from the machine-wide configuration; servers people added themselves are never touched. "
      "Running\n"
      "it again with the same list changes nothing, so it is safe in a recurring MDM script.";
  apply->example =
      "  sudo wispen mcp managed apply --file /etc/wispen/mcp-servers.json\n"
      "  printf '%s' \"$SERVERS_JSON\" | sudo wispen mcp managed apply --file -";
  addManagedFlags(*apply, true);
  apply->Flags().String("file", 0, "", "JSON server list to push, or - for standard input (required)");
  apply->run = [env](cli::Command& c, const std::vector<std::string>&) -> errors::Status {
    auto servers = readMCPManagedDeclaration(c, c.LookupFlag("file")->String());
    if (!servers) return servers.error();
    auto o = mcpManagedOptions(c, env, true);
    if (!o) return o.error();
    return printMCPManagedResults(c, mm::Apply(*servers, o->paths, o->runtimes, o->dry_run),
                                  o->dry_run);
  };

  auto remove = managedLeaf("remove", "Remove every MCP server Wispen pushed");
  addManagedFlags(*remove, true);
  remove->run = [env](cli::Command& c, const std::vector<std::string>&) -> errors::Status {
    auto o = mcpManagedOptions(c, env, true);
    if (!o) return o.error();
    return printMCPManagedResults(c, mm::Apply({}, o->paths, o->runtimes, o->dry_run), o->dry_run);
  };

  auto status = managedLeaf("status", "Show the MCP servers Wispen pushed");
  addManagedFlags(*status, false);
  status->run = [env](cli::Command& c, const std::vector<std::string>&) -> errors::Status {
    auto o = mcpManagedOptions(c, env, false);
    if (!o) return o.error();
    const auto statuses = mm::Status(o->paths, o->runtimes);
    cli::Writer& out = c.OutOrStdout();
    if (c.LookupFlag("json")->Bool()) {
      std::string list;
      for (const auto& s : statuses) {
        if (!list.empty()) list += ",";
        list += mm::EncodeRuntimeStatus(s);
      }
      auto doc = json::Parse("{\"runtimes\":[" + list + "]}");
      if (!doc) return doc.error();
      out.Write(json::Encode(*doc, json::WriteOptions{.indent = true, .keep_value_order = true}) +
                "\n");
      return {};
    }
    for (size_t i = 0; i < statuses.size(); ++i) {
      const auto& s = statuses[i];
      if (i > 0) out.Write("\n");
      out.Write(fmt::format("{} ({})\n", displayName(s.runtime), s.path));
      if (!s.error.empty()) {
        out.Write(fmt::format("  error: {}\n", s.error));
        continue;
      }
      if (s.servers.empty()) out.Write("  no servers pushed by Wispen\n");
      for (const auto& p : s.servers) out.Write(fmt::format("  {}  {}\n", p.name, p.url));
      for (const auto& w : s.warnings) out.Write(fmt::format("  warning: {}\n", w));
    }
    return {};
  };

  group->AddCommand(std::move(apply));
  group->AddCommand(std::move(remove));
  group->AddCommand(std::move(status));
  return group;
}

}  // namespace wispen::cmd
