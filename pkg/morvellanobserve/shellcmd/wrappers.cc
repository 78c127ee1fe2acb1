// Program names and wrappers: the word that names the program that really
// runs behind sudo, env, timeout and the like, and its canonical name.
#include <array>
#include <cctype>

#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {
namespace {

using detail::EqualFold;

bool IsCommandNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '+' || c == '-' || c == '@';
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kAliases{{
    {"gtar", "tar"},
    {"bsdtar", "tar"},
    {"gsed", "sed"},
    {"gawk", "awk"},
    {"mawk", "awk"},
    {"nawk", "awk"},
    {"egrep", "grep"},
    {"fgrep", "grep"},
    {"ggrep", "grep"},
    {"gxargs", "xargs"},
    {"gfind", "find"},
    {"proxychains4", "proxychains"},
    {"nodejs", "node"},
}};

// The wrapper descriptions, built on first use and only read afterwards.
struct Wrappers {
  WrapperSpec plain;
  WrapperSpec uv, env, nice, sudo, time, doas, exec, ionice, stdbuf, command, timeout, torsocks,
      caffeinate, proxychains;

  Wrappers() {
    uv.values = {"pwifPC",
                 {"--extra",
                  "--no-extra",
                  "--group",
                  "--no-group",
                  "--only-group",
                  "--with",
                  "--with-editable",
                  "--with-requirements",
                  "--env-file",
                  "--package",
                  "--project",
                  "--python",
                  "--python-platform",
                  "--python-preference",
                  "--index",
                  "--default-index",
                  "--index-url",
                  "--extra-index-url",
                  "--find-links",
                  "--index-strategy",
                  "--keyring-provider",
                  "--upgrade-package",
                  "--resolution",
                  "--prerelease",
                  "--fork-strategy",
                  "--exclude-newer",
                  "--exclude-newer-package",
                  "--refresh-package",
                  "--reinstall-package",
                  "--config-setting",
                  "--config-settings-package",
                  "--no-binary-package",
                  "--no-build-package",
                  "--no-build-isolation-package",
                  "--link-mode",
                  "--color",
                  "--cache-dir",
                  "--config-file",
                  "--allow-insecure-host",
                  "--torch-backend",
                  "--directory"}};
    uv.elsewhere = {"", {"--directory"}};
    uv.no_program = {"hV", {"--help", "--version"}};
    uv.something_else = {"m", {"--module"}};

    env.values = {"Cu", {"--chdir", "--unset"}};
    env.elsewhere = {"C", {"--chdir"}};
    env.something_else = {"S", {"--split-string"}};
    env.assignments = true;

    nice.values = {"n", {"--adjustment"}};

    sudo.values = {
        "CDacghpRrTtUu",
        {"--auth-type", "--chdir", "--chroot", "--close-from", "--group", "--host", "--login-class",
         "--prompt", "--role", "--command-timeout", "--type", "--other-user", "--user"}};
    sudo.elsewhere = {"DRi", {"--chdir", "--chroot", "--login"}};
    sudo.no_program = {"lvKV",
                       {"--list", "--validate", "--remove-timestamp", "--version", "--help"}};
    sudo.something_else = {"e", {"--edit"}};
    sudo.assignments = true;

    time.values = {"of", {"--output", "--format"}};
    doas.values = {"au", {}};
    doas.something_else = {"sC", {}};
    exec.values = {"a", {}};
    ionice.values = {"cn", {"--class", "--classdata"}};
    ionice.something_else = {"pPu", {"--pid", "--pgid", "--uid"}};
    stdbuf.values = {"ioe", {"--input", "--output", "--error"}};
    command.no_program = {"vV", {}};
    timeout.values = {"ks", {"--kill-after", "--signal"}};
    timeout.operands = 1;
    torsocks.values = {"aPup", {"--address", "--port", "--user", "--pass"}};
    caffeinate.values = {"tw", {}};
    proxychains.values = {"f", {}};
  }
};

const Wrappers& WrapperTable() {
  static const Wrappers* table = new Wrappers();
  return *table;
}

using detail::KnownIs;

// How many words `mise exec|x ... --` takes, or 0 when it is not a wrapper.
size_t MiseWords(std::span<const Word> words) {
  if (words.size() < 2 || !(KnownIs(words[1], "exec") || KnownIs(words[1], "x"))) return 0;
  for (size_t i = 2; i < words.size(); ++i) {
    const Word& w = words[i];
    if (!w.Known) return 0;
    if (w.Text == "--") return i + 1;
    if (w.Text == "-c" || w.Text == "-C" || w.Text.rfind("--command", 0) == 0 ||
        w.Text.rfind("--cd", 0) == 0) {
      return 0;
    }
  }
  return 0;
}

// How many words `wispen packages run ...` takes up to its program word, or
// 0 when it is not a wrapper.
size_t PackagesRunWords(std::span<const Word> words) {
  if (words.size() < 4 || !KnownIs(words[1], "packages") || !KnownIs(words[2], "run")) return 0;
  for (size_t i = 3; i < words.size(); ++i) {
    const Word& w = words[i];
    if (!w.Known) return 0;
    if (w.Text == "--") return i + 1 < words.size() ? i + 1 : 0;
    if (w.Text == "--fail-on" || w.Text == "--fail-on-vuln") {
      ++i;
      continue;
    }
    if (!w.Text.empty() && w.Text[0] == '-') continue;
    return i;
  }
  return 0;
}

}  // namespace

