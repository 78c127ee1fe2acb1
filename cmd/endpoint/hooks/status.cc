// `wispen endpoint hooks status`: each selected target's status record, as
// text blocks in selection order (with what the runtime's channels miss) or
// as one JSON object keyed by target.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/hooks/targets.h"
#include "internal/endpoint/hooks/targets/targets.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

namespace {

namespace hooks = endpoint::hooks;

namespace catalog = runtimes::catalog;

const char* TF(bool b) { return b ? "true" : "false"; }

// One target's block: its status line, the message and its extra lines.
std::string StatusBlock(const std::string& target, const json::Value& record) {
  const catalog::Runtime runtime = *hooks::TargetRuntime(target);
  const hooks::TargetOps* ops = hooks::Ops(runtime);
  const bool installed = hooks::RecordFlag(record, "installed");
  const std::string path = hooks::RecordText(record, hookStatusPathKey(target));
  std::string out =
      std::string(catalog::Describe(runtime).hook_label) + ": installed=" + TF(installed);
  if (ops != nullptr && ops->status_fields) {
    out += ops->status_fields(record, path);
  } else {
    out += " path=" + path;
  }
  out += "\n" + hooks::RecordText(record, "message") + "\n";
  if (ops != nullptr && ops->status_extra) out += ops->status_extra(record);
  if (std::string note = catalog::ChannelGapsNote(runtime); !note.empty()) {
    out += "  " + note + "\n";
  }
  return out;
}

Status runEndpointHooksStatus(cli::Command& c, const std::vector<std::string>&) {
  auto targets = hookTargets(c);
  if (!targets) return targets.error();
  runtimelog::config::Config cfg = loadOrDefaultConfig(c);
  const std::string& level = c.LookupFlag("level")->String();
  // --all leaves out the targets whose hooks come with the endpoint install;
  // the status still shows them when they are in place.
  if (c.LookupFlag("all")->Bool()) {
    std::vector<std::string> outside;
    catalog::ForEach([&](const catalog::Descriptor& d) {
      if (d.hook_target.empty() || !d.hook_outside_all) return;
      const std::string t(d.hook_target);
      if (std::find(targets->begin(), targets->end(), t) != targets->end()) return;
      auto record = json::Parse(hooks::TargetStatusRecord(t, level, cfg.log_path, cfg.user_mode));
      if (record && hooks::RecordFlag(*record, "installed")) outside.push_back(t);
    });
    targets->insert(targets->begin(), outside.begin(), outside.end());
  }
  std::vector<std::string> order;
  std::map<std::string, json::Value> records;
  for (const std::string& t : *targets) {
    std::string name(sys::TrimSpace(t));
    if (name.empty()) continue;
    if (!hooks::TargetRuntime(name)) {
      return errors::Errorf("unsupported hook harness {}", textquote::Quote(t));
    }
    auto parsed = json::Parse(hookStatusRecord(name, level, cfg.log_path, cfg.user_mode));
    json::Value record = parsed ? std::move(*parsed) : json::Value::Object();
    // A file of the runtime's that does not parse answers not installed: the
    // message says which file and where, so the status does not look clean.
    if (auto broken = hooks::BrokenTargetFile(name, level, cfg.log_path, cfg.user_mode)) {
      record.Set("message", json::Value::String(broken->Message()));
    }
    if (records.find(name) == records.end()) order.push_back(name);
    records[name] = std::move(record);
  }
  cli::Writer& out = c.OutOrStdout();
  if (c.LookupFlag("json")->Bool()) {
    json::Value all = json::Value::Object();
    for (const auto& [name, record] : records) all.Set(name, record);
    out.Write(json::Encode(all, {.keep_value_order = true}) + "\n");
    return {};
  }
  for (const std::string& name : order) out.Write(StatusBlock(name, records.at(name)));
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewEndpointHooksStatusCommand() {
  auto c = std::make_unique<cli::Command>("status", "Show endpoint hook integration status");
  c->args = cli::ArbitraryArgs();
  c->silence_usage = true;
  addEndpointModeFlags(*c);
  c->Flags().String("harness", 0, defaultHookHarness(), "Comma-separated hook harnesses");
  c->Flags().String("level", 0, "user", "Hook install level: user or project");
  c->Flags().Bool("json", 0, false, "Print status as JSON");
  c->Flags().Bool("all", 0, false, "Show all supported hook harnesses");
  c->run = runEndpointHooksStatus;
  return c;
}

}  // namespace wispen::cmd
