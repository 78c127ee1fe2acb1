// Syntax tree of POSIX shell and bash text, as produced by lib/shell/parser.h.
// Every node carries the byte offsets of its first byte and of the byte just
// past it in the parsed text. Depends on nothing but the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace wispen::shell {

enum class Kind : uint8_t {
  kFile,
  kStmt,
  // Commands.
  kCallExpr,
  kBinaryCmd,
  kSubshell,
  kBlock,
  kIfClause,
  kWhileClause,
  kForClause,
  kCaseClause,
  kCaseItem,
  kFuncDecl,
  kDeclClause,
  kTestClause,
  kArithmCmd,
  kLetClause,
  kTimeClause,
  kCoprocClause,
  // Pieces of commands.
  kAssign,
  kRedirect,
  kWord,
  // Word parts.
  kLit,
  kSglQuoted,
  kDblQuoted,
  kParamExp,
  kCmdSubst,
  kProcSubst,
  kArithmExp,
  kExtGlob,
};

struct Stmt;
struct Word;

struct Node {
  explicit Node(Kind k) : kind(k) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node() = default;
  Kind kind;
  uint32_t pos = 0;  // offset of the first byte
  uint32_t end = 0;  // offset just past the last byte
};

// ---- Word parts ----

// Unquoted literal text exactly as written (backslashes kept).
struct Lit : Node {
  Lit() : Node(Kind::kLit) {}
  std::string value;
};

// '...' or, with `dollar`, $'...'. `value` is the text between the quotes.
struct SglQuoted : Node {
  SglQuoted() : Node(Kind::kSglQuoted) {}
  bool dollar = false;
  std::string value;
};

// "..." or, with `dollar`, $"...". Literal parts keep their backslashes.
struct DblQuoted : Node {
  DblQuoted() : Node(Kind::kDblQuoted) {}
  bool dollar = false;
  std::vector<Node*> parts;
};

// $name, $1, $@, ${...}. `param` is the parameter's name ("" when the
// expansion names none, as in an invalid ${...}). Words nested in the
// expansion (defaults, patterns, indexes) are kept in `nested`.
struct ParamExp : Node {
  ParamExp() : Node(Kind::kParamExp) {}
  bool braced = false;
  std::string param;
  std::vector<Word*> nested;
};

// $(...) or `...`. `left` is the offset of "$(" or the opening backquote,
// `right` that of the closing ")" or backquote.
struct CmdSubst : Node {
  CmdSubst() : Node(Kind::kCmdSubst) {}
  bool backquotes = false;
  uint32_t left = 0, right = 0;
  std::vector<Stmt*> stmts;
};

// <(...) or >(...). `op` is "<(" or ">(".
struct ProcSubst : Node {
  ProcSubst() : Node(Kind::kProcSubst) {}
  std::string op;
  uint32_t op_pos = 0, rparen = 0;
  std::vector<Stmt*> stmts;
};

// $((...)) or $[...]. The expression is kept as a word of its own so that the
// substitutions inside it are part of the tree.
struct ArithmExp : Node {
  ArithmExp() : Node(Kind::kArithmExp) {}
  bool bracket = false;
  Word* expr = nullptr;
};

// @(...), !(...), +(...), *(...), ?(...). `pattern` is the text inside.
struct ExtGlob : Node {
  ExtGlob() : Node(Kind::kExtGlob) {}
  std::string op;
  std::string pattern;
};

// One shell word: a sequence of adjacent parts.
struct Word : Node {
  Word() : Node(Kind::kWord) {}
  std::vector<Node*> parts;
};

// ---- Pieces of commands ----

// NAME=VALUE, NAME+=VALUE, NAME[i]=VALUE, NAME=(a b). In a declaration clause
// an argument without a name (an option, any other word) has `naked` set, an
// empty `name` and the word in `value`; a bare name has `naked` and `name`.
struct Assign : Node {
  Assign() : Node(Kind::kAssign) {}
  std::string name;
  bool append = false;
  bool naked = false;
  Word* index = nullptr;                  // NAME[index]=...
  Word* value = nullptr;                  // null when there is none
  bool array = false;                     // NAME=( ... )
  std::vector<Word*> elems;               // the array's words
  uint32_t value_pos = 0, value_end = 0;  // the value's text, array included
};

// A redirection. `op` is the operator's spelling (">", ">>", "<", "<>", ">&",
// "<&", ">|", "&>", "&>>", "<<", "<<-", "<<<"); `fd` is the descriptor
// written before it or null; `word` the target (for a here-document, its
// delimiter); `hdoc` the here-document body, null for other operators.
struct Redirect : Node {
  Redirect() : Node(Kind::kRedirect) {}
  std::string op;
  uint32_t op_pos = 0;
  Lit* fd = nullptr;
  Word* word = nullptr;
  Word* hdoc = nullptr;
};

