// Words: quote removal and whether a word's value is known without running
// anything.
#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd::detail {
namespace {

// Appends one literal with its escapes resolved; returns false when an
// unescaped glob character makes the word's value unknown.
bool Unescape(std::string_view lit, bool in_double_quotes, std::string& out) {
  bool known = true;
  for (size_t i = 0; i < lit.size(); ++i) {
    char c = lit[i];
    if (c == '\\' && i + 1 < lit.size()) {
      char n = lit[i + 1];
      bool escape = !in_double_quotes || n == '$' || n == '`' || n == '"' || n == '\\' || n == '\n';
      if (escape) {
        if (n != '\n') out += n;
        ++i;
        continue;
      }
    }
    if (!in_double_quotes && (c == '*' || c == '?' || c == '[')) known = false;
    out += c;
  }
  return known;
}

}  // namespace

std::string_view RawOf(std::string_view text, const shell::Node* node) {
  if (node == nullptr || node->end < node->pos || node->end > text.size()) return {};
  return text.substr(node->pos, node->end - node->pos);
}

std::pair<std::string, bool> Unquote(std::string_view text, std::span<const PartRef> parts) {
  std::string out;
  bool known = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    const PartRef& part = parts[i];
    if (part.node == nullptr || part.node->kind == shell::Kind::kLit) {
      std::string_view lit =
          part.node == nullptr ? part.lit
                               : std::string_view(static_cast<const shell::Lit*>(part.node)->value);
      if (i == 0 && !lit.empty() && lit[0] == '~') known = false;
      if (!Unescape(lit, false, out)) known = false;
      continue;
    }
    switch (part.node->kind) {
      case shell::Kind::kSglQuoted: {
        auto* q = static_cast<const shell::SglQuoted*>(part.node);
        if (q->dollar) {
          out += RawOf(text, q);
          known = false;
        } else {
          out += q->value;
        }
        break;
      }
      case shell::Kind::kDblQuoted: {
        auto* q = static_cast<const shell::DblQuoted*>(part.node);
        if (q->dollar) known = false;
        for (const shell::Node* in : q->parts) {
          if (in->kind == shell::Kind::kLit) {
            Unescape(static_cast<const shell::Lit*>(in)->value, true, out);
          } else {
            out += RawOf(text, in);
            known = false;
          }
        }
        break;
      }
      default:
        out += RawOf(text, part.node);
        known = false;
        break;
    }
  }
  return {std::move(out), known};
}

Word ReadWord(std::string_view text, const shell::Word* word) {
  Word w;
  if (word == nullptr) return w;
  w.Raw = std::string(RawOf(text, word));
  std::vector<PartRef> parts;
  parts.reserve(word->parts.size());
  for (const shell::Node* p : word->parts) parts.push_back({p, {}});
  auto [unquoted, known] = Unquote(text, parts);
  w.Unquoted = std::move(unquoted);
  w.Known = known;
  if (w.Raw == "[" && word->parts.size() == 1 && word->parts[0]->kind == shell::Kind::kLit) {
    w.Known = true;
  }
  if (w.Known) w.Text = w.Unquoted;
  return w;
}

bool OfStdout(const Redirect& r) {
  const std::string& op = r.Op;
  if (op == "&>" || op == "&>>") return true;
  if (op == "<" || op == "<>" || op == "<&" || op == "<<" || op == "<<-" || op == "<<<") {
    return false;
  }
  return r.Fd.empty() || r.Fd == "1";
}

std::pair<const Redirect*, int> StdinRedirect(const Command& cmd) {
  for (int i = static_cast<int>(cmd.Redirects.size()) - 1; i >= 0; --i) {
    const Redirect& r = cmd.Redirects[static_cast<size_t>(i)];
    const std::string& op = r.Op;
    bool input = op == "<" || op == "<>" || op == "<&" || op == "<<" || op == "<<-" || op == "<<<";
    if (input && (r.Fd.empty() || r.Fd == "0")) return {&r, i};
  }
  return {nullptr, -1};
}

bool IsDescriptor(std::string_view s) {
  if (s == "-") return true;
  if (!s.empty() && s.back() == '-') s.remove_suffix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  if (parts.empty()) return rooted ? std::string(1, '/') : std::string(1, '.');
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0 || rooted) out.push_back('/');
    out.append(parts[k].data(), parts[k].size());
  }
  return out;
}

bool IsFile(std::string_view path) {
  if (path.empty() || path == "-") return false;
  if (path.rfind("/dev/", 0) == 0) {
    std::string clean = CleanPath(path);
    if (clean.rfind("/dev/", 0) == 0) {
      return clean.size() > 8 && clean.rfind("/dev/shm/", 0) == 0;
    }
  }
  return true;
}

}  // namespace wispen::morvellanobserve::shellcmd::detail
