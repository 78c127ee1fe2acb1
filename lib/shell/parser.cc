#include "lib/shell/parser.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace wispen::shell {
namespace {

// Thrown inside this file only and caught by Parse: a syntax error ends the
// whole parse, so unwinding is the simplest way back to the top.
struct Failure {
  SyntaxError error;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsMeta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' ||
         c == ')' || c == '<' || c == '>';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
bool IsValidName(std::string_view s) {
  if (s.empty() || !IsNameStart(s[0])) return false;
  return std::all_of(s.begin(), s.end(), IsNameChar);
}

// Word parsing modes: where a word ends and what is literal inside it.
enum class Mode {
  kNormal,   // ends at a metacharacter
  kRegex,    // right side of =~ in [[ ]]: ends at a blank or newline only
  kBrace,    // inside ${...}: ends at the closing brace
  kIndex,    // inside [...] of a parameter or assignment: ends at "]"
  kArith,    // inside $((...)) or ((...)): ends at the parse limit
  kBracket,  // inside $[...]: ends at "]"
  kHeredoc,  // an unquoted here-document body: ends at the given limit
};

struct PendingHeredoc {
  Redirect* redir;
  bool strip_tabs;
};

class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src), limit_(static_cast<uint32_t>(src.size())) {}

  std::unique_ptr<File> Run() {
    auto file = std::make_unique<File>();
    file_ = file.get();
    file->pos = 0;
    file->stmts = StmtList();
    SkipSpace(true);
    if (p_ < limit_) Unexpected();
    if (!pending_.empty()) {
      Fail(pending_.front().redir->op_pos, true, "unclosed here-document");
    }
    file->end = limit_;
    return file;
  }

 private:
  template <class T>
  T* New(uint32_t pos) {
    T* raw = file_->arena.Make<T>();
    raw->pos = pos;
    raw->end = pos;
    return raw;
  }

