// The collector's component listing, its capabilities and the check that it
// has every component the rendered configuration names.
#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/endpoint/collector/collector.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/yaml/tree.h"

namespace wispen::endpoint::collector {

namespace {

using yaml::YamlNode;

constexpr size_t kMaxListingBytes = 1 << 20;

wispen::Status ParseKindList(const YamlNode* n, std::string_view key, std::vector<std::string>& out) {
  if (n == nullptr || n->kind == YamlNode::Kind::kNull) return {};
  if (n->kind != YamlNode::Kind::kSequence) {
    return errors::Errorf("components: {} is not a list", key);
  }
  for (const auto& item : n->items) {
    if (item.kind == YamlNode::Kind::kNull) {
      out.emplace_back();
      continue;
    }
    if (item.kind != YamlNode::Kind::kMap) {
      return errors::Errorf("components: an entry of {} is not a map", key);
    }
    std::string name;
    if (const YamlNode* v = item.Find("name"); v && v->kind != YamlNode::Kind::kNull) {
      if (v->kind != YamlNode::Kind::kScalar) {
        return errors::Errorf("components: a name in {} is not a text", key);
      }
      name = v->text;
    }
    out.push_back(std::move(name));
  }
  return {};
}

}  // namespace

bool componentListing::has(std::string_view kind, std::string_view name) const {
  const std::vector<std::string>* list = nullptr;
  if (kind == "receiver") list = &Receivers;
  if (kind == "processor") list = &Processors;
  if (kind == "exporter") list = &Exporters;
  if (kind == "extension") list = &Extensions;
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

Result<componentListing> parseComponentListing(std::string_view yaml_text) {
  auto doc = yaml::ParseYaml(yaml_text);
  if (!doc) return doc.error();
  if (doc->kind != YamlNode::Kind::kMap) return errors::New("components: not a map");
  componentListing out;
  if (auto s = ParseKindList(doc->Find("receivers"), "receivers", out.Receivers); !s) {
    return s.error();
  }
  if (auto s = ParseKindList(doc->Find("processors"), "processors", out.Processors); !s) {
    return s.error();
  }
  if (auto s = ParseKindList(doc->Find("extensions"), "extensions", out.Extensions); !s) {
    return s.error();
  }
  if (auto s = ParseKindList(doc->Find("exporters"), "exporters", out.Exporters); !s) {
    return s.error();
  }
  return out;
}

ComponentRun defaultRunComponents(const std::string& path) {
  sys::RunOptions options;
  options.argv = {path, "components"};
  options.deadline = componentsDeadline;
  options.grace = componentsGrace;
  options.max_output = kMaxListingBytes;
  options.own_group = true;
  sys::RunResult run = sys::RunProgram(options);
  ComponentRun result;
  result.output = std::move(run.output);
  result.exited_ok = run.Succeeded() && run.output_complete;
  return result;
}

std::pair<componentListing, bool> readComponents(const std::string& path) {
  ComponentRun run = runComponents(path);
  if (!run.exited_ok) return {{}, false};
  auto listing = parseComponentListing(run.output);
  if (!listing || listing->Processors.empty()) return {{}, false};
  return {std::move(*listing), true};
}

Capabilities capabilitiesOf(const componentListing& listing) {
  Capabilities caps;
  caps.excerpt_plan = listing.has("extension", "wispen_excerpt_plan");
  caps.command_output_plan = listing.has("extension", "wispen_command_output_plan");
  if (!kPeerLookupBuild) {
    caps.peer_lookup = false;
  } else if (!kPeerLookupFromListing) {
    caps.peer_lookup = true;
  } else {
    caps.peer_lookup = listing.has("extension", "wispen_peer_lookup");
  }
  return caps;
}

Capabilities capabilitiesFor(const std::string& path) {
  if (path.empty()) return capabilitiesOf(componentListing{});
  return capabilitiesOf(readComponents(path).first);
}

Capabilities capabilitiesForConfig(const runtimelog::config::Config& cfg) {
  auto path = ResolveBinary(cfg.collector.binary_path);
  if (!path) return capabilitiesFor("");
  return capabilitiesFor(*path);
}

bool defaultTakesExcerptPlan(const runtimelog::config::Config& cfg) {
  return capabilitiesForConfig(cfg).excerpt_plan;
}

wispen::Status CheckComponents(const std::string& path, const runtimelog::config::Config& cfg) {
  auto [listing, read] = readComponents(path);
  if (!read) return {};
  std::string doc_text = renderConfig(capabilitiesOf(listing), cfg);
  auto doc = yaml::ParseYaml(doc_text);
  if (!doc) return errors::Wrap(doc.error(), "render the collector config");
  if (doc->kind != YamlNode::Kind::kMap) {
    return errors::New("render the collector config: the document is not a map");
  }
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"receivers", "receiver"},
      {"processors", "processor"},
      {"exporters", "exporter"},
      {"extensions", "extension"},
  };
  std::vector<std::string> notes;
  for (const auto& [section, kind] : kinds) {
    std::set<std::string> missing;
    if (const YamlNode* m = doc->Find(section); m && m->kind == YamlNode::Kind::kMap) {
      for (const auto& [key, value] : m->members) {
        std::string_view type = key.text;
        type = type.substr(0, type.find('/'));
        if (!listing.has(kind, type)) {
          missing.insert(std::string(type));
        }
      }
    }
    for (const auto& type : missing) notes.push_back(fmt::format("{} {}", textquote::Quote(type), kind));
  }
  if (notes.empty()) return {};
  return errors::Errorf(
      "collector {} is older than this wispen CLI: it has no {}, which the collector config "
      "needs; use the {} from the same Wispen release, or pass --collector with one",
      path, fmt::join(notes, ", "), kBinaryName);
}

}  // namespace wispen::endpoint::collector
