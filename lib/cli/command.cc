// The command tree: finding the command, parsing flags, running hooks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lib/cli/cli.h"
#include "lib/cli/cli_detail.h"
#include "lib/textquote/textquote.h"

namespace wispen::cli {

Command::~Command() = default;

std::string ShownText(const Writer&, std::string_view text) { return textquote::EscapeControl(text); }

std::string ShownLines(const Writer&, std::string_view text) {
  return textquote::EscapeControlLines(text);
}

using textquote::Quote;

namespace {

using detail::StartsWith;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t prev = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cur = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] == b[j - 1] ? 0 : 1)});
      prev = cur;
    }
  }
  return row[b.size()];
}

// Names of available children close to what was typed.
std::vector<std::string> Suggestions(const Command& cmd, std::string_view typed) {
  std::vector<std::string> out;
  std::string low = Lower(typed);
  for (const auto& child : detail::ListedChildren(cmd)) {
    if (!child->IsAvailableCommand()) continue;
    std::string name = child->Name();
    if (Levenshtein(low, Lower(name)) <= 2 || StartsWith(Lower(name), low)) out.push_back(name);
  }
  return out;
}

Error UnknownCommand(const Command& cmd, std::string_view word) {
  std::string msg = fmt::format("unknown command {} for {}", Quote(word), Quote(cmd.CommandPath()));
  auto near = Suggestions(cmd, word);
  if (!near.empty()) {
    msg += "\n\nDid you mean this?\n";
    for (const auto& n : near) msg += "\t" + n + "\n";
  }
  return Error(std::move(msg));
}

std::string FlagDisplay(const Flag& f) {
  if (f.shorthand) return fmt::format("-{}, --{}", f.shorthand, f.name);
  return "--" + f.name;
}

Status SetFlag(Flag& f, std::string_view value) {
  auto st = f.Set(value);
  if (!st) {
    return errors::Errorf("invalid argument {} for {} flag: {}", Quote(value),
                          Quote(FlagDisplay(f)), st.error().Message());
  }
  return {};
}

}  // namespace

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

void Command::AddLazyCommand(std::unique_ptr<Command> stub,
                             std::function<std::unique_ptr<Command>()> build) {
  stub->build_ = std::move(build);
  AddCommand(std::move(stub));
}

struct CommandAccess {
  static const std::vector<std::unique_ptr<Command>>& Children(const Command& c) {
    return c.children_;
  }
};

const std::vector<std::unique_ptr<Command>>& detail::ListedChildren(const Command& cmd) {
  return CommandAccess::Children(cmd);
}

const std::vector<std::unique_ptr<Command>>& Command::Commands() const {
  for (size_t i = 0; i < children_.size(); ++i) BuildChild(i);
  return children_;
}

void Command::BuildChild(size_t index) const {
  Command& stub = *children_[index];
  if (!stub.build_) return;
  auto build = std::move(stub.build_);
  stub.build_ = nullptr;
  std::unique_ptr<Command> built = build();
  if (!built || built->Name() != stub.Name() || built->aliases != stub.aliases ||
      built->short_help != stub.short_help || built->hidden != stub.hidden) {
    std::fprintf(stderr, "cli: the command %s was built unlike its stub\n",
                 stub.CommandPath().c_str());
    std::abort();
  }
  built->parent_ = const_cast<Command*>(this);
  children_[index] = std::move(built);
  // A tree whose defaults were added gets them on the new part too.
  if (Root().defaults_added_) children_[index]->InitDefaults();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::string Command::Name() const {
  size_t space = use.find(' ');
  return use.substr(0, space);
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  bool has_flags = !LocalFlags().empty() || !InheritedFlags().empty();
  if (has_flags && !disable_flag_parsing && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

bool Command::HasAlias(std::string_view name) const {
  return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

Command* Command::FindChild(std::string_view name) const {
  for (size_t i = 0; i < children_.size(); ++i) {
    if (children_[i]->Name() == name || children_[i]->HasAlias(name)) {
      BuildChild(i);
      return children_[i].get();
    }
  }
  return nullptr;
}

bool Command::IsAvailableCommand() const { return !hidden && !is_help_command_; }

Flag* Command::LookupFlag(std::string_view name) const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c == this) {
      if (Flag* f = flags_.Lookup(name)) return f;
    }
    if (Flag* f = c->persistent_flags_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShortFlag(char shorthand) const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c == this) {
      if (Flag* f = flags_.LookupShort(shorthand)) return f;
    }
    if (Flag* f = c->persistent_flags_.LookupShort(shorthand)) return f;
  }
  return nullptr;
}

std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_.All()) out.push_back(f.get());
  for (const auto& f : persistent_flags_.All()) {
    if (!flags_.Lookup(f->name)) out.push_back(f.get());
  }
  return out;
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  auto seen = [&](const std::string& name) {
    if (flags_.Lookup(name) || persistent_flags_.Lookup(name)) return true;
    return std::any_of(out.begin(), out.end(), [&](Flag* f) { return f->name == name; });
  };
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const auto& f : c->persistent_flags_.All()) {
      if (!seen(f->name)) out.push_back(f.get());
    }
  }
  return out;
}

