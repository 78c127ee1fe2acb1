#include "lib/cel/parser.h"

#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include <fmt/core.h>

namespace wispen::cel {

// ---------------------------------------------------------------------------
// Node factory used by macros.

ExprPtr MacroExprFactory::New(ExprKind kind) {
  auto e = std::make_unique<Expr>();
  e->id = (*next_id_)++;
  e->offset = offset_;
  e->kind = kind;
  return e;
}

ExprPtr MacroExprFactory::NewConst(Value v) {
  auto e = New(ExprKind::kConst);
  e->constant = std::move(v);
  return e;
}

ExprPtr MacroExprFactory::NewIdent(std::string name) {
  auto e = New(ExprKind::kIdent);
  e->name = std::move(name);
  return e;
}

ExprPtr MacroExprFactory::NewSelect(ExprPtr operand, std::string field) {
  auto e = New(ExprKind::kSelect);
  e->operand = std::move(operand);
  e->name = std::move(field);
  return e;
}

ExprPtr MacroExprFactory::NewPresenceTest(ExprPtr operand, std::string field) {
  auto e = NewSelect(std::move(operand), std::move(field));
  e->test_only = true;
  return e;
}

ExprPtr MacroExprFactory::NewCall(std::string function, std::vector<ExprPtr> args) {
  auto e = New(ExprKind::kCall);
  e->name = std::move(function);
  e->args = std::move(args);
  return e;
}

ExprPtr MacroExprFactory::NewMemberCall(std::string function, ExprPtr target,
                                        std::vector<ExprPtr> args) {
  auto e = NewCall(std::move(function), std::move(args));
  e->operand = std::move(target);
  return e;
}

ExprPtr MacroExprFactory::NewList(std::vector<ExprPtr> elements) {
  auto e = New(ExprKind::kList);
  e->args = std::move(elements);
  return e;
}

ExprPtr MacroExprFactory::NewComprehension(std::string iter_var, ExprPtr iter_range,
                                           std::string accu_var, ExprPtr accu_init,
                                           ExprPtr loop_condition, ExprPtr loop_step,
                                           ExprPtr result) {
  auto e = New(ExprKind::kComprehension);
  e->iter_var = std::move(iter_var);
  e->iter_range = std::move(iter_range);
  e->accu_var = std::move(accu_var);
  e->accu_init = std::move(accu_init);
  e->loop_condition = std::move(loop_condition);
  e->loop_step = std::move(loop_step);
  e->result = std::move(result);
  return e;
}

ExprPtr MacroExprFactory::Copy(const Expr& e, bool at_call) {
  ExprPtr c = CloneExpr(e);
  std::function<void(Expr&)> renumber = [&](Expr& n) {
    n.id = (*next_id_)++;
    if (at_call) {
      n.offset = offset_;
      for (auto& en : n.entries) en.offset = offset_;
    }
    auto go = [&](ExprPtr& p) {
      if (p) renumber(*p);
    };
    go(n.operand);
    for (auto& a : n.args) go(a);
    for (auto& en : n.entries) {
      go(en.key);
      go(en.value);
    }
    go(n.iter_range);
    go(n.accu_init);
    go(n.loop_condition);
    go(n.loop_step);
    go(n.result);
  };
  renumber(*c);
  return c;
}

// ---------------------------------------------------------------------------
// Standard macros.

namespace {

Result<std::string> SimpleName(const ExprPtr& e) {
  if (e->kind != ExprKind::kIdent || e->name.find('.') != std::string::npos)
    return Error("argument must be a simple name");
  return e->name;
}

enum class Quantifier { kAll, kExists, kExistsOne };

Macro::Expander Quantify(Quantifier q) {
  return [q](MacroExprFactory& f, ExprPtr& target, std::vector<ExprPtr>& args) -> Result<ExprPtr> {
    auto var = SimpleName(args[0]);
    if (!var) return var.error();
    std::string accu(kAccumulatorName);
    ExprPtr init, cond, step, result;
    std::vector<ExprPtr> a;
    switch (q) {
      case Quantifier::kAll: {
        init = f.NewConst(Value::Bool(true));
        a.push_back(f.NewIdent(accu));
        cond = f.NewCall("@not_strictly_false", std::move(a));
        a.clear();
        a.push_back(f.NewIdent(accu));
        a.push_back(std::move(args[1]));
        step = f.NewCall("_&&_", std::move(a));
        result = f.NewIdent(accu);
        break;
      }
      case Quantifier::kExists: {
        init = f.NewConst(Value::Bool(false));
        a.push_back(f.NewIdent(accu));
        std::vector<ExprPtr> n;
        n.push_back(f.NewCall("!_", std::move(a)));
        cond = f.NewCall("@not_strictly_false", std::move(n));
        a.clear();
        a.push_back(f.NewIdent(accu));
        a.push_back(std::move(args[1]));
        step = f.NewCall("_||_", std::move(a));
        result = f.NewIdent(accu);
        break;
      }
      case Quantifier::kExistsOne: {
        init = f.NewConst(Value::Int(0));
        cond = f.NewConst(Value::Bool(true));
        std::vector<ExprPtr> plus;
        plus.push_back(f.NewIdent(accu));
        plus.push_back(f.NewConst(Value::Int(1)));
        a.push_back(std::move(args[1]));
        a.push_back(f.NewCall("_+_", std::move(plus)));
        a.push_back(f.NewIdent(accu));
        step = f.NewCall("_?_:_", std::move(a));
        std::vector<ExprPtr> eq;
        eq.push_back(f.NewIdent(accu));
        eq.push_back(f.NewConst(Value::Int(1)));
        result = f.NewCall("_==_", std::move(eq));
        break;
      }
    }
    return f.NewComprehension(*var, std::move(target), accu, std::move(init), std::move(cond),
                              std::move(step), std::move(result));
  };
}

// map(x, t), map(x, p, t) and filter(x, p): a list built by appending.
Macro::Expander Transform(bool filter) {
  return [filter](MacroExprFactory& f, ExprPtr& target,
                  std::vector<ExprPtr>& args) -> Result<ExprPtr> {
    auto var = SimpleName(args[0]);
    if (!var) return var.error();
    std::string accu(kAccumulatorName);
    ExprPtr pred, elem;
    if (filter) {
      pred = std::move(args[1]);
      elem = f.NewIdent(*var);
    } else if (args.size() == 3) {
      pred = std::move(args[1]);
      elem = std::move(args[2]);
    } else {
      elem = std::move(args[1]);
    }
    std::vector<ExprPtr> one;
    one.push_back(std::move(elem));
    std::vector<ExprPtr> plus;
    plus.push_back(f.NewIdent(accu));
    plus.push_back(f.NewList(std::move(one)));
    ExprPtr step = f.NewCall("_+_", std::move(plus));
    if (pred) {
      std::vector<ExprPtr> t;
      t.push_back(std::move(pred));
      t.push_back(std::move(step));
      t.push_back(f.NewIdent(accu));
      step = f.NewCall("_?_:_", std::move(t));
    }
    return f.NewComprehension(*var, std::move(target), accu, f.NewList({}),
                              f.NewConst(Value::Bool(true)), std::move(step), f.NewIdent(accu));
  };
}

}  // namespace

const std::vector<Macro>& StandardMacros() {
  static const std::vector<Macro> kMacros = [] {
    std::vector<Macro> m;
    m.push_back({"has", 1, false,
                 [](MacroExprFactory& f, ExprPtr&, std::vector<ExprPtr>& args) -> Result<ExprPtr> {
                   Expr& a = *args[0];
                   if (a.kind != ExprKind::kSelect || a.test_only)
                     return Error("invalid argument to has() macro");
                   return f.NewPresenceTest(std::move(a.operand), a.name);
                 }});
    m.push_back({"all", 2, true, Quantify(Quantifier::kAll)});
    m.push_back({"exists", 2, true, Quantify(Quantifier::kExists)});
    m.push_back({"exists_one", 2, true, Quantify(Quantifier::kExistsOne)});
    m.push_back({"map", 2, true, Transform(false)});
    m.push_back({"map", 3, true, Transform(false)});
    m.push_back({"filter", 2, true, Transform(true)});
    return m;
  }();
  return kMacros;
}

// ---------------------------------------------------------------------------
// Lexer and parser.

namespace {

enum class Tok { kEof, kIdent, kInt, kUint, kDouble, kString, kBytes, kPunct };

struct Token {
  Tok kind = Tok::kEof;
  int32_t offset = 0;
  std::string text;  // identifier, punctuation, or the decoded literal
  uint64_t uint_val = 0;
  double double_val = 0;
};

const char* const kReserved[] = {"as",     "break",   "const",     "continue", "else",
                                 "for",    "function", "if",       "import",   "let",
                                 "loop",   "package", "namespace", "return",   "var",
                                 "void",   "while"};

bool IsReserved(std::string_view s) {
  for (const char* r : kReserved)
    if (s == r) return true;
  return false;
}

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexVal(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Code points in valid UTF-8, or -1 when `s` is not valid UTF-8.
int64_t CountCodePoints(std::string_view s) {
  int64_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return -1;
    }
    if (i + len > s.size()) return -1;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += len;
    ++n;
  }
  return n;
}

struct ParseError {
  int32_t offset;
  std::string message;
};

class Parser {
 public:
  Parser(std::string_view text, const ParserOptions& options, Ast* ast)
      : src_(text), options_(options), ast_(ast) {
    if (options.standard_macros)
      for (const auto& m : StandardMacros()) AddMacro(m);
    for (const auto& m : options.macros) AddMacro(m);
  }

