// File writes: the targets of output redirections and the files that a
// fixed set of programs names in its arguments (removed, created, copied,
// moved, linked, edited in place).
#include <map>

#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {
namespace {

using Strings = std::vector<std::string>;

OptionTable WriteTable(std::string values_short, Strings values_long, std::string flags_short,
                       Strings flags_long, Strings longs) {
  OptionTable t;
  t.values = {std::move(values_short), std::move(values_long)};
  t.flags = {std::move(flags_short), std::move(flags_long)};
  t.longs = std::move(longs);
  return t;
}

// The write tables, built on first use and only read afterwards.
const std::map<std::string, OptionTable, std::less<>>& WriteTables() {
  static const auto* tables = [] {
    auto* m = new std::map<std::string, OptionTable, std::less<>>();
    (*m)["rm"] = WriteTable(
        {}, {}, {}, {},
        {"--dir", "--force", "--help", "--interactive", "--no-preserve-root", "--one-file-system",
         "--preserve-root", "--recursive", "--verbose", "--version"});
    (*m)["unlink"] = WriteTable({}, {}, {}, {}, {"--help", "--version"});
    (*m)["shred"] =
        WriteTable("ns", {"--iterations", "--random-source", "--size"}, "u", {"--remove"},
                   {"--exact", "--force", "--help", "--iterations", "--random-source", "--remove",
                    "--size", "--verbose", "--version", "--zero"});
    (*m)["touch"] = WriteTable("dtr", {"--date", "--reference"}, {}, {},
                               {"--date", "--help", "--no-create", "--no-dereference",
                                "--reference", "--time", "--version"});
    (*m)["truncate"] =
        WriteTable("rs", {"--reference", "--size"}, {}, {},
                   {"--help", "--io-blocks", "--no-create", "--reference", "--size", "--version"});
    (*m)["tee"] =
        WriteTable({}, {}, "a", {"--append"},
                   {"--append", "--help", "--ignore-interrupts", "--output-error", "--version"});
    (*m)["cp"] = WriteTable("St", {"--suffix", "--target-directory"}, "T",
                            {"--no-target-directory", "--parents"},
                            {"--archive",
                             "--attributes-only",
                             "--backup",
                             "--context",
                             "--copy-contents",
                             "--debug",
                             "--dereference",
                             "--force",
                             "--help",
                             "--interactive",
                             "--keep-directory-symlink",
                             "--link",
                             "--no-clobber",
                             "--no-dereference",
                             "--no-preserve",
                             "--no-target-directory",
                             "--one-file-system",
                             "--parents",
                             "--preserve",
                             "--recursive",
                             "--reflink",
                             "--remove-destination",
                             "--sparse",
                             "--strip-trailing-slashes",
                             "--suffix",
                             "--symbolic-link",
                             "--target-directory",
                             "--update",
                             "--verbose",
                             "--version"});
    (*m)["mv"] = WriteTable(
        "St", {"--suffix", "--target-directory"}, "T", {"--no-target-directory"},
        {"--backup", "--context", "--debug", "--exchange", "--force", "--help", "--interactive",
         "--no-clobber", "--no-copy", "--no-target-directory", "--strip-trailing-slashes",
         "--suffix", "--target-directory", "--update", "--verbose", "--version"});
    (*m)["ln"] =
        WriteTable("St", {"--suffix", "--target-directory"}, "T", {"--no-target-directory"},
                   {"--backup", "--directory", "--force", "--help", "--interactive", "--logical",
                    "--no-dereference", "--no-target-directory", "--physical", "--relative",
                    "--suffix", "--symbolic", "--target-directory", "--verbose", "--version"});
    (*m)["install"] =
        WriteTable("gmoSt", {"--group", "--mode", "--owner", "--suffix", "--target-directory"},
                   "dT", {"--directory", "--no-target-directory"},
                   {"--backup", "--compare", "--context", "--debug", "--directory", "--group",
                    "--help", "--mode", "--no-target-directory", "--owner", "--preserve-context",
                    "--preserve-timestamps", "--strip", "--strip-program", "--suffix",
                    "--target-directory", "--verbose", "--version"});
    (*m)["git-mv"] =
        WriteTable({}, {}, "n", {"--dry-run"}, {"--dry-run", "--force", "--sparse", "--verbose"});
    return m;
  }();
  return *tables;
}

using detail::StartsWith;

Write OperationWrite(std::string path, std::string_view op, bool exact) {
  Write w;
  w.effect.Path = std::move(path);
  w.effect.Op = std::string(op);
  w.exact = exact;
  return w;
}

Word KnownWord(std::string_view text) {
  Word w;
  w.Text = w.Raw = w.Unquoted = std::string(text);
  w.Known = true;
  return w;
}

void Append(std::vector<Write>& out, std::vector<Write> more) {
  for (Write& w : more) out.push_back(std::move(w));
}

}  // namespace

