// Store names (the plain texts a store's patterns spell, by which a rule that
// copies a store into its own regular expressions is recognised) and the
// Markdown reference of a catalog.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>

#include "lib/regex/regex.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/concepts/concepts_detail.h"

namespace wispen::morvellanobserve::concepts {

namespace detail {

namespace {

struct Run {
  std::string text;
  bool suffix = false;
};

std::string_view Trim(std::string_view s, bool right) {
  auto cut = [](char c) { return c == '/' || c == ' '; };
  while (!s.empty() && cut(s.front())) s.remove_prefix(1);
  while (right && !s.empty() && cut(s.back())) s.remove_suffix(1);
  return s;
}

class Namer {
 public:
  void Literal(std::string_view s) {
    if (text_.empty()) suffix_ = varied_;
    text_ += unicode::ToLower(s);
  }
  void End() {
    std::string_view t = Trim(text_, true);
    if (!t.empty()) runs_.push_back({std::string(t), suffix_});
    text_.clear();
  }
  void Vary(const std::vector<std::vector<Item>>& alts) {
    std::string prefix(Trim(text_, false));
    bool prefix_suffix = suffix_;
    End();
    varied_ = true;
    for (const auto& alt : alts) {
      if (!prefix.empty() && alt.size() == 1 && alt[0].IsLiteral())
        runs_.push_back({prefix + unicode::ToLower(alt[0].lit), prefix_suffix});
      Items(alt);
      End();
    }
  }
  void Items(const std::vector<Item>& items) {
    for (const auto& it : items) {
      if (it.star) Vary({});
      else if (it.IsGroup()) Vary(it.alts);
      else Literal(it.lit);
    }
  }
  bool empty_text() const { return text_.empty(); }
  const std::vector<Run>& runs() const { return runs_; }

 private:
  std::vector<Run> runs_;
  std::string text_;
  bool varied_ = false;
  bool suffix_ = false;
};

bool PlainWord(std::string_view s) {
  if (!s.starts_with('.') && s.ends_with('.')) s.remove_suffix(1);
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

std::vector<std::string> PatternNames(const PathPattern& p) {
  Namer n;
  for (size_t i = 0; i < p.parts.size(); ++i) {
    if (p.parts[i].any) {
      n.Vary({});
      continue;
    }
    if (i > 0 && !n.empty_text()) n.Literal("/");
    n.Items(p.parts[i].items);
  }
  n.End();
  std::vector<std::string> names, suffixes;
  for (const auto& r : n.runs()) {
    if (r.text.size() <= 3) continue;
    if (r.suffix && r.text.starts_with('.') && r.text.find('/') == std::string::npos) {
      suffixes.push_back(r.text);
      continue;
    }
    names.push_back(r.text);
    size_t last = r.text.rfind('/');
    if (last != std::string::npos) {
      std::string_view head = std::string_view(r.text).substr(0, last + 1);
      if (std::count(head.begin(), head.end(), '/') >= 2 && head.size() > 12)
        names.emplace_back(head.substr(0, head.size() - 1));
    }
  }
  if (!names.empty() || n.runs().size() > 1) return names;
  return suffixes;
}

std::vector<std::string> CommandNames(const CommandPattern& p) {
  Namer alone;
  alone.Items(p.name);
  alone.End();
  Namer with;
  with.Items(p.name);
  for (const auto& w : p.words) {
    if (!with.empty_text()) with.Literal(" ");
    with.Items(w);
  }
  with.End();
  bool alnum = Alphanumeric(p.name);
  std::vector<std::string> out;
  for (const auto& r : with.runs()) {
    if (r.text.size() <= 3) continue;
    if (r.suffix && (r.text.starts_with('-') || r.text.starts_with('.'))) continue;
    bool in_alone = std::any_of(alone.runs().begin(), alone.runs().end(),
                                [&](const Run& a) { return a.text == r.text; });
    if (in_alone && !p.words.empty() && alnum) continue;
    out.push_back(r.text);
  }
  for (const auto& opt : p.long_opts) {
    Namer n;
    n.Items(opt);
    n.End();
    if (!n.runs().empty() && !n.runs()[0].suffix && n.runs()[0].text.size() > 5) out.push_back(n.runs()[0].text);
  }
  return out;
}

void NameStores(std::vector<Store>& stores) {
  std::vector<std::vector<std::string>> all(stores.size());
  std::map<std::string, int> owners;
  for (size_t i = 0; i < stores.size(); ++i) {
    if (!stores[i].parts) continue;
    std::vector<std::string> cands;
    for (const auto& p : stores[i].parts->match)
      for (auto& n : PatternNames(p)) cands.push_back(std::move(n));
    for (const auto& p : stores[i].parts->commands)
      for (auto& n : CommandNames(p)) cands.push_back(std::move(n));
    std::erase_if(cands, [](const std::string& s) { return PlainWord(s); });
    std::sort(cands.begin(), cands.end());
    cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
    for (const auto& n : cands) ++owners[n];
    all[i] = std::move(cands);
  }
  for (size_t i = 0; i < stores.size(); ++i) {
    if (!stores[i].parts) continue;
    std::erase_if(all[i], [&](const std::string& s) { return owners[s] > 1; });
    auto parts = std::make_shared<StoreParts>(*stores[i].parts);
    parts->names = std::move(all[i]);
    stores[i].parts = std::move(parts);
  }
}

std::string PlainExpression(std::string_view expr) {
  std::string s(expr);
  auto replace_all = [&](std::string_view from, std::string_view to) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
      } else {
        out += s[i++];
      }
    }
    s = std::move(out);
  };
  replace_all(R"([/\\])", "/");
  replace_all(R"([\\/])", "/");
  {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
        i += 2;
        continue;
      }
      if (s.compare(i, 2, "(?") == 0) {
        size_t j = i + 2;
        while (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z') || s[j] == '-')) ++j;
        if (j < s.size() && (s[j] == ':' || s[j] == ')')) {
          i = j + 1;
          continue;
        }
      }
      out += s[i++];
    }
    s = std::move(out);
  }
  {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      size_t len = 0;
      if (s.compare(i, 2, R"(\s)") == 0) len = 2;
      else if (s.compare(i, 5, R"([ \t])") == 0) len = 5;
      else if (s[i] == ' ') len = 1;
      if (len) {
        i += len;
        if (i < s.size() && (s[i] == '+' || s[i] == '*')) ++i;
        out += ' ';
        continue;
      }
      out += s[i++];
    }
    s = std::move(out);
  }
  {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i + 1]);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
          out += s[i + 1];
          i += 2;
          continue;
        }
      }
      out += s[i++];
    }
    s = std::move(out);
  }
  return unicode::ToLower(s);
}

}  // namespace detail