std::string WithoutWindowsSuffix(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    std::string_view ext = name.substr(dot);
    if (EqualFold(ext, ".bat") || EqualFold(ext, ".cmd") || EqualFold(ext, ".exe")) {
      return std::string(name.substr(0, dot));
    }
  }
  return std::string(name);
}

std::string CommandBase(const Word& word) {
  if (word.Known) {
    if (word.Text.empty()) return {};
    return ProgramName(word.Text);
  }
  std::string_view u = word.Unquoted;
  size_t slash = u.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == u.size()) return {};
  std::string_view last = u.substr(slash + 1);
  for (char c : last) {
    if (!IsCommandNameByte(c)) return {};
  }
  return WithoutWindowsSuffix(last);
}

std::string_view Alias(std::string_view name) {
  for (const auto& [from, to] : kAliases) {
    if (from == name) return to;
  }
  return name;
}

std::pair<const WrapperSpec*, size_t> WrapperOf(std::span<const Word> words) {
  if (words.empty()) return {nullptr, 0};
  const Wrappers& t = WrapperTable();
  std::string base = CommandBase(words[0]);
  std::string_view name = Alias(base);
  bool second_run = words.size() >= 2 && KnownIs(words[1], "run");
  if (name == "uv") return second_run ? std::pair{&t.uv, size_t{2}} : std::pair{nullptr, size_t{0}};
  if (name == "env") return {&t.env, 1};
  if (name == "nice") return {&t.nice, 1};
  if (name == "sudo") return {&t.sudo, 1};
  if (name == "time") return {&t.time, 1};
  if (name == "doas") return {&t.doas, 1};
  if (name == "exec") return {&t.exec, 1};
  if (name == "mise") {
    size_t n = MiseWords(words);
    return n > 0 ? std::pair{&t.plain, n} : std::pair{nullptr, size_t{0}};
  }
  if (name == "nohup" || name == "setsid" || name == "builtin" || name == "chronic") {
    return {&t.plain, 1};
  }
  if (name == "wispen") {
    size_t n = PackagesRunWords(words);
    return n > 0 ? std::pair{&t.plain, n} : std::pair{nullptr, size_t{0}};
  }
  if (name == "bundle") {
    bool exec = words.size() >= 2 && KnownIs(words[1], "exec");
    return exec ? std::pair{&t.plain, size_t{2}} : std::pair{nullptr, size_t{0}};
  }
  if (name == "ionice") return {&t.ionice, 1};
  if (name == "stdbuf") return {&t.stdbuf, 1};
  if (name == "pipenv" || name == "poetry") {
    return second_run ? std::pair{&t.plain, size_t{2}} : std::pair{nullptr, size_t{0}};
  }
  if (name == "command") return {&t.command, 1};
  if (name == "timeout") return {&t.timeout, 1};
  if (name == "torsocks") return {&t.torsocks, 1};
  if (name == "caffeinate") return {&t.caffeinate, 1};
  if (name == "proxychains") return {&t.proxychains, 1};
  return {nullptr, 0};
}