  [[noreturn]] void Fail(uint32_t offset, bool incomplete, std::string_view what) {
    uint32_t line = 1, col = 1;
    for (uint32_t i = 0; i < offset && i < src_.size(); ++i) {
      if (src_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw Failure{SyntaxError{offset, incomplete, fmt::format("{}:{}: {}", line, col, what)}};
  }

  [[noreturn]] void Unexpected() {
    if (p_ >= limit_) Fail(p_, true, "unexpected end of input");
    std::string_view tok = src_.substr(p_, 1);
    if (AtOp("&&") || AtOp("||") || AtOp(";;") || AtOp("|&") || AtOp(";&"))
      tok = src_.substr(p_, 2);
    if (tok == "\n") tok = "newline";
    std::string_view word = PeekPlainWord();
    if (!word.empty()) tok = word;
    Fail(p_, false, fmt::format("unexpected token {}", tok));
  }

  struct DepthGuard {
    explicit DepthGuard(Parser* p) : parser(p) {
      if (++parser->depth_ > kMaxNesting) parser->Fail(parser->p_, false, "nesting is too deep");
    }
    ~DepthGuard() { --parser->depth_; }
    Parser* parser;
  };

  bool AtEnd() const { return p_ >= limit_; }
  char Cur() const { return p_ < limit_ ? src_[p_] : '\0'; }
  char At(uint32_t i) const { return i < limit_ ? src_[i] : '\0'; }
  bool AtOp(std::string_view op) const {
    return limit_ - p_ >= op.size() && src_.substr(p_, op.size()) == op;
  }

  // Skips blanks, line continuations and a comment; with `newlines`, also
  // newlines, reading the here-document bodies that each newline starts.
  void SkipSpace(bool newlines) {
    while (p_ < limit_) {
      char c = src_[p_];
      if (IsBlank(c)) {
        ++p_;
      } else if (c == '\\' && At(p_ + 1) == '\n') {
        p_ += 2;
      } else if (c == '#') {
        while (p_ < limit_ && src_[p_] != '\n') ++p_;
      } else if (c == '\n' && newlines) {
        ++p_;
        ReadHeredocs();
      } else {
        break;
      }
    }
  }

  // A run of plain word bytes at the cursor that ends at a delimiter: the
  // candidate for a reserved word. Empty when quoting or expansions follow.
  std::string_view PeekPlainWord() const {
    uint32_t i = p_;
    while (i < limit_ && !IsMeta(src_[i])) {
      char c = src_[i];
      if (c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`') return {};
      ++i;
    }
    return src_.substr(p_, i - p_);
  }
  bool AtWord(std::string_view w) const { return PeekPlainWord() == w; }
  void TakeWord(std::string_view w) { p_ += static_cast<uint32_t>(w.size()); }

  bool AtListEnd() const {
    if (AtEnd()) return true;
    char c = Cur();
    if (c == ')') return true;
    if (AtOp(";;") || AtOp(";&")) return true;
    std::string_view w = PeekPlainWord();
    return w == "then" || w == "elif" || w == "else" || w == "fi" || w == "do" || w == "done" ||
           w == "esac" || w == "}";
  }

  std::vector<Stmt*> StmtList() {
    DepthGuard guard(this);
    std::vector<Stmt*> out;
    while (true) {
      SkipSpace(true);
      if (AtListEnd()) break;
      Stmt* s = AndOr();
      out.push_back(s);
      SkipSpace(false);
      if (AtOp(";;") || AtOp(";&")) break;
      if (Cur() == '&' && !AtOp("&&") && !AtOp("&>")) {
        s->background = true;
        ++p_;
      } else if (Cur() == ';') {
        ++p_;
      } else if (Cur() == '\n') {
        // the loop consumes it
      } else if (!AtListEnd()) {
        Fail(p_, false, "statements must be separated by &, ; or a newline");
      }
    }
    return out;
  }

  Stmt* Wrap(Stmt* x, Node* cmd) {
    Stmt* s = New<Stmt>(x->pos);
    s->cmd = cmd;
    s->end = cmd->end;
    return s;
  }

  Stmt* AndOr() {
    Stmt* left = PipelineStmt();
    while (true) {
      SkipSpace(false);
      if (!AtOp("&&") && !AtOp("||")) break;
      uint32_t op_pos = p_;
      std::string op(src_.substr(p_, 2));
      p_ += 2;
      SkipSpace(true);
      if (AtEnd()) Fail(op_pos, true, fmt::format("{} must be followed by a statement", op));
      if (!AtCommandStart())
        Fail(op_pos, false, fmt::format("{} must be followed by a statement", op));
      Stmt* right = PipelineStmt();
      auto* bin = New<BinaryCmd>(left->pos);
      bin->op = op;
      bin->op_pos = op_pos;
      bin->x = left;
      bin->y = right;
      bin->end = right->end;
      left = Wrap(left, bin);
    }
    return left;
  }

  bool AtCommandStart() const {
    if (AtEnd()) return false;
    if (AtListEnd()) return false;
    char c = Cur();
    if (c == ';' || c == '&' || c == '|' || c == '\n') {
      return AtOp("&>");
    }
    return true;
  }

  Stmt* PipelineStmt() {
    uint32_t start = p_;
    if (AtWord("!")) {
      TakeWord("!");
      SkipSpace(false);
      if (AtEnd()) Fail(start, true, "! must be followed by a statement");
      if (!AtCommandStart()) Fail(start, false, "! must be followed by a statement");
      Stmt* s = PipelineStmt();
      s->negated = true;
      s->pos = start;
      return s;
    }
    if (AtWord("time")) {
      TakeWord("time");
      auto* tc = New<TimeClause>(start);
      tc->end = p_;
      SkipSpace(false);
      if (AtWord("-p")) {
        TakeWord("-p");
        tc->posix = true;
        tc->end = p_;
        SkipSpace(false);
      }
      if (AtCommandStart()) {
        tc->stmt = PipelineStmt();
        tc->end = tc->stmt->end;
      }
      Stmt* s = New<Stmt>(start);
      s->cmd = tc;
      s->end = tc->end;
      return s;
    }
    Stmt* left = CommandStmt();
    while (true) {
      SkipSpace(false);
      if (Cur() != '|' || AtOp("||")) break;
      uint32_t op_pos = p_;
      std::string op = AtOp("|&") ? "|&" : "|";
      p_ += static_cast<uint32_t>(op.size());
      SkipSpace(true);
      if (AtEnd()) Fail(op_pos, true, fmt::format("{} must be followed by a statement", op));
      if (!AtCommandStart() || AtWord("!")) {
        Fail(op_pos, false, fmt::format("{} must be followed by a statement", op));
      }
      Stmt* right = CommandStmt();
      auto* bin = New<BinaryCmd>(left->pos);
      bin->op = op;
      bin->op_pos = op_pos;
      bin->x = left;
      bin->y = right;
      bin->end = right->end;
      left = Wrap(left, bin);
    }
    return left;
  }

  bool AtRedirect() const {
    uint32_t i = p_;
    while (i < limit_ && IsDigit(src_[i])) ++i;
    char c = At(i);
    if (c == '<' || c == '>') {
      if (i == p_ && At(i + 1) == '(') return false;  // process substitution
      return true;
    }
    if (i == p_ && c == '&' && At(i + 1) == '>') return true;
    return false;
  }

  Redirect* ParseRedirect() {
    auto* r = New<Redirect>(p_);
    uint32_t i = p_;
    while (i < limit_ && IsDigit(src_[i])) ++i;
    if (i > p_) {
      Lit* fd = New<Lit>(p_);
      fd->value = std::string(src_.substr(p_, i - p_));
      fd->end = i;
      r->fd = fd;
      p_ = i;
    }
    static constexpr std::string_view kOps[] = {"<<<", "<<-", "&>>", "<<", "<>", "<&",
                                                ">>",  ">&",  ">|",  "&>", "<",  ">"};
    for (std::string_view op : kOps) {
      if (AtOp(op)) {
        r->op = std::string(op);
        break;
      }
    }
    r->op_pos = p_;
    p_ += static_cast<uint32_t>(r->op.size());
    SkipSpace(false);
    if (AtEnd()) Fail(r->op_pos, true, fmt::format("{} must be followed by a word", r->op));
    if (!AtWordStart()) Fail(r->op_pos, false, fmt::format("{} must be followed by a word", r->op));
    r->word = ParseWord(Mode::kNormal);
    r->end = r->word->end;
    if (r->op == "<<" || r->op == "<<-") pending_.push_back({r, r->op == "<<-"});
    return r;
  }

  bool AtWordStart() const {
    if (AtEnd()) return false;
    char c = Cur();
    if ((c == '<' || c == '>') && At(p_ + 1) == '(') return true;
    return !IsMeta(c);
  }

  // ---- here-documents ----

  // The delimiter a here-document ends at (its word with quotes removed)
  // and whether any part of the word was quoted, which keeps the body
  // from being expanded.
  void DelimiterOf(const Word* w, std::string& out, bool& quoted) const {
    for (const Node* part : w->parts) {
      switch (part->kind) {
        case Kind::kLit: {
          const std::string& v = static_cast<const Lit*>(part)->value;
          for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) {
              quoted = true;
              out += v[++i];
            } else {
              out += v[i];
            }
          }
          break;
        }
        case Kind::kSglQuoted:
          quoted = true;
          out += static_cast<const SglQuoted*>(part)->value;
          break;
        case Kind::kDblQuoted:
          quoted = true;
          for (const Node* in : static_cast<const DblQuoted*>(part)->parts) {
            out.append(src_.substr(in->pos, in->end - in->pos));
          }
          break;
        default:
          // An expansion in a delimiter is taken as written.
          out.append(src_.substr(part->pos, part->end - part->pos));
          break;
      }
    }
  }

  void ReadHeredocs() {
    if (pending_.empty() || in_heredoc_) return;
    std::vector<PendingHeredoc> docs;
    docs.swap(pending_);
    for (const PendingHeredoc& doc : docs) {
      std::string delim;
      bool quoted = false;
      DelimiterOf(doc.redir->word, delim, quoted);
      uint32_t body_start = p_;
      uint32_t body_end = 0;
      bool found = false;
      uint32_t i = p_;
      while (i < limit_) {
        uint32_t line_end = i;
        while (line_end < limit_ && src_[line_end] != '\n') ++line_end;
        std::string_view line = src_.substr(i, line_end - i);
        if (doc.strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        if (line == delim) {
          body_end = i;
          p_ = line_end < limit_ ? line_end + 1 : line_end;
          found = true;
          break;
        }
        i = line_end < limit_ ? line_end + 1 : line_end;
      }
      if (!found) Fail(doc.redir->op_pos, true, "unclosed here-document");
      Word* body = New<Word>(body_start);
      body->end = body_end;
      if (body_end > body_start) {
        if (quoted) {
          Lit* lit = New<Lit>(body_start);
          lit->value = std::string(src_.substr(body_start, body_end - body_start));
          lit->end = body_end;
          body->parts.push_back(lit);
        } else {
          uint32_t saved_p = p_, saved_limit = limit_;
          p_ = body_start;
          limit_ = body_end;
          in_heredoc_ = true;
          ParseParts(body, Mode::kHeredoc);
          in_heredoc_ = false;
          p_ = saved_p;
          limit_ = saved_limit;
        }
      }
      doc.redir->hdoc = body;
    }
  }

  // ---- commands ----

  Stmt* CommandStmt() {
    DepthGuard guard(this);
    Stmt* s = New<Stmt>(p_);
    Node* cmd = Compound();
    if (cmd != nullptr) {
      s->cmd = cmd;
      s->end = cmd->end;
      while (true) {
        SkipSpace(false);
        if (!AtRedirect()) break;
        Redirect* r = ParseRedirect();
        s->redirs.push_back(r);
        s->end = std::max(s->end, r->end);
      }
      return s;
    }
    SimpleCommand(s);
    return s;
  }

  Node* Compound() {
    uint32_t start = p_;
    char c = Cur();
    if (c == '(') {
      if (AtOp("((")) {
        uint32_t close = ArithClose(p_);
        if (close != kNone) return ArithmCommand(close);
      }
      auto* sub = New<Subshell>(start);
      sub->lparen = start;
      ++p_;
      sub->stmts = StmtList();
      SkipSpace(true);
      if (AtEnd()) Fail(start, true, "reached the end of input without a closing )");
      if (Cur() != ')') Unexpected();
      sub->rparen = p_;
      ++p_;
      sub->end = p_;
      return sub;
    }
    std::string_view w = PeekPlainWord();
    if (w == "{") {
      auto* b = New<Block>(start);
      b->lbrace = start;
      TakeWord(w);
      b->stmts = StmtList();
      ExpectWord("}", start, "reached the end of input without a closing }");
      b->rbrace = p_ - 1;
      b->end = p_;
      return b;
    }
    if (w == "if") return IfCommand(start, start);
    if (w == "while" || w == "until") {
      auto* wc = New<WhileClause>(start);
      wc->until = w == "until";
      TakeWord(w);
      wc->cond = StmtList();
      ExpectWord("do", start, fmt::format("{} must be followed by do", w));
      wc->body = StmtList();
      ExpectWord("done", start, "do must be followed by done");
      wc->end = p_;
      return wc;
    }
    if (w == "for" || w == "select") return ForCommand(start, w);
    if (w == "case") return CaseCommand(start);
    if (w == "[[") return TestCommand(start);
    if (w == "function") {
      TakeWord(w);
      SkipSpace(false);
      if (AtEnd()) Fail(start, true, "function must be followed by a name");
      std::string_view name = PeekFuncName();
      if (name.empty()) Fail(p_, false, "invalid function name");
      TakeWord(name);
      SkipSpace(false);
      if (AtOp("(")) {
        ++p_;
        SkipSpace(false);
        if (AtEnd()) Fail(start, true, "function must be followed by a body");
        if (Cur() != ')') Unexpected();
        ++p_;
      }
      return FuncBody(start, std::string(name));
    }
    if (w == "coproc") {
      auto* cc = New<CoprocClause>(start);
      TakeWord(w);
      SkipSpace(false);
      if (AtEnd()) Fail(start, true, "coproc must be followed by a command");
      cc->stmt = CommandStmt();
      cc->end = cc->stmt->end;
      return cc;
    }
    return nullptr;
  }

  std::string_view PeekFuncName() const {
    uint32_t i = p_;
    while (i < limit_ && !IsMeta(src_[i]) && src_[i] != '\'' && src_[i] != '"' && src_[i] != '$' &&
           src_[i] != '`' && src_[i] != '\\') {
      ++i;
    }
    return src_.substr(p_, i - p_);
  }

  Node* FuncBody(uint32_t start, std::string name) {
    auto* fd = New<FuncDecl>(start);
    fd->name = std::move(name);
    SkipSpace(true);
    if (AtEnd()) Fail(start, true, "a function must have a body");
    if (!AtCommandStart()) Fail(p_, false, "a function must have a body");
    fd->body = CommandStmt();
    fd->end = fd->body->end;
    return fd;
  }

  void ExpectWord(std::string_view w, uint32_t start, std::string_view what) {
    SkipSpace(true);
    if (AtEnd()) Fail(start, true, what);
    if (!AtWord(w)) {
      Unexpected();
    }
    TakeWord(w);
  }

  Node* IfCommand(uint32_t start, uint32_t outer) {
    auto* ic = New<IfClause>(start);
    TakeWord(src_.substr(p_, AtWord("elif") ? 4 : 2));
    ic->cond = StmtList();
    ExpectWord("then", outer, "if must be followed by then");
    ic->then = StmtList();
    SkipSpace(true);
    if (AtWord("elif")) {
      ic->elif = static_cast<IfClause*>(IfCommand(p_, outer));
      ic->end = ic->elif->end;
      return ic;
    }
    if (AtWord("else")) {
      TakeWord("else");
      ic->els = StmtList();
    }
    ExpectWord("fi", outer, "if must end with fi");
    ic->end = p_;
    return ic;
  }

  Node* ForCommand(uint32_t start, std::string_view kw) {
    auto* fc = New<ForClause>(start);
    fc->select = kw == "select";
    TakeWord(kw);
    SkipSpace(false);
    if (AtEnd()) Fail(start, true, fmt::format("{} must be followed by a name", kw));
    if (!fc->select && AtOp("((")) {
      fc->c_style = true;
      uint32_t close = ArithClose(p_);
      if (close == kNone) Fail(start, true, "reached the end of input without a closing ))");
      p_ += 2;
      fc->items.push_back(ArithWord(close));
      SkipSpace(false);
      if (Cur() == ';') ++p_;
      SkipSpace(true);
      if (AtEnd()) Fail(start, true, "for must be followed by do");
      if (AtWord("{")) {
        Node* b = Compound();
        fc->body.push_back(Wrap(New<Stmt>(b->pos), b));
        fc->end = b->end;
        return fc;
      }
    } else {
      std::string_view name = PeekPlainWord();
      if (!IsValidName(name)) Fail(p_, false, "invalid loop variable name");
      fc->name = std::string(name);
      TakeWord(name);
      SkipSpace(true);
      if (AtWord("in")) {
        TakeWord("in");
        while (true) {
          SkipSpace(false);
          if (AtEnd()) Fail(start, true, fmt::format("{} must be followed by do", kw));
          if (Cur() == ';') {
            ++p_;
            break;
          }
          if (Cur() == '\n') break;
          if (!AtWordStart()) Unexpected();
          fc->items.push_back(ParseWord(Mode::kNormal));
        }
      } else if (Cur() == ';') {
        ++p_;
      }
    }
    ExpectWord("do", start, fmt::format("{} must be followed by do", kw));
    fc->body = StmtList();
    ExpectWord("done", start, "do must be followed by done");
    fc->end = p_;
    return fc;
  }

  Node* CaseCommand(uint32_t start) {
    auto* cc = New<CaseClause>(start);
    TakeWord("case");
    SkipSpace(false);
    if (AtEnd()) Fail(start, true, "case must be followed by a word");
    if (!AtWordStart()) Unexpected();
    cc->word = ParseWord(Mode::kNormal);
    ExpectWord("in", start, "case must be followed by in");
    while (true) {
      SkipSpace(true);
      if (AtEnd()) Fail(start, true, "case must end with esac");
      if (AtWord("esac")) break;
      auto* item = New<CaseItem>(p_);
      if (Cur() == '(') {
        ++p_;
        SkipSpace(false);
      }
      while (true) {
        SkipSpace(false);
        if (AtEnd()) Fail(start, true, "case must end with esac");
        if (!AtWordStart()) Unexpected();
        item->patterns.push_back(ParseWord(Mode::kNormal));
        SkipSpace(false);
        if (AtEnd()) Fail(start, true, "case must end with esac");
        if (Cur() == '|' && !AtOp("||")) {
          ++p_;
          continue;
        }
        if (Cur() == ')') {
          ++p_;
          break;
        }
        Unexpected();
      }
      item->stmts = StmtList();
      SkipSpace(true);
      if (AtEnd()) Fail(start, true, "case must end with esac");
      for (std::string_view op : {";;&", ";;", ";&"}) {
        if (AtOp(op)) {
          item->op = std::string(op);
          p_ += static_cast<uint32_t>(op.size());
          break;
        }
      }
      item->end = p_;
      cc->items.push_back(item);
      if (item->op.empty()) {
        if (!AtWord("esac")) Unexpected();
        break;
      }
    }
    TakeWord("esac");
    cc->end = p_;
    return cc;
  }

  Node* TestCommand(uint32_t start) {
    auto* tc = New<TestClause>(start);
    TakeWord("[[");
    bool regex = false;
    while (true) {
      SkipSpace(true);
      if (AtEnd()) Fail(start, true, "reached the end of input without a closing ]]");
      if (AtWord("]]")) {
        TakeWord("]]");
        break;
      }
      if (AtOp("&&") || AtOp("||")) {
        p_ += 2;
        continue;
      }
      char c = Cur();
      if (c == '(' || c == ')' || c == '<' || c == '>' || c == '!' || c == ';' || c == '&' ||
          c == '|') {
        if (c == '!' && !IsMeta(At(p_ + 1)) && At(p_ + 1) != '\0' && At(p_ + 1) != '(') {
          // a word that begins with "!"
        } else {
          ++p_;
          continue;
        }
      }
      Word* w = ParseWord(regex ? Mode::kRegex : Mode::kNormal);
      regex = w->end - w->pos == 2 && src_.substr(w->pos, 2) == "=~";
      tc->words.push_back(w);
    }
    tc->end = p_;
    return tc;
  }

  static constexpr uint32_t kNone = UINT32_MAX;

  // For "((" at `open`: the offset of the first ")" of the "))" that closes
  // it when the text is an arithmetic form, kNone when the parentheses are
  // nested subshells or a substitution holding one (or the text ends).
  uint32_t ArithClose(uint32_t open) const {
    int depth = 0;
    for (uint32_t i = open; i < limit_; ++i) {
      char c = src_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '\'') {
        while (++i < limit_ && src_[i] != '\'') {
        }
      } else if (c == '"') {
        while (++i < limit_ && src_[i] != '"') {
          if (src_[i] == '\\') ++i;
        }
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return src_[i - 1] == ')' && i - 1 > open + 1 ? i - 1 : kNone;
      }
    }
    return kNone;
  }

  // Parses the arithmetic text between `p_` and `close` as one word.
  Word* ArithWord(uint32_t close) {
    Word* expr = New<Word>(p_);
    uint32_t saved_limit = limit_;
    limit_ = close;
    ParseParts(expr, Mode::kArith);
    limit_ = saved_limit;
    expr->end = close;
    p_ = close + 2;
    return expr;
  }

  Node* ArithmCommand(uint32_t close) {
    auto* ac = New<ArithmCmd>(p_);
    p_ += 2;
    ac->expr = ArithWord(close);
    ac->end = p_;
    return ac;
  }

  static bool IsDeclWord(std::string_view w) {
    return w == "declare" || w == "local" || w == "export" || w == "readonly" || w == "typeset" ||
           w == "nameref";
  }

  // The length of NAME=, NAME+= or NAME[...]= at the cursor, 0 when the word
  // is not an assignment.
  uint32_t AssignPrefix() const {
    uint32_t i = p_;
    if (!IsNameStart(At(i))) return 0;
    while (i < limit_ && IsNameChar(src_[i])) ++i;
    if (At(i) == '[') {
      i = IndexClose(i);
      if (i == kNone) return 0;
      ++i;
    }
    if (At(i) == '+' && At(i + 1) == '=') return i + 2 - p_;
    if (At(i) == '=') return i + 1 - p_;
    return 0;
  }

  // The offset of the "]" that closes the "[" at `open` in an assignment's
  // name, kNone when the line or the text ends first.
  uint32_t IndexClose(uint32_t open) const {
    int depth = 0;
    for (uint32_t i = open; i < limit_; ++i) {
      char c = src_[i];
      if (c == '\n') return kNone;
      if (c == '[') ++depth;
      if (c == ']' && --depth == 0) return i;
    }
    return kNone;
  }

  // Called only where AssignPrefix() found NAME=, NAME+= or NAME[...]=.
  Assign* ParseAssign() {
    auto* a = New<Assign>(p_);
    uint32_t i = p_;
    while (i < limit_ && IsNameChar(src_[i])) ++i;
    a->name = std::string(src_.substr(p_, i - p_));
    p_ = i;
    if (Cur() == '[') {
      uint32_t close = IndexClose(p_);
      ++p_;
      Word* idx = New<Word>(p_);
      uint32_t saved_limit = limit_;
      limit_ = close;
      ParseParts(idx, Mode::kArith);
      limit_ = saved_limit;
      idx->end = close;
      a->index = idx;
      p_ = close + 1;
    }
    if (Cur() == '+') {
      a->append = true;
      ++p_;
    }
    if (Cur() != '=') Fail(p_, false, "invalid assignment");
    ++p_;
    a->value_pos = p_;
    if (Cur() == '(') {
      a->array = true;
      uint32_t open = p_;
      ++p_;
      while (true) {
        SkipSpace(true);
        if (AtEnd()) Fail(open, true, "reached the end of input without a closing )");
        if (Cur() == ')') {
          ++p_;
          break;
        }
        if (!AtWordStart()) Unexpected();
        a->elems.push_back(ParseWord(Mode::kNormal));
      }
    } else if (AtWordStart() && !(Cur() == '<' || Cur() == '>')) {
      a->value = ParseWord(Mode::kNormal);
    }
    a->value_end = p_;
    a->end = p_;
    return a;
  }

  void SimpleCommand(Stmt* s) {
    CallExpr* call = nullptr;
    auto ensure_call = [&]() {
      if (call == nullptr) {
        call = New<CallExpr>(p_);
        s->cmd = call;
      }
    };
    while (true) {
      SkipSpace(false);
      if (AtEnd()) break;
      if (AtRedirect()) {
        Redirect* r = ParseRedirect();
        s->redirs.push_back(r);
        s->end = std::max(s->end, r->end);
        continue;
      }
      if (!AtWordStart()) break;
      if (call == nullptr || call->args.empty()) {
        if (AssignPrefix() > 0) {
          ensure_call();
          Assign* a = ParseAssign();
          call->assigns.push_back(a);
          call->end = a->end;
          s->end = std::max(s->end, a->end);
          continue;
        }
      }
      if (call == nullptr || (call->args.empty() && call->assigns.empty())) {
        std::string_view plain = PeekPlainWord();
        if (IsDeclWord(plain) && call == nullptr) {
          s->cmd = DeclCommand(s);
          return;
        }
        if (plain == "let" && call == nullptr) {
          auto* lc = New<LetClause>(p_);
          TakeWord(plain);
          lc->end = p_;
          s->cmd = lc;
          while (true) {
            SkipSpace(false);
            if (AtRedirect()) {
              Redirect* r = ParseRedirect();
              s->redirs.push_back(r);
              s->end = std::max(s->end, r->end);
              continue;
            }
            if (!AtWordStart()) break;
            Word* w = ParseWord(Mode::kNormal);
            lc->exprs.push_back(w);
            lc->end = w->end;
          }
          s->end = std::max(s->end, lc->end);
          return;
        }
        if (call == nullptr && !plain.empty() && AtFuncParens(plain)) {
          uint32_t start = p_;
          TakeWord(plain);
          SkipSpace(false);
          ++p_;  // (
          SkipSpace(false);
          ++p_;  // )
          Node* fd = FuncBody(start, std::string(plain));
          s->cmd = fd;
          s->end = fd->end;
          while (true) {
            SkipSpace(false);
            if (!AtRedirect()) break;
            Redirect* r = ParseRedirect();
            s->redirs.push_back(r);
            s->end = std::max(s->end, r->end);
          }
          return;
        }
      }
      ensure_call();
      Word* w = ParseWord(Mode::kNormal);
      call->args.push_back(w);
      call->end = w->end;
      s->end = std::max(s->end, w->end);
    }
    if (call == nullptr && s->redirs.empty()) {
      Unexpected();
    }
    if (call != nullptr) s->end = std::max(s->end, call->end);
  }

  bool AtFuncParens(std::string_view name) const {
    uint32_t i = p_ + static_cast<uint32_t>(name.size());
    while (i < limit_ && IsBlank(src_[i])) ++i;
    if (At(i) != '(') return false;
    ++i;
    while (i < limit_ && IsBlank(src_[i])) ++i;
    return At(i) == ')';
  }

  Node* DeclCommand(Stmt* s) {
    auto* dc = New<DeclClause>(p_);
    std::string_view kw = PeekPlainWord();
    dc->variant = std::string(kw);
    dc->variant_pos = p_;
    TakeWord(kw);
    dc->variant_end = p_;
    dc->end = p_;
    while (true) {
      SkipSpace(false);
      if (AtEnd()) break;
      if (AtRedirect()) {
        Redirect* r = ParseRedirect();
        s->redirs.push_back(r);
        s->end = std::max(s->end, r->end);
        continue;
      }
      if (!AtWordStart()) break;
      Assign* a = nullptr;
      if (AssignPrefix() > 0) {
        a = ParseAssign();
      } else {
        a = New<Assign>(p_);
        a->naked = true;
        Word* w = ParseWord(Mode::kNormal);
        std::string_view text = src_.substr(w->pos, w->end - w->pos);
        if (IsValidName(text)) {
          a->name = std::string(text);
        } else {
          a->value = w;
        }
        a->value_pos = w->pos;
        a->value_end = w->end;
        a->end = w->end;
      }
      dc->args.push_back(a);
      dc->end = a->end;
    }
    s->end = std::max(s->end, dc->end);
    return dc;
  }

  // ---- words ----

  Word* ParseWord(Mode mode) {
    Word* w = New<Word>(p_);
    ParseParts(w, mode);
    w->end = p_;
    if (w->parts.empty()) Unexpected();
    return w;
  }

  bool WordEnds(Mode mode, int paren_depth) const {
    if (AtEnd()) return true;
    char c = Cur();
    switch (mode) {
      case Mode::kNormal:
        return IsMeta(c);
      case Mode::kRegex:
        return IsBlank(c) || c == '\n';
      case Mode::kBrace:
        return c == '}';
      case Mode::kIndex:
      case Mode::kBracket:
        return c == ']' && paren_depth == 0;
      case Mode::kArith:
      case Mode::kHeredoc:
        return false;
    }
    return true;
  }

  // Appends the parts of one word (or one body of a nested form) to `parts`,
  // until the end that `mode` gives.
  template <class Holder>
  void ParseParts(Holder* holder, Mode mode) {
    DepthGuard guard(this);
    std::vector<Node*>& parts = holder->parts;
    Lit* lit = nullptr;
    int depth = 0;
    auto add_byte = [&](uint32_t n) {
      if (lit == nullptr) {
        lit = New<Lit>(p_);
        parts.push_back(lit);
      }
      lit->value.append(src_.substr(p_, n));
      p_ += n;
      lit->end = p_;
    };
    auto add_part = [&](Node* n) {
      lit = nullptr;
      parts.push_back(n);
    };
    while (!AtEnd()) {
      char c = Cur();
      if (mode == Mode::kNormal && parts.empty() && (c == '<' || c == '>') && At(p_ + 1) == '(') {
        add_part(ProcessSubst());
        continue;
      }
      if (WordEnds(mode, depth)) break;
      if (mode == Mode::kIndex || mode == Mode::kBracket) {
        if (c == '(' || c == '[') ++depth;
        if ((c == ')' || c == ']') && depth > 0) --depth;
      }
      if (mode == Mode::kRegex && c == '(') ++depth;
      if (c == '\\' && bq_depth_ > 0 && AtBackquote()) {
        add_part(Backquote());
        continue;
      }
      if (c == '\\') {
        add_byte(p_ + 1 < limit_ ? 2 : 1);
        continue;
      }
      if (mode == Mode::kHeredoc) {
        if (c == '$') {
          Node* d = Dollar(true);
          if (d != nullptr) {
            add_part(d);
          } else {
            add_byte(1);
          }
        } else if (c == '`') {
          add_part(Backquote());
        } else {
          add_byte(1);
        }
        continue;
      }
      if (c == '\'') {
        add_part(SingleQuoted(false));
      } else if (c == '"') {
        add_part(DoubleQuoted(false));
      } else if (c == '`') {
        add_part(Backquote());
      } else if (c == '$') {
        Node* d = Dollar();
        if (d != nullptr) {
          add_part(d);
        } else {
          add_byte(1);
        }
      } else if ((c == '@' || c == '!' || c == '+' || c == '*' || c == '?') && At(p_ + 1) == '(' &&
                 mode == Mode::kNormal) {
        add_part(ExtendedGlob());
      } else {
        add_byte(1);
      }
    }
  }

  SglQuoted* SingleQuoted(bool dollar) {
    uint32_t start = p_;
    auto* q = New<SglQuoted>(start);
    q->dollar = dollar;
    p_ += dollar ? 2 : 1;
    uint32_t content = p_;
    while (true) {
      if (AtEnd()) Fail(start, true, "reached the end of input without a closing quote '");
      char c = Cur();
      if (c == '\'') break;
      if (dollar && c == '\\' && p_ + 1 < limit_) {
        p_ += 2;
        continue;
      }
      ++p_;
    }
    q->value = std::string(src_.substr(content, p_ - content));
    ++p_;
    q->end = p_;
    return q;
  }

  DblQuoted* DoubleQuoted(bool dollar) {
    DepthGuard guard(this);
    uint32_t start = p_;
    auto* q = New<DblQuoted>(start);
    q->dollar = dollar;
    p_ += dollar ? 2 : 1;
    Lit* lit = nullptr;
    while (true) {
      if (AtEnd()) Fail(start, true, "reached the end of input without a closing quote \"");
      char c = Cur();
      if (c == '"') break;
      Node* part = nullptr;
      if (c == '$') {
        part = Dollar(true);
      } else if (c == '`' || (c == '\\' && bq_depth_ > 0 && AtBackquote())) {
        part = Backquote();
      }
      if (part != nullptr) {
        q->parts.push_back(part);
        lit = nullptr;
        continue;
      }
      if (lit == nullptr) {
        lit = New<Lit>(p_);
        q->parts.push_back(lit);
      }
      uint32_t n = (c == '\\' && p_ + 1 < limit_) ? 2 : 1;
      lit->value.append(src_.substr(p_, n));
      p_ += n;
      lit->end = p_;
    }
    ++p_;
    q->end = p_;
    return q;
  }

  // Inside the body of a backquote substitution nested `bq_depth_` deep, a
  // further nested one is written with 2^depth - 1 backslashes before each
  // of its backquotes (the shell removes one level of escapes per level).
  uint32_t NestedQuoteRun() const { return (1u << bq_depth_) - 1; }

  // True when the cursor is at the opening of a backquote substitution of
  // the current nesting level.
  bool AtBackquote() const {
    if (bq_depth_ == 0) return Cur() == '`';
    uint32_t need = NestedQuoteRun();
    uint32_t i = p_;
    while (i < limit_ && src_[i] == '\\' && i - p_ < need) ++i;
    return i - p_ == need && At(i) == '`';
  }

  CmdSubst* Backquote() {
    if (bq_depth_ >= 4) Fail(p_, false, "backquotes are nested too deeply");
    uint32_t start = p_;
    uint32_t need = NestedQuoteRun();
    uint32_t body = start + need + 1;
    // The closing delimiter is a backquote after exactly `need` backslashes;
    // longer runs belong to deeper substitutions.
    uint32_t close = kNone;
    for (uint32_t i = body; i < limit_;) {
      if (src_[i] != '\\' && src_[i] != '`') {
        ++i;
        continue;
      }
      uint32_t run = 0;
      while (i + run < limit_ && src_[i + run] == '\\') ++run;
      if (At(i + run) == '`') {
        if (run == need) {
          close = i;
          break;
        }
        if (run < need) break;  // an outer substitution ends first
        i += run + 1;
        continue;
      }
      i += run > 0 ? run + (i + run < limit_ ? 1 : 0) : 1;
    }
    if (close == kNone) Fail(start, true, "reached the end of input without a closing `");
    auto* cs = New<CmdSubst>(start);
    cs->backquotes = true;
    cs->left = start;
    cs->right = close;
    uint32_t saved_limit = limit_;
    auto saved_pending = std::move(pending_);
    pending_.clear();
    limit_ = close;
    p_ = body;
    ++bq_depth_;
    cs->stmts = StmtList();
    SkipSpace(true);
    if (p_ < limit_) Unexpected();
    --bq_depth_;
    limit_ = saved_limit;
    pending_ = std::move(saved_pending);
    p_ = close + need + 1;
    cs->end = p_;
    return cs;
  }

  ProcSubst* ProcessSubst() {
    uint32_t start = p_;
    auto* ps = New<ProcSubst>(start);
    ps->op = std::string(src_.substr(p_, 2));
    ps->op_pos = start;
    p_ += 2;
    ps->stmts = StmtList();
    SkipSpace(true);
    if (AtEnd()) Fail(start, true, "reached the end of input without a closing )");
    if (Cur() != ')') Unexpected();
    ps->rparen = p_;
    ++p_;
    ps->end = p_;
    return ps;
  }

  ExtGlob* ExtendedGlob() {
    uint32_t start = p_;
    auto* eg = New<ExtGlob>(start);
    eg->op = std::string(src_.substr(p_, 2));
    p_ += 2;
    uint32_t content = p_;
    int depth = 1;
    while (true) {
      if (AtEnd()) Fail(start, true, "reached the end of input without a closing )");
      char c = Cur();
      if (c == '\\') {
        p_ += p_ + 1 < limit_ ? 2 : 1;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) break;
      ++p_;
    }
    eg->pattern = std::string(src_.substr(content, p_ - content));
    ++p_;
    eg->end = p_;
    return eg;
  }

  // A "$" form at the cursor, or null when the "$" is a plain byte.
  Node* Dollar(bool in_double_quotes = false) {
    uint32_t start = p_;
    char n = At(p_ + 1);
    if (n == '\'' && !in_double_quotes) return SingleQuoted(true);
    if (n == '"' && !in_double_quotes) return DoubleQuoted(true);
    if (n == '(') {
      if (At(p_ + 2) == '(') {
        uint32_t close = ArithClose(p_ + 1);
        if (close != kNone) {
          auto* ae = New<ArithmExp>(start);
          p_ += 3;
          ae->expr = ArithWord(close);
          ae->end = p_;
          return ae;
        }
      }
      DepthGuard guard(this);
      auto* cs = New<CmdSubst>(start);
      cs->left = start;
      p_ += 2;
      auto saved_pending = std::move(pending_);
      pending_.clear();
      cs->stmts = StmtList();
      SkipSpace(true);
      if (AtEnd()) Fail(start, true, "reached the end of input without a closing )");
      if (Cur() != ')') Unexpected();
      if (!pending_.empty()) Fail(pending_.front().redir->op_pos, true, "unclosed here-document");
      pending_ = std::move(saved_pending);
      cs->right = p_;
      ++p_;
      cs->end = p_;
      return cs;
    }
    if (n == '[') {
      auto* ae = New<ArithmExp>(start);
      ae->bracket = true;
      p_ += 2;
      Word* expr = New<Word>(p_);
      ParseParts(expr, Mode::kBracket);
      expr->end = p_;
      if (AtEnd()) Fail(start, true, "reached the end of input without a closing ]");
      ++p_;
      ae->expr = expr;
      ae->end = p_;
      return ae;
    }
    if (n == '{') return BracedParam();
    bool special = IsDigit(n) || n == '@' || n == '*' || n == '#' || n == '?' || n == '-' ||
                   n == '$' || n == '!';
    if (!IsNameStart(n) && !special) return nullptr;
    auto* pe = New<ParamExp>(start);
    if (IsNameStart(n)) {
      uint32_t i = p_ + 1;
      while (i < limit_ && IsNameChar(src_[i])) ++i;
      pe->param = std::string(src_.substr(p_ + 1, i - p_ - 1));
      p_ = i;
    } else {
      pe->param = std::string(1, n);
      p_ += 2;
    }
    pe->end = p_;
    return pe;
  }

  ParamExp* BracedParam() {
    DepthGuard guard(this);
    uint32_t start = p_;
    auto* pe = New<ParamExp>(start);
    pe->braced = true;
    p_ += 2;
    if (AtEnd()) Fail(start, true, "reached the end of input without a closing }");
    // Length (#) or indirection (!) prefix, unless it is the parameter itself.
    if ((Cur() == '#' || Cur() == '!') && At(p_ + 1) != '}') ++p_;
    char c = Cur();
    if (IsNameStart(c)) {
      uint32_t i = p_;
      while (i < limit_ && IsNameChar(src_[i])) ++i;
      pe->param = std::string(src_.substr(p_, i - p_));
      p_ = i;
    } else if (IsDigit(c)) {
      uint32_t i = p_;
      while (i < limit_ && IsDigit(src_[i])) ++i;
      pe->param = std::string(src_.substr(p_, i - p_));
      p_ = i;
    } else if (c == '@' || c == '*' || c == '#' || c == '?' || c == '-' || c == '$' || c == '!') {
      pe->param = std::string(1, c);
      ++p_;
    }
    if (Cur() == '[') {
      ++p_;
      Word* idx = New<Word>(p_);
      ParseParts(idx, Mode::kIndex);
      idx->end = p_;
      pe->nested.push_back(idx);
      if (AtEnd()) Fail(start, true, "reached the end of input without a closing }");
      ++p_;
    }
    if (Cur() != '}') {
      Word* rest = New<Word>(p_);
      ParseParts(rest, Mode::kBrace);
      rest->end = p_;
      pe->nested.push_back(rest);
    }
    if (AtEnd()) Fail(start, true, "reached the end of input without a closing }");
    ++p_;
    pe->end = p_;
    return pe;
  }

  std::string_view src_;
  uint32_t p_ = 0;
  uint32_t limit_;
  int depth_ = 0;
  int bq_depth_ = 0;  // backquote substitutions around the cursor
  bool in_heredoc_ = false;
  File* file_ = nullptr;
  std::vector<PendingHeredoc> pending_;
};

void WalkList(const std::vector<Stmt*>& list, const std::function<bool(const Node*)>& visit) {
  for (const Stmt* s : list) Walk(s, visit);
}

void WalkWords(const std::vector<Word*>& list, const std::function<bool(const Node*)>& visit) {
  for (const Word* w : list) Walk(w, visit);
}

}  // namespace

ParseResult Parse(std::string_view src) {
  ParseResult out;
  if (src.size() > UINT32_MAX / 2) {
    out.error = SyntaxError{0, false, "1:1: input is too long"};
    return out;
  }
  Parser parser(src);
  try {
    out.file = parser.Run();
  } catch (const Failure& f) {
    out.error = f.error;
    out.file.reset();
  }
  return out;
}

NodeArena::~NodeArena() {
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) (*it)->~Node();
}

