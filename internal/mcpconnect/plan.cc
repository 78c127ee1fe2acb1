// Planning a connect: for every target, what its configuration holds now and
// what the apply step would do there, with the sentence the user sees.
#include <utility>

#include "internal/jsonc/jsonc.h"
#include "internal/mcpconnect/mcpconnect.h"
#include "internal/mcpconnect/mcpconnect_detail.h"

namespace wispen::mcpconnect {

namespace detail {

std::vector<jsonc::Field> desiredEntry(const Target& t, const json::Value& existing,
                                       const Options& o) {
  std::vector<jsonc::Field> fields = t.entry(o.URL, o.TokenEnv);
  if (!t.switchable) return fields;
  const json::Value* enabled = existing.is_object() ? existing.Find("enabled") : nullptr;
  if (enabled == nullptr || !enabled->is_bool()) return fields;
  for (auto& f : fields) {
    if (f.Key == "enabled") {
      f.Val = jsonc::Bool(enabled->AsBool());
      return fields;
    }
  }
  fields.push_back(jsonc::Field{"enabled", jsonc::Bool(enabled->AsBool())});
  return fields;
}

std::string conflictDetail(std::string_view requested, const inspection& in) {
  if (!in.url.empty() && !sameURL(in.url, requested)) {
    return fmt::format("an entry named {} points at {}", kServerName, in.url);
  }
  return fmt::format("an entry named {} exists that Wispen did not write", kServerName);
}

namespace {

Item planOne(const Target& t, const Manifest& m, const Options& o) {
  Item item;
  item.target = &t;
  item.Auth = o.auth();
  item.Method = "file";
  if (!t.Automatic) {
    item.action = std::string(kManual);
    item.Auth = "manual";
    item.Method.clear();
    item.Detail = "no confirmed MCP OAuth support; Wispen writes nothing";
    return item;
  }
  auto path = t.path(o.Home);
  if (!path) {
    item.action = std::string(kSkip);
    item.Detail = path.error().Message();
    return item;
  }
  item.Path = *path;
  if (!t.cli.empty()) {
    if (auto found = o.lookPath(t.cli)) {
      item.cliPath = *found;
      item.Method = t.cli + " CLI";
    }
  }
  auto in = inspect(item.Path, t);
  if (!in) {
    item.action = std::string(kSkip);
    item.Detail = in.error().Message();
    return item;
  }
  item.ExistingURL = in->url;
  const Record* rec = find(m, t.Name, item.Path);
  const bool own = rec != nullptr && in->present && sameURL(in->url, rec->URL);
  const bool wanted =
      in->present && normalizeValue(in->entry) ==
                         normalizeValue(jsonc::Normalize(jsonc::Ordered(desiredEntry(t, in->entry, o))));
  if (!o.TokenEnv.empty() && t.vscodeInputs && !in->inputMatches &&
      (rec == nullptr || rec->Auth != "token-env")) {
    if (o.Force) {
      item.action = std::string(kReplace);
      item.Detail = "an input named wispen-managed-token exists; --force replaces it";
    } else {
      item.action = std::string(kConflict);
      item.Detail =
          "an input named wispen-managed-token exists that Wispen did not write; pass --force to "
          "replace it";
    }
    return item;
  }
  if (in->present) {
    if (own && wanted && (!t.vscodeInputs || o.TokenEnv.empty() || in->hasInput)) {
      item.action = std::string(kPresent);
      item.Detail = "already configured by Wispen";
    } else if (own) {
      item.action = std::string(kUpdate);
      item.Detail = "Wispen's entry is updated to the requested URL and auth mode";
    } else if (wanted) {
      item.action = std::string(kPresent);
      item.Detail = "already configured outside Wispen; left as is";
    } else if (o.Force) {
      item.action = std::string(kReplace);
      item.Detail = conflictDetail(o.URL, *in) + "; --force replaces it";
    } else {
      item.action = std::string(kConflict);
      item.Detail = conflictDetail(o.URL, *in) + "; left alone (pass --force to replace it)";
    }
    return item;
  }
  item.action = std::string(kAdd);
  return item;
}

}  // namespace

}  // namespace detail

Result<std::vector<Item>> Plan(const std::vector<const Target*>& targets, const Options& options) {
  auto m = detail::loadManifest(options.Home);
  if (!m) return m.error();
  std::vector<Item> items;
  items.reserve(targets.size());
  for (const Target* t : targets) items.push_back(detail::planOne(*t, *m, options));
  return items;
}

}  // namespace wispen::mcpconnect
