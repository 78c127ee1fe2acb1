// Command patterns: parsing, the display form, matching a command read from
// a shell line, and the regular expressions a generated predicate asks of a
// parsed command or of a log line whose command name redaction took.

#include <fmt/core.h>

#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/concepts/concepts_detail.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd.h"

namespace wispen::morvellanobserve::concepts {

namespace {

bool AsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ShortFlag(std::string_view f) { return f.size() == 1 && AsciiAlnum(static_cast<unsigned char>(f[0])); }

}  // namespace

std::string CommandMatch::String() const {
  std::string out = name;
  for (const auto& w : words) out += " " + w;
  if (!flags.empty()) {
    out += ' ';
    for (size_t i = 0; i < flags.size(); ++i) {
      if (i) out += '|';
      if (ShortFlag(flags[i])) out += '-';
      out += flags[i];
    }
  }
  return out;
}

namespace detail {

Result<std::vector<Item>> ParseWord(std::string_view text) {
  if (text.empty()) return errors::New("empty pattern");
  auto items = ParseItems(text, true);
  if (!items) return errors::Wrap(items.error(), "pattern {}", textquote::Quote(text));
  return items;
}

Result<CommandPattern> ParseCommandMatch(const CommandMatch& m) {
  CommandPattern p;
  auto name = ParseWord(m.name);
  if (!name) return errors::Wrap(name.error(), "name");
  p.name = std::move(*name);
  for (const auto& w : m.words) {
    auto word = ParseWord(w);
    if (!word) return errors::Wrap(word.error(), "words");
    p.words.push_back(std::move(*word));
  }
  for (const auto& f : m.flags) {
    if (ShortFlag(f)) {
      if (p.short_opts.find(f[0]) != std::string::npos)
        return errors::Errorf("flags: {} listed twice", textquote::Quote(f));
      p.short_opts += f[0];
      continue;
    }
    if (f.empty() || (f[0] != '-' && f[0] != '/'))
      return errors::Errorf(
          "flags: {}: want one letter for a short option, or an option word that begins with - or /",
          textquote::Quote(f));
    auto word = ParseWord(f);
    if (!word) return errors::Wrap(word.error(), "flags");
    p.long_opts.push_back(std::move(*word));
  }
  return p;
}

namespace {

bool ShortCluster(std::string_view arg, std::string_view short_opts) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  bool has = false;
  for (size_t i = 1; i < arg.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(arg[i]);
    if (!AsciiAlnum(c)) return false;
    if (short_opts.find(static_cast<char>(c)) != std::string_view::npos) has = true;
  }
  return has;
}

bool LongOption(std::string_view folded, const std::vector<std::vector<Item>>& long_opts) {
  for (const auto& opt : long_opts) {
    // One run of the automaton gives every prefix the option matches; the
    // option holds when one of them ends the word or stops at an "=".
    for (size_t k : MatchPrefixes(opt, folded))
      if (k == folded.size() || folded[k] == '=') return true;
  }
  return false;
}

}  // namespace

bool CommandMatches(const CommandPattern& p, std::string_view name, const std::vector<std::string>& args) {
  if (!MatchItems(p.name, Fold(name))) return false;
  std::vector<std::string> folded;
  folded.reserve(args.size());
  for (const auto& a : args) folded.push_back(Fold(a));
  if (!p.words.empty()) {
    bool found = false;
    for (size_t i = 0; !found && i + p.words.size() <= folded.size(); ++i) {
      bool all = true;
      for (size_t k = 0; all && k < p.words.size(); ++k) all = MatchItems(p.words[k], folded[i + k]);
      found = all;
    }
    if (!found) return false;
  }
  if (p.short_opts.empty() && p.long_opts.empty()) return true;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!p.short_opts.empty() && ShortCluster(args[i], p.short_opts)) return true;
    if (!p.long_opts.empty() && LongOption(folded[i], p.long_opts)) return true;
  }
  return false;
}