void* NodeArena::Allocate(size_t size, size_t align) {
  size_t start = (used_ + align - 1) / align * align;
  if (blocks_.empty() || start + size > kBlockSize) {
    // Nodes are far smaller than a block; a larger one gets a block of its own.
    size_t block = std::max(kBlockSize, size);
    blocks_.push_back(std::make_unique<std::byte[]>(block));
    start = 0;
  }
  used_ = start + size;
  return blocks_.back().get() + start;
}

void Walk(const Node* node, const std::function<bool(const Node*)>& visit) {
  if (node == nullptr) return;
  if (!visit(node)) return;
  switch (node->kind) {
    case Kind::kFile:
      WalkList(static_cast<const File*>(node)->stmts, visit);
      break;
    case Kind::kStmt: {
      auto* s = static_cast<const Stmt*>(node);
      Walk(s->cmd, visit);
      for (const Redirect* r : s->redirs) Walk(r, visit);
      break;
    }
    case Kind::kCallExpr: {
      auto* c = static_cast<const CallExpr*>(node);
      for (const Assign* a : c->assigns) Walk(a, visit);
      WalkWords(c->args, visit);
      break;
    }
    case Kind::kBinaryCmd: {
      auto* b = static_cast<const BinaryCmd*>(node);
      Walk(b->x, visit);
      Walk(b->y, visit);
      break;
    }
    case Kind::kSubshell:
      WalkList(static_cast<const Subshell*>(node)->stmts, visit);
      break;
    case Kind::kBlock:
      WalkList(static_cast<const Block*>(node)->stmts, visit);
      break;
    case Kind::kIfClause: {
      auto* i = static_cast<const IfClause*>(node);
      WalkList(i->cond, visit);
      WalkList(i->then, visit);
      Walk(i->elif, visit);
      WalkList(i->els, visit);
      break;
    }
    case Kind::kWhileClause: {
      auto* w = static_cast<const WhileClause*>(node);
      WalkList(w->cond, visit);
      WalkList(w->body, visit);
      break;
    }
    case Kind::kForClause: {
      auto* f = static_cast<const ForClause*>(node);
      WalkWords(f->items, visit);
      WalkList(f->body, visit);
      break;
    }
    case Kind::kCaseClause: {
      auto* c = static_cast<const CaseClause*>(node);
      Walk(c->word, visit);
      for (const CaseItem* item : c->items) Walk(item, visit);
      break;
    }
    case Kind::kCaseItem: {
      auto* c = static_cast<const CaseItem*>(node);
      WalkWords(c->patterns, visit);
      WalkList(c->stmts, visit);
      break;
    }
    case Kind::kFuncDecl:
      Walk(static_cast<const FuncDecl*>(node)->body, visit);
      break;
    case Kind::kDeclClause:
      for (const Assign* a : static_cast<const DeclClause*>(node)->args) Walk(a, visit);
      break;
    case Kind::kTestClause:
      WalkWords(static_cast<const TestClause*>(node)->words, visit);
      break;
    case Kind::kArithmCmd:
      Walk(static_cast<const ArithmCmd*>(node)->expr, visit);
      break;
    case Kind::kLetClause:
      WalkWords(static_cast<const LetClause*>(node)->exprs, visit);
      break;
    case Kind::kTimeClause:
      Walk(static_cast<const TimeClause*>(node)->stmt, visit);
      break;
    case Kind::kCoprocClause: {
      auto* c = static_cast<const CoprocClause*>(node);
      Walk(c->name, visit);
      Walk(c->stmt, visit);
      break;
    }
    case Kind::kAssign: {
      auto* a = static_cast<const Assign*>(node);
      Walk(a->index, visit);
      Walk(a->value, visit);
      WalkWords(a->elems, visit);
      break;
    }
    case Kind::kRedirect: {
      auto* r = static_cast<const Redirect*>(node);
      Walk(r->fd, visit);
      Walk(r->word, visit);
      Walk(r->hdoc, visit);
      break;
    }
    case Kind::kWord:
      for (const Node* p : static_cast<const Word*>(node)->parts) Walk(p, visit);
      break;
    case Kind::kDblQuoted:
      for (const Node* p : static_cast<const DblQuoted*>(node)->parts) Walk(p, visit);
      break;
    case Kind::kParamExp:
      WalkWords(static_cast<const ParamExp*>(node)->nested, visit);
      break;
    case Kind::kCmdSubst:
      WalkList(static_cast<const CmdSubst*>(node)->stmts, visit);
      break;
    case Kind::kProcSubst:
      WalkList(static_cast<const ProcSubst*>(node)->stmts, visit);
      break;
    case Kind::kArithmExp:
      Walk(static_cast<const ArithmExp*>(node)->expr, visit);
      break;
    case Kind::kLit:
    case Kind::kSglQuoted:
    case Kind::kExtGlob:
      break;
  }
}

}  // namespace wispen::shell
