// Both YAML readers: the plain reader (lib/yaml, over yaml-cpp, bounded in
// size, depth and aliases) and the text-keeping node tree (lib/yamlnode).
// After any input: the plain reader gives a tree within its limits whose
// JSON form is built without a crash; every document the node tree reads
// renders as text it reads again to a document rendering the same way.
// Seeds: fuzz/corpus/yaml (the collector's and the rules' YAML files).
#include <functional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "lib/yaml/tree.h"
#include "lib/yamlnode/yamlnode.h"

namespace {

size_t Depth(const wispen::yaml::YamlNode& n, size_t& nodes) {
  ++nodes;
  size_t deepest = 0;
  for (const auto& item : n.items) deepest = std::max(deepest, Depth(item, nodes));
  for (const auto& m : n.members) {
    deepest = std::max(deepest, Depth(m.first, nodes));
    deepest = std::max(deepest, Depth(m.second, nodes));
  }
  return deepest + 1;
}

}  // namespace

WISPEN_FUZZ_TARGET(yaml) {
  namespace yaml = wispen::yaml;
  namespace yn = wispen::yamlnode;
  if (size > 65536) return 0;
  std::string_view text = wispen::fuzz::Text(data, size);
  if (auto tree = yaml::ParseYaml(text)) {
    size_t nodes = 0;
    WISPEN_FUZZ_REQUIRE(Depth(*tree, nodes) <= static_cast<size_t>(yaml::kYamlMaxDepth) + 2);
    WISPEN_FUZZ_REQUIRE(nodes <= yaml::kYamlMaxNodes * 2);
    (void)yaml::YamlToJson(*tree);
  }
  yn::Decoder decoder(text);
  for (int i = 0; i < 8; ++i) {
    auto doc = decoder.Next();
    if (!doc) break;
    std::string out = yn::Encode(**doc);
    yn::Decoder again(out);
    auto back = again.Next();
    if (out.empty()) continue;
    WISPEN_FUZZ_REQUIRE(back.has_value());
    WISPEN_FUZZ_REQUIRE(yn::Encode(**back) == out);
  }
  return 0;
}