void Command::MarkFlagRequired(std::string_view name) {
  if (!flags_.Lookup(name) && !persistent_flags_.Lookup(name)) {
    std::fprintf(stderr, "cli: no flag --%.*s to mark required on %s\n",
                 static_cast<int>(name.size()), name.data(), Name().c_str());
    std::abort();
  }
  required_flags_.emplace_back(name);
}

void Command::MarkFlagsRequiredTogether(std::vector<std::string> names) {
  together_groups_.push_back(std::move(names));
}

void Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
  exclusive_groups_.push_back(std::move(names));
}

void Command::MarkFlagsOneRequired(std::vector<std::string> names) {
  one_required_groups_.push_back(std::move(names));
}

Writer& Command::OutOrStdout() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return Stdout();
}

Writer& Command::OutOrStderr() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return Stderr();
}

Writer& Command::ErrOrStderr() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  return Stderr();
}

int Command::InFd() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->in_fd_ != -2) return c->in_fd_;
  }
  return 0;
}

void Command::InitDefaults() {
  if (!parent_ && !children_.empty() && !defaults_added_) {
    defaults_added_ = true;
    if (!FindChild("help")) {
      auto help = std::make_unique<Command>("help [command]", "Help about any command");
      help->long_help = fmt::format(
          "Help provides help for any command in the application.\n"
          "Simply type {} help [path to command] for full details.",
          Name());
      help->is_help_command_ = true;
      help->valid_args_function = [](Command& c, const std::vector<std::string>& args,
                                     std::string_view to_complete) {
        Completions out{{}, kCompNoFileComp};
        std::vector<std::string> rest;
        auto found = c.Root().Find(args, &rest);
        if (!found || !rest.empty()) return out;
        for (const auto& child : (*found)->Commands()) {
          if (child->IsAvailableCommand() && StartsWith(child->Name(), to_complete)) {
            out.values.push_back(child->Name() + "\t" + child->short_help);
          }
        }
        return out;
      };
      help->run = [](Command& c, const std::vector<std::string>& args) -> Status {
        std::vector<std::string> rest;
        auto found = c.Root().Find(args, &rest);
        if (!found || !rest.empty()) {
          std::string topic;
          for (const auto& a : args) topic += (topic.empty() ? "" : " ") + a;
          c.OutOrStdout().Print("Unknown help topic {}\n", Quote(topic));
          c.Root().OutOrStdout().Write(c.Root().UsageString());
          return {};
        }
        (*found)->OutOrStdout().Write((*found)->HelpString());
        return {};
      };
      AddCommand(std::move(help));
    }
    for (const char* name : {"__complete", "__completeNoDesc"}) {
      if (FindChild(name)) continue;
      auto comp = std::make_unique<Command>(
          std::string(name) + " [command-line]",
          "Request shell completion choices for the specified command-line");
      comp->hidden = true;
      comp->disable_flag_parsing = true;
      bool with_desc = std::string_view(name) == "__complete";
      comp->run = [with_desc](Command& c, const std::vector<std::string>& args) -> Status {
        Completions result = c.Root().Complete(args);
        Writer& out = c.OutOrStdout();
        for (const auto& v : result.values) {
          if (with_desc) {
            out.Print("{}\n", v);
          } else {
            out.Print("{}\n", v.substr(0, v.find('\t')));
          }
        }
        out.Print(":{}\n", result.directive);
        return {};
      };
      AddCommand(std::move(comp));
    }
  }
  if (!disable_flag_parsing && !LookupFlag("help")) {
    flags_.Bool("help", LookupShortFlag('h') ? 0 : 'h', false, "help for " + Name());
  }
  if (!parent_ && !version.empty() && !LookupFlag("version")) {
    flags_.Bool("version", LookupShortFlag('v') ? 0 : 'v', false, "version for " + Name());
  }
  // A stub gets the defaults when it is built.
  for (auto& child : children_) {
    if (!child->build_) child->InitDefaults();
  }
}