  ExprPtr Run() {
    Next();
    ExprPtr e = ParseExpr();
    if (!failed() && tok_.kind != Tok::kEof) Fail(tok_.offset, Unexpected());
    return e;
  }

  bool failed() const { return error_.has_value(); }
  const ParseError& error() const { return *error_; }

 private:
  static std::string MacroKey(std::string_view name, int args, bool receiver) {
    return fmt::format("{}:{}:{}", name, args, receiver ? "member" : "global");
  }
  void AddMacro(const Macro& m) { macros_[MacroKey(m.name, m.arg_count, m.receiver)] = &m; }
  const Macro* FindMacro(std::string_view name, size_t args, bool receiver) const {
    auto it = macros_.find(MacroKey(name, static_cast<int>(args), receiver));
    if (it != macros_.end()) return it->second;
    it = macros_.find(MacroKey(name, -1, receiver));
    return it == macros_.end() ? nullptr : it->second;
  }

  void Fail(int32_t offset, std::string message) {
    if (!error_) error_ = ParseError{offset, std::move(message)};
    tok_.kind = Tok::kEof;
    pos_ = src_.size();
  }

  std::string Unexpected() const {
    switch (tok_.kind) {
      case Tok::kEof:
        return "Syntax error: unexpected end of input";
      case Tok::kIdent:
      case Tok::kPunct:
        return fmt::format("Syntax error: unexpected '{}'", tok_.text);
      default:
        return "Syntax error: unexpected literal";
    }
  }