std::vector<std::string> Catalog::Named(std::string_view expr) const {
  std::string plain = detail::PlainExpression(expr);
  std::vector<std::string> out;
  for (const auto& s : stores)
    for (const auto& n : s.Names())
      if (plain.find(n) != std::string::npos) {
        out.push_back(s.id);
        break;
      }
  return out;
}

std::vector<std::string> Catalog::Defined(std::string_view expr) const {
  std::vector<std::string> named = Named(expr);
  if (named.empty()) return {};
  auto re = regex::Regex::Compile(expr);
  if (!re) return {};
  std::vector<std::string> out;
  for (const auto& s : stores) {
    if (std::find(named.begin(), named.end(), s.id) == named.end()) continue;
    bool all = std::all_of(s.examples.begin(), s.examples.end(), [&](const std::string& ex) { return re->MatchString(ex); });
    if (all) out.push_back(s.id);
  }
  return out;
}

namespace {

std::string Code(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += "<br>";
    std::string e;
    for (char c : entries[i]) {
      if (c == '|') e += '\\';
      e += c;
    }
    out += "`" + e + "`";
  }
  return out;
}

constexpr std::string_view kIntroduction =
    "A store is files or commands.\n"
    "\n"
    "A path pattern names a file by the last components of its path, in any directory:\n"
    "`.aws/credentials` is the file `credentials` in a directory `.aws`. Letters match without\n"
    "regard to case, and `/` in a pattern is `/` or `\\` in a path. `*` is any run of characters\n"
    "within a component, `{a,b,}` one of the alternatives (an alternative may be empty), a\n"
    "component `**` any number of directories, and a trailing `/**` everything under a directory.\n"
    "\n"
    "A command is matched after its line is read as bash: by its name behind sudo and the like,\n"
    "by words that follow each other somewhere after the name, and by an option of which one must\n"
    "be there. A one-letter option counts alone or in a cluster such as `-aw`, in its own case; a\n"
    "longer option is a whole word that may carry `=value`.\n"
    "\n"
    "A `definite` store exists to hold a credential, or its command prints one; a `likely` store\n"
    "often holds one and often does not. What two stores match is the definite one's, then the one\n"
    "listed first.\n";

