// Package installs: the packages a command asks npm, pnpm, yarn, bun, pip,
// uv, poetry, pipx, cargo or go to install by name, read from its words
// alone (no manifest, lockfile or configuration is opened), and the yes/no
// question whether an argument vector installs packages at all.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "lib/regex/regex.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {
namespace {

using Strings = std::vector<std::string>;
using Words = std::span<const Word>;

using detail::StartsWith;

using detail::Lower;

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && Lower(s.substr(s.size() - suffix.size())) == suffix;
}

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Options of one tool that take a value.
struct ValueOptions {
  std::string shorts;
  Strings longs;

  bool HasLong(std::string_view name) const {
    return std::find(longs.begin(), longs.end(), name) != longs.end();
  }
};

ValueOptions MergeValues(const ValueOptions& a, const ValueOptions& b) {
  ValueOptions out = a;
  for (char c : b.shorts) {
    if (out.shorts.find(c) == std::string::npos) out.shorts += c;
  }
  for (const std::string& n : b.longs) {
    if (!out.HasLong(n)) out.longs.push_back(n);
  }
  return out;
}

ValueOptions Join(const ValueOptions& a, const ValueOptions& b) {
  ValueOptions out = a;
  out.shorts += b.shorts;
  out.longs.insert(out.longs.end(), b.longs.begin(), b.longs.end());
  return out;
}

struct Patterns {
  regex::Regex pip_name, python_name, npm_name, npm_shorthand, git_scp, pypi_name, pypi_sep,
      pypi_direct, url_scheme, crate_name, module_path;
};

struct Tables {
  ValueOptions npm_global, npm_install, npm_front;
  ValueOptions pnpm_global, pnpm_install, pnpm_front;
  ValueOptions yarn_global, yarn_install, yarn_front;
  ValueOptions bun_global, bun_install, bun_front;
  ValueOptions pip_general, pip_install;
  ValueOptions uv_global, uv_install;
  ValueOptions poetry_global, poetry_add;
  ValueOptions pipx_install;
  ValueOptions cargo_global, cargo_add, cargo_install;
  ValueOptions go;
  ValueOptions empty;
  Strings go_value_flags;
  Patterns re;

  explicit Tables(Patterns patterns) : re(std::move(patterns)) {}
};

regex::Regex MustCompile(std::string_view pattern) {
  auto r = regex::Regex::Compile(pattern);
  if (!r) {
    // A built-in pattern that does not compile is a broken build, never
    // something input can reach.
    std::fprintf(stderr, "shellcmd: built-in package pattern does not compile: %s\n",
                 r.error().Message().c_str());
    std::abort();
  }
  return *r;
}

