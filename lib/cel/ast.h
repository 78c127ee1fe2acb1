// The parsed expression tree: constants, identifiers, member selections (and
// `has()` tests), calls (operators are calls of "_+_" and so on), list, map
// and message literals, and comprehensions (what the macros expand to).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/cel/value.h"

namespace wispen::cel {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprKind : uint8_t {
  kConst,
  kIdent,
  kSelect,
  kCall,
  kList,
  kMap,
  kStruct,
  kComprehension,
};

// One entry of a map literal (`key` set) or a message literal (`field` set).
struct Entry {
  ExprPtr key;
  std::string field;
  ExprPtr value;
  int32_t offset = 0;
};

struct Expr {
  int64_t id = 0;
  // Byte offset of the node in the source text, for messages.
  int32_t offset = 0;
  ExprKind kind = ExprKind::kConst;
  // kConst: the literal value.
  Value constant;
  // kIdent: the name; kSelect: the member; kCall: the function; kStruct: the
  // message type name.
  std::string name;
  // kSelect: the operand; kCall: the receiver of a member call, or null.
  ExprPtr operand;
  // kSelect: a `has()` test rather than a read.
  bool test_only = false;
  // kCall: the arguments; kList: the elements.
  std::vector<ExprPtr> args;
  // kMap, kStruct: the entries.
  std::vector<Entry> entries;
  // kComprehension: for iter_var in iter_range, starting with accu_var =
  // accu_init, while loop_condition: accu_var = loop_step; then result.
  std::string iter_var;
  std::string accu_var;
  ExprPtr iter_range, accu_init, loop_condition, loop_step, result;

  // Filled by program building: the resolved built-in function, or -1.
  mutable int32_t function = -1;
};

// A deep copy with the same ids.
ExprPtr CloneExpr(const Expr& e);

// Calls `visit` on `e` and on every node below it, parents first.
void VisitExpr(const Expr& e, const std::function<void(const Expr&)>& visit);

// Maps byte offsets to 1-based line and column (in code points).
class SourceInfo {
 public:
  SourceInfo() = default;
  explicit SourceInfo(std::string text);
  const std::string& text() const { return text_; }
  // Line and column of a byte offset.
  std::pair<int, int> Position(int32_t offset) const;
  // "ERROR: <input>:L:C: message" followed by the source line and a caret.
  std::string FormatError(int32_t offset, std::string_view message) const;

 private:
  std::string text_;
  std::vector<int32_t> line_starts_;
};

// A parsed expression with its source.
struct Ast {
  ExprPtr root;
  std::shared_ptr<const SourceInfo> source;
  int64_t next_id = 1;
};

// Renders the tree in a compact form for tests and debugging
// ("_+_(x, 1)", "x.f~test-only~", "__comprehension__(...)").
std::string DebugString(const Expr& e);

}  // namespace wispen::cel
