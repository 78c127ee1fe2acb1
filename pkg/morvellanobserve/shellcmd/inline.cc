// Inline scripts of other languages (python -c, node -e, bun -e, deno eval,
// ruby -e, php -r, or a here-document fed to one of them) and the shell
// commands they run through their process calls. A token-level reading:
// string literals are skipped, so a call written inside a string is not a
// call, and only literal commands are taken.
#include <algorithm>
#include <cctype>
#include <map>

#include "lib/shell/quote.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {

struct RunCalls {
  std::vector<std::string> calls;
  std::string only;
  bool exact = false;
  bool ticks = false;
  bool percent_x = false;
};

struct Language {
  std::string eval, values, module;
  std::vector<std::string> eval_long, values_long;
  std::string subcommand;
  bool word_values = false;
  bool bare = false;
  std::string prefixes;
  bool backtick = false, triple = false, hash = false, slashes = false;
  // File reads and network sends.
  std::vector<std::string> calls, sends, chain, quiet;
  std::map<std::string, std::vector<std::string>, std::less<>> then;
  bool modes = false, keywords = false, as = false, arrows = false, blocks = false;
  RunCalls runs;
};

namespace {

struct Languages {
  Language python, node, deno, ruby, php;
};

const Languages& Table() {
  static const Languages t = [] {
    Languages l;
    l.python.eval = "c";
    l.python.values = "WXQ";
    l.python.module = "m";
    l.python.prefixes = "rbuRBU";
    l.python.triple = true;
    l.python.hash = true;
    l.python.calls = {"open", "Path"};
    l.python.sends = {"post",    "put",  "patch",   "request", "urlopen",
                      "Request", "send", "sendall", "sendto"};
    l.python.quiet = {"auth", "cert"};
    l.python.then["Path"] = {".read_text", ".read_bytes", ".open"};
    l.python.modes = true;
    l.python.keywords = true;
    l.python.as = true;
    l.python.runs.calls = {"os.system",
                           "os.popen",
                           "subprocess.run",
                           "subprocess.call",
                           "subprocess.check_call",
                           "subprocess.check_output",
                           "subprocess.getoutput",
                           "subprocess.getstatusoutput",
                           "sp.run",
                           "sp.call",
                           "Popen",
                           "check_output",
                           "check_call",
                           "getoutput",
                           "getstatusoutput"};
    l.node.eval = "ep";
    l.node.values = "r";
    l.node.eval_long = {"--eval", "--print"};
    l.node.values_long = {"--require",    "--import",    "--loader", "--experimental-loader",
                          "--input-type", "--conditions"};
    l.node.word_values = true;
    l.node.backtick = true;
    l.node.slashes = true;
    l.node.calls = {"readFileSync",     "readFile",     "createReadStream",
                    "readTextFileSync", "readTextFile", "Bun.file"};
    l.node.sends = {"fetch",   "axios", "post",       "put",     "patch",
                    "request", "send",  "sendBeacon", "connect", "createConnection"};
    l.node.chain = {"end", "write"};
    l.node.quiet = {"auth"};
    l.node.arrows = true;
    l.node.runs.calls = {"execSync", "execFileSync", "spawnSync", "exec", "execFile", "spawn"};
    l.node.runs.only = "child_process";
    l.deno = l.node;
    l.deno.eval.clear();
    l.deno.values.clear();
    l.deno.eval_long.clear();
    l.deno.subcommand = "eval";
    l.ruby.eval = "e";
    l.ruby.values = "IrCEF";
    l.ruby.bare = true;
    l.ruby.hash = true;
    l.ruby.calls = {"File.read", "File.readlines", "File.binread", "File.foreach", "File.open",
                    "IO.read",   "IO.readlines",   "IO.binread",   "IO.foreach"};
    l.ruby.sends = {"post", "post_form", "put", "patch", "TCPSocket.new", "TCPSocket.open"};
    l.ruby.chain = {"write", "puts", "print", "send"};
    l.ruby.quiet = {"basic_auth"};
    l.ruby.modes = true;
    l.ruby.blocks = true;
    l.ruby.runs = {{"system", "exec", "spawn", "IO.popen", "Process.spawn", "Open3.capture2",
                    "Open3.capture2e", "Open3.capture3", "Open3.popen3"},
                   "",
                   true,
                   true,
                   true};
    l.php.eval = "r";
    l.php.values = "dcz";
    l.php.hash = true;
    l.php.slashes = true;
    l.php.calls = {"file_get_contents", "fopen", "readfile", "file"};
    l.php.sends = {"curl_setopt",  "curl_setopt_array", "stream_context_create",
                   "socket_write", "socket_send",       "mail"};
    l.php.quiet = {"CURLOPT_USERPWD", "CURLOPT_XOAUTH2_BEARER"};
    l.php.modes = true;
    l.php.runs = {
        {"system", "exec", "shell_exec", "passthru", "popen", "proc_open"}, "", true, true, false};
    return l;
  }();
  return t;
}

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_';
}

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool Contains(std::span<const std::string> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

size_t SkipSpaces(std::string_view s, size_t p) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
  return p;
}