// The tables and patterns, built on first use and only read afterwards.
const Tables& T() {
  static const Tables* t = [] {
    auto* x = new Tables(Patterns{
        .pip_name = MustCompile(R"(^pip[0-9.]*$)"),
        .python_name = MustCompile(R"(^(python[0-9.]*|py)$)"),
        .npm_name =
            MustCompile(R"(^(@[A-Za-z0-9~][A-Za-z0-9._~-]*/)?[A-Za-z0-9~][A-Za-z0-9._~-]*$)"),
        .npm_shorthand = MustCompile(R"(^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+(#.*)?$)"),
        .git_scp = MustCompile(R"(^(?i)git@[a-z0-9-]+(\.[a-z0-9-]+)*\.[a-z]{2,}:)"),
        .pypi_name = MustCompile(R"(^[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?$)"),
        .pypi_sep = MustCompile(R"([-_.]+)"),
        .pypi_direct = MustCompile(
            R"(^([A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)\s*(?:\[[^\]]*\])?\s*@\s*(\S.*)$)"),
        .url_scheme = MustCompile(R"(^[A-Za-z][A-Za-z0-9+.-]*://)"),
        .crate_name = MustCompile(R"(^[A-Za-z0-9][A-Za-z0-9_-]*$)"),
        .module_path = MustCompile(R"(^[A-Za-z0-9][A-Za-z0-9._~/-]*$)"),
    });
    x->npm_global = {"wC",
                     {"--prefix", "--userconfig", "--globalconfig", "--cache", "--loglevel",
                      "--workspace", "--registry", "--location", "--script-shell", "--otp"}};
    x->npm_install = {"wC", {"--registry",     "--prefix",        "--workspace",        "--tag",
                             "--omit",         "--include",       "--install-strategy", "--cache",
                             "--userconfig",   "--globalconfig",  "--loglevel",         "--before",
                             "--save-prefix",  "--otp",           "--location",         "--cpu",
                             "--os",           "--libc",          "--script-shell",     "--scope",
                             "--node-options", "--fetch-retries", "--fetch-timeout"}};
    x->pnpm_global = {"CF",
                      {"--dir", "--filter", "--filter-prod", "--workspace-dir", "--loglevel",
                       "--reporter", "--store-dir", "--registry", "--config"}};
    x->pnpm_install = {"CF",
                       {"--dir", "--filter", "--filter-prod", "--registry", "--store-dir",
                        "--virtual-store-dir", "--reporter", "--loglevel", "--workspace-dir",
                        "--save-catalog-name", "--allow-build", "--config"}};
    x->yarn_global = {"",
                      {"--cwd", "--registry", "--cache-folder", "--global-folder",
                       "--modules-folder", "--network-timeout", "--mutex", "--link-folder",
                       "--preferred-cache-folder", "--use-yarnrc"}};
    x->yarn_install = x->yarn_global;
    x->yarn_install.longs.push_back("--mode");
    x->bun_global = {"c", {"--cwd", "--config", "--registry", "--cache-dir", "--backend"}};
    x->bun_install = {"c",
                      {"--cwd", "--config", "--registry", "--cache-dir", "--backend",
                       "--concurrent-scripts", "--network-concurrency", "--filter", "--omit",
                       "--linker", "--cpu", "--os", "--minimum-release-age"}};
    x->npm_front = MergeValues(x->npm_global, x->npm_install);
    x->pnpm_front = MergeValues(x->pnpm_global, x->pnpm_install);
    x->yarn_front = MergeValues(x->yarn_global, x->yarn_install);
    x->bun_front = MergeValues(x->bun_global, x->bun_install);
    x->pip_general = {
        "",
        {"--log", "--log-file", "--proxy", "--retries", "--timeout", "--exists-action",
         "--trusted-host", "--cert", "--client-cert", "--cache-dir", "--python", "--use-feature",
         "--use-deprecated", "--keyring-provider", "--progress-bar"}};
    x->pip_install = {"rcifteCp",
                      {"--requirement",
                       "--constraint",
                       "--editable",
                       "--index-url",
                       "--extra-index-url",
                       "--find-links",
                       "--target",
                       "--prefix",
                       "--root",
                       "--src",
                       "--upgrade-strategy",
                       "--platform",
                       "--python-version",
                       "--implementation",
                       "--abi",
                       "--config-settings",
                       "--config-setting",
                       "--global-option",
                       "--no-binary",
                       "--only-binary",
                       "--progress-bar",
                       "--log",
                       "--log-file",
                       "--cache-dir",
                       "--cert",
                       "--client-cert",
                       "--proxy",
                       "--retries",
                       "--timeout",
                       "--exists-action",
                       "--trusted-host",
                       "--report",
                       "--root-user-action",
                       "--python",
                       "--keyring-provider",
                       "--use-feature",
                       "--use-deprecated",
                       "--group",
                       "--python-platform",
                       "--index-strategy",
                       "--resolution",
                       "--prerelease",
                       "--exclude-newer",
                       "--link-mode",
                       "--default-index",
                       "--index",
                       "--reinstall-package",
                       "--upgrade-package",
                       "--no-build-package",
                       "--no-binary-package",
                       "--refresh-package",
                       "--config-file",
                       "--color",
                       "--directory",
                       "--project",
                       "--extra",
                       "--torch-backend",
                       "--overrides",
                       "--build-constraints",
                       "--exclude"}};
    x->uv_global = {
        "", {"--directory", "--project", "--config-file", "--cache-dir", "--color", "--python"}};
    x->uv_install = Join(
        {"",
         {"--optional", "--bounds", "--marker", "--rev", "--tag", "--branch", "--script",
          "--package", "--with", "--with-requirements", "--with-editable", "--from",
          "--requirements", "--constraints", "--build-constraint", "--override", "--excludes"}},
        x->pip_install);
    x->uv_install.shorts = x->pip_install.shorts + "mbPw";
    x->poetry_global = {"CP", {"--directory", "--project"}};
    x->poetry_add = {"GECP",
                     {"--group", "--extras", "--source", "--python", "--platform", "--markers",
                      "--directory", "--project"}};
    x->pipx_install = {"i",
                       {"--python", "--index-url", "--pip-args", "--suffix", "--global-option",
                        "--preinstall", "--backend", "--spec"}};
    x->cargo_global = {"CZ", {"--config", "--color", "--manifest-path"}};
    x->cargo_add = {
        "Fp",
        {"--git", "--branch", "--tag", "--rev", "--path", "--registry", "--rename", "--features",
         "--package", "--manifest-path", "--target", "--lockfile-path", "--config", "--color"}};
    x->cargo_install = {"Fj",
                        {"--version", "--vers", "--git", "--branch", "--tag", "--rev", "--path",
                         "--registry", "--index", "--root", "--target", "--features", "--jobs",
                         "--profile", "--target-dir", "--config", "--color", "--bin", "--example"}};
    x->go = {"C", {}};
    x->go_value_flags = {
        "-C",          "-p",       "-asmflags",      "-buildmode", "-buildvcs", "-compiler",
        "-gccgoflags", "-gcflags", "-installsuffix", "-ldflags",   "-mod",      "-modfile",
        "-overlay",    "-pgo",     "-pkgdir",        "-tags",      "-toolexec", "-exec",
        "-o"};
    return x;
  }();
  return *t;
}