  ExprPtr New(ExprKind kind, int32_t offset) {
    auto e = std::make_unique<Expr>();
    e->id = ast_->next_id++;
    e->offset = offset;
    e->kind = kind;
    return e;
  }

  ExprPtr Call(std::string fn, int32_t offset, ExprPtr a, ExprPtr b = nullptr) {
    auto e = New(ExprKind::kCall, offset);
    e->name = std::move(fn);
    e->args.push_back(std::move(a));
    if (b) e->args.push_back(std::move(b));
    return e;
  }

  // --- lexing ---

  char At(size_t i) const { return i < src_.size() ? src_[i] : '\0'; }

  void SkipSpace() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++pos_;
      } else if (c == '/' && At(pos_ + 1) == '/') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  bool IsStringStart(size_t p) const {
    char c = At(p);
    if (c == '"' || c == '\'') return true;
    bool r = false, b = false;
    for (int k = 0; k < 2; ++k) {
      char x = At(p);
      if ((x == 'r' || x == 'R') && !r) {
        r = true;
      } else if ((x == 'b' || x == 'B') && !b) {
        b = true;
      } else {
        break;
      }
      ++p;
      if (At(p) == '"' || At(p) == '\'') return true;
    }
    return false;
  }

  void Next() {
    if (failed()) return;
    SkipSpace();
    tok_ = Token{};
    tok_.offset = static_cast<int32_t>(pos_);
    if (pos_ >= src_.size()) {
      tok_.kind = Tok::kEof;
      return;
    }
    char c = src_[pos_];
    if (IsStringStart(pos_)) {
      LexString();
      return;
    }
    if (IsIdentStart(c)) {
      size_t start = pos_;
      while (pos_ < src_.size() && (IsIdentStart(src_[pos_]) || IsDigit(src_[pos_]))) ++pos_;
      tok_.kind = Tok::kIdent;
      tok_.text = std::string(src_.substr(start, pos_ - start));
      return;
    }
    if (IsDigit(c) || (c == '.' && IsDigit(At(pos_ + 1)))) {
      LexNumber();
      return;
    }
    static const char* const kTwo[] = {"==", "!=", "<=", ">=", "&&", "||"};
    for (const char* t : kTwo) {
      if (c == t[0] && At(pos_ + 1) == t[1]) {
        tok_.kind = Tok::kPunct;
        tok_.text = t;
        pos_ += 2;
        return;
      }
    }
    if (std::string_view("()[]{}.,:?+-*/%!<>").find(c) != std::string_view::npos) {
      tok_.kind = Tok::kPunct;
      tok_.text = std::string(1, c);
      ++pos_;
      return;
    }
    if (c == '=' || c == '&' || c == '|') {
      Fail(tok_.offset, fmt::format("Syntax error: token recognition error at: '{}'", c));
      return;
    }
    Fail(tok_.offset, "Syntax error: token recognition error");
  }