constexpr std::string_view kGenerated =
    "\n## Generated expressions\n\n"
    "What a rule or a query uses is a selection of the catalog, written as expressions; below are\n"
    "the two tier selections over all kinds. The files are tested over a path `p` in CEL and over a\n"
    "column `FilePath` in KQL; the commands over a parsed command `c` in CEL, reading `c.name` and\n"
    "`c.args` (the arguments one per line). The regular expressions are RE2 syntax, which CEL and\n"
    "KQL read the same way. Commands have no KQL form: a query over raw events has no parsed\n"
    "command line.\n"
    "\n"
    "Two more forms read a text `s`. The first finds the files a text names (a command line that\n"
    "does not parse, a prompt handed to another program): a name counts by the characters names are\n"
    "written with, a plain word that is also a file name counts only after a directory, and a store\n"
    "with exclusions is not named by a text that also holds one of them. The second finds the\n"
    "commands as a log holds them when redaction took the command's name along with the secret\n"
    "before it: `TOKEN=$(gh auth token)` can be logged as `TOKEN=[REDACTED] auth token)`, and what\n"
    "is left after the mark still tells the command. A command\n"
    "told only by its name, by one plain word or by one-letter options has no such form.\n";

}  // namespace

Result<std::string> Catalog::Markdown(std::string_view source, std::string_view command) const {
  std::string out = fmt::format("# {}\n\n", name);
  out += fmt::format(
      "<!-- Generated from {} (version {}). Do not edit: change the catalog, then run\n     {} -->\n\n", source,
      version, command);
  if (std::string_view d = sys::TrimSpace(description); !d.empty()) out += std::string(d) + "\n\n";
  out += kIntroduction;
  for (const auto& k : kinds) {
    bool any = std::any_of(stores.begin(), stores.end(), [&](const Store& s) { return s.kind == k.id; });
    if (!any) continue;
    out += fmt::format("\n## {} (`{}`)\n\n| Store | Tier | Paths or commands | Except | Example |\n|---|---|---|---|---|\n",
                       k.title, k.id);
    for (const auto& s : stores) {
      if (s.kind != k.id) continue;
      std::vector<std::string> what = s.match;
      for (const auto& c : s.commands) what.push_back(c.String());
      std::vector<std::string> first;
      if (!s.examples.empty()) first.push_back(s.examples[0]);
      out += fmt::format("| `{}`: {} | {} | {} | {} | {} |\n", s.id, s.title, s.tier, Code(what), Code(s.exclude),
                         Code(first));
    }
  }
  out += kGenerated;
  auto forms = PredicateForms();
  bool named = std::any_of(forms.begin(), forms.end(), [](const PredicateForm& f) { return !f.name.empty(); });
  if (named) {
    out += "\nA rule of a pack that ships this catalog calls it by name instead of carrying the\nexpressions:\n\n";
    std::string first_kind = kinds.empty() ? "" : kinds[0].id;
    for (const auto& f : forms) {
      if (f.name.empty()) continue;
      out += fmt::format(
          "- `{0}({1})` is true for {2}, of either tier. `{0}({1}, \"definite\")` takes the\n  definite stores "
          "only, and kinds after the tier take those kinds only:\n  `{0}({1}, \"likely\", \"{3}\")`.\n",
          f.name, f.subject, f.about, first_kind);
    }
  }
  for (std::string_view tier : {kTierDefinite, kTierLikely}) {
    auto sel = Select(tier, {});
    if (!sel) return sel.error();
    std::string heading = tier == kTierDefinite ? "`definite` stores" : "`likely` and `definite` stores";
    out += fmt::format(
        "\n### {}\n\nFiles, CEL:\n\n```\n{}\n```\n\nFiles, KQL:\n\n```\n{}\n```\n\nCommands, CEL:\n\n```\n{}\n```\n\n"
        "Files named in a text, CEL:\n\n```\n{}\n```\n\nCommands with the name redacted, CEL:\n\n```\n{}\n```\n",
        heading, sel->PathCEL("p"), sel->PathKQL("FilePath"), sel->CommandCEL("c"), sel->MentionCEL("s"),
        sel->RedactedCEL("s"));
  }
  return out;
}

}  // namespace wispen::morvellanobserve::concepts