std::string WriteOptions(std::string_view short_opts, const std::vector<std::vector<Item>>& long_opts,
                         std::string_view star_class, bool case_insensitive) {
  std::string out = "(?:";
  if (!short_opts.empty()) {
    std::string s = "-[A-Za-z0-9]*[" + std::string(short_opts) + "][A-Za-z0-9]*";
    out += case_insensitive ? "(?-i:" + s + ")" : s;
    if (!long_opts.empty()) out += '|';
  }
  if (!long_opts.empty()) {
    out += case_insensitive ? "(?:" : "(?i:";
    for (size_t i = 0; i < long_opts.size(); ++i) {
      if (i) out += '|';
      WriteItems(out, long_opts[i], star_class);
    }
    out += ")(?:=";
    out += star_class;
    out += "*)?";
  }
  out += ')';
  return out;
}

CommandTerm Term(const CommandPattern& p) {
  static constexpr std::string_view kLine = R"([^\n])";
  CommandTerm t;
  t.name = "(?i)^";
  WriteItems(t.name, p.name, kLine);
  t.name += '$';
  if (!p.words.empty()) {
    t.words = "(?im)^";
    for (size_t i = 0; i < p.words.size(); ++i) {
      if (i) t.words += R"(\n)";
      WriteItems(t.words, p.words[i], kLine);
    }
    t.words += '$';
  }
  if (!p.short_opts.empty() || !p.long_opts.empty())
    t.flags = "(?m)^" + WriteOptions(p.short_opts, p.long_opts, kLine, false) + "$";
  return t;
}

bool Alphanumeric(const std::vector<Item>& items) {
  for (const auto& it : items) {
    if (it.IsLiteral())
      for (char c : it.lit)
        if (!AsciiAlnum(static_cast<unsigned char>(c))) return false;
    for (const auto& alt : it.alts)
      if (!Alphanumeric(alt)) return false;
  }
  return true;
}

std::string RedactedRegex(const CommandPattern& p) {
  static constexpr std::string_view kWordChar = R"([^\s;&|'"()])";
  static constexpr std::string_view kEnd = R"((?:$|[\s;&|)'"]))";
  bool options = !p.short_opts.empty() || !p.long_opts.empty();
  bool has_words = p.words.size() >= 2 || (p.words.size() == 1 && (options || !Alphanumeric(p.words[0])));
  if (has_words) {
    std::string out = R"(\[REDACTED\]\s+(?:[^;&|\n'"]*\s)?)";
    for (size_t i = 0; i < p.words.size(); ++i) {
      if (i) out += R"(\s+)";
      WriteItems(out, p.words[i], kWordChar);
    }
    out += kEnd;
    if (options) {
      out += R"((?:[^;&|\n]*\s)?)";
      out += WriteOptions(p.short_opts, p.long_opts, kWordChar, true);
      out += kEnd;
    }
    return out;
  }
  if (p.words.empty() && !p.long_opts.empty()) {
    std::string out = R"(\[REDACTED\]\s+(?:-[^\s;&|'"()]*\s+)*)";
    out += WriteOptions("", p.long_opts, kWordChar, true);
    out += kEnd;
    return out;
  }
  return "";
}

}  // namespace detail

Result<std::vector<Invocation>> Invocations(std::string_view line) {
  auto parsed = shellcmd::Parse(line);
  if (parsed.error) return *parsed.error;
  std::vector<Invocation> out;
  for (const auto& c : parsed.commands) {
    if (c.Name().empty()) continue;
    Invocation inv;
    inv.name = c.Name();
    std::string args = c.ArgsText();
    size_t start = 0;
    for (;;) {
      size_t nl = args.find('\n', start);
      inv.args.push_back(args.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    out.push_back(std::move(inv));
  }
  return out;
}

}  // namespace wispen::morvellanobserve::concepts