const OptionTable& WriteTable(std::string_view program) {
  static const OptionTable* empty = new OptionTable();
  const auto& tables = WriteTables();
  auto it = tables.find(program);
  return it == tables.end() ? *empty : it->second;
}

std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

bool NamesFile(std::string_view path) {
  std::string_view last = path.empty() ? std::string_view(".") : LastElement(path);
  return last != "." && last != ".." && last != "/";
}

bool WrittenAsDirectory(const Word& word) {
  const std::string& s = word.Unquoted;
  if (s.empty()) return false;
  if (s.back() == '/') return true;
  return !NamesFile(s);
}

std::vector<Write> WritesOf(std::span<const Word> words, std::string_view op) {
  std::vector<Write> out;
  for (const Word& w : words) {
    if (IsFile(w.Unquoted)) out.push_back(OperationWrite(w.Unquoted, op, w.Known));
  }
  return out;
}

std::optional<Write> RedirectTarget(const Redirect& r) {
  const std::string& op = r.Op;
  std::string_view kind;
  if (op == ">" || op == ">|" || op == "&>") {
    kind = "write";
  } else if (op == ">>" || op == "&>>") {
    kind = "append";
  } else if (op == ">&") {
    if (!r.Target.Known || IsDescriptor(r.Target.Text)) return std::nullopt;
    kind = "write";
  } else {
    return std::nullopt;
  }
  if (!IsFile(r.Target.Unquoted)) return std::nullopt;
  Write w = OperationWrite(r.Target.Unquoted, kind, r.Target.Known);
  w.redirect = true;
  w.to_stdout = OfStdout(r);
  return w;
}

CopySplit CopyOperands(std::string_view program, std::span<const Word> words) {
  CopySplit out;
  OptionTable::Result r = WriteTable(program).Parse(words);
  if (r.Flag("d") || r.Flag("--directory") || r.Flag("n") || r.Flag("--dry-run")) return out;
  const Word* dir = nullptr;
  if (r.HasValue("t")) {
    dir = &r.Value("t");
  } else if (r.HasValue("--target-directory")) {
    dir = &r.Value("--target-directory");
  }
  out.parents = r.Flag("--parents");
  std::vector<Word>& ops = r.operands;
  size_t n = ops.size();
  if (r.Flag("T") || r.Flag("--no-target-directory")) {
    if (dir != nullptr || n != 2) return out;
    out.sources = {ops[0]};
    out.target = ops[1];
    out.ok = true;
    return out;
  }
  if (dir != nullptr) {
    out.sources = ops;
    out.target = *dir;
    out.into_dir = true;
    out.ok = true;
    return out;
  }
  if (program == "ln" && n == 1) {
    out.sources = {ops[0]};
    out.target = KnownWord(".");
    out.into_dir = true;
    out.ok = true;
    return out;
  }
  if (n >= 3 || (n == 2 && (out.parents || WrittenAsDirectory(ops[1])))) {
    out.target = ops.back();
    out.sources.assign(ops.begin(), ops.end() - 1);
    out.into_dir = true;
    out.ok = true;
    return out;
  }
  if (n == 2) {
    out.sources = {ops[0]};
    out.target = ops[1];
    out.ok = true;
  }
  return out;
}

std::vector<Write> CopyWrites(std::string_view program, std::span<const Word> words) {
  std::vector<Write> out;
  CopySplit split = CopyOperands(program, words);
  if (!split.ok) return out;
  bool moves = program == "mv" || program == "git-mv";
  std::string_view op = program == "ln" ? "link" : moves ? "move_to" : "write";
  if (moves) out = WritesOf(split.sources, "move_from");
  if (split.into_dir) {
    const std::string& dir = split.target.Unquoted;
    if (dir.empty()) return out;
    for (const Word& src : split.sources) {
      if (src.Unquoted.empty() || !NamesFile(src.Unquoted)) continue;
      std::string path =
          JoinPath(dir, split.parents ? std::string_view(src.Unquoted) : LastElement(src.Unquoted));
      if (IsFile(path)) out.push_back(OperationWrite(path, op, split.target.Known && src.Known));
    }
    return out;
  }
  if (IsFile(split.target.Unquoted)) {
    out.push_back(OperationWrite(split.target.Unquoted, op, split.target.Known));
  }
  return out;
}

