// Generated usage, help and markdown reference pages.
#include <algorithm>

#include "lib/cli/cli.h"
#include "lib/cli/cli_detail.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cli {

using textquote::Quote;

namespace detail {

std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<Flag*> sorted;
  for (Flag* f : flags) {
    if (!f->hidden) sorted.push_back(f);
  }
  std::sort(sorted.begin(), sorted.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (Flag* f : sorted) {
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                    : fmt::format("      --{}", f->name);
    if (!f->TypeName().empty()) left += " " + std::string(f->TypeName());
    std::string right = f->usage;
    const std::string& def = f->DefaultValue();
    bool zero = def.empty() || def == "false" || def == "0" || def == "0s" || def == "[]";
    if (!zero) {
      right += f->kind() == FlagKind::kString ? fmt::format(" (default {})", Quote(def))
                                              : fmt::format(" (default {})", def);
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

std::vector<Command*> SortedChildren(const Command& cmd) {
  std::vector<Command*> out;
  for (const auto& c : ListedChildren(cmd)) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::string TrimTrailing(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace detail

namespace {

bool Listed(const Command& c) { return c.IsAvailableCommand() || c.Name() == "help"; }

bool HasAvailableSubCommands(const Command& cmd) {
  const auto& children = detail::ListedChildren(cmd);
  return std::any_of(children.begin(), children.end(),
                     [](const auto& c) { return c->IsAvailableCommand(); });
}

bool AnyVisible(const std::vector<Flag*>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](Flag* f) { return !f->hidden; });
}

}  // namespace

std::string Command::ExampleText() const {
  if (!example.empty() || !HasAvailableSubCommands(*this)) return example;
  std::string out;
  int taken = 0;
  for (Command* c : detail::SortedChildren(*this)) {
    if (taken == 3) break;
    if (!c->IsAvailableCommand()) continue;
    // The child's first call: its first line that is not a comment, with
    // the lines a trailing backslash continues.
    const std::string text = c->ExampleText();
    std::string call;
    size_t from = 0;
    while (from < text.size()) {
      size_t nl = text.find('\n', from);
      if (nl == std::string::npos) nl = text.size();
      const std::string line = text.substr(from, nl - from);
      from = nl + 1;
      const size_t first = line.find_first_not_of(' ');
      if (call.empty() && (first == std::string::npos || line[first] == '#')) continue;
      call += (call.empty() ? "" : "\n") + line;
      if (!line.ends_with('\\')) break;
    }
    if (call.empty()) continue;
    out += (out.empty() ? "" : "\n") + call;
    ++taken;
  }
  return out;
}

std::string Command::UsageString() const {
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  bool subs = HasAvailableSubCommands(*this);
  if (subs) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (const auto& a : aliases) out += ", " + a;
  }
  if (const std::string shown = ExampleText(); !shown.empty()) out += "\n\nExamples:\n" + shown;
  if (subs) {
    out += "\n\nAvailable Commands:";
    size_t pad = 11;
    for (const auto& c : detail::ListedChildren(*this)) {
      if (Listed(*c)) pad = std::max(pad, c->Name().size());
    }
    for (Command* c : detail::SortedChildren(*this)) {
      if (!Listed(*c)) continue;
      std::string name = c->Name();
      out += "\n  " + name + std::string(pad - name.size(), ' ') + " " + c->short_help;
    }
  }
  auto local = LocalFlags();
  if (AnyVisible(local)) out += "\n\nFlags:\n" + detail::TrimTrailing(detail::FlagUsages(local));
  auto inherited = InheritedFlags();
  if (AnyVisible(inherited)) {
    out += "\n\nGlobal Flags:\n" + detail::TrimTrailing(detail::FlagUsages(inherited));
  }
  if (subs) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       CommandPath());
  }
  return out + "\n";
}

std::string Command::HelpString() const {
  std::string out;
  const std::string& text = long_help.empty() ? short_help : long_help;
  if (!text.empty()) out = detail::TrimTrailing(text) + "\n\n";
  if (Runnable() || HasSubCommands()) out += UsageString();
  return out;
}

namespace {

std::string LinkName(const Command& c) {
  std::string name = c.CommandPath();
  std::replace(name.begin(), name.end(), ' ', '_');
  return name + ".md";
}

}  // namespace

std::string Command::GenMarkdown() const {
  std::string out = "## " + CommandPath() + "\n\n" + short_help + "\n\n";
  if (!long_help.empty()) out += "### Synopsis\n\n" + long_help + "\n\n";
  if (Runnable()) out += "```\n" + UseLine() + "\n```\n\n";
  if (const std::string shown = ExampleText(); !shown.empty()) {
    out += "### Examples\n\n```\n" + shown + "\n```\n\n";
  }
  auto local = LocalFlags();
  if (AnyVisible(local)) out += "### Options\n\n```\n" + detail::FlagUsages(local) + "```\n\n";
  auto inherited = InheritedFlags();
  if (AnyVisible(inherited)) {
    out += "### Options inherited from parent commands\n\n```\n" + detail::FlagUsages(inherited) +
           "```\n\n";
  }
  bool see_also = HasParent() || HasAvailableSubCommands(*this);
  if (see_also) {
    out += "### SEE ALSO\n\n";
    if (const Command* p = Parent()) {
      out += fmt::format("* [{}]({})\t - {}\n", p->CommandPath(), LinkName(*p), p->short_help);
    }
    for (Command* c : detail::SortedChildren(*this)) {
      if (!c->IsAvailableCommand()) continue;
      out += fmt::format("* [{}]({})\t - {}\n", c->CommandPath(), LinkName(*c), c->short_help);
    }
    out += "\n";
  }
  return out;
}

Status Command::GenMarkdownTree(const std::string& dir) const {
  for (const auto& c : Commands()) {
    if (!c->IsAvailableCommand()) continue;
    if (auto st = c->GenMarkdownTree(dir); !st) return st;
  }
  return sys::WriteFile(dir + "/" + LinkName(*this), GenMarkdown(), 0644);
}

}  // namespace wispen::cli