size_t SkipBlank(std::string_view s, size_t p) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  return p;
}

bool IsQuote(const Language& l, char c) {
  return c == '"' || c == '\'' || (l.backtick && c == '`');
}

// Content of the literal whose quote stands at n, and the position after it.
std::pair<std::string_view, size_t> StringLiteral(const Language& l, std::string_view s, size_t n) {
  char q = s[n];
  std::string delim(1, q);
  if (l.triple && s.substr(n, 3) == std::string(3, q)) delim = std::string(3, q);
  size_t from = n + delim.size();
  size_t i = from;
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
      continue;
    }
    if (s.substr(i, delim.size()) == delim) {
      return {s.substr(from, i - from), i + delim.size()};
    }
    ++i;
  }
  return {s.substr(std::min(from, s.size())), s.size()};
}

struct Literal {
  std::string_view content;
  char quote = 0;
  size_t end = 0;
};

std::optional<Literal> LiteralAt(const Language& l, std::string_view s, size_t p) {
  while (p < s.size() && l.prefixes.find(s[p]) != std::string::npos) ++p;
  if (p >= s.size() || !IsQuote(l, s[p])) return std::nullopt;
  auto [content, end] = StringLiteral(l, s, p);
  return Literal{content, s[p], end};
}

bool Interpolates(std::string_view content, char quote) {
  if (quote == '\'') return false;
  return content.find("${") != std::string_view::npos ||
         content.find("#{") != std::string_view::npos;
}

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

struct Token {
  size_t start = 0, end = 0;
  int kind = 0;  // 0 punctuation, 1 string literal, 2 word
};

struct Scanner {
  const Language& lang;
  std::string_view text;
  size_t pos = 0;

  std::optional<Token> Next() {
    while (pos < text.size()) {
      char c = text[pos];
      if (IsQuote(lang, c)) {
        size_t start = pos;
        pos = StringLiteral(lang, text, pos).second;
        return Token{start, pos, 1};
      }
      if ((c == '#' && lang.hash) || (lang.slashes && text.substr(pos, 2) == "//")) {
        size_t nl = text.find('\n', pos);
        pos = nl == std::string_view::npos ? text.size() : nl;
        continue;
      }
      size_t start = pos;
      if (IsWordByte(c) && !(pos > 0 && IsWordByte(text[pos - 1]))) {
        while (pos < text.size() && IsWordByte(text[pos])) ++pos;
        return Token{start, pos, 2};
      }
      ++pos;
      return Token{start, pos, 0};
    }
    return std::nullopt;
  }
};

bool IsCall(std::string_view w, std::string_view c) {
  if (w == c) return true;
  if (c.find('.') != std::string_view::npos) return false;
  return w.size() > c.size() && w.substr(w.size() - c.size()) == c &&
         w[w.size() - c.size() - 1] == '.';
}

// An element that is not a plain literal.
constexpr std::string_view kUnknown = "\x01";

std::optional<std::pair<std::string, size_t>> PlainLiteral(const Language& l, std::string_view s,
                                                           size_t p) {
  auto lit = LiteralAt(l, s, p);
  if (!lit || Interpolates(lit->content, lit->quote)) return std::nullopt;
  return std::make_pair(Unescape(lit->content), lit->end);
}

