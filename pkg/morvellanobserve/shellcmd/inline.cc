// Inline scripts of other languages (python -c, node -e, bun -e, deno eval,
// ruby -e, php -r, or a here-document fed to one of them) and the shell
// commands they run through their process calls. A token-level reading:
// string literals are skipped, so a call written inside a string is not a
// call, and only literal commands are taken.
#include <algorithm>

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
    l.node.values_long = {"--require",      "--import",     "--loader", "--experimental-loader",
                          "--input-type", "--conditions"};
    l.node.word_values = true;
    l.node.backtick = true;
    l.node.slashes = true;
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

bool IsQuote(const Language& l, char c) { return c == '"' || c == '\'' || (l.backtick && c == '`'); }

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
  return content.find("${") != std::string_view::npos || content.find("#{") != std::string_view::npos;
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
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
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
      char close = open == '(' ? ')' : open == '{' ? '}' : open == '[' ? ']' : open == '<' ? '>' : 0;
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

}  // namespace wispen::morvellanobserve::shellcmd::detail