Result<Command*> Command::Find(const std::vector<std::string>& args,
                               std::vector<std::string>* rest) {
  Command* cur = this;
  rest->clear();
  bool positional_seen = false;
  std::string first_positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (cur->disable_flag_parsing || a == "--") {
      rest->insert(rest->end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      rest->push_back(a);
      // Skip the separate value of a known flag that takes one, so that a
      // value is never mistaken for a command name.
      if (a[1] == '-') {
        if (a.find('=') == std::string::npos) {
          Flag* f = cur->LookupFlag(std::string_view(a).substr(2));
          if (f && f->kind() != FlagKind::kBool && i + 1 < args.size()) rest->push_back(args[++i]);
        }
      } else {
        for (size_t j = 1; j < a.size(); ++j) {
          Flag* f = cur->LookupShortFlag(a[j]);
          if (!f) break;
          if (f->kind() != FlagKind::kBool) {
            if (j + 1 == a.size() && i + 1 < args.size()) rest->push_back(args[++i]);
            break;
          }
        }
      }
      continue;
    }
    if (!positional_seen) {
      if (Command* child = cur->FindChild(a)) {
        cur = child;
        continue;
      }
      positional_seen = true;
      first_positional = a;
    }
    rest->push_back(a);
  }
  // A group, or the root of a tree, names its children: a word that names none
  // of them is an unknown command rather than an argument.
  if (positional_seen && !cur->args && cur->HasSubCommands() &&
      (!cur->parent_ || !cur->Runnable())) {
    return UnknownCommand(*cur, first_positional);
  }
  return cur;
}

Status Command::ParseFlags(const std::vector<std::string>& args,
                           std::vector<std::string>* positional) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (disable_flag_parsing) {
      positional->push_back(a);
      continue;
    }
    if (a == "--") {
      positional->insert(positional->end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      positional->push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string_view body = std::string_view(a).substr(2);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = name.empty() ? nullptr : LookupFlag(name);
      if (!f) return errors::Errorf("unknown flag: --{}", name);
      if (eq != std::string_view::npos) {
        if (auto st = SetFlag(*f, body.substr(eq + 1)); !st) return st;
      } else if (f->kind() == FlagKind::kBool) {
        if (auto st = SetFlag(*f, "true"); !st) return st;
      } else if (i + 1 < args.size()) {
        if (auto st = SetFlag(*f, args[++i]); !st) return st;
      } else {
        return errors::Errorf("flag needs an argument: --{}", name);
      }
      continue;
    }
    std::string_view shorts = std::string_view(a).substr(1);
    for (size_t j = 0; j < shorts.size(); ++j) {
      char c = shorts[j];
      Flag* f = LookupShortFlag(c);
      if (!f) return errors::Errorf("unknown shorthand flag: '{}' in {}", c, a);
      if (f->kind() == FlagKind::kBool) {
        if (j + 1 < shorts.size() && shorts[j + 1] == '=') {
          if (auto st = SetFlag(*f, shorts.substr(j + 2)); !st) return st;
          break;
        }
        if (auto st = SetFlag(*f, "true"); !st) return st;
        continue;
      }
      if (j + 1 < shorts.size()) {
        std::string_view value = shorts.substr(j + 1);
        if (!value.empty() && value[0] == '=') value.remove_prefix(1);
        if (auto st = SetFlag(*f, value); !st) return st;
      } else if (i + 1 < args.size()) {
        if (auto st = SetFlag(*f, args[++i]); !st) return st;
      } else {
        return errors::Errorf("flag needs an argument: '{}' in {}", c, a);
      }
      break;
    }
  }
  return {};
}

Status Command::ValidateRequiredFlags() const {
  std::string missing;
  for (const auto& name : required_flags_) {
    Flag* f = LookupFlag(name);
    if (f && !f->changed) missing += (missing.empty() ? "" : ", ") + Quote(name);
  }
  if (!missing.empty()) return errors::Errorf("required flag(s) {} not set", missing);
  return {};
}

Status Command::ValidateFlagGroups() const {
  auto list = [](const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
    return out + "]";
  };
  for (const auto& group : together_groups_) {
    std::vector<std::string> set, unset;
    for (const auto& name : group) {
      Flag* f = LookupFlag(name);
      (f && f->changed ? set : unset).push_back(name);
    }
    if (!set.empty() && !unset.empty()) {
      return errors::Errorf("if any flags in the group {} are set they must all be set; missing {}",
                            list(group), list(unset));
    }
  }
  for (const auto& group : one_required_groups_) {
    bool any = std::any_of(group.begin(), group.end(), [&](const std::string& name) {
      Flag* f = LookupFlag(name);
      return f && f->changed;
    });
    if (!any) {
      return errors::Errorf("at least one of the flags in the group {} is required", list(group));
    }
  }
  for (const auto& group : exclusive_groups_) {
    std::vector<std::string> set;
    for (const auto& name : group) {
      Flag* f = LookupFlag(name);
      if (f && f->changed) set.push_back(name);
    }
    if (set.size() > 1) {
      return errors::Errorf(
          "if any flags in the group {} are set none of the others can be; {} were all set",
          list(group), list(set));
    }
  }
  return {};
}