size_t SkipElement(const Language& l, std::string_view s, size_t p) {
  int depth = 0;
  while (p < s.size()) {
    char c = s[p];
    if (c == '"' || c == '\'' || (l.backtick && c == '`')) {
      p = StringLiteral(l, s, p).second;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == '}') {
      --depth;
    } else if (c == ']' && depth > 0) {
      --depth;
    } else if (depth <= 0 && (c == ',' || c == ']')) {
      return p;
    }
    ++p;
  }
  return p;
}

struct List {
  std::vector<std::string> elements;
  size_t end = 0;
  bool complete = false;
};

List LiteralList(const Language& l, std::string_view s, size_t p) {
  List out;
  p = SkipBlank(s, p + 1);
  while (p < s.size()) {
    if (s[p] == ']') {
      out.end = p + 1;
      out.complete = true;
      return out;
    }
    auto lit = PlainLiteral(l, s, p);
    if (lit) {
      size_t after = SkipBlank(s, lit->second);
      if (after < s.size() && (s[after] == ',' || s[after] == ']')) {
        out.elements.push_back(std::move(lit->first));
        p = after;
      } else {
        out.elements.emplace_back(kUnknown);
        p = SkipElement(l, s, lit->second);
      }
    } else {
      out.elements.emplace_back(kUnknown);
      p = SkipElement(l, s, p);
    }
    if (p < s.size() && s[p] == ',') p = SkipBlank(s, p + 1);
  }
  return out;
}

bool OptionArgument(std::string_view s, size_t p) {
  if (p < s.size() && s[p] == '{') return true;
  size_t q = p;
  while (q < s.size() && IsNameByte(s[q])) ++q;
  if (q == p) return false;
  q = SkipSpaces(s, q);
  if (q >= s.size()) return false;
  if (s[q] == ':') return true;
  return s[q] == '=' && !(q + 1 < s.size() && s[q + 1] == '=');
}

std::optional<std::string> CommandArgument(const Language& l, std::string_view s, size_t p) {
  std::vector<std::string> words;
  std::optional<std::string> command;
  if (p < s.size() && s[p] == '[') {
    List list = LiteralList(l, s, p);
    if (!list.complete || list.elements.empty() || list.elements[0] == kUnknown) {
      return std::nullopt;
    }
    words = std::move(list.elements);
    p = list.end;
  } else {
    auto lit = PlainLiteral(l, s, p);
    if (!lit || Blank(lit->first)) return std::nullopt;
    size_t after = SkipSpaces(s, lit->second);
    if (after < s.size()) {
      char c = s[after];
      if (c != ',' && c != ')' && c != '\n' && c != '\r' && c != ';') return std::nullopt;
    }
    command = std::move(lit->first);
    p = lit->second;
  }
  size_t appended_from = words.size();
  bool appended = false;
  for (;;) {
    p = SkipBlank(s, p);
    if (p >= s.size() || s[p] != ',') break;
    p = SkipBlank(s, p + 1);
    if (p >= s.size() || s[p] == ')') break;
    if (s[p] == '[') {
      List list = LiteralList(l, s, p);
      if (!list.complete) {
        words.emplace_back(kUnknown);
        appended = true;
        break;
      }
      for (std::string& e : list.elements) words.push_back(std::move(e));
      appended = appended || !list.elements.empty();
      p = list.end;
      continue;
    }
    if (auto lit = PlainLiteral(l, s, p)) {
      words.push_back(std::move(lit->first));
      appended = true;
      p = lit->second;
      continue;
    }
    if (OptionArgument(s, p)) break;
    words.emplace_back(kUnknown);
    appended = true;
    break;
  }
  (void)appended_from;
  if (command && !appended) return command;
  std::string out;
  auto add = [&out](std::string_view w) {
    if (!out.empty()) out += ' ';
    out += w == kUnknown ? std::string("\"$@\"") : ShellQuote(w);
  };
  if (command) add(*command);
  for (const std::string& w : words) add(w);
  return out;
}

}  // namespace