// A value written inside its option word ("--registry=A", "-rfile").
Word AttachedWordFrom(std::string_view text, const Word& from) {
  Word w;
  w.Unquoted = std::string(text);
  w.Known = from.Known;
  if (w.Known) w.Text = w.Unquoted;
  return w;
}

struct OptionRead {
  std::string name;
  Word value;
  bool ok = false;
  size_t last = 0;
};

// One option at position i, read against a table of value options.
OptionRead ReadOption(Words words, size_t i, const ValueOptions& table) {
  OptionRead r;
  r.last = i;
  const Word& w = words[i];
  std::string_view t = w.Unquoted;
  if (StartsWith(t, "--")) {
    size_t eq = t.find('=');
    if (eq != std::string_view::npos) {
      r.name = std::string(t.substr(0, eq));
      r.value = AttachedWordFrom(t.substr(eq + 1), w);
      r.ok = true;
      return r;
    }
    if (!table.HasLong(t) || i + 1 >= words.size()) return r;
    r.name = std::string(t);
    r.value = words[i + 1];
    r.ok = true;
    r.last = i + 1;
    return r;
  }
  for (size_t k = 1; k < t.size(); ++k) {
    char c = t[k];
    if (!w.Known && (c == '$' || c == '`')) return r;
    if (table.shorts.find(c) == std::string::npos) continue;
    r.name = std::string("-") + c;
    if (k + 1 < t.size()) {
      r.value = AttachedWordFrom(t.substr(k + 1), w);
      r.ok = true;
      return r;
    }
    if (i + 1 >= words.size()) return r;
    r.value = words[i + 1];
    r.ok = true;
    r.last = i + 1;
    return r;
  }
  return r;
}

