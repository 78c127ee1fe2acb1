#include "lib/yaml/tree.h"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>

namespace wispen::yaml {

const YamlNode* YamlNode::Find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k.kind == Kind::kScalar && k.text == key) return &v;
  return nullptr;
}

namespace {

// Thrown inside the event handler to stop the parser; caught below.
struct Abort {
  std::string message;
};

class TreeBuilder : public YAML::EventHandler {
 public:
  bool done() const { return done_; }
  YamlNode Take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override { done_ = true; }
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YamlNode n;
    n.line = mark.line + 1;
    Add(std::move(n), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw Abort{fmt::format("yaml: line {}: unknown anchor", mark.line + 1)};
    // An alias is a full copy: count every node it brings so that nested
    // aliases cannot blow up.
    Count(it->second.second);
    YamlNode copy = it->second.first;
    Add(std::move(copy), YAML::NullAnchor, /*counted=*/true);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlNode n;
    n.kind = YamlNode::Kind::kScalar;
    n.text = value;
    n.plain = tag == "?";
    n.line = mark.line + 1;
    Add(std::move(n), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(YamlNode::Kind::kSequence, mark, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(YamlNode::Kind::kMap, mark, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    YamlNode node;
    YAML::anchor_t anchor;
    size_t start_count;
    bool have_key = false;
    YamlNode key;
  };

  void Count(size_t n) {
    nodes_ += n;
    if (nodes_ > kYamlMaxNodes)
      throw Abort{fmt::format("yaml: document expands to more than {} nodes", kYamlMaxNodes)};
  }

  void Open(YamlNode::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (static_cast<int>(stack_.size()) >= kYamlMaxDepth)
      throw Abort{fmt::format("yaml: line {}: nesting deeper than {} levels", mark.line + 1,
                              kYamlMaxDepth)};
    Count(1);
    Frame f;
    f.node.kind = kind;
    f.node.line = mark.line + 1;
    f.anchor = anchor;
    f.start_count = nodes_;
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    size_t size = nodes_ - f.start_count + 1;
    if (f.anchor != YAML::NullAnchor) anchors_[f.anchor] = {f.node, size};
    Place(std::move(f.node));
  }

  void Add(YamlNode n, YAML::anchor_t anchor, bool counted = false) {
    if (!counted) Count(1);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {n, 1};
    Place(std::move(n));
  }

  void Place(YamlNode n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return;
    }
    Frame& top = stack_.back();
    if (top.node.kind == YamlNode::Kind::kSequence) {
      top.node.items.push_back(std::move(n));
    } else if (!top.have_key) {
      top.key = std::move(n);
      top.have_key = true;
    } else {
      top.node.members.emplace_back(std::move(top.key), std::move(n));
      top.have_key = false;
    }
  }

  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, std::pair<YamlNode, size_t>> anchors_;
  YamlNode root_;
  size_t nodes_ = 0;
  bool done_ = false;
};

bool IsNullText(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

}  // namespace

Result<YamlNode> ParseYaml(std::string_view data) {
  if (data.size() > kYamlMaxBytes)
    return errors::Errorf("yaml: document is larger than {} bytes", kYamlMaxBytes);
  std::istringstream in{std::string(data)};
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder) || !builder.done())
      return errors::New("yaml: document is empty");
  } catch (const Abort& a) {
    return errors::New(a.message);
  } catch (const YAML::Exception& e) {
    return errors::Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return errors::Errorf("yaml: {}", e.what());
  }
  return builder.Take();
}

Result<json::Value> YamlToJson(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::kNull:
      return json::Value();
    case YamlNode::Kind::kScalar: {
      if (!node.plain) return json::Value::String(node.text);
      const std::string& s = node.text;
      if (IsNullText(s)) return json::Value();
      if (s == "true" || s == "True" || s == "TRUE") return json::Value::Bool(true);
      if (s == "false" || s == "False" || s == "FALSE") return json::Value::Bool(false);
      static const std::regex kInt("[-+]?[0-9]+");
      static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
      if (std::regex_match(s, kInt)) {
        std::string digits = s[0] == '+' ? s.substr(1) : s;
        // Leading zeros are not JSON; go through the integer value.
        try {
          return json::Value::Int(std::stoll(digits));
        } catch (const std::exception&) {
          return json::Value::String(s);
        }
      }
      if (std::regex_match(s, kFloat)) {
        try {
          return json::Value::Double(std::stod(s));
        } catch (const std::exception&) {
          return json::Value::String(s);
        }
      }
      return json::Value::String(s);
    }
    case YamlNode::Kind::kSequence: {
      json::Value arr = json::Value::Array();
      for (const auto& item : node.items) {
        auto v = YamlToJson(item);
        if (!v) return v;
        arr.Append(std::move(*v));
      }
      return arr;
    }
    case YamlNode::Kind::kMap: {
      json::Value obj = json::Value::Object();
      for (const auto& [k, v] : node.members) {
        if (k.kind != YamlNode::Kind::kScalar && k.kind != YamlNode::Kind::kNull)
          return errors::Errorf("yaml: line {}: a map key must be a scalar", k.line);
        auto val = YamlToJson(v);
        if (!val) return val;
        obj.Set(k.text, std::move(*val));
      }
      return obj;
    }
  }
  return json::Value();
}

}  // namespace wispen::yaml