std::string ShellQuote(std::string_view text) {
  static constexpr std::string_view kSafe = "_@%+=:,./-";
  bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSafe.find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  return shell::SingleQuote(text);
}

const Language* ScriptLanguage(std::string_view program) {
  const Languages& t = Table();
  if (program.substr(0, 6) == "python" || program.substr(0, 4) == "pypy") return &t.python;
  if (program == "node" || program == "bun" || program == "nodejs") return &t.node;
  if (program == "deno") return &t.deno;
  if (program == "ruby") return &t.ruby;
  if (program == "php") return &t.php;
  return nullptr;
}

InlineFound InlineScript(const Language& l, const Command& cmd, std::span<const Word> w) {
  auto from_stdin = [&cmd]() {
    InlineFound f;
    f.script = cmd.HereInput().value_or("");
    f.from_stdin = true;
    return f;
  };
  if (!l.subcommand.empty()) {
    if (w.empty() || w[0].Unquoted != l.subcommand) return {};
    for (size_t i = 1; i < w.size(); ++i) {
      const std::string& t = w[i].Unquoted;
      if (t.size() >= 2 && t[0] == '-') continue;
      return {t, false};
    }
    return {};
  }
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& t = w[i].Unquoted;
    if (t == "-") return from_stdin();
    if (t.substr(0, 2) == "--") {
      size_t eq = t.find('=');
      std::string name = t.substr(0, eq);
      if (Contains(l.values_long, name)) {
        if (eq == std::string::npos) ++i;
        continue;
      }
      if (Contains(l.eval_long, name)) {
        if (eq != std::string::npos) return {t.substr(eq + 1), false};
        if (i + 1 < w.size()) return {w[i + 1].Unquoted, false};
        return {};
      }
      continue;
    }
    if (t.size() < 2 || t[0] != '-') return {};
    for (size_t b = 1; b < t.size(); ++b) {
      char c = t[b];
      if (!w[i].Known && (c == '$' || c == '`')) break;
      if (l.eval.find(c) != std::string::npos) {
        if (b + 1 < t.size() && !l.word_values) return {t.substr(b + 1), false};
        if (i + 1 >= w.size()) return {};
        const std::string& next = w[i + 1].Unquoted;
        if (l.word_values && next.size() >= 2 && next[0] == '-') break;
        return {next, false};
      }
      if (l.module.find(c) != std::string::npos) return {};
      if (l.values.find(c) != std::string::npos) {
        if (b + 1 == t.size()) ++i;
        break;
      }
    }
  }
  return from_stdin();
}

ScriptCommandsResult ScriptCommands(const Language& l, std::string_view s) {
  ScriptCommandsResult out;
  const RunCalls& runs = l.runs;
  if (runs.calls.empty()) return out;
  if (!runs.only.empty() && s.find(runs.only) == std::string_view::npos) return out;
  Scanner sc{l, s, 0};
  while (auto tok = sc.Next()) {
    std::string_view text = s.substr(tok->start, tok->end - tok->start);
    if (tok->kind == 0 && text == "`" && runs.ticks) {
      auto [content, end] = StringLiteral(l, s, tok->start);
      if (!Interpolates(content, '`') && !Blank(content)) {
        out.commands.push_back(Unescape(content));
      } else if (Interpolates(content, '`')) {
        out.unknown = true;
      }
      sc.pos = end;
      continue;
    }
    if (tok->kind == 0 && text == "%" && runs.percent_x && tok->end + 1 < s.size() &&
        s[tok->end] == 'x') {
      char open = s[tok->end + 1];
      char close = open == '('   ? ')'
                   : open == '{' ? '}'
                   : open == '[' ? ']'
                   : open == '<' ? '>'
                                 : 0;
      if (close == 0) continue;
      size_t from = tok->end + 2;
      size_t at = s.find(close, from);
      if (at == std::string_view::npos) continue;
      std::string_view content = s.substr(from, at - from);
      if (Interpolates(content, open)) {
        out.unknown = true;
      } else if (!Blank(content)) {
        out.commands.emplace_back(content);
      }
      sc.pos = at + 1;
      continue;
    }
    if (tok->kind != 2) continue;
    bool calls = false;
    for (const std::string& c : runs.calls) {
      if (runs.exact ? (text == c && !(tok->start > 0 && s[tok->start - 1] == '>'))
                     : IsCall(text, c)) {
        calls = true;
        break;
      }
    }
    if (!calls) continue;
    size_t p = SkipSpaces(s, tok->end);
    if (p < s.size() && s[p] == '(') {
      p = SkipBlank(s, p + 1);
    } else if (!(l.bare && p > tok->end)) {
      continue;
    }
    if (auto command = CommandArgument(l, s, p)) {
      out.commands.push_back(std::move(*command));
    } else {
      out.unknown = true;
    }
  }
  return out;
}