struct ArgItem {
  std::string name;  // empty for an operand
  Word word;
};

struct InstallArgs {
  std::vector<Word> operands;
  std::vector<ArgItem> items;

  void AddOperand(const Word& w) {
    operands.push_back(w);
    items.push_back({"", w});
  }
  void AddValue(std::string name, const Word& w) { items.push_back({std::move(name), w}); }
  // The word of the last (or first) item named one of `names`.
  const Word* Value(std::initializer_list<std::string_view> names) const {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (!it->name.empty() && IsOneOf(it->name, names)) return &it->word;
    }
    return nullptr;
  }
  const Word* First(std::initializer_list<std::string_view> names) const {
    for (const ArgItem& item : items) {
      if (!item.name.empty() && IsOneOf(item.name, names)) return &item.word;
    }
    return nullptr;
  }
  bool Has(std::string_view name) const {
    return std::any_of(items.begin(), items.end(),
                       [name](const ArgItem& item) { return item.name == name; });
  }
};

InstallArgs SplitInstallArgs(Words words, const ValueOptions& table) {
  InstallArgs out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& u = words[i].Unquoted;
    if (u == "--") {
      for (size_t k = i + 1; k < words.size(); ++k) out.AddOperand(words[k]);
      break;
    }
    if (u.size() > 1 && u[0] == '-') {
      OptionRead r = ReadOption(words, i, table);
      if (r.ok) {
        out.AddValue(std::move(r.name), r.value);
        i = r.last;
      }
      continue;
    }
    out.AddOperand(words[i]);
  }
  return out;
}

struct Sub {
  std::string name;
  Words rest;
  bool found = false;
  InstallArgs front;  // options seen in front of it
};

Sub Subcommand(Words words, const ValueOptions& table) {
  Sub s;
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    if (w.Unquoted == "--") return s;
    if (w.Unquoted.size() < 2 || w.Unquoted[0] != '-') {
      if (!w.Known) return s;
      s.name = w.Text;
      s.rest = words.subspan(i + 1);
      s.found = true;
      return s;
    }
    OptionRead r = ReadOption(words, i, table);
    if (r.ok) {
      s.front.AddValue(std::move(r.name), r.value);
      i = r.last;
    }
  }
  return s;
}

// ---- npm family ----

bool IsGitSpec(std::string_view s) {
  for (std::string_view p :
       {"git+", "git:", "ssh://", "github:", "gitlab:", "bitbucket:", "gist:"}) {
    if (StartsWithFold(s, p)) return true;
  }
  return T().re.git_scp.MatchString(s);
}

bool IsURL(std::string_view s) {
  return StartsWithFold(s, "http://") || StartsWithFold(s, "https://");
}

bool IsArchive(std::string_view s) {
  for (std::string_view x :
       {".tgz", ".tar.gz", ".tar.bz2", ".tar.xz", ".zip", ".whl", ".egg", ".crate"}) {
    if (EndsWithFold(s, x)) return true;
  }
  return false;
}

bool IsLocalSpec(std::string_view s) {
  if (s == "." || s == "..") return true;
  for (std::string_view p : {"./", "../", "/", "~", "file:", "link:", "workspace:"}) {
    if (StartsWith(s, p)) return true;
  }
  return s.find('\\') != std::string_view::npos || IsArchive(s);
}

bool NpmName(std::string_view s) { return T().re.npm_name.MatchString(s); }

