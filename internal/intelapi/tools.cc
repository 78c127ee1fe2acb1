#include "internal/intelapi/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "lib/http/http.h"
#include "lib/json/mapping.h"

namespace wispen::intelapi {
namespace {

json::Value Str(std::string_view s) { return json::Value::String(std::string(s)); }

json::Value Obj(std::vector<std::pair<std::string, json::Value>> members) {
  json::Value v = json::Value::Object();
  for (auto& [k, m] : members) v.Set(std::move(k), std::move(m));
  return v;
}

json::Value QueryText(std::string_view description) {
  json::Value v = Obj({{"type", Str("string")},
                       {"minLength", json::Value::Int(1)},
                       {"maxLength", json::Value::Int(static_cast<int64_t>(kMaxQuery))}});
  if (!description.empty()) v.Set("description", Str(description));
  return v;
}

json::Value KindEnum(std::string_view description) {
  json::Value v = Obj({{"type", Str("string")},
                       {"enum", json::Value::Array({Str("mcp"), Str("skill")})}});
  if (!description.empty()) v.Set("description", Str(description));
  return v;
}

// The host name of the default origin, as the lookup description names it.
std::string DefaultHost() {
  auto url = http::ParseUrl(DefaultOrigin());
  if (!url) return std::string(DefaultOrigin());
  return url->host;
}

std::string JoinNames(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

// The raw JSON of an argument, parsed; nullopt when absent or null.
std::optional<json::Value> Present(const Args& args, std::string_view name) {
  auto it = args.find(std::string(name));
  if (it == args.end()) return std::nullopt;
  auto v = json::Parse(it->second);
  if (!v) return json::Value::Object();  // unreadable: neither a string nor a number
  if (v->is_null()) return std::nullopt;
  return std::move(*v);
}

Args MembersOf(const json::Value& object) {
  Args out;
  for (const json::Member& m : object.members()) out[m.key] = json::Marshal(m.value);
  return out;
}

}  // namespace

std::vector<ToolSpec> Tools(std::string_view lookup_name, std::string_view artifact_name,
                            std::string_view check_name) {
  std::vector<ToolSpec> tools;

  ToolSpec lookup;
  lookup.Name = std::string(lookup_name);
  lookup.Title = "Look Up MCP Server or Skill";
  lookup.Description =
      "Look up an MCP server or agent skill in Wispen Intel, a free public index of what MCP and "
      "skill registries list, with a security verdict for each analyzed one. Use it before "
      "installing, adding or running an MCP server or skill. q is a GitHub URL or owner/repo, a "
      "package (npm:<name>, pypi:<name>, @scope/name), a name, or an entity key. Each result has "
      "a risk (high, medium, low, benign, or unchecked), a coverage (complete or partial: whether "
      "the analysis covered enough to stand behind the risk) and guidance to follow: do not "
      "install a high one, get the user's explicit go-ahead before a medium one, show the user "
      "the findings of a low one, and tell the user when coverage is partial, which is never a "
      "clearance. No results means it has never been checked, never that it is safe. Sends only "
      "q to " +
      DefaultHost() + ".";
  lookup.Properties["q"] = QueryText(
      "GitHub URL, owner/repo, npm:<name>, pypi:<name>, @scope/name, a name, or an entity key.");
  lookup.Properties["kind"] = KindEnum("Only MCP servers or only skills.");
  lookup.Properties["limit"] = Obj({{"type", Str("integer")},
                                    {"minimum", json::Value::Int(1)},
                                    {"maximum", json::Value::Int(kMaxLookupLimit)},
                                    {"default", json::Value::Int(10)},
                                    {"description", Str("Results to return.")}});
  lookup.Required = {"q"};
  tools.push_back(std::move(lookup));

  ToolSpec artifact;
  artifact.Name = std::string(artifact_name);
  artifact.Title = "Get MCP Server or Skill Verdict";
  artifact.Description =
      fmt::format("Get one MCP server or skill from Wispen Intel in full, by the entity_key {} or "
                  "{} returned: ",
                  lookup_name, check_name) +
      "its verdict with risk and coverage reasons and findings, the model that analyzed it, "
      "repository lineage (renamed, transferred, hijackable), package advisories, risky linked "
      "repositories, "
      "and a sample of what its code calls, runs and installs. Show the user the findings before "
      "they decide on a medium or low one.";
  artifact.Properties["key"] =
      QueryText("Entity key, such as mcp:<owner>/<repo> or skill:<owner>/<repo>#<dir>.");
  artifact.Required = {"key"};
  tools.push_back(std::move(artifact));

  ToolSpec check;
  check.Name = std::string(check_name);
  check.Title = "Check MCP Servers and Skills";
  check.Description =
      fmt::format("Check up to {} MCP servers and skills against Wispen Intel in one call, each "
                  "named like {}'s q, for example everything a project's MCP config and skills "
                  "directory list. ",
                  kMaxCheckItems, lookup_name) +
      fmt::format("Each comes back matched (with its risk, coverage and guidance), ambiguous (no "
                  "artifact, or several, have exactly that name: check one of the candidates by "
                  "entity_key with {}), or not_found (never checked, not safe). Nothing sent is "
                  "stored.",
                  artifact_name);
  json::Value item_object = Obj({{"type", Str("object")},
                                 {"properties", Obj({{"q", QueryText("")}, {"kind", KindEnum("")}})},
                                 {"required", json::Value::Array({Str("q")})},
                                 {"additionalProperties", json::Value::Bool(false)}});
  check.Properties["artifacts"] =
      Obj({{"type", Str("array")},
           {"minItems", json::Value::Int(1)},
           {"maxItems", json::Value::Int(static_cast<int64_t>(kMaxCheckItems))},
           {"description", Str("Artifacts to check: strings, or {q, kind} objects.")},
           {"items", Obj({{"anyOf", json::Value::Array({QueryText(""), std::move(item_object)})}})}});
  check.Required = {"artifacts"};
  tools.push_back(std::move(check));
  return tools;
}

Result<Args> ArgsFromMap(const std::map<std::string, json::Value>& values) {
  Args out;
  for (const auto& [name, value] : values) out[name] = json::Marshal(value);
  return out;
}

errors::Status onlyKeys(const Args& args, const std::vector<std::string_view>& allowed) {
  for (const auto& [name, raw] : args) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return InputError(fmt::format("{} is not an argument here; use {}", name, JoinNames(allowed)));
    }
  }
  return {};
}

