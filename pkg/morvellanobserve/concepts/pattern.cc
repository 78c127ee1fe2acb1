// Path patterns: parsing, case folding, matching and the regular
// expressions written from them.
//
// Patterns and paths both come from outside (packs can be pulled, paths come
// from agent activity), so matching never backtracks: the items of a
// component run as a small byte automaton, and the components of a pattern
// as a second automaton over path components, each step visiting every
// state at most once.

#include <fmt/core.h>

#include "lib/textquote/textquote.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/concepts/concepts_detail.h"

namespace wispen::morvellanobserve::concepts::detail {

std::string Fold(std::string_view text) { return unicode::CanonString(text); }

std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
    case '\'': return "'\\''";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  return fmt::format("'{}'", static_cast<char>(c));
}

namespace {

Item Literal(std::string text) {
  Item it;
  it.folded = Fold(text);
  it.lit = std::move(text);
  return it;
}

bool NotSyntax(unsigned char c) {
  return c == '?' || c == '[' || c == ']' || c == '\\' || c == '!' || c < 0x20 || c == 0x7f;
}

}  // namespace

Result<std::vector<Item>> ParseItems(std::string_view text, bool top) {
  std::vector<Item> items;
  std::string pending;
  auto flush = [&] {
    if (!pending.empty()) items.push_back(Literal(std::move(pending)));
    pending.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '*') {
      flush();
      if (!items.empty() && items.back().star)
        return errors::New("** inside a component (it is a component of its own)");
      Item star;
      star.star = true;
      items.push_back(std::move(star));
      continue;
    }
    if (c == '{') {
      if (!top) return errors::New("{ inside {..}");
      flush();
      size_t close = text.find('}', i);
      if (close == std::string_view::npos) return errors::New("{ without }");
      std::string_view inner = text.substr(i + 1, close - i - 1);
      Item group;
      size_t start = 0;
      for (;;) {
        size_t comma = inner.find(',', start);
        std::string_view alt = inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start);
        auto parsed = ParseItems(alt, false);
        if (!parsed) return parsed.error();
        group.alts.push_back(std::move(*parsed));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      if (group.alts.size() < 2) return errors::New("{..} with one alternative");
      items.push_back(std::move(group));
      i = close;
      continue;
    }
    if (c == '}') return errors::New("} without {");
    if (NotSyntax(c))
      return errors::Errorf("{} is not part of the pattern syntax (only *, ** and {{a,b}})", QuoteChar(c));
    pending.push_back(static_cast<char>(c));
  }
  flush();
  return items;
}