std::optional<PackageInstall> NpmSpec(std::string_view spec, int depth = 0) {
  PackageInstall r{"npm", std::string(spec), "", "", "registry", ""};
  size_t at = spec.find('@', StartsWith(spec, "@") ? 1 : 0);
  std::string_view name = at == std::string_view::npos ? spec : spec.substr(0, at);
  std::string_view version = at == std::string_view::npos ? "" : spec.substr(at + 1);
  bool in_version = false;
  if (IsGitSpec(spec) || (in_version = IsGitSpec(version))) {
    r.Source = "git";
    if (in_version && NpmName(name)) r.Name = std::string(name);
    return r;
  }
  if (IsURL(spec) || (in_version = IsURL(version))) {
    r.Source = "url";
    if (in_version && NpmName(name)) r.Name = std::string(name);
    return r;
  }
  if (IsLocalSpec(spec) || StartsWith(version, "file:") || StartsWith(version, "link:") ||
      StartsWith(version, "workspace:") || IsArchive(version)) {
    r.Source = "path";
    if (!version.empty() && NpmName(name)) r.Name = std::string(name);
    return r;
  }
  if (StartsWith(version, "npm:")) {
    // An alias of an alias is not something npm accepts; one level is read.
    if (depth > 0) return std::nullopt;
    auto inner = NpmSpec(version.substr(4), depth + 1);
    if (!inner || inner->Source != "registry") return std::nullopt;
    inner->Spec = std::string(spec);
    return inner;
  }
  if (!StartsWith(spec, "@") && T().re.npm_shorthand.MatchString(spec)) {
    r.Source = "git";
    return r;
  }
  if (NpmName(name) && name.size() <= 214) {
    r.Name = std::string(name);
    r.Version = std::string(version);
    return r;
  }
  return std::nullopt;
}

std::vector<PackageInstall> NodeInstalls(Words words, const ValueOptions& front,
                                         const ValueOptions& install,
                                         std::initializer_list<std::string_view> subcommands) {
  std::vector<PackageInstall> out;
  Sub s = Subcommand(words, front);
  InstallArgs kept = std::move(s.front);
  bool has_global = IsOneOf("global", subcommands);
  if (s.found && s.name == "global" && has_global) {
    Sub again = Subcommand(s.rest, front);
    for (ArgItem& item : again.front.items) kept.items.push_back(std::move(item));
    again.front.items.clear();
    s = std::move(again);
  }
  if (!s.found || s.name == "global" || !IsOneOf(s.name, subcommands)) return out;
  InstallArgs args = SplitInstallArgs(s.rest, install);
  const Word* reg = args.Value({"--registry"});
  if (reg == nullptr) reg = kept.Value({"--registry"});
  std::string registry = reg != nullptr ? reg->Unquoted : "";
  for (const Word& w : args.operands) {
    if (!w.Known) continue;
    if (auto r = NpmSpec(w.Text)) {
      r->Registry = registry;
      out.push_back(std::move(*r));
    }
  }
  return out;
}

// ---- PyPI family ----

std::string PypiNormal(std::string_view name) {
  return Lower(T().re.pypi_sep.ReplaceAllLiteral(name, "-"));
}

std::optional<std::string> PypiLocation(std::string_view s) {
  if (IsGitSpec(s)) return "git";
  if (StartsWithFold(s, "file:")) return "path";
  if (T().re.url_scheme.MatchString(s)) return "url";
  if (s == "." || s == ".." || s == "~" || StartsWith(s, "./") || StartsWith(s, "../") ||
      StartsWith(s, "/") || StartsWith(s, "~/") || s.find('\\') != std::string_view::npos ||
      IsArchive(s)) {
    return "path";
  }
  return std::nullopt;
}

