#include "lib/yaml/tree.h"

#include "lib/yaml/tree_detail.h"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <regex>
#include <sstream>

#include <fmt/core.h>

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

namespace detail {

FlowDepthScan ScanFlowDepth(std::string_view data, int limit) {
  FlowDepthScan out;
  enum class Quote { kNone, kSingle, kDouble };
  Quote quote = Quote::kNone;
  int depth = 0;
  int line = 1;
  bool line_start = true;  // only indentation so far on this line
  bool node_start = true;  // a node may begin here (quote, flow opener, block scalar)
  size_t indent = 0;       // indentation of the current line
  // While inside a block scalar: lines indented more than this (or blank)
  // belong to it; npos when not in one.
  size_t block_indent = std::string_view::npos;
  size_t i = 0;
  auto skip_to_eol = [&] {
    while (i < data.size() && data[i] != '\n') ++i;
  };
  for (; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\n') {
      ++line;
      line_start = true;
      node_start = true;
      indent = 0;
      continue;
    }
    if (quote != Quote::kNone) {
      if (quote == Quote::kDouble && c == '\\') {
        if (i + 1 < data.size() && data[i + 1] != '\n') ++i;
      } else if (quote == Quote::kDouble && c == '"') {
        quote = Quote::kNone;
        node_start = false;
      } else if (quote == Quote::kSingle && c == '\'') {
        if (i + 1 < data.size() && data[i + 1] == '\'') ++i;  // an escaped quote
        else quote = Quote::kNone, node_start = false;
      }
      line_start = false;
      continue;
    }
    if (line_start) {
      if (c == ' ') {
        ++indent;
        continue;
      }
      if (c == '\t' || c == '\r') continue;
      line_start = false;
      if (block_indent != std::string_view::npos) {
        if (indent > block_indent) {
          skip_to_eol();
          --i;  // the newline is handled by the loop
          continue;
        }
        block_indent = std::string_view::npos;
      }
    }
    bool blank_after = i + 1 >= data.size() || data[i + 1] == ' ' || data[i + 1] == '\t' ||
                       data[i + 1] == '\n' || data[i + 1] == '\r';
    bool blank_before = i == 0 || data[i - 1] == ' ' || data[i - 1] == '\t' || data[i - 1] == '\n';
    if (c == '#' && blank_before) {
      skip_to_eol();
      --i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (depth > 0) {
      // Flow context: indicators always act, and a scalar may start after
      // any of them.
      if (c == '[' || c == '{') {
        if (++depth > limit) {
          out.too_deep = true;
          out.line = line;
          out.stop = i;
          return out;
        }
        node_start = true;
      } else if (c == ']' || c == '}') {
        --depth;
        node_start = false;
      } else if (c == ',' || c == ':' || c == '?') {
        node_start = true;
      } else if ((c == '"' || c == '\'') && node_start) {
        quote = c == '"' ? Quote::kDouble : Quote::kSingle;
      } else {
        node_start = false;
      }
      continue;
    }
    // Block context: only a node's first character can open a flow
    // collection, start a quoted scalar or a block scalar; elsewhere these
    // characters are part of a plain scalar.
    if (node_start && (c == '[' || c == '{')) {
      depth = 1;
      if (depth > limit) {
        out.too_deep = true;
        out.line = line;
        out.stop = i;
        return out;
      }
      node_start = true;
    } else if (node_start && (c == '"' || c == '\'')) {
      quote = c == '"' ? Quote::kDouble : Quote::kSingle;
    } else if (node_start && (c == '|' || c == '>')) {
      block_indent = indent;
      skip_to_eol();
      --i;
    } else if ((c == '-' || c == '?' || c == ':') && blank_after) {
      node_start = true;
    } else if ((c == '&' || c == '!') && node_start) {
      // A node's anchor or tag: the node itself follows the next blank.
      while (i + 1 < data.size() && data[i + 1] != ' ' && data[i + 1] != '\n') ++i;
    } else if (node_start) {
      node_start = false;  // a plain scalar: only ": " can start a node again
    }
  }
  out.stop = i;
  return out;
}

}  // namespace detail

Result<YamlNode> ParseYaml(std::string_view data) {
  if (data.size() > kYamlMaxBytes)
    return errors::Errorf("yaml: document is larger than {} bytes", kYamlMaxBytes);
  // The parser reads a whole flow collection ahead before it reports its
  // first element, so nesting too deep is refused here, at the opener that
  // passes the limit, before the parser reads on.
  if (auto scan = detail::ScanFlowDepth(data, kYamlMaxDepth); scan.too_deep)
    return errors::Errorf("yaml: line {}: nesting deeper than {} levels", scan.line, kYamlMaxDepth);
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