  void LexNumber() {
    size_t start = pos_;
    if (src_[pos_] == '0' && (At(pos_ + 1) == 'x' || At(pos_ + 1) == 'X')) {
      pos_ += 2;
      size_t ds = pos_;
      while (IsHex(At(pos_))) ++pos_;
      if (pos_ == ds) {
        Fail(static_cast<int32_t>(start), "Syntax error: invalid hex literal");
        return;
      }
      errno = 0;
      std::string digits(src_.substr(ds, pos_ - ds));
      uint64_t v = std::strtoull(digits.c_str(), nullptr, 16);
      bool range = errno == ERANGE;
      if (At(pos_) == 'u' || At(pos_) == 'U') {
        ++pos_;
        if (range) return Fail(static_cast<int32_t>(start), "invalid uint literal");
        tok_.kind = Tok::kUint;
      } else {
        if (range || v > 0x7FFFFFFFFFFFFFFFULL)
          return Fail(static_cast<int32_t>(start), "invalid int literal");
        tok_.kind = Tok::kInt;
      }
      tok_.uint_val = v;
      return;
    }
    while (IsDigit(At(pos_))) ++pos_;
    bool is_float = false;
    if (At(pos_) == '.' && IsDigit(At(pos_ + 1))) {
      is_float = true;
      ++pos_;
      while (IsDigit(At(pos_))) ++pos_;
    }
    if (At(pos_) == 'e' || At(pos_) == 'E') {
      size_t p = pos_ + 1;
      if (At(p) == '+' || At(p) == '-') ++p;
      if (IsDigit(At(p))) {
        is_float = true;
        pos_ = p;
        while (IsDigit(At(pos_))) ++pos_;
      }
    }
    std::string text(src_.substr(start, pos_ - start));
    if (is_float) {
      tok_.kind = Tok::kDouble;
      tok_.double_val = std::strtod(text.c_str(), nullptr);
      return;
    }
    errno = 0;
    uint64_t v = std::strtoull(text.c_str(), nullptr, 10);
    bool range = errno == ERANGE;
    if (At(pos_) == 'u' || At(pos_) == 'U') {
      ++pos_;
      if (range) return Fail(static_cast<int32_t>(start), "invalid uint literal");
      tok_.kind = Tok::kUint;
      tok_.uint_val = v;
      return;
    }
    // The range check for int happens in the parser, where a preceding
    // minus sign is known (-9223372036854775808 is valid).
    if (range) return Fail(static_cast<int32_t>(start), "invalid int literal");
    tok_.kind = Tok::kInt;
    tok_.uint_val = v;
  }