std::optional<PackageInstall> PypiSpec(std::string_view spec) {
  PackageInstall r{"pypi", std::string(spec), "", "", "registry", ""};
  std::string_view s = TrimSpace(spec);
  regex::Match m = T().re.pypi_direct.FindSubmatchIndex(s);
  if (!m.empty()) {
    std::string_view name = s.substr(static_cast<size_t>(m[2]), static_cast<size_t>(m[3] - m[2]));
    std::string_view loc =
        TrimSpace(s.substr(static_cast<size_t>(m[4]), static_cast<size_t>(m[5] - m[4])));
    r.Name = PypiNormal(name);
    if (auto kind = PypiLocation(loc)) {
      r.Source = *kind;
    } else {
      r.Version = std::string(loc);
    }
    return r;
  }
  if (auto kind = PypiLocation(s)) {
    r.Source = *kind;
    return r;
  }
  if (s.find('/') != std::string_view::npos) {
    r.Source = "path";
    return r;
  }
  size_t cut = s.find_first_of("[=<>!~;, ");
  std::string_view name = cut == std::string_view::npos ? s : s.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? "" : s.substr(cut);
  if (!T().re.pypi_name.MatchString(name) || name.size() > 100) return std::nullopt;
  if (StartsWith(rest, "[")) {
    size_t close = rest.find(']');
    if (close != std::string_view::npos) rest.remove_prefix(close + 1);
  }
  size_t semi = rest.find(';');
  if (semi != std::string_view::npos) rest = rest.substr(0, semi);
  r.Name = PypiNormal(name);
  r.Version = std::string(TrimSpace(rest));
  return r;
}

std::vector<PackageInstall> PythonInstalls(Words words, const ValueOptions& table) {
  std::vector<PackageInstall> out;
  InstallArgs args = SplitInstallArgs(words, table);
  const Word* reg = args.First({"--index"});
  if (reg == nullptr) reg = args.Value({"--index-url", "-i", "--default-index", "--source"});
  std::string registry = reg != nullptr ? reg->Unquoted : "";
  for (const ArgItem& item : args.items) {
    bool spec =
        item.name.empty() || IsOneOf(item.name, {"-e", "--editable", "--from", "--with", "-w",
                                                 "--with-editable", "--spec", "--preinstall"});
    if (!spec || !item.word.Known) continue;
    if (auto r = PypiSpec(item.word.Text)) {
      r->Registry = registry;
      out.push_back(std::move(*r));
    }
  }
  return out;
}

std::vector<PackageInstall> PipInstalls(Words words) {
  Sub s = Subcommand(words, T().pip_general);
  if (!s.found || s.name != "install") return {};
  return PythonInstalls(s.rest, T().pip_install);
}

// Scans a python interpreter's own options for "-m MODULE". Returns the
// position of the module word, or -1.
int ModuleWord(Words words) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& u = words[i].Unquoted;
    if (u == "-m") return static_cast<int>(i + 1);
    if (u.size() < 2 || u[0] != '-') return -1;
    if (u == "-c") return -1;
    if (u == "-W" || u == "-X") ++i;
  }
  return -1;
}

std::vector<PackageInstall> PythonModuleInstalls(Words words) {
  int m = ModuleWord(words);
  if (m < 0) return {};
  const Word& module = words[static_cast<size_t>(m)];
  if (!module.Known || module.Text != "pip") return {};
  return PipInstalls(words.subspan(static_cast<size_t>(m) + 1));
}

std::vector<PackageInstall> UvInstalls(Words words) {
  Sub s = Subcommand(words, T().uv_global);
  if (!s.found) return {};
  if (s.name == "add") return PythonInstalls(s.rest, T().uv_install);
  if (s.name == "pip" || s.name == "tool") {
    Sub second = Subcommand(s.rest, T().uv_global);
    if (second.found && second.name == "install")
      return PythonInstalls(second.rest, T().uv_install);
  }
  return {};
}

std::vector<PackageInstall> PythonSubcommandInstalls(Words words, const ValueOptions& front,
                                                     std::string_view subcommand,
                                                     const ValueOptions& install) {
  Sub s = Subcommand(words, front);
  if (!s.found || s.name != subcommand) return {};
  return PythonInstalls(s.rest, install);
}

// ---- cargo and go ----

Words SkipToolchain(Words words) {
  size_t i = 0;
  while (i < words.size() && StartsWith(words[i].Unquoted, "+")) ++i;
  return words.subspan(i);
}

