// Writes whose names are not plain operands: download outputs, dd's "of=",
// the local destination of scp and rsync, and the directory an archive
// extraction or a repository clone fills.
#include <algorithm>

#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {
namespace {

Word TextWord(std::string_view text, bool known) {
  Word w;
  w.Unquoted = std::string(text);
  w.Known = known;
  if (known) w.Text = w.Unquoted;
  return w;
}

Write TargetWrite(std::string path, bool exact) {
  Write w;
  w.effect.Path = std::move(path);
  w.effect.Op = "write";
  w.exact = exact;
  return w;
}

using detail::KnownIs;

bool AllSlashes(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c == '/'; });
}

// A directory written with exactly one trailing "/". The root stays "/"
// rather than collapsing to the current directory.
std::string AsDirectory(std::string_view text) {
  if (AllSlashes(text)) return "/";
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty() || text == ".") return "./";
  return std::string(text) + "/";
}

}  // namespace

const OptionTable& TarTable() {
  static const OptionTable* table = [] {
    auto* t = new OptionTable();
    t->values = {"bCfFgHIKLNTVX",
                 {"--file",
                  "--directory",
                  "--exclude",
                  "--exclude-from",
                  "--files-from",
                  "--transform",
                  "--xform",
                  "--strip-components",
                  "--use-compress-program",
                  "--owner",
                  "--group",
                  "--mode",
                  "--mtime",
                  "--newer",
                  "--after-date",
                  "--newer-mtime",
                  "--format",
                  "--blocking-factor",
                  "--record-size",
                  "--label",
                  "--tape-length",
                  "--listed-incremental",
                  "--starting-file",
                  "--info-script",
                  "--new-volume-script",
                  "--checkpoint-action",
                  "--exclude-tag",
                  "--exclude-tag-all",
                  "--exclude-tag-under",
                  "--sort",
                  "--pax-option",
                  "--level",
                  "--suffix",
                  "--warning",
                  "--quoting-style",
                  "--rmt-command",
                  "--rsh-command",
                  "--volno-file",
                  "--index-file",
                  "--owner-map",
                  "--group-map",
                  "--hole-detection"}};
    t->flags = {"crux", {"--create", "--append", "--update", "--extract", "--get"}};
    return t;
  }();
  return *table;
}

const OptionTable& CloneTable() {
  static const OptionTable* table = [] {
    auto* t = new OptionTable();
    t->values = {"boucj",
                 {"--branch", "--origin", "--upload-pack", "--config", "--jobs", "--reference",
                  "--reference-if-able", "--separate-git-dir", "--depth", "--shallow-since",
                  "--shallow-exclude", "--filter", "--template", "--server-option", "--bundle-uri",
                  "--revision"}};
    return t;
  }();
  return *table;
}

TarBundle ReadTarBundle(std::span<const Word> words) {
  TarBundle b;
  if (words.empty()) return b;
  const std::string& s = words[0].Unquoted;
  if (s.empty()) return b;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return b;
  }
  b.present = true;
  b.letters = s;
  b.taken = 1;
  const std::string& value_letters = TarTable().values.shorts;
  for (char c : s) {
    if (value_letters.find(c) == std::string::npos) continue;
    if (b.taken >= words.size()) {
      b.ok = false;
      return b;
    }
    b.values.push_back({c, words[b.taken++]});
  }
  return b;
}

std::optional<Word> TarExtractDirectory(std::span<const Word> words) {
  TarBundle b = ReadTarBundle(words);
  if (b.present && !b.ok) return std::nullopt;
  OptionTable::Result r = TarTable().Parse(words.subspan(b.present ? b.taken : 0));
  bool extract = b.letters.find('x') != std::string::npos || r.Flag("x") || r.Flag("--extract") ||
                 r.Flag("--get");
  if (!extract) return std::nullopt;
  Word dir = TextWord(".", true);
  dir.Raw = ".";
  for (const auto& [letter, value] : b.values) {
    if (letter == 'C' && !value.Unquoted.empty()) dir = value;
  }
  if (r.HasValue("C") && !r.Value("C").Unquoted.empty()) dir = r.Value("C");
  if (r.HasValue("--directory") && !r.Value("--directory").Unquoted.empty()) {
    dir = r.Value("--directory");
  }
  return dir;
}

std::optional<Word> UnzipDirectory(std::span<const Word> words) {
  Word dir = TextWord(".", true);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& s = words[i].Unquoted;
    if (s == "-d") {
      if (i + 1 < words.size()) dir = words[++i];
      continue;
    }
    if (s.size() >= 2 && s[0] == '-' && s.find_first_of("ltvZpc", 1) != std::string::npos) {
      return std::nullopt;
    }
  }
  return dir;
}

std::optional<Word> CloneDirectory(std::span<const Word> operands) {
  if (operands.empty()) return std::nullopt;
  if (operands.size() >= 2) return operands[1];
  std::string_view s = operands[0].Unquoted;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.size() > 3 && s.substr(s.size() - 4) == ".git") s.remove_suffix(4);
  size_t cut = s.find_last_of("/:");
  if (cut != std::string_view::npos) s = s.substr(cut + 1);
  if (s.empty()) return std::nullopt;
  return TextWord(s, operands[0].Known);
}