  void LexString() {
    size_t start = pos_;
    bool raw = false, bytes = false;
    while (src_[pos_] != '"' && src_[pos_] != '\'') {
      char x = src_[pos_];
      if (x == 'r' || x == 'R') raw = true;
      if (x == 'b' || x == 'B') bytes = true;
      ++pos_;
    }
    char q = src_[pos_];
    bool triple = At(pos_ + 1) == q && At(pos_ + 2) == q;
    pos_ += triple ? 3 : 1;
    std::string out;
    auto fail = [&](size_t at, std::string msg) {
      Fail(static_cast<int32_t>(at), std::move(msg));
    };
    for (;;) {
      if (pos_ >= src_.size()) return fail(start, "Syntax error: unterminated string literal");
      char c = src_[pos_];
      if (triple) {
        if (c == q && At(pos_ + 1) == q && At(pos_ + 2) == q) {
          pos_ += 3;
          break;
        }
      } else {
        if (c == q) {
          ++pos_;
          break;
        }
        if (c == '\n' || c == '\r')
          return fail(start, "Syntax error: unterminated string literal");
      }
      if (c != '\\' || raw) {
        out += c;
        ++pos_;
        continue;
      }
      // An escape sequence.
      size_t esc = pos_;
      char n = At(pos_ + 1);
      pos_ += 2;
      switch (n) {
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case '\\':
        case '\'':
        case '"':
        case '`':
        case '?':
          out += n;
          break;
        case 'x':
        case 'X': {
          if (!IsHex(At(pos_)) || !IsHex(At(pos_ + 1)))
            return fail(esc, "Syntax error: invalid escape sequence");
          uint32_t v = static_cast<uint32_t>(HexVal(At(pos_)) * 16 + HexVal(At(pos_ + 1)));
          pos_ += 2;
          if (bytes) {
            out += static_cast<char>(v);
          } else {
            AppendUtf8(out, v);
          }
          break;
        }
        case 'u':
        case 'U': {
          size_t len = n == 'u' ? 4 : 8;
          if (bytes) return fail(esc, "Syntax error: unicode escape in bytes literal");
          uint32_t v = 0;
          for (size_t k = 0; k < len; ++k) {
            if (!IsHex(At(pos_ + k))) return fail(esc, "Syntax error: invalid escape sequence");
            v = v * 16 + static_cast<uint32_t>(HexVal(At(pos_ + k)));
          }
          pos_ += len;
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return fail(esc, "Syntax error: invalid unicode code point");
          AppendUtf8(out, v);
          break;
        }
        case '0':
        case '1':
        case '2':
        case '3': {
          char a = At(pos_), b = At(pos_ + 1);
          if (a < '0' || a > '7' || b < '0' || b > '7')
            return fail(esc, "Syntax error: invalid escape sequence");
          uint32_t v = static_cast<uint32_t>((n - '0') * 64 + (a - '0') * 8 + (b - '0'));
          pos_ += 2;
          if (bytes) {
            out += static_cast<char>(v);
          } else {
            AppendUtf8(out, v);
          }
          break;
        }
        default:
          return fail(esc, "Syntax error: invalid escape sequence");
      }
    }
    tok_.kind = bytes ? Tok::kBytes : Tok::kString;
    tok_.text = std::move(out);
  }

  // --- parsing ---

  bool IsPunct(std::string_view p) const { return tok_.kind == Tok::kPunct && tok_.text == p; }
  bool IsWord(std::string_view w) const { return tok_.kind == Tok::kIdent && tok_.text == w; }

  bool Expect(std::string_view p) {
    if (!IsPunct(p)) {
      if (!failed()) {
        Fail(tok_.offset,
             tok_.kind == Tok::kEof
                 ? fmt::format("Syntax error: missing '{}' at end of input", p)
                 : fmt::format("Syntax error: expected '{}' but found {}", p, Describe()));
      }
      return false;
    }
    Next();
    return true;
  }

  std::string Describe() const {
    if (tok_.kind == Tok::kIdent || tok_.kind == Tok::kPunct) return "'" + tok_.text + "'";
    return "a literal";
  }

  struct DepthGuard {
    Parser* p;
    explicit DepthGuard(Parser* parser) : p(parser) {
      if (++p->depth_ > p->options_.max_recursion_depth && !p->failed())
        p->Fail(p->tok_.offset, fmt::format("expression recursion limit exceeded: {}",
                                            p->options_.max_recursion_depth));
    }
    ~DepthGuard() { --p->depth_; }
  };

  ExprPtr ParseExpr() {
    DepthGuard guard(this);
    if (failed()) return nullptr;
    ExprPtr cond = ParseOr();
    if (failed() || !IsPunct("?")) return cond;
    int32_t at = tok_.offset;
    Next();
    ExprPtr yes = ParseOr();
    if (!Expect(":")) return nullptr;
    ExprPtr no = ParseExpr();
    if (failed()) return nullptr;
    auto e = New(ExprKind::kCall, at);
    e->name = "_?_:_";
    e->args.push_back(std::move(cond));
    e->args.push_back(std::move(yes));
    e->args.push_back(std::move(no));
    return e;
  }