Result<PathPattern> ParsePattern(std::string_view text) {
  if (text.empty()) return errors::New("empty pattern");
  PathPattern p;
  p.source = std::string(text);
  std::vector<std::string_view> comps;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    comps.push_back(text.substr(start, slash == text.npos ? text.npos : slash - start));
    if (slash == text.npos) break;
    start = slash + 1;
  }
  std::string q = textquote::Quote(text);
  for (size_t i = 0; i < comps.size(); ++i) {
    std::string_view c = comps[i];
    if (c.empty())
      return errors::Errorf(
          "pattern {}: empty component (a pattern names the last components of a path, so it has "
          "no leading, trailing or doubled /)",
          q);
    if (c == "**") {
      if (i == 0)
        return errors::Errorf("pattern {}: a leading ** adds nothing, a pattern already matches under any directory", q);
      if (i + 1 == comps.size()) {
        p.under = true;
        continue;
      }
      if (comps[i - 1] == "**" || comps[i + 1] == "**") return errors::Errorf("pattern {}: ** next to **", q);
      Component any;
      any.any = true;
      p.parts.push_back(std::move(any));
      continue;
    }
    auto items = ParseItems(c, true);
    if (!items) return errors::Wrap(items.error(), "pattern {}", q);
    Component comp;
    comp.items = std::move(*items);
    p.parts.push_back(std::move(comp));
  }
  return p;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::string folded = Fold(path);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= folded.size(); ++i) {
    if (i == folded.size() || folded[i] == '/' || folded[i] == '\\') {
      out.push_back(folded.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The item automaton: one node per literal byte, one per star (which loops on
// any byte), one per group (which branches to its alternatives) and an end.

namespace {

struct Node {
  enum Op : uint8_t { kByte, kStar, kSplit, kEnd } op = kEnd;
  unsigned char c = 0;
  int next = -1;
  std::vector<int> alts;
};

class ItemAutomaton {
 public:
  explicit ItemAutomaton(const std::vector<Item>& items) {
    nodes_.push_back(Node{});  // node 0: the end
    start_ = Emit(items, 0);
  }

  // Runs over `text`; calls accept(k) for every k at which the items match
  // text[0, k) whole. Stops early when `accept` returns true.
  template <class F>
  void Run(std::string_view text, F&& accept) {
    std::vector<int> cur, nxt;
    std::vector<size_t> mark(nodes_.size(), SIZE_MAX);
    size_t gen = 0;
    bool end = false;
    std::vector<int> stack;
    auto add = [&](std::vector<int>& set, int start) {
      // Epsilon closure, iterative so that long alternatives cannot recurse deep.
      stack.assign(1, start);
      while (!stack.empty()) {
        int n = stack.back();
        stack.pop_back();
        if (mark[n] == gen) continue;
        mark[n] = gen;
        const Node& node = nodes_[n];
        switch (node.op) {
          case Node::kEnd: end = true; break;
          case Node::kSplit:
            for (auto it = node.alts.rbegin(); it != node.alts.rend(); ++it) stack.push_back(*it);
            break;
          case Node::kStar:
            set.push_back(n);
            stack.push_back(node.next);
            break;
          case Node::kByte: set.push_back(n); break;
        }
      }
    };
    end = false;
    add(cur, start_);
    for (size_t k = 0;; ++k) {
      if (end && accept(k)) return;
      if (k == text.size() || cur.empty()) return;
      unsigned char b = static_cast<unsigned char>(text[k]);
      ++gen;
      end = false;
      nxt.clear();
      for (int n : cur) {
        const Node& node = nodes_[n];
        if (node.op == Node::kStar) add(nxt, n);
        else if (node.op == Node::kByte && node.c == b) add(nxt, node.next);
      }
      std::swap(cur, nxt);
    }
  }

 private:
  int Emit(const std::vector<Item>& items, int cont) {
    int start = cont;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (it->star) {
        start = Push(Node{Node::kStar, 0, start, {}});
      } else if (it->IsGroup()) {
        Node split{Node::kSplit, 0, start, {}};
        for (const auto& alt : it->alts) split.alts.push_back(Emit(alt, start));
        start = Push(std::move(split));
      } else {
        for (auto b = it->folded.rbegin(); b != it->folded.rend(); ++b)
          start = Push(Node{Node::kByte, static_cast<unsigned char>(*b), start, {}});
      }
    }
    return start;
  }
  int Push(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size() - 1);
  }

  std::vector<Node> nodes_;
  int start_ = 0;
};

}  // namespace

bool MatchItems(const std::vector<Item>& items, std::string_view folded) {
  if (items.empty()) return folded.empty();
  if (items.size() == 1 && items[0].IsLiteral()) return items[0].folded == folded;
  bool ok = false;
  ItemAutomaton(items).Run(folded, [&](size_t k) {
    ok = k == folded.size();
    return ok;
  });
  return ok;
}

std::vector<size_t> MatchPrefixes(const std::vector<Item>& items, std::string_view folded) {
  std::vector<size_t> out;
  ItemAutomaton(items).Run(folded, [&](size_t k) {
    out.push_back(k);
    return false;
  });
  return out;
}

namespace {

// Runs the components of a pattern over path components. `anchored`: the
// parts must start at component 0 (a whole match); otherwise at any
// component. `under`: accept when the parts end before the last component;
// otherwise only at the end.
bool RunComponents(const std::vector<Component>& parts, const std::vector<std::string>& comps,
                   bool anchored, bool under) {
  const size_t n = comps.size(), np = parts.size();
  std::vector<size_t> mark(np + 1, SIZE_MAX);
  std::vector<size_t> cur, nxt;
  bool done = false;
  size_t gen = 0;
  auto add = [&](std::vector<size_t>& set, size_t p) {
    while (mark[p] != gen) {
      mark[p] = gen;
      if (p == np) {
        done = true;
        return;
      }
      set.push_back(p);
      if (!parts[p].any) return;
      ++p;  // ** may take no component
    }
  };
  for (size_t c = 0;; ++c) {
    if (c < n && (!anchored || c == 0)) add(cur, 0);
    if (done && (under ? c < n : c == n)) return true;
    if (c == n) return false;
    ++gen;
    done = false;
    nxt.clear();
    for (size_t p : cur) {
      const Component& part = parts[p];
      if (part.any) {
        if (!comps[c].empty()) add(nxt, p);
      } else if (MatchItems(part.items, comps[c])) {
        add(nxt, p + 1);
      }
    }
    std::swap(cur, nxt);
    if (cur.empty() && !done && anchored) return false;
  }
}

}  // namespace

bool MatchComponents(const std::vector<Component>& parts, const std::vector<std::string>& comps) {
  if (parts.empty()) return comps.empty();
  return RunComponents(parts, comps, true, false);
}

bool MatchesComponents(const PathPattern& p, const std::vector<std::string>& comps) {
  if (p.parts.empty()) return false;
  return RunComponents(p.parts, comps, false, p.under);
}

// ---------------------------------------------------------------------------
// Regular expressions.

void WriteItems(std::string& out, const std::vector<Item>& items, std::string_view star_class) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  for (const auto& it : items) {
    if (it.star) {
      out += star_class;
      out += '*';
    } else if (it.IsGroup()) {
      out += "(?:";
      for (size_t a = 0; a < it.alts.size(); ++a) {
        if (a) out += '|';
        WriteItems(out, it.alts[a], star_class);
      }
      out += ')';
    } else {
      for (char c : it.lit) {
        if (kMeta.find(c) != kMeta.npos) out += '\\';
        out += c;
      }
    }
  }
}

std::string PathRegex(const PathPattern& p) {
  std::string out;
  for (size_t i = 0; i < p.parts.size(); ++i) {
    const Component& c = p.parts[i];
    if (c.any) {
      out += R"((?:[^/\\]+[/\\])*)";
      continue;
    }
    WriteItems(out, c.items, R"([^/\\])");
    if (i + 1 < p.parts.size() || p.under) out += R"([/\\])";
  }
  if (!p.under) out += '$';
  return out;
}

std::string PatternsRegex(const std::vector<const PathPattern*>& patterns) {
  std::string out = R"((?i)(?:^|[/\\])(?:)";
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i) out += '|';
    out += PathRegex(*patterns[i]);
  }
  out += ')';
  return out;
}