std::optional<std::string> IntoDirectory(std::string_view program, std::span<const Word> words) {
  std::optional<Word> dir;
  if (program == "tar") {
    dir = TarExtractDirectory(words);
  } else if (program == "unzip") {
    dir = UnzipDirectory(words);
  } else if (program == "git" && !words.empty() && KnownIs(words[0], "clone")) {
    dir = CloneDirectory(CloneTable().Parse(words.subspan(1)).operands);
  } else if (program == "gh" && words.size() >= 2 && KnownIs(words[0], "repo") &&
             KnownIs(words[1], "clone")) {
    std::vector<Word> rest;
    for (const Word& w : words.subspan(2)) {
      if (w.Unquoted == "--") break;
      if (!IsOption(w)) rest.push_back(w);
    }
    dir = CloneDirectory(rest);
  }
  if (!dir) return std::nullopt;
  return AsDirectory(dir->Unquoted);
}

std::optional<Write> OutputFile(const Word& word, const Word* dir) {
  const std::string& text = word.Unquoted;
  if (!IsFile(text)) return std::nullopt;
  if (dir != nullptr && text[0] != '/') {
    if (dir->Unquoted.empty()) return std::nullopt;
    return TargetWrite(JoinPath(dir->Unquoted, text), dir->Known && word.Known);
  }
  return TargetWrite(text, word.Known);
}

std::vector<Write> OutputFiles(std::span<const Word> words, const Word* dir) {
  std::vector<Write> out;
  for (const Word& w : words) {
    if (std::optional<Write> write = OutputFile(w, dir)) out.push_back(std::move(*write));
  }
  return out;
}

std::optional<Word> UrlFileName(const Word& word) {
  std::string_view s = word.Unquoted;
  size_t scheme = s.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  s = s.substr(scheme + 3);
  s = s.substr(0, s.find_first_of("?#"));
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == s.size()) return std::nullopt;
  return TextWord(s.substr(slash + 1), word.Known);
}

std::vector<Write> CurlOutputs(std::span<const Word> words) {
  CurlRequest req = ReadCurl(words);
  std::vector<Word> names = req.outputs;
  if (req.remote_name) {
    for (const Word& url : req.urls) {
      if (std::optional<Word> name = UrlFileName(url)) names.push_back(std::move(*name));
    }
  }
  return OutputFiles(names, req.output_dir ? &*req.output_dir : nullptr);
}

std::vector<Write> WgetOutputs(std::span<const Word> words) {
  WgetRequest req = ReadWget(words);
  if (req.output) return OutputFiles(std::span<const Word>(&*req.output, 1), nullptr);
  if (!req.plain_download) return {};
  std::vector<Word> names;
  for (const Word& url : req.urls) {
    if (std::optional<Word> name = UrlFileName(url)) names.push_back(std::move(*name));
  }
  return OutputFiles(names, req.directory_prefix ? &*req.directory_prefix : nullptr);
}

std::vector<Write> DdOutput(std::span<const Word> words) {
  for (const Word& w : words) {
    if (w.Unquoted.rfind("of=", 0) != 0) continue;
    Word file = TextWord(std::string_view(w.Unquoted).substr(3), w.Known);
    if (std::optional<Write> write = OutputFile(file, nullptr)) return {std::move(*write)};
  }
  return {};
}

std::vector<Write> CopiedHere(std::string_view program, std::span<const Word> words) {
  std::vector<Write> out;
  const Reader* row = ReaderOf(program);
  if (row == nullptr) return out;
  std::vector<Word> operands = row->Files(words);
  if (operands.size() < 2) return out;
  const Word& dest = operands.back();
  const std::string& dtext = dest.Unquoted;
  if (RemotePath(dtext) || dtext.find("://") != std::string::npos || !IsFile(dtext)) return out;
  size_t sources = operands.size() - 1;
  bool into_dir = sources >= 2 || WrittenAsDirectory(dest);
  auto add = [&out](std::string path, bool exact, bool contents) {
    for (Write& w : out) {
      if (w.effect.Path != path) continue;
      if (!contents && exact) w.exact = true;
      return;
    }
    out.push_back(TargetWrite(std::move(path), exact));
  };
  for (size_t i = 0; i < sources; ++i) {
    const Word& src = operands[i];
    std::string_view text = src.Unquoted;
    if (RemotePath(text)) text = text.substr(text.find(':') + 1);
    if (program == "rsync" && !text.empty() && text.back() == '/') {
      add(AsDirectory(dtext), false, true);
    } else if (into_dir) {
      if (NamesFile(text)) add(JoinPath(dtext, LastElement(text)), dest.Known && src.Known, false);
    } else {
      add(dtext, dest.Known, false);
    }
  }
  return out;
}

}  // namespace wispen::morvellanobserve::shellcmd::detail