  // Chains of || and of && become balanced trees, so long chains stay shallow.
  ExprPtr Balance(const std::string& fn, std::vector<ExprPtr>& terms, std::vector<int32_t>& ops,
                  size_t lo, size_t hi) {
    if (lo == hi) return std::move(terms[lo]);
    size_t mid = (lo + hi + 1) / 2;
    ExprPtr left = Balance(fn, terms, ops, lo, mid - 1);
    ExprPtr right = Balance(fn, terms, ops, mid, hi);
    return Call(fn, ops[mid - 1], std::move(left), std::move(right));
  }

  ExprPtr ParseOr() {
    std::vector<ExprPtr> terms;
    std::vector<int32_t> ops;
    terms.push_back(ParseAnd());
    while (!failed() && IsPunct("||")) {
      ops.push_back(tok_.offset);
      Next();
      terms.push_back(ParseAnd());
    }
    if (failed()) return nullptr;
    return Balance("_||_", terms, ops, 0, terms.size() - 1);
  }

  ExprPtr ParseAnd() {
    std::vector<ExprPtr> terms;
    std::vector<int32_t> ops;
    terms.push_back(ParseRelation());
    while (!failed() && IsPunct("&&")) {
      ops.push_back(tok_.offset);
      Next();
      terms.push_back(ParseRelation());
    }
    if (failed()) return nullptr;
    return Balance("_&&_", terms, ops, 0, terms.size() - 1);
  }

  ExprPtr ParseRelation() {
    ExprPtr left = ParseAddition();
    for (;;) {
      if (failed()) return nullptr;
      std::string fn;
      if (IsPunct("<")) {
        fn = "_<_";
      } else if (IsPunct("<=")) {
        fn = "_<=_";
      } else if (IsPunct(">")) {
        fn = "_>_";
      } else if (IsPunct(">=")) {
        fn = "_>=_";
      } else if (IsPunct("==")) {
        fn = "_==_";
      } else if (IsPunct("!=")) {
        fn = "_!=_";
      } else if (IsWord("in")) {
        fn = "@in";
      } else {
        return left;
      }
      int32_t at = tok_.offset;
      Next();
      ExprPtr right = ParseAddition();
      if (failed()) return nullptr;
      left = Call(fn, at, std::move(left), std::move(right));
    }
  }

  ExprPtr ParseAddition() {
    ExprPtr left = ParseMultiplication();
    while (!failed() && (IsPunct("+") || IsPunct("-"))) {
      std::string fn = IsPunct("+") ? "_+_" : "_-_";
      int32_t at = tok_.offset;
      Next();
      ExprPtr right = ParseMultiplication();
      if (failed()) return nullptr;
      left = Call(fn, at, std::move(left), std::move(right));
    }
    return left;
  }

  ExprPtr ParseMultiplication() {
    ExprPtr left = ParseUnary();
    while (!failed() && (IsPunct("*") || IsPunct("/") || IsPunct("%"))) {
      std::string fn = IsPunct("*") ? "_*_" : IsPunct("/") ? "_/_" : "_%_";
      int32_t at = tok_.offset;
      Next();
      ExprPtr right = ParseUnary();
      if (failed()) return nullptr;
      left = Call(fn, at, std::move(left), std::move(right));
    }
    return left;
  }

  ExprPtr ParseUnary() {
    DepthGuard guard(this);
    if (failed()) return nullptr;
    if (IsPunct("!")) {
      int32_t at = tok_.offset;
      Next();
      ExprPtr operand = ParseUnary();
      if (failed()) return nullptr;
      return Call("!_", at, std::move(operand));
    }
    if (IsPunct("-")) {
      int32_t at = tok_.offset;
      Next();
      // A minus sign directly before a numeric literal is part of it.
      if (tok_.kind == Tok::kInt || tok_.kind == Tok::kDouble) {
        ExprPtr lit = New(ExprKind::kConst, at);
        if (tok_.kind == Tok::kInt) {
          if (tok_.uint_val > 0x8000000000000000ULL) {
            Fail(at, "invalid int literal");
            return nullptr;
          }
          lit->constant = Value::Int(static_cast<int64_t>(0 - tok_.uint_val));
        } else {
          lit->constant = Value::Double(-tok_.double_val);
        }
        Next();
        return ParseMemberSuffix(std::move(lit));
      }
      ExprPtr operand = ParseUnary();
      if (failed()) return nullptr;
      return Call("-_", at, std::move(operand));
    }
    return ParseMember();
  }

  ExprPtr ParseMember() {
    ExprPtr e = ParsePrimary();
    if (failed()) return nullptr;
    return ParseMemberSuffix(std::move(e));
  }