std::vector<PackageInstall> CargoInstalls(Words words) {
  std::vector<PackageInstall> out;
  Sub s = Subcommand(SkipToolchain(words), T().cargo_global);
  if (!s.found || (s.name != "add" && s.name != "install")) return out;
  InstallArgs args = SplitInstallArgs(s.rest, s.name == "add" ? T().cargo_add : T().cargo_install);
  std::string source = "registry";
  std::string location;
  if (const Word* git = args.Value({"--git"})) {
    source = "git";
    location = git->Unquoted;
  } else if (const Word* path = args.Value({"--path"})) {
    source = "path";
    location = path->Unquoted;
  }
  const Word* reg = args.Value({"--registry", "--index"});
  std::string registry = reg != nullptr ? reg->Unquoted : "";
  const Word* ver = args.Value({"--version", "--vers"});
  std::string default_version = ver != nullptr && ver->Known ? ver->Text : "";
  for (const Word& w : args.operands) {
    if (!w.Known) continue;
    size_t at = w.Text.find('@');
    std::string name = w.Text.substr(0, at);
    std::string version = at == std::string::npos ? "" : w.Text.substr(at + 1);
    if (!T().re.crate_name.MatchString(name) || name.size() > 64) continue;
    PackageInstall r{"cargo", w.Text,  name, version.empty() ? default_version : version,
                     source,  registry};
    if (source != "registry") r.Version.clear();
    out.push_back(std::move(r));
  }
  if (out.empty() && source != "registry" && s.name == "install") {
    out.push_back({"cargo", location, "", "", source, registry});
  }
  return out;
}

std::vector<PackageInstall> GoInstalls(Words words) {
  std::vector<PackageInstall> out;
  Sub s = Subcommand(words, T().go);
  if (!s.found || (s.name != "get" && s.name != "install")) return out;
  const Strings& value_flags = T().go_value_flags;
  for (size_t i = 0; i < s.rest.size(); ++i) {
    const Word& w = s.rest[i];
    const std::string& u = w.Unquoted;
    if (u == "--") continue;
    if (u.size() > 1 && u[0] == '-') {
      size_t dashes = u.find_first_not_of('-');
      std::string name = "-" + (dashes == std::string::npos ? std::string() : u.substr(dashes));
      if (name.find('=') == std::string::npos &&
          std::find(value_flags.begin(), value_flags.end(), name) != value_flags.end()) {
        ++i;
      }
      continue;
    }
    if (!w.Known) continue;
    size_t at = w.Text.find('@');
    std::string name = w.Text.substr(0, at);
    std::string version = at == std::string::npos ? "" : w.Text.substr(at + 1);
    if (IsOneOf(name, {"all", "std", "cmd"})) continue;
    if (IsLocalSpec(name) || name == "...") {
      out.push_back({"golang", w.Text, "", "", "path", ""});
      continue;
    }
    if (!T().re.module_path.MatchString(name)) continue;
    std::string_view head = std::string_view(name).substr(0, name.find('/'));
    if (head.find('.') == std::string_view::npos) continue;
    out.push_back({"golang", w.Text, name, version, "registry", ""});
  }
  return out;
}

std::vector<PackageInstall> Installs(std::string_view program, Words words) {
  const Tables& t = T();
  if (program == "npm") {
    return NodeInstalls(words, t.npm_front, t.npm_install,
                        {"install", "i", "in", "ins", "inst", "insta", "instal", "isnt", "isnta",
                         "isntal", "isntall", "add"});
  }
  if (program == "pnpm")
    return NodeInstalls(words, t.pnpm_front, t.pnpm_install, {"add", "install", "i"});
  if (program == "yarn")
    return NodeInstalls(words, t.yarn_front, t.yarn_install, {"add", "global"});
  if (program == "bun")
    return NodeInstalls(words, t.bun_front, t.bun_install, {"add", "a", "install", "i"});
  if (t.re.pip_name.MatchString(program)) return PipInstalls(words);
  if (t.re.python_name.MatchString(program)) return PythonModuleInstalls(words);
  if (program == "uv") return UvInstalls(words);
  if (program == "poetry")
    return PythonSubcommandInstalls(words, t.poetry_global, "add", t.poetry_add);
  if (program == "pipx") return PythonSubcommandInstalls(words, t.empty, "install", t.pipx_install);
  if (program == "cargo") return CargoInstalls(words);
  if (program == "go") return GoInstalls(words);
  return {};
}

