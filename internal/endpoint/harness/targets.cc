#include "internal/endpoint/harness/targets.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {

namespace {

namespace catalog = runtimes::catalog;

void AddOnce(std::vector<std::string>& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

}  // namespace

std::string normalizeHarnessKey(std::string_view text) {
  std::string key(sys::TrimSpace(text));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return key;
}

FoundTarget normalizeEndpointTarget(std::string_view text) {
  std::string key = normalizeHarnessKey(text);
  auto r = catalog::FindLowered(key);
  if (!r) return {};
  const catalog::Descriptor& d = catalog::Describe(*r);
  if (!d.hook_only_alias.empty() && key == d.hook_only_alias) {
    return {std::string(d.hook_target), std::string(kTargetHook), true};
  }
  if (!d.otlp_target.empty()) return {std::string(d.otlp_target), std::string(kTargetOTLP), true};
  if (!d.hook_target.empty()) return {std::string(d.hook_target), std::string(kTargetHook), true};
  return {};
}

std::pair<std::string, bool> normalizeHookTarget(std::string_view text) {
  std::string key = normalizeHarnessKey(text);
  auto r = catalog::FindLowered(key);
  if (!r || catalog::HookTarget(*r).empty()) return {"", false};
  // A name of the runtime's OTLP target alone names no hook target.
  bool otlp_only = false;
  catalog::ForEachName(catalog::Describe(*r).otlp_only_aliases,
                       [&](std::string_view name) { otlp_only = otlp_only || name == key; });
  if (otlp_only) return {"", false};
  return {std::string(catalog::HookTarget(*r)), true};
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = sys::TrimSpace(text.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> splitHarnessCSV(std::string_view text) {
  if (sys::TrimSpace(text).empty()) return {};
  return splitCSV(text);
}

std::string EncodeResolvedTargets(const ResolvedTargets& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("otlp");
  w.BeginArray();
  for (const std::string& n : r.otlp) w.String(n);
  w.EndArray();
  w.Key("hooks");
  w.BeginArray();
  for (const std::string& n : r.hooks) w.String(n);
  w.EndArray();
  w.Key("skipped");
  w.BeginArray();
  for (const skippedEndpointTarget& s : r.skipped) {
    w.BeginObject();
    w.Key("name");
    w.String(s.Name);
    w.Key("reason");
    w.String(s.Reason);
    w.EndObject();
  }
  w.EndArray();
  w.Key("auto");
  w.Bool(r.auto_selected);
  w.EndObject();
  return w.Take();
}

Result<ResolvedTargets> splitEndpointTargets(const std::vector<std::string>& names) {
  ResolvedTargets out;
  for (const std::string& item : names) {
    FoundTarget t = normalizeEndpointTarget(item);
    if (!t.found) {
      if (sys::TrimSpace(item).empty()) continue;
      return errors::Errorf("unsupported harness {}", textquote::Quote(item));
    }
    if (t.kind == kTargetHook) {
      AddOnce(out.hooks, t.name);
    } else {
      AddOnce(out.otlp, t.name);
      auto r = catalog::FindLowered(normalizeHarnessKey(t.name));
      if (r && catalog::Describe(*r).otlp_brings_hooks) AddOnce(out.hooks, catalog::HookTarget(*r));
    }
  }
  return out;
}

Result<ResolvedTargets> resolveEndpointTargets(std::string_view selection,
                                               const std::vector<Harness>& harnesses) {
  std::vector<std::string> items = splitHarnessCSV(selection);
  if (items.size() == 1 && normalizeHarnessKey(items[0]) == "all") {
    ResolvedTargets out;
    catalog::ForEach([&](const catalog::Descriptor& d) {
      if (!d.otlp_target.empty()) AddOnce(out.otlp, d.otlp_target);
      if (!d.hook_target.empty()) AddOnce(out.hooks, d.hook_target);
    });
    return out;
  }
  if (items.size() == 1 && normalizeHarnessKey(items[0]) == "auto") {
    ResolvedTargets out;
    out.auto_selected = true;
    for (const Harness& h : harnesses) {
      if (!h.Detected) continue;
      auto r = catalog::Find(h.Name);
      const catalog::Descriptor* d = r ? &catalog::Describe(*r) : nullptr;
      if (d != nullptr && !d->auto_skip.empty()) {
        out.skipped.push_back({h.DisplayName, std::string(d->auto_skip)});
        continue;
      }
      if (d == nullptr || (d->otlp_target.empty() && d->hook_target.empty())) {
        out.skipped.push_back({h.DisplayName, "no automatic installer is registered"});
        continue;
      }
      if (!d->otlp_target.empty()) AddOnce(out.otlp, d->otlp_target);
      if (!d->hook_target.empty()) AddOnce(out.hooks, d->hook_target);
    }
    return out;
  }
  return splitEndpointTargets(items);
}

Result<std::vector<std::string>> canonicalHookTargets(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& item : names) {
    auto [name, found] = normalizeHookTarget(item);
    if (!found) {
      if (sys::TrimSpace(item).empty()) continue;
      return errors::Errorf("unsupported hook harness {}", textquote::Quote(item));
    }
    AddOnce(out, name);
  }
  return out;
}

const std::vector<std::string>& HookTargetNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    catalog::ForEach([&](const catalog::Descriptor& d) {
      if (!d.hook_target.empty()) AddOnce(out, d.hook_target);
    });
    return out;
  }();
  return names;
}

std::vector<std::string> AllHookTargets(std::string_view level) {
  // The targets in their hook_all_order; those whose hooks come with the
  // endpoint install have none and are left out.
  std::vector<const catalog::Descriptor*> rows;
  catalog::ForEach([&](const catalog::Descriptor& d) {
    if (d.hook_target.empty() || d.hook_outside_all || d.hook_all_order == 0) return;
    if (level == "project" && d.user_scope_only) return;
    rows.push_back(&d);
  });
  std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
    return a->hook_all_order < b->hook_all_order;
  });
  std::vector<std::string> out;
  for (const catalog::Descriptor* d : rows) AddOnce(out, d->hook_target);
  return out;
}

}  // namespace wispen::endpoint::harness