  // The dotted name `e` spells when it is an identifier or a chain of plain
  // selections on one, else "".
  static std::string QualifiedName(const Expr& e) {
    if (e.kind == ExprKind::kIdent) return e.name;
    if (e.kind == ExprKind::kSelect && !e.test_only) {
      std::string base = QualifiedName(*e.operand);
      return base.empty() ? base : base + "." + e.name;
    }
    return "";
  }

  ExprPtr ParseMemberSuffix(ExprPtr e) {
    for (;;) {
      if (failed()) return nullptr;
      if (IsPunct(".")) {
        int32_t dot = tok_.offset;
        Next();
        // true, false, null and in are keywords, never member names.
        if (tok_.kind != Tok::kIdent || IsWord("true") || IsWord("false") || IsWord("null") ||
            IsWord("in")) {
          Fail(tok_.offset, Unexpected());
          return nullptr;
        }
        std::string name = tok_.text;
        int32_t at = tok_.offset;
        Next();
        if (IsPunct("(")) {
          Next();
          std::vector<ExprPtr> args = ParseList(")");
          if (failed()) return nullptr;
          e = MakeCall(std::move(name), std::move(e), std::move(args), at);
        } else {
          auto s = New(ExprKind::kSelect, dot);
          s->operand = std::move(e);
          s->name = std::move(name);
          e = std::move(s);
        }
      } else if (IsPunct("[")) {
        int32_t at = tok_.offset;
        Next();
        ExprPtr index = ParseExpr();
        if (!Expect("]")) return nullptr;
        e = Call("_[_]", at, std::move(e), std::move(index));
      } else if (IsPunct("{") && !QualifiedName(*e).empty()) {
        e = ParseStruct(QualifiedName(*e), e->offset);
      } else {
        return e;
      }
    }
  }

  ExprPtr ParseStruct(std::string type, int32_t at) {
    Next();  // '{'
    auto s = New(ExprKind::kStruct, at);
    s->name = std::move(type);
    while (!failed() && !IsPunct("}")) {
      if (tok_.kind != Tok::kIdent) {
        Fail(tok_.offset, Unexpected());
        return nullptr;
      }
      Entry en;
      en.field = tok_.text;
      en.offset = tok_.offset;
      Next();
      if (!Expect(":")) return nullptr;
      en.value = ParseExpr();
      if (failed()) return nullptr;
      s->entries.push_back(std::move(en));
      if (IsPunct(",")) {
        Next();
      } else {
        break;
      }
    }
    if (!Expect("}")) return nullptr;
    return s;
  }

  // Comma-separated expressions up to `close` (a trailing comma is allowed
  // for lists only, as the grammar has it).
  std::vector<ExprPtr> ParseList(std::string_view close) {
    std::vector<ExprPtr> out;
    if (IsPunct(close)) {
      Next();
      return out;
    }
    for (;;) {
      out.push_back(ParseExpr());
      if (failed()) return {};
      if (IsPunct(",")) {
        Next();
        if (close == "]" && IsPunct("]")) break;
        continue;
      }
      break;
    }
    Expect(close);
    return out;
  }

  ExprPtr MakeCall(std::string name, ExprPtr target, std::vector<ExprPtr> args, int32_t at) {
    if (const Macro* m = FindMacro(name, args.size(), target != nullptr)) {
      MacroExprFactory f(&ast_->next_id, at);
      auto r = m->expand(f, target, args);
      if (!r) {
        Fail(at, r.error().Message());
        return nullptr;
      }
      if (*r) return std::move(*r);
    }
    auto e = New(ExprKind::kCall, at);
    e->name = std::move(name);
    e->operand = std::move(target);
    e->args = std::move(args);
    return e;
  }