ScriptFilesResult ScriptFiles(std::string_view program, std::span<const Word> words) {
  bool sed = program == "sed";
  std::string_view script_letters = sed ? "ef" : "eE";
  std::string_view value_letters = sed ? "l" : "CDFIMdmx0";
  ScriptFilesResult out;
  std::vector<Word> operands;
  bool given = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    if (!w.Known || w.Text.size() < 2 || w.Text[0] != '-') {
      operands.push_back(w);
      continue;
    }
    std::string_view t = w.Text;
    if (t == "--") {
      for (size_t k = i + 1; k < words.size(); ++k) operands.push_back(words[k]);
      break;
    }
    if (t == "--in-place" || StartsWith(t, "--in-place=")) {
      out.in_place = true;
      continue;
    }
    if (t == "--expression" || t == "--file") {
      given = true;
      ++i;
      continue;
    }
    if (StartsWith(t, "--expression=") || StartsWith(t, "--file=")) {
      given = true;
      continue;
    }
    if (t == "--line-length") {
      ++i;
      continue;
    }
    if (StartsWith(t, "--")) continue;
    for (size_t b = 1; b < t.size(); ++b) {
      char c = t[b];
      bool last = b + 1 == t.size();
      if (c == 'i') {
        out.in_place = true;
        if (sed && last && i + 1 < words.size() && words[i + 1].Known &&
            words[i + 1].Text.empty()) {
          ++i;
        }
        break;
      }
      if (script_letters.find(c) != std::string_view::npos) {
        given = true;
        if (last) ++i;
        break;
      }
      if (value_letters.find(c) != std::string_view::npos) {
        if (sed && last) ++i;
        break;
      }
    }
  }
  if (!given && !operands.empty()) operands.erase(operands.begin());
  out.files = std::move(operands);
  return out;
}

std::vector<Write> CommandWrites(const Command& cmd) {
  std::vector<Write> out;
  if (cmd.unwrapped.name.empty()) return out;
  std::string program = cmd.unwrapped.program;
  size_t at = std::min(cmd.unwrapped.at + 1, cmd.Argv.size());
  std::span<const Word> args = std::span<const Word>(cmd.Argv).subspan(at);
  if (program == "git" && !args.empty() && args[0].Known &&
      (args[0].Text == "mv" || args[0].Text == "rm")) {
    program = args[0].Text == "mv" ? "git-mv" : "git-rm";
    args = args.subspan(1);
  }
  if (program == "cp" || program == "mv" || program == "ln" || program == "install" ||
      program == "git-mv") {
    return CopyWrites(program, args);
  }
  auto operands = [&] { return WriteTable(program).Parse(args); };
  if (program == "rm" || program == "unlink" || program == "git-rm") {
    return WritesOf(operands().operands, "delete");
  }
  if (program == "shred") {
    OptionTable::Result r = operands();
    bool remove = r.Flag("u") || r.Flag("--remove");
    return WritesOf(r.operands, remove ? "delete" : "write");
  }
  if (program == "touch") return WritesOf(operands().operands, "touch");
  if (program == "truncate") return WritesOf(operands().operands, "truncate");
  if (program == "tee") {
    OptionTable::Result r = operands();
    bool append = r.Flag("a") || r.Flag("--append");
    return WritesOf(r.operands, append ? "append" : "write");
  }
  if (program == "sed" || program == "perl") {
    ScriptFilesResult s = ScriptFiles(program, args);
    if (s.in_place) return WritesOf(s.files, "edit");
    return out;
  }
  if (program == "dd") return DdOutput(args);
  if (program == "curl") return CurlOutputs(args);
  if (program == "wget") return WgetOutputs(args);
  if (program == "scp" || program == "rsync") return CopiedHere(program, args);
  if (std::optional<std::string> dir = IntoDirectory(program, args)) {
    out.push_back(OperationWrite(*dir, "write", false));
  }
  return out;
}

std::vector<Write> Writes(const Command& cmd) {
  std::vector<Write> out;
  for (const Redirect& r : cmd.Redirects) {
    if (std::optional<Write> w = RedirectTarget(r)) out.push_back(std::move(*w));
  }
  Append(out, CommandWrites(cmd));
  return out;
}

}  // namespace wispen::morvellanobserve::shellcmd::detail

namespace wispen::morvellanobserve::shellcmd {

std::vector<FileEffect> Command::FileEffects() const {
  std::vector<FileEffect> out;
  for (detail::Write& w : detail::Writes(*this)) {
    if (w.exact) out.push_back(std::move(w.effect));
  }
  return out;
}

}  // namespace wispen::morvellanobserve::shellcmd