bool SubIs(const Sub& s, std::initializer_list<std::string_view> names) {
  return s.found && IsOneOf(s.name, names);
}

// The install question for a program name and the words after it.
bool IsInstall(std::string_view program, Words words, int depth) {
  const Tables& t = T();
  if (program == "npm") {
    return SubIs(Subcommand(words, t.npm_front),
                 {"install", "i", "in", "ins", "inst", "insta", "instal", "isnt", "isnta", "isntal",
                  "isntall", "add", "ci"});
  }
  if (program == "pnpm") return SubIs(Subcommand(words, t.pnpm_front), {"add", "install", "i"});
  if (program == "yarn")
    return SubIs(Subcommand(words, t.yarn_front), {"add", "global", "install"});
  if (program == "bun") return SubIs(Subcommand(words, t.bun_front), {"add", "a", "install", "i"});
  if (t.re.pip_name.MatchString(program))
    return SubIs(Subcommand(words, t.pip_general), {"install"});
  if (t.re.python_name.MatchString(program)) {
    int m = ModuleWord(words);
    if (m < 0 || depth > 0) return false;
    const Word& module = words[static_cast<size_t>(m)];
    if (!t.re.pip_name.MatchString(module.Text)) return false;
    return IsInstall(module.Text, words.subspan(static_cast<size_t>(m) + 1), depth + 1);
  }
  if (program == "uv") {
    Sub s = Subcommand(words, t.uv_global);
    if (SubIs(s, {"add", "sync"})) return true;
    if (!SubIs(s, {"pip", "tool"})) return false;
    Sub second = Subcommand(s.rest, t.uv_global);
    return SubIs(second, {"install"}) || (s.name == "pip" && SubIs(second, {"sync"}));
  }
  if (program == "poetry") return SubIs(Subcommand(words, t.poetry_global), {"add", "install"});
  if (program == "pipx") return SubIs(Subcommand(words, t.empty), {"install"});
  if (program == "cargo")
    return SubIs(Subcommand(SkipToolchain(words), t.cargo_global), {"add", "install"});
  if (program == "go") return SubIs(Subcommand(words, t.go), {"get", "install"});
  return false;
}

}  // namespace

std::vector<PackageInstall> PackageInstalls(const Command& cmd) {
  const Program& p = cmd.unwrapped;
  if (p.how != Outcome::kFound || p.name.empty() || p.at + 1 >= cmd.Argv.size()) return {};
  return Installs(p.program, std::span<const Word>(cmd.Argv).subspan(p.at + 1));
}

}  // namespace wispen::morvellanobserve::shellcmd::detail

namespace wispen::morvellanobserve::shellcmd {

bool InstallCommand(std::span<const std::string> argv) {
  if (argv.size() < 2) return false;
  std::vector<Word> words;
  words.reserve(argv.size());
  for (const std::string& a : argv) words.push_back({a, a, true, a});
  // Wrappers (sudo, env, nice, timeout, ...) are unwrapped first, so
  // `sudo npm install x` is judged as the npm install it runs. A wrapper
  // option that leaves the program in doubt gives no answer of yes.
  auto [at, how] = detail::Unwrap(words);
  if (how != detail::Outcome::kFound || at + 1 >= words.size()) return false;
  std::string program(detail::Alias(detail::CommandBase(words[at])));
  if (program.empty()) return false;
  return detail::IsInstall(program, std::span<const Word>(words).subspan(at + 1), 0);
}

}  // namespace wispen::morvellanobserve::shellcmd