  ExprPtr ParsePrimary() {
    DepthGuard guard(this);
    if (failed()) return nullptr;
    int32_t at = tok_.offset;
    switch (tok_.kind) {
      case Tok::kInt: {
        if (tok_.uint_val > 0x7FFFFFFFFFFFFFFFULL) {
          Fail(at, "invalid int literal");
          return nullptr;
        }
        auto e = New(ExprKind::kConst, at);
        e->constant = Value::Int(static_cast<int64_t>(tok_.uint_val));
        Next();
        return e;
      }
      case Tok::kUint: {
        auto e = New(ExprKind::kConst, at);
        e->constant = Value::Uint(tok_.uint_val);
        Next();
        return e;
      }
      case Tok::kDouble: {
        auto e = New(ExprKind::kConst, at);
        e->constant = Value::Double(tok_.double_val);
        Next();
        return e;
      }
      case Tok::kString:
      case Tok::kBytes: {
        auto e = New(ExprKind::kConst, at);
        e->constant = tok_.kind == Tok::kString ? Value::String(std::move(tok_.text))
                                                : Value::Bytes(std::move(tok_.text));
        Next();
        return e;
      }
      case Tok::kEof:
        Fail(at, Unexpected());
        return nullptr;
      case Tok::kIdent:
        return ParseIdent(false, at);
      case Tok::kPunct:
        break;
    }
    if (IsPunct(".")) {
      Next();
      if (tok_.kind != Tok::kIdent) {
        Fail(tok_.offset, Unexpected());
        return nullptr;
      }
      return ParseIdent(true, at);
    }
    if (IsPunct("(")) {
      Next();
      ExprPtr e = ParseExpr();
      if (!Expect(")")) return nullptr;
      return e;
    }
    if (IsPunct("[")) {
      Next();
      auto e = New(ExprKind::kList, at);
      e->args = ParseList("]");
      if (failed()) return nullptr;
      return e;
    }
    if (IsPunct("{")) {
      Next();
      auto e = New(ExprKind::kMap, at);
      while (!failed() && !IsPunct("}")) {
        Entry en;
        en.offset = tok_.offset;
        en.key = ParseExpr();
        if (!Expect(":")) return nullptr;
        en.value = ParseExpr();
        if (failed()) return nullptr;
        e->entries.push_back(std::move(en));
        if (IsPunct(",")) {
          Next();
        } else {
          break;
        }
      }
      if (!Expect("}")) return nullptr;
      return e;
    }
    Fail(at, Unexpected());
    return nullptr;
  }

  ExprPtr ParseIdent(bool leading_dot, int32_t at) {
    std::string name = tok_.text;
    int32_t name_at = tok_.offset;
    if (name == "true" || name == "false" || name == "null") {
      if (leading_dot) {
        Fail(name_at, Unexpected());
        return nullptr;
      }
      Next();
      auto e = New(ExprKind::kConst, at);
      e->constant = name == "null" ? Value::Null() : Value::Bool(name == "true");
      return e;
    }
    if (name == "in" || IsReserved(name)) {
      Fail(name_at, fmt::format("reserved identifier: {}", name));
      return nullptr;
    }
    Next();
    if (IsPunct("(")) {
      Next();
      std::vector<ExprPtr> args = ParseList(")");
      if (failed()) return nullptr;
      return MakeCall(leading_dot ? "." + name : name, nullptr, std::move(args), at);
    }
    auto e = New(ExprKind::kIdent, at);
    e->name = leading_dot ? "." + name : name;
    return e;
  }

  std::string_view src_;
  const ParserOptions& options_;
  Ast* ast_;
  std::unordered_map<std::string, const Macro*> macros_;
  size_t pos_ = 0;
  Token tok_;
  int depth_ = 0;
  std::optional<ParseError> error_;
};

// Finds a node deeper than `limit`, without recursing past it.
const Expr* TooDeep(const Expr& e, int limit) {
  if (limit <= 0) return &e;
  const Expr* found = nullptr;
  auto go = [&](const ExprPtr& p) {
    if (!found && p) found = TooDeep(*p, limit - 1);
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
  return found;
}

}  // namespace

Result<Ast> Parse(std::string_view text, const ParserOptions& options) {
  Ast ast;
  ast.source = std::make_shared<const SourceInfo>(std::string(text));
  int64_t points = CountCodePoints(text);
  if (points < 0) return Error("ERROR: <input>:1:1: Syntax error: invalid UTF-8 in expression");
  if (static_cast<size_t>(points) > options.max_code_points)
    return Error(fmt::format(
        "ERROR: <input>:-1:0: expression code point size exceeds limit: size: {}, limit {}",
        points, options.max_code_points));
  Parser p(text, options, &ast);
  ExprPtr root = p.Run();
  if (p.failed()) return Error(ast.source->FormatError(p.error().offset, p.error().message));
  if (const Expr* deep = TooDeep(*root, options.max_tree_depth))
    return Error(ast.source->FormatError(
        deep->offset,
        fmt::format("expression recursion limit exceeded: {}", options.max_tree_depth)));
  ast.root = std::move(root);
  return ast;
}

}  // namespace wispen::cel