std::pair<size_t, Outcome> ScanOptions(std::span<const Word> words, const WrapperSpec& spec) {
  Outcome outcome = Outcome::kFound;
  // The outcome an option name gives, checked in the order 3, 2, 1.
  auto classify = [&](std::string_view name) -> Outcome {
    if (spec.something_else.Has(name)) return Outcome::kSomethingElse;
    if (spec.no_program.Has(name)) return Outcome::kNoProgram;
    if (spec.elsewhere.Has(name)) return Outcome::kElsewhere;
    return Outcome::kFound;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    if (!w.Known || w.Text.size() < 2 || w.Text[0] != '-') return {i, outcome};
    std::string_view s = w.Text;
    if (s == "--") return {i + 1, outcome};
    if (s.substr(0, 2) == "--") {
      size_t eq = s.find('=');
      std::string_view name = eq == std::string_view::npos ? s : s.substr(0, eq);
      Outcome o = classify(name);
      if (o == Outcome::kSomethingElse || o == Outcome::kNoProgram) return {i, o};
      if (o == Outcome::kElsewhere) outcome = o;
      if (spec.values.Has(name) && eq == std::string_view::npos) ++i;
      continue;
    }
    for (size_t b = 1; b < s.size(); ++b) {
      std::string_view letter = s.substr(b, 1);
      Outcome o = classify(letter);
      if (o == Outcome::kSomethingElse || o == Outcome::kNoProgram) return {i, o};
      if (o == Outcome::kElsewhere) outcome = o;
      if (spec.values.Has(letter)) {
        if (b + 1 == s.size()) ++i;
        break;
      }
    }
  }
  return {words.size(), outcome};
}

size_t Assignments(std::span<const Word> words) {
  size_t n = 0;
  for (const Word& w : words) {
    if (!w.Known) break;
    size_t eq = w.Text.find('=');
    if (eq == std::string::npos || eq == 0) break;
    std::string_view name = std::string_view(w.Text).substr(0, eq);
    char first = name[0];
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) break;
    bool ok = true;
    for (char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_')) {
        ok = false;
      }
    }
    if (!ok) break;
    ++n;
  }
  return n;
}

namespace {

// `$name = value`: a PowerShell assignment whose value names a program.
bool PowerShellAssignment(std::span<const Word> argv) {
  if (argv.size() <= 2) return false;
  const Word& var = argv[0];
  if (var.Known || var.Unquoted.size() < 2 || var.Unquoted[0] != '$') return false;
  std::string_view name = std::string_view(var.Unquoted).substr(1);
  if (name[0] >= '0' && name[0] <= '9') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == ':')) {
      return false;
    }
  }
  if (!KnownIs(argv[1], "=")) return false;
  const Word& value = argv[2];
  if (!value.Known || value.Raw != value.Text || value.Text.empty()) return false;
  return !(value.Text[0] >= '0' && value.Text[0] <= '9');
}

}  // namespace

std::pair<size_t, Outcome> Unwrap(std::span<const Word> argv) {
  size_t index = PowerShellAssignment(argv) ? 2 : 0;
  while (index < argv.size()) {
    auto [spec, taken] = WrapperOf(argv.subspan(index));
    if (spec == nullptr) return {index, Outcome::kFound};
    index += taken;
    if (index > argv.size()) index = argv.size();
    auto [count, outcome] = ScanOptions(argv.subspan(index), *spec);
    if (outcome == Outcome::kNoProgram || outcome == Outcome::kSomethingElse) {
      return {index + count, outcome};
    }
    index += count;
    if (index > argv.size()) index = argv.size();
    if (spec->assignments) index += Assignments(argv.subspan(index));
    if (outcome == Outcome::kElsewhere) return {index, outcome};
    size_t operands = static_cast<size_t>(spec->operands);
    if (argv.size() - index < operands) return {argv.size(), Outcome::kFound};
    index += operands;
  }
  return {argv.size(), Outcome::kFound};
}

void Resolve(Command& cmd) {
  auto [at, how] = Unwrap(cmd.Argv);
  cmd.unwrapped = Program{at, how, {}, {}};
  if (how == Outcome::kFound && at < cmd.Argv.size()) {
    cmd.unwrapped.name = CommandBase(cmd.Argv[at]);
    cmd.unwrapped.program = std::string(Alias(cmd.unwrapped.name));
  }
}

}  // namespace wispen::morvellanobserve::shellcmd::detail

namespace wispen::morvellanobserve::shellcmd {

std::string ProgramName(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return detail::WithoutWindowsSuffix(last);
}

std::vector<Word> Command::Unwrapped() const {
  if (unwrapped.how != detail::Outcome::kFound || unwrapped.at >= Argv.size()) return {};
  return std::vector<Word>(Argv.begin() + static_cast<std::ptrdiff_t>(unwrapped.at), Argv.end());
}

std::string Command::ArgsText() const {
  if (unwrapped.name.empty()) return {};
  std::string out;
  for (size_t i = unwrapped.at + 1; i < Argv.size(); ++i) {
    if (i > unwrapped.at + 1) out += '\n';
    for (char c : Argv[i].Text) out += c == '\n' ? ' ' : c;
  }
  return out;
}

}  // namespace wispen::morvellanobserve::shellcmd
