#include "lib/shell/dump.h"

#include <fmt/core.h>

namespace wispen::shell {
namespace {

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void Line(std::string& out, int depth, const Node* n, std::string_view name, std::string extra) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += fmt::format("{} {}-{}", name, n->pos, n->end);
  if (!extra.empty()) out += " " + extra;
  out += '\n';
}

void DumpAt(std::string& out, int depth, const Node* n);

template <class T>
void Each(std::string& out, int depth, const std::vector<T*>& list) {
  for (const T* x : list) DumpAt(out, depth, x);
}

void Group(std::string& out, int depth, std::string_view label, const std::vector<Stmt*>& list) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += fmt::format("{}:\n", label);
  Each(out, depth + 1, list);
}

void DumpAt(std::string& out, int depth, const Node* n) {
  if (n == nullptr) return;
  int d = depth + 1;
  switch (n->kind) {
    case Kind::kFile:
      Line(out, depth, n, "File", "");
      Each(out, d, static_cast<const File*>(n)->stmts);
      break;
    case Kind::kStmt: {
      auto* s = static_cast<const Stmt*>(n);
      std::string flags;
      if (s->negated) flags += " !";
      if (s->background) flags += " &";
      Line(out, depth, n, "Stmt", flags.empty() ? "" : flags.substr(1));
      DumpAt(out, d, s->cmd);
      Each(out, d, s->redirs);
      break;
    }
    case Kind::kCallExpr: {
      auto* c = static_cast<const CallExpr*>(n);
      Line(out, depth, n, "Call", "");
      Each(out, d, c->assigns);
      Each(out, d, c->args);
      break;
    }
    case Kind::kBinaryCmd: {
      auto* b = static_cast<const BinaryCmd*>(n);
      Line(out, depth, n, "Binary", fmt::format("{}@{}", b->op, b->op_pos));
      DumpAt(out, d, b->x);
      DumpAt(out, d, b->y);
      break;
    }
    case Kind::kSubshell: {
      auto* s = static_cast<const Subshell*>(n);
      Line(out, depth, n, "Subshell", fmt::format("({})", s->rparen));
      Each(out, d, s->stmts);
      break;
    }
    case Kind::kBlock:
      Line(out, depth, n, "Block", "");
      Each(out, d, static_cast<const Block*>(n)->stmts);
      break;
    case Kind::kIfClause: {
      auto* i = static_cast<const IfClause*>(n);
      Line(out, depth, n, "If", "");
      Group(out, d, "cond", i->cond);
      Group(out, d, "then", i->then);
      if (i->elif != nullptr) DumpAt(out, d, i->elif);
      if (!i->els.empty()) Group(out, d, "else", i->els);
      break;
    }
    case Kind::kWhileClause: {
      auto* w = static_cast<const WhileClause*>(n);
      Line(out, depth, n, w->until ? "Until" : "While", "");
      Group(out, d, "cond", w->cond);
      Group(out, d, "do", w->body);
      break;
    }
    case Kind::kForClause: {
      auto* f = static_cast<const ForClause*>(n);
      Line(out, depth, n, f->select ? "Select" : "For", f->c_style ? "((;;))" : f->name);
      Each(out, d, f->items);
      Group(out, d, "do", f->body);
      break;
    }
    case Kind::kCaseClause: {
      auto* c = static_cast<const CaseClause*>(n);
      Line(out, depth, n, "Case", "");
      DumpAt(out, d, c->word);
      Each(out, d, c->items);
      break;
    }
    case Kind::kCaseItem: {
      auto* c = static_cast<const CaseItem*>(n);
      Line(out, depth, n, "Item", c->op);
      Each(out, d, c->patterns);
      Each(out, d, c->stmts);
      break;
    }
    case Kind::kFuncDecl: {
      auto* f = static_cast<const FuncDecl*>(n);
      Line(out, depth, n, "Func", f->name);
      DumpAt(out, d, f->body);
      break;
    }
    case Kind::kDeclClause: {
      auto* c = static_cast<const DeclClause*>(n);
      Line(out, depth, n, "Decl", c->variant);
      Each(out, d, c->args);
      break;
    }
    case Kind::kTestClause:
      Line(out, depth, n, "Test", "");
      Each(out, d, static_cast<const TestClause*>(n)->words);
      break;
    case Kind::kArithmCmd:
      Line(out, depth, n, "ArithCmd", "");
      DumpAt(out, d, static_cast<const ArithmCmd*>(n)->expr);
      break;
    case Kind::kLetClause:
      Line(out, depth, n, "Let", "");
      Each(out, d, static_cast<const LetClause*>(n)->exprs);
      break;
    case Kind::kTimeClause: {
      auto* t = static_cast<const TimeClause*>(n);
      Line(out, depth, n, "Time", t->posix ? "-p" : "");
      DumpAt(out, d, t->stmt);
      break;
    }
    case Kind::kCoprocClause:
      Line(out, depth, n, "Coproc", "");
      DumpAt(out, d, static_cast<const CoprocClause*>(n)->stmt);
      break;
    case Kind::kAssign: {
      auto* a = static_cast<const Assign*>(n);
      std::string extra = Quote(a->name);
      if (a->append) extra += " +=";
      if (a->naked) extra += " naked";
      if (a->array) extra += " array";
      Line(out, depth, n, "Assign", extra);
      DumpAt(out, d, a->index);
      DumpAt(out, d, a->value);
      Each(out, d, a->elems);
      break;
    }
    case Kind::kRedirect: {
      auto* r = static_cast<const Redirect*>(n);
      Line(out, depth, n, "Redirect", (r->fd != nullptr ? r->fd->value : std::string()) + r->op);
      DumpAt(out, d, r->word);
      if (r->hdoc != nullptr) {
        out.append(static_cast<size_t>(d) * 2, ' ');
        out += "body:\n";
        DumpAt(out, d + 1, r->hdoc);
      }
      break;
    }
    case Kind::kWord:
      Line(out, depth, n, "Word", "");
      Each(out, d, static_cast<const Word*>(n)->parts);
      break;
    case Kind::kLit:
      Line(out, depth, n, "Lit", Quote(static_cast<const Lit*>(n)->value));
      break;
    case Kind::kSglQuoted: {
      auto* q = static_cast<const SglQuoted*>(n);
      Line(out, depth, n, q->dollar ? "$Sgl" : "Sgl", Quote(q->value));
      break;
    }
    case Kind::kDblQuoted: {
      auto* q = static_cast<const DblQuoted*>(n);
      Line(out, depth, n, q->dollar ? "$Dbl" : "Dbl", "");
      Each(out, d, q->parts);
      break;
    }
    case Kind::kParamExp: {
      auto* p = static_cast<const ParamExp*>(n);
      Line(out, depth, n, "Param", Quote(p->param));
      Each(out, d, p->nested);
      break;
    }
    case Kind::kCmdSubst: {
      auto* c = static_cast<const CmdSubst*>(n);
      Line(out, depth, n, c->backquotes ? "Backquote" : "CmdSubst",
           fmt::format("{}..{}", c->left, c->right));
      Each(out, d, c->stmts);
      break;
    }
    case Kind::kProcSubst: {
      auto* p = static_cast<const ProcSubst*>(n);
      Line(out, depth, n, "ProcSubst", fmt::format("{} {}..{}", p->op, p->op_pos, p->rparen));
      Each(out, d, p->stmts);
      break;
    }
    case Kind::kArithmExp:
      Line(out, depth, n, "Arith", "");
      DumpAt(out, d, static_cast<const ArithmExp*>(n)->expr);
      break;
    case Kind::kExtGlob: {
      auto* e = static_cast<const ExtGlob*>(n);
      Line(out, depth, n, "ExtGlob", Quote(e->op + e->pattern + ")"));
      break;
    }
  }
}

}  // namespace

std::string Dump(const Node* node) {
  std::string out;
  DumpAt(out, 0, node);
  return out;
}

}  // namespace wispen::shell