Status Command::ExecuteOne(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  if (auto st = ParseFlags(args, &positional); !st) return st;
  if (!disable_flag_parsing) {
    Flag* help = LookupFlag("help");
    if (help && help->Bool()) {
      OutOrStdout().Write(HelpString());
      return {};
    }
  }
  if (!parent_ && !version.empty()) {
    Flag* v = flags_.Lookup("version");
    if (v && v->Bool()) {
      std::string text = version_template.empty() ? "{name} version {version}\n" : version_template;
      for (auto [key, value] : {std::pair<std::string, std::string>{"{name}", Name()},
                                std::pair<std::string, std::string>{"{version}", version}}) {
        for (size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + value.size())) {
          text.replace(at, key.size(), value);
        }
      }
      OutOrStdout().Write(text);
      return {};
    }
  }
  if (!Runnable()) {
    OutOrStdout().Write(HelpString());
    return {};
  }
  if (this->args) {
    if (auto st = this->args(*this, positional); !st) return st;
  }
  for (Command* c = this; c; c = c->parent_) {
    if (c->persistent_pre_run) {
      if (auto st = c->persistent_pre_run(*this, positional); !st) return st;
      break;
    }
  }
  if (auto st = ValidateRequiredFlags(); !st) return st;
  if (auto st = ValidateFlagGroups(); !st) return st;
  return run(*this, positional);
}

Status Command::Execute(const std::vector<std::string>& args) {
  Command* ran = nullptr;
  return ExecuteC(args, &ran);
}

Status Command::ExecuteC(const std::vector<std::string>& args, Command** ran) {
  Command& root = Root();
  root.InitDefaults();
  std::vector<std::string> rest;
  auto found = root.Find(args, &rest);
  if (!found) {
    *ran = &root;
    if (!root.silence_errors) {
      root.ErrOrStderr().Print("Error: {}\n", textquote::EscapeControlLines(found.error().Message()));
      root.ErrOrStderr().Print("Run '{} --help' for usage.\n", root.CommandPath());
    }
    return found.error();
  }
  Command* cmd = *found;
  *ran = cmd;
  Status st = cmd->ExecuteOne(rest);
  if (!st) cmd->ReportFailure(st.error());
  return st;
}

void Command::ReportFailure(const errors::Error& error) const {
  const Command& root = Root();
  if (!silence_errors && !root.silence_errors) {
    // A message may name what it read (a path, an id, a line of a file).
    ErrOrStderr().Print("Error: {}\n", textquote::EscapeControlLines(error.Message()));
  }
  if (!silence_usage && !root.silence_usage) OutOrStderr().Print("{}\n", UsageString());
}

// Positional-argument validators.

PositionalArgs NoArgs() {
  return [](const Command& c, const std::vector<std::string>& a) -> Status {
    if (!a.empty())
      return errors::Errorf("unknown command {} for {}", Quote(a[0]), Quote(c.CommandPath()));
    return {};
  };
}

PositionalArgs ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> Status { return {}; };
}

PositionalArgs ExactArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& a) -> Status {
    if (a.size() != n) return errors::Errorf("accepts {} arg(s), received {}", n, a.size());
    return {};
  };
}

PositionalArgs MinimumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& a) -> Status {
    if (a.size() < n) {
      return errors::Errorf("requires at least {} arg(s), only received {}", n, a.size());
    }
    return {};
  };
}

PositionalArgs MaximumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& a) -> Status {
    if (a.size() > n) return errors::Errorf("accepts at most {} arg(s), received {}", n, a.size());
    return {};
  };
}

PositionalArgs RangeArgs(size_t min, size_t max) {
  return [min, max](const Command&, const std::vector<std::string>& a) -> Status {
    if (a.size() < min || a.size() > max) {
      return errors::Errorf("accepts between {} and {} arg(s), received {}", min, max, a.size());
    }
    return {};
  };
}

PositionalArgs OnlyValidArgs() {
  return [](const Command& c, const std::vector<std::string>& a) -> Status {
    for (const auto& v : a) {
      if (std::find(c.valid_args.begin(), c.valid_args.end(), v) == c.valid_args.end()) {
        return errors::Errorf("invalid argument {} for {}", Quote(v), Quote(c.CommandPath()));
      }
    }
    return {};
  };
}

}  // namespace wispen::cli