Result<std::string> queryArg(const Args& args, std::string_view name) {
  auto v = Present(args, name);
  if (!v) return InputError(fmt::format("{} is required", name));
  if (!v->is_string()) return InputError(fmt::format("{} must be a string", name));
  return validateQuery(name, v->text());
}

Result<std::string> kindArg(const Args& args, std::string_view name) {
  auto v = Present(args, name);
  if (!v) return std::string();
  if (!v->is_string() || !ValidateKind(v->text())) {
    return InputError(fmt::format("{} must be mcp or skill", name));
  }
  return v->text();
}

Result<LookupArgs> ParseLookupArgs(const Args& args) {
  if (auto s = onlyKeys(args, {"q", "kind", "limit"}); !s) return s.error();
  LookupArgs out;
  auto q = queryArg(args, "q");
  if (!q) return q.error();
  out.Q = std::move(*q);
  auto kind = kindArg(args, "kind");
  if (!kind) return kind.error();
  out.Kind = std::move(*kind);
  if (auto limit = Present(args, "limit")) {
    std::optional<double> d = limit->is_number() ? limit->AsDouble() : std::nullopt;
    if (!d || !std::isfinite(*d) || std::floor(*d) != *d || *d < 1 || *d > kMaxLookupLimit) {
      return InputError(fmt::format("limit must be an integer from 1 to {}", kMaxLookupLimit));
    }
    out.Limit = static_cast<int64_t>(*d);
  }
  return out;
}

Result<std::string> ParseArtifactArgs(const Args& args) {
  if (auto s = onlyKeys(args, {"key"}); !s) return s.error();
  auto key = queryArg(args, "key");
  if (!key) return key.error();
  if (auto s = validateKey(*key); !s) return s.error();
  return key;
}

Result<std::vector<CheckItem>> ParseCheckArgs(const Args& args) {
  if (auto s = onlyKeys(args, {"artifacts"}); !s) return s.error();
  auto list = Present(args, "artifacts");
  if (!list) return InputError("artifacts is required: a list of strings or {q, kind} objects");
  if (!list->is_array() || list->items().empty()) {
    return InputError("artifacts must be a non-empty list of strings or {q, kind} objects");
  }
  if (list->items().size() > kMaxCheckItems) {
    return InputError(fmt::format("artifacts accepts at most {} entries, got {}", kMaxCheckItems,
                                  list->items().size()));
  }
  std::vector<CheckItem> out;
  for (size_t i = 0; i < list->items().size(); ++i) {
    const json::Value& item = list->items()[i];
    if (item.is_null() || item.is_string()) {
      auto q = validateQuery(fmt::format("artifacts[{}]", i), item.is_null() ? "" : item.text());
      if (!q) return q.error();
      out.push_back({std::move(*q), ""});
      continue;
    }
    if (!item.is_object()) {
      return InputError(fmt::format("artifacts[{}] must be a string or a {{q, kind}} object", i));
    }
    Args members = MembersOf(item);
    if (auto s = onlyKeys(members, {"q", "kind"}); !s) {
      return InputError(fmt::format("artifacts[{}]: {}", i, s.error().Message()));
    }
    auto q = queryArg(members, "q");
    if (!q) return InputError(fmt::format("artifacts[{}].{}", i, q.error().Message()));
    auto kind = kindArg(members, "kind");
    if (!kind) return InputError(fmt::format("artifacts[{}].{}", i, kind.error().Message()));
    out.push_back({std::move(*q), std::move(*kind)});
  }
  return out;
}

}  // namespace wispen::intelapi