// ---- Commands ----

struct Stmt : Node {
  Stmt() : Node(Kind::kStmt) {}
  Node* cmd = nullptr;  // null for a statement made only of redirections
  std::vector<Redirect*> redirs;
  bool negated = false;
  bool background = false;
  bool coprocess = false;
};

struct CallExpr : Node {
  CallExpr() : Node(Kind::kCallExpr) {}
  std::vector<Assign*> assigns;
  std::vector<Word*> args;
};

// X op Y, where op is "&&", "||", "|" or "|&".
struct BinaryCmd : Node {
  BinaryCmd() : Node(Kind::kBinaryCmd) {}
  std::string op;
  uint32_t op_pos = 0;
  Stmt* x = nullptr;
  Stmt* y = nullptr;
};

struct Subshell : Node {
  Subshell() : Node(Kind::kSubshell) {}
  uint32_t lparen = 0, rparen = 0;
  std::vector<Stmt*> stmts;
};

struct Block : Node {
  Block() : Node(Kind::kBlock) {}
  uint32_t lbrace = 0, rbrace = 0;
  std::vector<Stmt*> stmts;
};

// if cond; then then_; [elif ... (as a nested IfClause in `elifs`)]; else else_; fi
struct IfClause : Node {
  IfClause() : Node(Kind::kIfClause) {}
  std::vector<Stmt*> cond, then;
  IfClause* elif = nullptr;
  std::vector<Stmt*> els;
};

struct WhileClause : Node {
  WhileClause() : Node(Kind::kWhileClause) {}
  bool until = false;
  std::vector<Stmt*> cond, body;
};

// for NAME [in WORDS]; do ...; done, select ..., or for ((init; cond; post)).
struct ForClause : Node {
  ForClause() : Node(Kind::kForClause) {}
  bool select = false;
  bool c_style = false;
  std::string name;
  std::vector<Word*> items;  // the word list, or the arithmetic text as one word
  std::vector<Stmt*> body;
};

struct CaseItem : Node {
  CaseItem() : Node(Kind::kCaseItem) {}
  std::string op;  // ";;", ";&", ";;&" or "" at esac
  std::vector<Word*> patterns;
  std::vector<Stmt*> stmts;
};

struct CaseClause : Node {
  CaseClause() : Node(Kind::kCaseClause) {}
  Word* word = nullptr;
  std::vector<CaseItem*> items;
};

struct FuncDecl : Node {
  FuncDecl() : Node(Kind::kFuncDecl) {}
  std::string name;
  Stmt* body = nullptr;
};

// declare, local, export, readonly, typeset or nameref with its arguments.
struct DeclClause : Node {
  DeclClause() : Node(Kind::kDeclClause) {}
  std::string variant;
  uint32_t variant_pos = 0, variant_end = 0;
  std::vector<Assign*> args;
};

// [[ ... ]]: the words between the brackets.
struct TestClause : Node {
  TestClause() : Node(Kind::kTestClause) {}
  std::vector<Word*> words;
};

// (( ... )): the expression as one word.
struct ArithmCmd : Node {
  ArithmCmd() : Node(Kind::kArithmCmd) {}
  Word* expr = nullptr;
};

struct LetClause : Node {
  LetClause() : Node(Kind::kLetClause) {}
  std::vector<Word*> exprs;
};

struct TimeClause : Node {
  TimeClause() : Node(Kind::kTimeClause) {}
  bool posix = false;
  Stmt* stmt = nullptr;  // null for a lone `time`
};

struct CoprocClause : Node {
  CoprocClause() : Node(Kind::kCoprocClause) {}
  Word* name = nullptr;
  Stmt* stmt = nullptr;
};

// Storage for the nodes of one tree: nodes are placed in large blocks, so a
// parse makes few allocations, and are destroyed together with the tree.
class NodeArena {
 public:
  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  ~NodeArena();

  template <class T>
  T* Make() {
    T* node = new (Allocate(sizeof(T), alignof(T))) T();
    nodes_.push_back(node);
    return node;
  }

 private:
  static constexpr size_t kBlockSize = 16384;
  void* Allocate(size_t size, size_t align);
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  size_t used_ = kBlockSize;  // bytes taken in the last block
  std::vector<Node*> nodes_;
};

// The whole text. Owns every node of the tree.
struct File : Node {
  File() : Node(Kind::kFile) {}
  std::vector<Stmt*> stmts;
  NodeArena arena;
};

// Visits `node` and then its children in source order (pre-order). When
// `visit` returns false the node's children are skipped.
void Walk(const Node* node, const std::function<bool(const Node*)>& visit);

}  // namespace wispen::shell
