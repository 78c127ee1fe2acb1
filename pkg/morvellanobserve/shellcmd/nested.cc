// Scripts handed on to other shells and carriers: `bash -c`, a shell fed by
// a here-document or a pipe from echo/printf/cat, xargs, find -exec, ssh,
// docker exec, kubectl exec, su, eval, watch, trap, wrappers that run the
// program elsewhere, PowerShell's -Command and inline scripts of other
// languages. The handed-on text is parsed like the line and its commands
// are listed right after their carrier, within fixed limits.
#include <algorithm>
#include <cctype>

#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd {
namespace detail {
namespace {

bool IsPosixShellName(std::string_view name) {
  return name == "sh" || name == "bash" || name == "dash" || name == "ksh" || name == "zsh";
}

using detail::Lower;

using detail::KnownIs;
using detail::StartsWith;

// The words from the first operand on, after the options.
std::span<const Word> AfterOptions(std::span<const Word> words, std::string letters,
                                   std::vector<std::string> longs) {
  WrapperSpec spec;
  spec.values = OptionSpec{std::move(letters), std::move(longs)};
  auto [n, outcome] = ScanOptions(words, spec);
  (void)outcome;
  return words.subspan(std::min(n, words.size()));
}

std::optional<std::string> NonEmpty(std::optional<std::string> s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

std::optional<std::string> ContainerExec(std::span<const Word> w) {
  if (w.empty() || !KnownIs(w[0], "exec")) return std::nullopt;
  auto rest = AfterOptions(w.subspan(1), "euw",
                           {"--env", "--env-file", "--user", "--workdir", "--detach-keys"});
  if (rest.size() < 2) return std::nullopt;
  return JoinWords(rest.subspan(1), true);
}

std::optional<std::string> FindExec(std::span<const Word> w) {
  std::string lines;
  bool any = false;
  for (size_t i = 0; i < w.size(); ++i) {
    const Word& x = w[i];
    if (!(KnownIs(x, "-exec") || KnownIs(x, "-execdir") || KnownIs(x, "-ok") ||
          KnownIs(x, "-okdir"))) {
      continue;
    }
    size_t j = i + 1;
    while (j < w.size() && !KnownIs(w[j], ";") && !KnownIs(w[j], "+")) ++j;
    if (j == w.size()) return std::nullopt;  // a clause without terminator
    auto line = JoinWords(w.subspan(i + 1, j - i - 1), true);
    if (any) lines += '\n';
    lines += line.value_or("");
    any = true;
    i = j;
  }
  if (!any) return std::nullopt;
  return lines;
}

// The carried line of a carrier program, given the words after it. Sets
// `unknown` when the carried line cannot be read from the words.
std::optional<std::string> CarrierLine(std::string_view program, std::span<const Word> w,
                                       bool* unknown) {
  if (program == "xargs") {
    auto rest = AfterOptions(w, "IndPLEsaJRS",
                             {"--max-args", "--max-procs", "--delimiter", "--arg-file",
                              "--max-lines", "--max-chars", "--eof", "--process-slot-var"});
    return JoinWords(rest, true);
  }
  if (program == "find") return FindExec(w);
  if (program == "ssh") {
    auto rest = AfterOptions(w, "BbcDEeFIiJLlmOopQRSWw", {});
    if (rest.size() < 2) return std::nullopt;
    return JoinWords(rest.subspan(1), false);
  }
  if (program == "docker" || program == "podman" || program == "nerdctl") return ContainerExec(w);
  if (program == "kubectl") {
    if (w.empty() || !KnownIs(w[0], "exec")) return std::nullopt;
    for (size_t i = 0; i < w.size(); ++i) {
      if (KnownIs(w[i], "--")) {
        if (i + 1 == w.size()) return std::nullopt;
        return JoinWords(w.subspan(i + 1), true);
      }
    }
    return std::nullopt;
  }
  if (program == "su") {
    for (size_t i = 0; i < w.size(); ++i) {
      const Word& x = w[i];
      if ((KnownIs(x, "-c") || KnownIs(x, "--command")) && i + 1 < w.size()) {
        if (w[i + 1].Known) return NonEmpty(w[i + 1].Text);
        if (unknown != nullptr) *unknown = true;
        continue;
      }
      if (x.Known && StartsWith(x.Text, "--command=")) {
        return NonEmpty(x.Text.substr(10));
      }
    }
    return std::nullopt;
  }
  if (program == "eval") {
    if (unknown != nullptr) {
      for (const Word& x : w) {
        if (!x.Known) *unknown = true;
      }
    }
    return JoinWords(w, false);
  }
  if (program == "watch") {
    return JoinWords(AfterOptions(w, "nq", {"--interval", "--equexit"}), false);
  }
  if (program == "trap") {
    if (w.size() < 2 || !w[0].Known || w[0].Text.empty() || w[0].Text[0] == '-') {
      return std::nullopt;
    }
    return w[0].Text;
  }
  return std::nullopt;
}

bool IsCarrier(std::string_view p) {
  return p == "xargs" || p == "find" || p == "ssh" || p == "docker" || p == "podman" ||
         p == "nerdctl" || p == "kubectl" || p == "su" || p == "eval" || p == "watch" ||
         p == "trap";
}

std::span<const Word> AfterProgram(const Command& cmd) {
  size_t from = std::min(cmd.unwrapped.at + 1, cmd.Argv.size());
  return std::span<const Word>(cmd.Argv).subspan(from);
}

std::optional<std::string> CarriedImpl(const Command& cmd, bool* unknown) {
  if (cmd.unwrapped.how == Outcome::kElsewhere) {
    if (cmd.unwrapped.at >= cmd.Argv.size()) return std::nullopt;
    return JoinWords(std::span<const Word>(cmd.Argv).subspan(cmd.unwrapped.at), true);
  }
  if (cmd.unwrapped.how != Outcome::kFound || cmd.unwrapped.name.empty()) return std::nullopt;
  return CarrierLine(cmd.unwrapped.program, AfterProgram(cmd), unknown);
}

// The names PowerShell takes a value after.
bool PowerShellValueParameter(std::string_view n) {
  static const char* const kNames[] = {"ep",
                                       "ex",
                                       "exec",
                                       "executionpolicy",
                                       "w",
                                       "windowstyle",
                                       "wd",
                                       "workingdirectory",
                                       "if",
                                       "inputformat",
                                       "of",
                                       "outputformat",
                                       "config",
                                       "configurationname",
                                       "settingsfile",
                                       "v",
                                       "version"};
  return std::any_of(std::begin(kNames), std::end(kNames), [n](const char* k) { return n == k; });
}

struct HandOnResult {
  std::string text;
  HandOff handed;
  bool has = false;
  bool unknown = false;
};

std::optional<std::string> PipedScript(const std::vector<Command>& list, size_t i,
                                       const PipelineIndex* index, bool* unknown) {
  const Command& p = list[i];
  if (p.Stage == 0 || index == nullptr) return std::nullopt;
  ScriptFound scan = ScriptScan(p);
  if (scan.found || !scan.from_stdin) return std::nullopt;
  if (StdinRedirect(p).first != nullptr) return std::nullopt;
  auto [lo, hi] = index->StageRange(static_cast<int>(i), p.Stage - 1);
  if (lo >= hi) return std::nullopt;
  std::string text;
  for (int k = lo; k < hi; ++k) {
    const Command& c = list[static_cast<size_t>(index->order[static_cast<size_t>(k)])];
    auto out = Printed(c);
    if (!out) {
      *unknown = true;
      return std::nullopt;
    }
    if (k > lo) text += '\n';
    text += *out;
  }
  return text;
}

HandOnResult HandOn(const std::vector<Command>& list, size_t i, const PipelineIndex* index) {
  const Command& p = list[i];
  HandOnResult r;
  if (auto line = CarriedImpl(p, &r.unknown)) {
    r.text = std::move(*line);
    r.handed = {1, false, true, 0};
    r.has = true;
    return r;
  }
  bool posix = IsPosixShellName(p.unwrapped.program);
  ScriptFound s = Script(p);
  if (s.unknown) r.unknown = true;
  if (s.found) {
    r.text = std::move(s.text);
    r.handed = {1, s.from_stdin, posix, static_cast<uint32_t>(s.zero + 1)};
    r.has = true;
    return r;
  }
  if (auto piped = PipedScript(list, i, index, &r.unknown)) {
    r.text = std::move(*piped);
    r.handed = {1, true, posix, 0};
    r.has = true;
    return r;
  }
  ScriptRun run = ScriptRuns(p);
  if (run.unknown) r.unknown = true;
  if (run.found) {
    r.text = std::move(run.text);
    r.handed = {2, run.from_stdin, false, 0};
    r.has = true;
  }
  return r;
}

bool PastBound(size_t commands, size_t words) {
  return commands > kMaxCommands || words > kMaxArgWords;
}

struct Expander {
  std::vector<Command> out;
  int pipelines = 0;
  uint32_t substs = 0;
  size_t script_bytes = kMaxScriptBytes;
  uint64_t brace_words = 0;
  size_t words = 0;
  bool past = false;

  void Add(const std::vector<Command>& list, uint32_t carrier, int depth);
};

void Expander::Add(const std::vector<Command>& list, uint32_t carrier, int depth) {
  int P = pipelines;
  uint32_t S = substs;
  for (const Command& c : list) {
    pipelines = std::max(pipelines, P + c.Pipeline);
    substs = std::max(substs, S + c.within);
    for (const WordRef& ref : c.refs) substs = std::max(substs, S + ref.subst);
  }
  std::vector<size_t> pos(list.size(), 0);
  std::optional<PipelineIndex> index;
  for (size_t k = 0; k < list.size(); ++k) {
    Command x = list[k];
    x.Pipeline += P;
    if (x.outer != 0) {
      size_t named = x.outer - 1;
      x.outer = named < k ? static_cast<uint32_t>(pos[named] + 1) : 0;
    }
    if (carrier != 0) {
      x.InScript = true;
      x.shell = carrier;
      if (x.within != 0) x.within += S;
      for (WordRef& ref : x.refs) {
        if (ref.subst != 0) ref.subst += S;
      }
      if (!x.dir_set) {
        const Command& from = out[carrier - 1];
        if (InheritsDir(from)) {
          x.Dir = from.Dir;
          x.dir_set = from.dir_set;
        } else {
          x.Dir.clear();
          x.dir_set = true;
        }
      }
    }
    words += x.Argv.size();
    pos[k] = out.size();
    out.push_back(std::move(x));
    if (PastBound(out.size(), words)) past = true;
    if (past) return;
    if (depth <= 0) continue;
    if (!index && list[k].Stage > 0) index = IndexPipelines(list);
    HandOnResult h = HandOn(list, k, index ? &*index : nullptr);
    if (h.unknown) out[pos[k]].HandOnUnknown = true;
    if (!h.has) continue;
    if (h.text.size() > script_bytes) {
      past = true;
      return;
    }
    script_bytes -= h.text.size();
    ParseOutcome parsed = ParseText(h.text, brace_words, kMaxCommands);
    if (parsed.error && errors::Is(*parsed.error, ErrTooManyWords)) {
      past = true;
      return;
    }
    if (parsed.commands.empty()) continue;
    h.handed.read = h.handed.read && !parsed.error;
    out[pos[k]].handed = h.handed;
    Add(parsed.commands, static_cast<uint32_t>(pos[k] + 1), depth - 1);
    if (past) return;
  }
}

}  // namespace

int ShellWord(const Command& cmd) {
  for (size_t i = 0; i < cmd.Argv.size(); ++i) {
    if (IsPosixShellName(Alias(CommandBase(cmd.Argv[i])))) return static_cast<int>(i);
  }
  return -1;
}

int PowerShellWord(const Command& cmd) {
  for (size_t i = 0; i < cmd.Argv.size(); ++i) {
    std::string name = Lower(Alias(CommandBase(cmd.Argv[i])));
    if (name == "powershell" || name == "pwsh") return static_cast<int>(i);
  }
  return -1;
}

std::optional<std::string> PowershellScript(const Command& cmd, bool* unknown) {
  int pw = PowerShellWord(cmd);
  if (pw < 0) return std::nullopt;
  const auto& a = cmd.Argv;
  for (size_t i = static_cast<size_t>(pw) + 1; i < a.size(); ++i) {
    if (!a[i].Known) return std::nullopt;
    std::string t = Lower(a[i].Text);
    if (t.empty() || t[0] != '-') return std::nullopt;
    std::string n = t.substr(1);
    if (n == "c" || (n.size() >= 3 && n.size() <= 7 && StartsWith("command", n))) {
      std::string script;
      for (size_t j = i + 1; j < a.size(); ++j) {
        if (!a[j].Known) {
          if (unknown != nullptr) *unknown = true;
          return std::nullopt;
        }
        if (j > i + 1) script += ' ';
        script += a[j].Text;
      }
      if (script.empty()) return std::nullopt;
      return script;
    }
    if (n == "f" || StartsWith(n, "fi")) return std::nullopt;
    if (n == "e" || n == "ec" || StartsWith(n, "enc")) {
      // Encoded commands are not decoded: what runs is unknown.
      if (unknown != nullptr) *unknown = true;
      return std::nullopt;
    }
    if (PowerShellValueParameter(n)) ++i;
  }
  return std::nullopt;
}

ScriptFound ScriptScan(const Command& cmd) {
  ScriptFound r;
  int sw = ShellWord(cmd);
  if (sw < 0) {
    auto ps = PowershellScript(cmd, &r.unknown);
    if (ps) {
      r.text = std::move(*ps);
      r.found = true;
    }
    return r;
  }
  const auto& a = cmd.Argv;
  size_t n = a.size();
  bool c = false, s = false;
  bool reads = false;
  size_t args_from = n;
  auto script_at = [&](size_t i) {
    r.text = a[i].Text;
    r.zero = static_cast<int>(i + 1);
    r.found = true;
    return r;
  };
  for (size_t i = static_cast<size_t>(sw) + 1;; ++i) {
    if (i >= n) {
      reads = !c;
      args_from = n;
      break;
    }
    const Word& w = a[i];
    if (!w.Known) {
      if (s && !c) {
        reads = true;
        args_from = i;
        break;
      }
      if (c) r.unknown = true;
      return r;
    }
    const std::string& t = w.Text;
    if (t == "--" || t == "-") {
      if (c) {
        if (i + 1 < n && a[i + 1].Known) return script_at(i + 1);
        if (i + 1 < n) r.unknown = true;
        return r;
      }
      if (s || i + 1 == n) {
        reads = true;
        args_from = i + 1;
        break;
      }
      return r;
    }
    if (t == "--rcfile" || t == "--init-file") {
      ++i;
      continue;
    }
    if (t.size() >= 2 && StartsWith(t, "--")) continue;
    if (t.size() <= 1) {
      if (c) return script_at(i);
      if (s) {
        reads = true;
        args_from = i;
        break;
      }
      return r;
    }
    if (t[0] == '-' || t[0] == '+') {
      if (t[0] == '-') {
        if (t.find('c', 1) != std::string::npos) c = true;
        if (t.find('s', 1) != std::string::npos) s = true;
      }
      if (t.back() == 'o' || t.back() == 'O') ++i;
      continue;
    }
    if (c) return script_at(i);
    if (s) {
      reads = true;
      args_from = i;
      break;
    }
    return r;
  }
  if (reads && static_cast<size_t>(sw) == cmd.unwrapped.at &&
      cmd.unwrapped.how == Outcome::kFound) {
    r.from_stdin = true;
    r.zero = static_cast<int>(args_from) - 1;
  }
  return r;
}

ScriptFound Script(const Command& cmd) {
  ScriptFound scan = ScriptScan(cmd);
  if (scan.found) {
    scan.from_stdin = false;
    return scan;
  }
  if (scan.from_stdin) {
    if (auto here = cmd.HereInput()) {
      scan.text = std::move(*here);
      scan.found = true;
    }
    return scan;
  }
  return scan;
}

std::string Unescape(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char d = text[i + 1];
      char to = 0;
      switch (d) {
        case 'n':
          to = '\n';
          break;
        case 't':
          to = '\t';
          break;
        case '\\':
          to = '\\';
          break;
        case '"':
          to = '"';
          break;
        case '\'':
          to = '\'';
          break;
        default:
          break;
      }
      if (to != 0) {
        out += to;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::optional<std::string> JoinWords(std::span<const Word> words, bool as_written) {
  if (words.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    const Word& w = words[i];
    out += as_written ? w.Raw : (w.Known ? w.Text : w.Unquoted);
  }
  return out;
}

std::optional<std::string> PrintfOutput(std::string_view format, std::span<const Word> args) {
  std::vector<std::string> pieces;
  std::string piece;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      piece += c;
      continue;
    }
    if (i + 1 >= format.size()) return std::nullopt;
    char d = format[i + 1];
    ++i;
    if (d == '%') {
      piece += '%';
    } else if (d == 's' || d == 'b') {
      pieces.push_back(Unescape(piece));
      piece.clear();
    } else {
      return std::nullopt;
    }
  }
  std::string trailing = Unescape(piece);
  if (pieces.empty()) return trailing;
  std::string out;
  size_t next = 0;
  do {
    for (const std::string& p : pieces) {
      out += p;
      if (next < args.size()) out += args[next++].Text;
    }
    out += trailing;
  } while (next < args.size() && out.size() < kMaxScriptBytes + 1);
  return out;
}

std::optional<std::string> Printed(const Command& cmd) {
  for (const Redirect& r : cmd.Redirects) {
    if (OfStdout(r)) return std::nullopt;
  }
  if (cmd.unwrapped.how != Outcome::kFound || cmd.unwrapped.name.empty()) return std::nullopt;
  std::span<const Word> w = AfterProgram(cmd);
  for (const Word& x : w) {
    if (!x.Known) return std::nullopt;
  }
  const std::string& program = cmd.unwrapped.program;
  if (program == "echo") {
    size_t i = 0;
    bool escapes = false;
    for (; i < w.size(); ++i) {
      const std::string& t = w[i].Text;
      if (t.size() < 2 || t[0] != '-') break;
      if (t.find_first_not_of("neE", 1) != std::string::npos) break;
      if (t.find('e', 1) != std::string::npos) escapes = true;
    }
    std::string text;
    for (size_t k = i; k < w.size(); ++k) {
      if (k > i) text += ' ';
      text += w[k].Text;
    }
    return escapes ? Unescape(text) : text;
  }
  if (program == "printf") {
    size_t i = 0;
    if (i < w.size() && w[i].Text == "--") ++i;
    if (i >= w.size() || StartsWith(w[i].Text, "-")) return std::nullopt;
    return PrintfOutput(w[i].Text, w.subspan(i + 1));
  }
  if (program == "cat") {
    if (w.empty() || (w.size() == 1 && w[0].Text == "-")) return cmd.HereInput();
    return std::nullopt;
  }
  return std::nullopt;
}

bool MayHandOn(const Command& cmd) {
  if (cmd.unwrapped.how == Outcome::kElsewhere) return true;
  if (!cmd.unwrapped.name.empty() && IsCarrier(cmd.unwrapped.program)) return true;
  if (ScriptLanguage(cmd.unwrapped.program) != nullptr) return true;
  return ShellWord(cmd) >= 0 || PowerShellWord(cmd) >= 0;
}

std::pair<std::vector<Command>, bool> WithScripts(const std::vector<Command>& list, int depth) {
  if (depth > 0 && std::any_of(list.begin(), list.end(), MayHandOn)) {
    Expander e;
    e.Add(list, 0, depth);
    return {std::move(e.out), !e.past};
  }
  size_t words = 0;
  for (const Command& c : list) words += c.Argv.size();
  return {list, !PastBound(list.size(), words)};
}

}  // namespace detail

std::optional<std::string> Command::Carried() const { return detail::CarriedImpl(*this, nullptr); }

std::optional<std::string> Command::HereInput() const {
  auto [r, index] = detail::StdinRedirect(*this);
  (void)index;
  if (r == nullptr) return std::nullopt;
  if (r->Op == "<<" || r->Op == "<<-") return r->Body;
  if (r->Op == "<<<") return r->Target.Unquoted;
  return std::nullopt;
}

}  // namespace wispen::morvellanobserve::shellcmd