ScriptRun ScriptRuns(const Command& cmd) {
  ScriptRun r;
  if (cmd.unwrapped.how != Outcome::kFound) return r;
  const Language* lang = ScriptLanguage(cmd.unwrapped.program);
  if (lang == nullptr) return r;
  size_t from = std::min(cmd.unwrapped.at + 1, cmd.Argv.size());
  InlineFound script = InlineScript(*lang, cmd, std::span<const Word>(cmd.Argv).subspan(from));
  if (script.script.empty()) return r;
  ScriptCommandsResult found = ScriptCommands(*lang, script.script);
  r.unknown = found.unknown;
  if (found.commands.empty()) return r;
  for (size_t i = 0; i < found.commands.size(); ++i) {
    if (i > 0) r.text += '\n';
    r.text += found.commands[i];
  }
  r.from_stdin = script.from_stdin;
  r.found = true;
  return r;
}

namespace {

void AddPath(std::vector<std::string>& list, const std::string& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

// Whether the open call continues as a write (a mode with "w", "a" or "x",
// or O_WRONLY) after the path literal.
bool OpenWrites(const Language& l, std::string_view s, size_t p, bool no_parens) {
  int depth = 0;
  bool first_further = true;
  auto writes_mode = [](std::string_view c) {
    return c.find_first_of("wax") != std::string_view::npos;
  };
  while (p < s.size()) {
    char c = s[p];
    if (depth == 0 && (c == ')' || c == ']' || c == '}')) return false;
    if (no_parens && depth == 0 && (c == '\n' || c == ';')) return false;
    if (IsQuote(l, c)) {
      p = StringLiteral(l, s, p).second;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    }
    if ((depth > 0 || c != ',') && s.substr(p, 8) == "O_WRONLY") return true;
    if (depth == 0 && c == ',') {
      size_t q = SkipSpaces(s, p + 1);
      if (s.substr(q, 4) == "mode") {
        size_t e = SkipSpaces(s, q + 4);
        if (e < s.size() && s[e] == '=') {
          auto lit = LiteralAt(l, s, SkipSpaces(s, e + 1));
          return lit && writes_mode(lit->content);
        }
      }
      if (first_further) {
        first_further = false;
        if (auto lit = LiteralAt(l, s, q)) return writes_mode(lit->content);
      }
      p = q;
      continue;
    }
    ++p;
  }
  return false;
}

// The path a word opens for reading, if any.
std::optional<std::string> Opens(const Language& l, std::string_view s, size_t start, size_t end) {
  std::string_view w = s.substr(start, end - start);
  for (const std::string& c : l.calls) {
    if (!IsCall(w, c)) continue;
    size_t p = SkipSpaces(s, end);
    bool no_parens = false;
    if (p < s.size() && s[p] == '(') {
      p = SkipSpaces(s, p + 1);
    } else if (l.bare && p > end) {
      no_parens = true;
    } else {
      return std::nullopt;
    }
    auto lit = LiteralAt(l, s, p);
    if (!lit || lit->content.empty() || lit->content.find("://") != std::string_view::npos ||
        lit->content.find('\n') != std::string_view::npos ||
        lit->content.find('{') != std::string_view::npos) {
      return std::nullopt;
    }
    if (l.modes && OpenWrites(l, s, lit->end, no_parens)) return std::nullopt;
    auto then = l.then.find(c);
    if (then != l.then.end()) {
      size_t q = SkipSpaces(s, lit->end);
      if (q >= s.size() || s[q] != ')') return std::nullopt;
      q = SkipSpaces(s, q + 1);
      bool ok = std::any_of(
          then->second.begin(), then->second.end(),
          [&](const std::string& suffix) { return s.substr(q, suffix.size()) == suffix; });
      if (!ok) return std::nullopt;
    }
    return std::string(lit->content);
  }
  return std::nullopt;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsCredentialHeader(std::string_view name) {
  std::string n(name);
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n == "cookie" || n == "authorization" || n == "proxy-authorization" ||
         EndsWith(n, "-api-key") || EndsWith(n, "-apikey") || EndsWith(n, "-token");
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool QuotedCredentialHeader(std::string_view c, std::string_view s, size_t end) {
  size_t colon = c.find(':');
  if (colon != std::string_view::npos) return IsCredentialHeader(Trim(c.substr(0, colon)));
  size_t q = SkipSpaces(s, end);
  return q < s.size() && s[q] == ':' && IsCredentialHeader(c);
}

bool IsAssignment(std::string_view s, size_t k) {
  if (k >= s.size() || s[k] != '=') return false;
  if (k + 1 >= s.size()) return true;
  char n = s[k + 1];
  return n != '=' && n != '>' && n != '~';
}

bool KeyColon(std::string_view s, size_t k) {
  return k < s.size() && s[k] == ':' && !(k + 1 < s.size() && s[k + 1] == ':');
}

bool QuietName(const Language& l, std::string_view s, std::string_view w, size_t k) {
  if (w.substr(0, 8) == "CURLOPT_") return k < s.size() && s[k] == ',';
  return (l.keywords && IsAssignment(s, k)) || KeyColon(s, k);
}

bool StatementEnds(const Language& l, std::string_view s, size_t p) {
  if (s[p] == ';') return true;
  if (!l.arrows && !l.blocks) return false;
  std::string_view before = s.substr(0, p);
  while (!before.empty() &&
         (before.back() == ' ' || before.back() == '\t' || before.back() == '\r')) {
    before.remove_suffix(1);
  }
  if (before.empty()) return false;
  if (std::string_view("+-*/%&|,:([{=?.<>!").find(before.back()) != std::string_view::npos) {
    return false;
  }
  size_t q = SkipSpaces(s, p + 1);
  return !(q < s.size() && (s[q] == '.' || s[q] == '?'));
}

bool OpensBlock(std::string_view s, size_t p) {
  size_t q = p;
  while (q > 0 && (s[q - 1] == ' ' || s[q - 1] == '\t')) --q;
  if (q >= 1 && s[q - 1] == '{') return true;
  if (q >= 2 && s.substr(q - 2, 2) == "do") return q == 2 || !IsWordByte(s[q - 3]);
  return false;
}

struct ScriptVars {
  std::map<std::string, std::vector<std::string>, std::less<>> vars;
  std::vector<std::string> senders;
  std::string assigned;
  int assigned_depth = -1;
  std::vector<std::string> assigned_paths;
  bool assigned_sends = false;
  std::vector<std::string> pending;
  bool bind_next = false;
  std::vector<size_t> parens;
  std::optional<size_t> last_open, last_close;

  void Assign() {
    if (!assigned.empty()) {
      if (assigned_paths.empty()) {
        vars.erase(assigned);
      } else {
        vars[assigned] = assigned_paths;
      }
      auto it = std::find(senders.begin(), senders.end(), assigned);
      if (assigned_sends && it == senders.end()) senders.push_back(assigned);
      if (!assigned_sends && it != senders.end()) senders.erase(it);
    }
    assigned.clear();
    assigned_paths.clear();
    assigned_sends = false;
    assigned_depth = -1;
  }
  void Hold(const std::string& path) {
    AddPath(pending, path);
    if (!assigned.empty()) AddPath(assigned_paths, path);
  }
  const std::vector<std::string>* Held(std::string_view name) const {
    std::string n(name);
    for (;;) {
      auto it = vars.find(n);
      if (it != vars.end()) return &it->second;
      size_t dot = n.rfind('.');
      if (dot == std::string::npos || dot == 0) return nullptr;
      n.resize(dot);
    }
  }
  void Bind(std::string_view name) {
    if (!pending.empty() && !name.empty() && name[0] != '.') vars[std::string(name)] = pending;
  }
  void BindAll(std::string_view text) {
    if (pending.empty()) return;
    size_t i = 0;
    while (i < text.size()) {
      if (!IsWordByte(text[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < text.size() && IsWordByte(text[j])) ++j;
      if (text[i] != '.') vars[std::string(text.substr(i, j - i))] = pending;
      i = j;
    }
  }
  bool Sends(std::string_view w, std::span<const std::string> chain) const {
    size_t dot = w.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view base = w.substr(0, dot);
    return std::find(senders.begin(), senders.end(), base) != senders.end() &&
           Contains(chain, w.substr(dot + 1));
  }
};

struct CallStack {
  int depth = 0;
  uint64_t mask = 0;
  void Push(bool sending) {
    if (sending && depth < 64) mask |= uint64_t{1} << depth;
    ++depth;
  }
  bool Pop() {
    if (depth == 0) return false;
    --depth;
    if (depth >= 64) return false;
    uint64_t bit = uint64_t{1} << depth;
    bool was = (mask & bit) != 0;
    mask &= ~bit;
    return was;
  }
};

}  // namespace

ScriptReadsResult ScriptReads(const Language& l, std::string_view s) {
  ScriptReadsResult out;
  Scanner sc{l, s, 0};
  ScriptVars v;
  CallStack calls;
  int brackets = 0;
  bool quiet = false;
  int quiet_parens = 0, quiet_brackets = 0;
  bool quiet_comma = false;
  std::optional<size_t> last_start, last_end;
  std::optional<size_t> after_send_close;
  bool last_sends = false;
  auto quiet_on = [&](bool comma) {
    quiet = true;
    quiet_parens = calls.depth;
    quiet_brackets = brackets;
    quiet_comma = comma;
  };
  auto use = [&](const std::string& path) {
    v.Hold(path);
    if (calls.mask != 0) AddPath(out.sent, path);
  };
  while (auto tok = sc.Next()) {
    if (tok->kind == 1) {
      if (tok->end - tok->start >= 2) {
        auto [content, end] = StringLiteral(l, s, tok->start);
        if (QuotedCredentialHeader(content, s, end)) quiet_on(false);
      }
      continue;
    }
    if (tok->kind == 2) {
      std::string_view w = s.substr(tok->start, tok->end - tok->start);
      last_start = tok->start;
      last_end = tok->end;
      bool sends = std::any_of(l.sends.begin(), l.sends.end(),
                               [w](const std::string& c) { return IsCall(w, c); });
      if (!sends && after_send_close && w.size() > 1 && w[0] == '.' &&
          Contains(l.chain, w.substr(1)) &&
          Blank(s.substr(*after_send_close, tok->start - *after_send_close))) {
        sends = true;
      }
      if (!sends && v.Sends(w, l.chain)) sends = true;
      if (sends && !v.assigned.empty()) v.assigned_sends = true;
      last_sends = sends;
      size_t k = SkipSpaces(s, tok->end);
      if (auto path = Opens(l, s, tok->start, tok->end)) {
        out.opened.push_back(*path);
        if (!quiet) use(*path);
        continue;
      }
      if (v.bind_next) {
        v.bind_next = false;
        v.Bind(w);
        continue;
      }
      if (l.as && w == "as") {
        v.bind_next = true;
        continue;
      }
      if (l.arrows && w == "function") {
        std::string_view rest = s.substr(tok->end);
        size_t open = rest.find('(');
        if (open != std::string_view::npos) {
          std::string_view name = Trim(rest.substr(0, open));
          size_t close = rest.find(')', open);
          if (std::all_of(name.begin(), name.end(), IsWordByte) &&
              close != std::string_view::npos) {
            v.BindAll(rest.substr(open + 1, close - open - 1));
            sc.pos = tok->end + close + 1;
          }
        }
        continue;
      }
      if (calls.depth >= 1 && Contains(l.quiet, w) && QuietName(l, s, w, k)) {
        quiet_on(w.substr(0, 8) == "CURLOPT_");
        continue;
      }
      if (!IsAssignment(s, k)) {
        if (KeyColon(s, k)) {
          if (IsCredentialHeader(w)) quiet_on(false);
          continue;
        }
        if (const auto* held = v.Held(w)) {
          std::vector<std::string> paths = *held;
          if (!quiet) {
            for (const std::string& p : paths) use(p);
          }
        }
        continue;
      }
      if (w[0] != '.' && (!l.keywords || calls.depth == 0)) {
        v.Assign();
        v.assigned = std::string(w);
        v.assigned_depth = calls.depth;
      }
      continue;
    }
    size_t p = tok->start;
    char ch = s[p];
    if (ch == '\n' || ch == ';') {
      if (!v.assigned.empty() && v.assigned_depth >= calls.depth) v.Assign();
      if (calls.depth == 0) {
        v.pending.clear();
        quiet = false;
      }
      if (quiet && calls.depth == quiet_parens && brackets == quiet_brackets &&
          StatementEnds(l, s, p)) {
        quiet = false;
      }
    } else if (ch == '(') {
      bool own = last_sends && last_end && SkipSpaces(s, *last_end) == p;
      calls.Push(own);
      if (l.arrows) v.parens.push_back(p);
    } else if (ch == ')') {
      bool closed = calls.Pop();
      if (l.arrows && !v.parens.empty()) {
        v.last_open = v.parens.back();
        v.parens.pop_back();
        v.last_close = p;
      }
      if (!v.assigned.empty() && calls.depth < v.assigned_depth) v.Assign();
      if (quiet && calls.depth < quiet_parens) quiet = false;
      if (closed) after_send_close = p + 1;
    } else if (ch == '[' || ch == '{') {
      ++brackets;
    } else if (ch == ']' || ch == '}') {
      --brackets;
      if (quiet && brackets < quiet_brackets) quiet = false;
    } else if (ch == ',') {
      if (quiet && !quiet_comma && calls.depth == quiet_parens && brackets == quiet_brackets) {
        quiet = false;
      }
    } else if (ch == '=' && l.arrows && p + 1 < s.size() && s[p + 1] == '>') {
      size_t q = p;
      while (q > 0 && (s[q - 1] == ' ' || s[q - 1] == '\t')) --q;
      if (q > 0) {
        size_t last = q - 1;
        if (s[last] == ')' && v.last_close == last && v.last_open && *v.last_open < last) {
          v.BindAll(s.substr(*v.last_open + 1, last - *v.last_open - 1));
        } else if (last_end && *last_end == last + 1) {
          v.Bind(s.substr(*last_start, *last_end - *last_start));
        }
      }
      sc.pos = p + 2;
    } else if (ch == '|' && l.blocks && OpensBlock(s, p)) {
      size_t q = s.find_first_of("|\n", p + 1);
      if (q != std::string_view::npos && s[q] == '|') {
        v.BindAll(s.substr(p + 1, q - p - 1));
        sc.pos = q + 1;
      }
    }
  }
  return out;
}

std::vector<FileRead> InlineReads(const Command& cmd) {
  std::vector<FileRead> out;
  if (cmd.unwrapped.how != Outcome::kFound) return out;
  const Language* lang = ScriptLanguage(cmd.unwrapped.program);
  if (lang == nullptr) return out;
  size_t from = std::min(cmd.unwrapped.at + 1, cmd.Argv.size());
  InlineFound script = InlineScript(*lang, cmd, std::span<const Word>(cmd.Argv).subspan(from));
  if (script.script.empty()) return out;
  ScriptReadsResult r = ScriptReads(*lang, script.script);
  for (const std::string& path : r.opened) {
    bool seen =
        std::any_of(out.begin(), out.end(), [&path](const FileRead& f) { return f.Path == path; });
    if (seen) continue;
    bool sent = std::find(r.sent.begin(), r.sent.end(), path) != r.sent.end();
    out.push_back({path, "direct", sent});
  }
  return out;
}

}  // namespace wispen::morvellanobserve::shellcmd::detail
