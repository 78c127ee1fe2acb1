// The option grammar shared by the per-program tables: purely lexical, it
// reports no unknown option and fails only on an ambiguous abbreviation.
#include <algorithm>

#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {
namespace {

const Word& EmptyWord() {
  static const Word* empty = new Word();
  return *empty;
}

bool IsExpansionByte(char c) { return c == '$' || c == '`'; }

}  // namespace

bool OptionSpec::Has(std::string_view name) const {
  if (name.size() == 1) return shorts.find(name[0]) != std::string::npos;
  return std::find(longs.begin(), longs.end(), name) != longs.end();
}

const Word& OptionTable::Result::Value(std::string_view key) const {
  auto it = values.find(key);
  return it == values.end() ? EmptyWord() : it->second;
}

bool OptionTable::Result::HasValue(std::string_view key) const {
  return values.find(key) != values.end();
}

bool OptionTable::Result::Flag(std::string_view key) const {
  auto it = flags.find(key);
  return it != flags.end() && it->second;
}

std::pair<std::string, bool> LongOption(std::span<const std::string> names, std::string_view name) {
  for (const std::string& n : names) {
    if (n == name) return {std::string(name), true};
  }
  const std::string* found = nullptr;
  int count = 0;
  for (const std::string& n : names) {
    if (n.size() >= name.size() && std::string_view(n).substr(0, name.size()) == name) {
      found = &n;
      ++count;
    }
  }
  if (count == 1) return {*found, true};
  if (count >= 2) return {"", false};
  return {std::string(name), true};
}

OptionTable::Result OptionTable::Parse(std::span<const Word> words) const {
  Result out;
  auto attached = [](std::string_view text, bool known) {
    Word w;
    w.Unquoted = std::string(text);
    w.Known = known;
    if (known) w.Text = w.Unquoted;
    return w;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    std::string_view s = w.Unquoted;
    if (s.size() < 2 || s[0] != '-') {
      out.operands.push_back(w);
      continue;
    }
    if (s == "--") {
      for (size_t k = i + 1; k < words.size(); ++k) out.operands.push_back(words[k]);
      break;
    }
    if (s.substr(0, 2) == "--") {
      size_t eq = s.find('=');
      std::string_view name = eq == std::string_view::npos ? s : s.substr(0, eq);
      auto [full, ok] = LongOption(longs, name);
      if (!ok) return Result{};
      if (flags.Has(full)) out.flags[full] = true;
      if (!values.Has(full)) continue;
      if (eq != std::string_view::npos) {
        out.values[full] = attached(s.substr(eq + 1), w.Known);
      } else if (i + 1 < words.size()) {
        out.values[full] = words[++i];
      } else {
        out.values[full] = Word{};
      }
      continue;
    }
    for (size_t b = 1; b < s.size(); ++b) {
      char c = s[b];
      if (!w.Known && IsExpansionByte(c)) break;
      std::string key(1, c);
      if (flags.shorts.find(c) != std::string::npos) out.flags[key] = true;
      if (values.shorts.find(c) != std::string::npos) {
        if (b + 1 < s.size()) {
          out.values[key] = attached(s.substr(b + 1), w.Known);
        } else if (i + 1 < words.size()) {
          out.values[key] = words[++i];
        } else {
          out.values[key] = Word{};
        }
        break;
      }
    }
  }
  return out;
}

int ValueLetter(std::string_view text, bool known, std::string_view letters) {
  for (size_t p = 1; p < text.size(); ++p) {
    if (!known && IsExpansionByte(text[p])) return -1;
    if (letters.find(text[p]) != std::string_view::npos) return static_cast<int>(p);
  }
  return -1;
}

int ClusterEnd(std::string_view text, bool known, int value_index) {
  if (value_index >= 0) return value_index;
  size_t first = text.find_first_of("$`");
  if (known || first == std::string_view::npos) return static_cast<int>(text.size());
  return static_cast<int>(first);
}

}  // namespace wispen::morvellanobserve::shellcmd::detail
