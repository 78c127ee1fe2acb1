#include "lib/cel/ast.h"

#include <algorithm>

#include <fmt/core.h>

namespace wispen::cel {

ExprPtr CloneExpr(const Expr& e) {
  auto c = std::make_unique<Expr>();
  c->id = e.id;
  c->offset = e.offset;
  c->kind = e.kind;
  c->constant = e.constant;
  c->name = e.name;
  c->test_only = e.test_only;
  c->iter_var = e.iter_var;
  c->accu_var = e.accu_var;
  auto clone = [](const ExprPtr& p) { return p ? CloneExpr(*p) : nullptr; };
  c->operand = clone(e.operand);
  for (const auto& a : e.args) c->args.push_back(clone(a));
  for (const auto& en : e.entries)
    c->entries.push_back(Entry{clone(en.key), en.field, clone(en.value), en.offset});
  c->iter_range = clone(e.iter_range);
  c->accu_init = clone(e.accu_init);
  c->loop_condition = clone(e.loop_condition);
  c->loop_step = clone(e.loop_step);
  c->result = clone(e.result);
  return c;
}

void VisitExpr(const Expr& e, const std::function<void(const Expr&)>& visit) {
  visit(e);
  auto go = [&](const ExprPtr& p) {
    if (p) VisitExpr(*p, visit);
  };
  go(e.operand);
  for (const auto& a : e.args) go(a);
  for (const auto& en : e.entries) {
    go(en.key);
    go(en.value);
  }
  go(e.iter_range);
  go(e.accu_init);
  go(e.loop_condition);
  go(e.loop_step);
  go(e.result);
}

SourceInfo::SourceInfo(std::string text) : text_(std::move(text)) {
  line_starts_.push_back(0);
  for (size_t i = 0; i < text_.size(); ++i)
    if (text_[i] == '\n') line_starts_.push_back(static_cast<int32_t>(i + 1));
}

std::pair<int, int> SourceInfo::Position(int32_t offset) const {
  if (line_starts_.empty()) return {1, offset + 1};
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  int line = static_cast<int>(it - line_starts_.begin());
  int32_t start = line_starts_[static_cast<size_t>(line - 1)];
  int col = 1;
  for (int32_t i = start; i < offset && i < static_cast<int32_t>(text_.size()); ++i)
    if ((static_cast<unsigned char>(text_[static_cast<size_t>(i)]) & 0xC0) != 0x80) ++col;
  return {line, col};
}

std::string SourceInfo::FormatError(int32_t offset, std::string_view message) const {
  auto [line, col] = Position(offset);
  std::string out = fmt::format("ERROR: <input>:{}:{}: {}", line, col, message);
  if (!line_starts_.empty()) {
    size_t start = static_cast<size_t>(line_starts_[static_cast<size_t>(line - 1)]);
    size_t end = text_.find('\n', start);
    std::string snippet = text_.substr(start, end == std::string::npos ? end : end - start);
    out += "\n | " + snippet + "\n | " + std::string(static_cast<size_t>(col - 1), '.') + "^";
  }
  return out;
}

std::string DebugString(const Expr& e) {
  auto list = [](const std::vector<ExprPtr>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += DebugString(*v[i]);
    }
    return out;
  };
  switch (e.kind) {
    case ExprKind::kConst:
      return e.constant.DebugString();
    case ExprKind::kIdent:
      return e.name;
    case ExprKind::kSelect:
      return DebugString(*e.operand) + "." + e.name + (e.test_only ? "~test-only~" : "");
    case ExprKind::kCall:
      if (e.operand) return fmt::format("{}.{}({})", DebugString(*e.operand), e.name, list(e.args));
      return fmt::format("{}({})", e.name, list(e.args));
    case ExprKind::kList:
      return fmt::format("[{}]", list(e.args));
    case ExprKind::kMap:
    case ExprKind::kStruct: {
      std::string out = e.kind == ExprKind::kStruct ? e.name + "{" : "{";
      for (size_t i = 0; i < e.entries.size(); ++i) {
        if (i) out += ", ";
        const auto& en = e.entries[i];
        out += (en.key ? DebugString(*en.key) : en.field) + ": " + DebugString(*en.value);
      }
      return out + "}";
    }
    case ExprKind::kComprehension:
      return fmt::format("__comprehension__({}, {}, {}, {}, {}, {}, {})", e.iter_var,
                         DebugString(*e.iter_range), e.accu_var, DebugString(*e.accu_init),
                         DebugString(*e.loop_condition), DebugString(*e.loop_step),
                         DebugString(*e.result));
  }
  return "?";
}

}  // namespace wispen::cel