namespace {

bool HasDot(const std::vector<Item>& items) {
  for (const auto& it : items) {
    if (it.IsLiteral() && it.lit.find('.') != std::string::npos) return true;
    for (const auto& alt : it.alts)
      if (HasDot(alt)) return true;
  }
  return false;
}

}  // namespace

bool UndottedName(const PathPattern& p) {
  return p.parts.size() == 1 && !p.under && !p.parts[0].any && !HasDot(p.parts[0].items);
}

std::string MentionRegex(const PathPattern& p) {
  std::string out;
  for (size_t i = 0; i < p.parts.size(); ++i) {
    const Component& c = p.parts[i];
    if (c.any) {
      out += R"((?:[^/\\\s'"]+[/\\])*)";
      continue;
    }
    WriteItems(out, c.items, R"([\w.~%+-])");
    if (i + 1 < p.parts.size() || p.under) out += R"([/\\])";
  }
  if (!p.under) out += R"(\.?(?:$|[^\w.~%+/\\-]))";
  return out;
}

std::string MentionsRegex(const std::vector<const PathPattern*>& patterns) {
  std::vector<const PathPattern*> names, rest;
  for (const auto* p : patterns) (UndottedName(*p) ? names : rest).push_back(p);
  auto join = [](const std::vector<const PathPattern*>& ps) {
    std::string s;
    for (size_t i = 0; i < ps.size(); ++i) {
      if (i) s += '|';
      s += MentionRegex(*ps[i]);
    }
    return s;
  };
  std::vector<std::string> groups;
  if (!rest.empty()) groups.push_back(R"((?:^|[^\w.~%+-])(?:)" + join(rest) + ")");
  if (!names.empty()) groups.push_back(R"([/\\](?:)" + join(names) + ")");
  std::string out = "(?i)(?:";
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i) out += '|';
    out += groups[i];
  }
  out += ')';
  return out;
}

}  // namespace wispen::morvellanobserve::concepts::detail
