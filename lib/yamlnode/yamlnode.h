// A YAML node tree for text-preserving edits of other programs' files: the
// reader keeps kinds, resolved tags, scalar and collection styles, anchors,
// aliases, head, line and foot comments and 1-based positions, and goes
// through a stream document by document; the writer renders a tree in block
// style at a set indentation and writes the comments back. Plain data reads
// belong to lib/yaml. Depends on lib/errors only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::yamlnode {

enum class Kind { kDocument, kMapping, kSequence, kScalar, kAlias };

// Style flags, as written in the source or requested of the writer.
enum Style : unsigned {
  kStyleNone = 0,
  kDoubleQuoted = 1,
  kSingleQuoted = 2,
  kLiteral = 4,
  kFolded = 8,
  kFlow = 16,
};

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Node {
  Kind kind = Kind::kScalar;
  unsigned style = kStyleNone;
  // The resolved tag in short form ("!!str", "!!int", "!!null", "!!map",
  // "!!merge", "!local"); empty for a document or an alias.
  std::string tag;
  // A scalar's text; an alias's anchor name.
  std::string value;
  std::string anchor;
  // The node an alias stands for (owned by the same tree).
  Node* alias = nullptr;
  // Mapping: key, value, key, value...; sequence: items; document: its one
  // content node.
  std::vector<NodePtr> content;
  // Comment lines as written ("# text"), several joined by "\n"; an empty
  // line in a head comment stands for a blank line.
  std::string head_comment;
  std::string line_comment;
  std::string foot_comment;
  int line = 0;    // 1-based
  int column = 0;  // 1-based

  // A scalar whose resolved tag is "!!null".
  bool IsNull() const { return kind == Kind::kScalar && tag == "!!null"; }
};

// New nodes for edits: a string scalar with no requested style, an integer
// scalar in decimal, an empty block mapping and sequence.
NodePtr NewString(std::string_view value);
NodePtr NewInt(long long value);
NodePtr NewMapping();
NodePtr NewSequence();

// The tag a plain scalar of this text resolves to under the core schema
// ("!!null", "!!bool", "!!int", "!!float", "!!merge" for "<<", else "!!str").
std::string ResolvePlain(std::string_view text);

// Returned by Decoder::Next once every document has been read.
inline constexpr errors::Sentinel ErrEndOfInput{"end of input"};

// Reads a stream one document at a time. Syntax errors read
// "yaml: line N: ..."; constructs the tree does not model (complex keys,
// flow collections as keys) are refused the same way.
class Decoder {
 public:
  explicit Decoder(std::string_view text);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // The next document node, or ErrEndOfInput.
  Result<NodePtr> Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Renders a node (a document or any node) in block style with `indent`
// spaces per level; lists under a key are indented one level. Every line
// ends in "\n"; an empty document renders as "".
std::string Encode(const Node& node, int indent = 2);

// A deep copy of the node and its children; aliases inside stay aliases of
// the same targets.
NodePtr CopyNode(const Node& node);

// The first value of a mapping under a key whose text is `key` (not a merge
// key), or null.
Node* MappingValue(const Node& mapping, std::string_view key);

}  // namespace wispen::yamlnode
