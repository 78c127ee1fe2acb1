// A command-line framework: a tree of commands with aliases, hidden commands,
// local and persistent flags, a persistent pre-run hook, required flags,
// positional-argument checks, generated help, shell completion scripts and
// markdown reference docs. Knows nothing of wispen; depends on lib/errors and
// lib/sys only.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::cli {

// Standard input as a stream, for prompts' answers: read as std::cin reads
// it (through stdio's stdin, which keeps what the stream does not take),
// and built on first use, so that a program that never prompts does not
// build the standard streams at start.
std::istream& StandardInput();

// Where a command writes. `Fd` tells whether the writer is an open file (for
// terminal and colour decisions); writers that are not files answer -1.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view text) = 0;
  virtual int Fd() const { return -1; }

  template <class... Args>
  void Print(fmt::format_string<Args...> format, Args&&... args) {
    Write(fmt::format(format, std::forward<Args>(args)...));
  }
};

// Text from outside (commands, prompts, paths, ids, model names, messages
// from a log or a session store) as a text report shows it: one line with
// every control character and bidirectional control shown as a visible
// escape (textquote::EscapeControl), so the text can neither drive a terminal
// nor turn itself around. The same whatever `w` is: a pipe into a pager,
// `tee`, `watch` or a multiplexer reaches a terminal as well.
std::string ShownText(const Writer& w, std::string_view text);
// ShownText for a text of several lines: its line feeds and tabs kept
// (textquote::EscapeControlLines).
std::string ShownLines(const Writer& w, std::string_view text);

// Writes straight to a file descriptor (short writes and EINTR retried).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view text) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Collects everything written, for tests and for building texts.
class StringWriter : public Writer {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  const std::string& str() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// The process's standard output and error (built on first use).
Writer& Stdout();
Writer& Stderr();

// Go-style durations: a signed sequence of decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), such
// as "90s", "1h30m", "-1.5h"; "0" alone is allowed. Overflow is an error.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The Go rendering of a duration: "1h30m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

enum class FlagKind { kBool, kString, kInt, kDuration, kStringSlice };

// One flag and its current value. Values are set from text the way the
// command line gives them; `changed` tells whether the user set it.
class Flag {
 public:
  std::string name;
  char shorthand = 0;
  std::string usage;
  bool hidden = false;
  bool changed = false;
  // Called after every successful Set (command-line parsing included) with
  // the flag, so a caller can mirror the value into storage that flags of
  // several commands share.
  std::function<void(const Flag&)> on_set;

  FlagKind kind() const { return kind_; }
  // The value rendered as text: "true"/"false", "5", "1m30s", "[a,b]".
  std::string Value() const;
  // The default value as text, in the same form.
  const std::string& DefaultValue() const { return default_text_; }
  // Sets from command-line text; slices append (comma-separated) after the
  // first explicit set replaces the default.
  Status Set(std::string_view text);
  // The type word shown in help ("string", "int", "duration", "strings"; "" for bools).
  std::string_view TypeName() const;

  bool Bool() const;
  const std::string& String() const;
  int64_t Int() const;
  std::chrono::nanoseconds Duration() const;
  const std::vector<std::string>& StringSlice() const;

 private:
  friend class FlagSet;
  using Storage =
      std::variant<bool, std::string, int64_t, std::chrono::nanoseconds, std::vector<std::string>>;
  FlagKind kind_ = FlagKind::kBool;
  Storage value_;
  std::string default_text_;
  bool slice_replaced_ = false;
  bool slice_split_ = true;  // false: each occurrence adds one value as given
};

// An ordered set of flags. Adding a name twice is a programming error that
// aborts with a message naming the flag.
class FlagSet {
 public:
  Flag& Bool(std::string name, char shorthand, bool value, std::string usage);
  Flag& String(std::string name, char shorthand, std::string value, std::string usage);
  Flag& Int(std::string name, char shorthand, int64_t value, std::string usage);
  Flag& Duration(std::string name, char shorthand, std::chrono::nanoseconds value,
                 std::string usage);
  Flag& StringSlice(std::string name, char shorthand, std::vector<std::string> value,
                    std::string usage);
  // A repeatable string flag whose every occurrence adds one value, never
  // split at commas (type word "stringArray"); read with StringSlice().
  Flag& StringArray(std::string name, char shorthand, std::vector<std::string> value,
                    std::string usage);

  // The flag of that long name, or null.
  Flag* Lookup(std::string_view name) const;
  // The flag with that one-letter shorthand, or null.
  Flag* LookupShort(char shorthand) const;
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }
  bool Empty() const { return flags_.empty(); }

 private:
  Flag& Add(std::string name, char shorthand, std::string usage, FlagKind kind,
            Flag::Storage value);
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command;

// Checks the positional arguments of a command before anything runs.
using PositionalArgs = std::function<Status(const Command&, const std::vector<std::string>&)>;
PositionalArgs NoArgs();
PositionalArgs ArbitraryArgs();
PositionalArgs ExactArgs(size_t n);
PositionalArgs MinimumNArgs(size_t n);
PositionalArgs MaximumNArgs(size_t n);
PositionalArgs RangeArgs(size_t min, size_t max);
// Every argument must be one of the command's `valid_args`.
PositionalArgs OnlyValidArgs();

using RunFunc = std::function<Status(Command&, const std::vector<std::string>&)>;

// Bits a completion answer carries to the shell script.
enum CompDirective : int {
  kCompDefault = 0,
  kCompError = 1,
  kCompNoSpace = 2,
  kCompNoFileComp = 4,
};
struct Completions {
  // "value" or "value\tdescription" per entry.
  std::vector<std::string> values;
  int directive = kCompDefault;
};
using CompleteFunc = std::function<Completions(Command&, const std::vector<std::string>& args,
                                               std::string_view to_complete)>;

// One command of the tree. Fields are set while the tree is built; the tree
// owns its children.
class Command {
 public:
  Command() = default;
  explicit Command(std::string use_line, std::string short_text = "")
      : use(std::move(use_line)), short_help(std::move(short_text)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  // Out of line: a command holds many members, and the files that build
  // command trees would otherwise each generate its destructor.
  ~Command();

  // "name [args]": the first word is the command's name.
  std::string use;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::string example;
  // The examples its help shows: `example`, or, for a command with
  // subcommands and no example of its own, the first call in the examples of
  // each of its first three listed subcommands (builds them); empty when
  // there is neither.
  std::string ExampleText() const;
  // Root only: a non-empty version enables the version flag. The template's
  // "{name}" and "{version}" are replaced; default "{name} version {version}\n".
  std::string version;
  std::string version_template;
  bool hidden = false;
  // Set before or during the run: suppresses the "Error: " line or the usage
  // printed after an error of this command.
  bool silence_errors = false;
  bool silence_usage = false;
  // Every argument is handed to the action as it stands (no flags, no help flag).
  bool disable_flag_parsing = false;
  // Words completion offers as positional arguments.
  std::vector<std::string> valid_args;
  // Null: any arguments for a command with an action, and for a group an
  // "unknown command" error when a word is left over.
  PositionalArgs args;
  // The action; a command without one (a group) prints its help.
  RunFunc run;
  // Runs before the action of this command and of every descendant that has
  // no persistent pre-run of its own (the nearest one wins).
  RunFunc persistent_pre_run;
  CompleteFunc valid_args_function;

  // Adds a child and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  // Adds a child built on first use, which saves a start the building of a
  // group it does not run. `stub` holds what this command's help, error
  // suggestions and completion list of the child: its use line, aliases,
  // short help and hidden flag. `build` makes the whole command, which must
  // agree with the stub on those (a mismatch is a programming error that
  // aborts with a message naming the command); it runs when a command line
  // names the child or when code walks into it (Commands, FindChild).
  void AddLazyCommand(std::unique_ptr<Command> stub,
                      std::function<std::unique_ptr<Command>()> build);
  // The children, each built.
  const std::vector<std::unique_ptr<Command>>& Commands() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;
  bool HasParent() const { return parent_ != nullptr; }
  bool HasSubCommands() const { return !children_.empty(); }
  bool Runnable() const { return static_cast<bool>(run); }
  // The first word of `use`.
  std::string Name() const;
  // The names from the root down, separated by spaces ("wispen endpoint install").
  std::string CommandPath() const;
  // `use` with the parent path in front ("wispen docs --output <dir>").
  std::string UseLine() const;
  bool HasAlias(std::string_view name) const;
  // The child with that name or alias (hidden ones included), or null.
  Command* FindChild(std::string_view name) const;
  // Not hidden and not the generated help command.
  bool IsAvailableCommand() const;

  // Local flags apply to this command only; persistent flags also to its descendants.
  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }
  const FlagSet& Flags() const { return flags_; }
  const FlagSet& PersistentFlags() const { return persistent_flags_; }
  // The flag as this command sees it: local, own persistent, then inherited; or null.
  Flag* LookupFlag(std::string_view name) const;
  // Persistent flags of the ancestors (nearest first, shadowed names skipped).
  std::vector<Flag*> InheritedFlags() const;
  // Local and own persistent flags.
  std::vector<Flag*> LocalFlags() const;
  // Marks a flag (local or persistent) as required; aborts if it does not exist.
  void MarkFlagRequired(std::string_view name);
  // When one of these flags is set, all must be / none of the others may be.
  void MarkFlagsRequiredTogether(std::vector<std::string> names);
  void MarkFlagsMutuallyExclusive(std::vector<std::string> names);
  // At least one of these flags must be set.
  void MarkFlagsOneRequired(std::vector<std::string> names);

  // Writers; an unset writer falls back to the parent's, then to the process's.
  void SetOut(Writer* out) { out_ = out; }
  void SetErr(Writer* err) { err_ = err; }
  // Standard input descriptor for terminal checks (-1 for none); inherited likewise.
  void SetIn(int fd) { in_fd_ = fd; }
  bool HasOwnOut() const { return out_ != nullptr; }
  Writer& OutOrStdout() const;
  // Where usage after an error goes: the set output, else standard error.
  Writer& OutOrStderr() const;
  Writer& ErrOrStderr() const;
  int InFd() const;

  // Adds what every tree has: the help flag on each command, the version flag
  // on a root with a version, and under a root with children the "help"
  // command and the hidden "__complete" / "__completeNoDesc" helpers. Runs on
  // the whole tree; calling it again changes nothing. Execute calls it.
  void InitDefaults();

  // The generated usage text and the full help (long or short help, then usage).
  std::string UsageString() const;
  std::string HelpString() const;

  // Runs the tree from this root with the given arguments (without the program
  // name). Errors are printed as "Error: " + message on the error writer unless
  // silenced, then the usage unless silenced; the error is returned either way.
  Status Execute(const std::vector<std::string>& args);
  // Like Execute, and also reports the command that ran or failed.
  Status ExecuteC(const std::vector<std::string>& args, Command** ran);
  // Reports `error` of this command as Execute reports a failed run: "Error: "
  // and the message on the error writer, then the usage, each unless this
  // command or the root silences it.
  void ReportFailure(const errors::Error& error) const;

  // Finds the command the arguments name, and the arguments left for it.
  Result<Command*> Find(const std::vector<std::string>& args, std::vector<std::string>* rest);

  // Shell completion scripts that call the hidden "__complete" helper.
  void GenBashCompletion(Writer& out) const;
  void GenZshCompletion(Writer& out) const;
  void GenFishCompletion(Writer& out, bool with_descriptions) const;
  void GenPowerShellCompletion(Writer& out, bool with_descriptions) const;

  // One markdown file per available command under `dir` (which must exist),
  // named after the command path with "_" for spaces ("wispen_docs.md").
  Status GenMarkdownTree(const std::string& dir) const;
  // The markdown page of this command.
  std::string GenMarkdown() const;

 private:
  friend struct CommandAccess;
  Status ExecuteOne(const std::vector<std::string>& args);
  Status ParseFlags(const std::vector<std::string>& args, std::vector<std::string>* positional);
  Status ValidateRequiredFlags() const;
  Status ValidateFlagGroups() const;
  Flag* LookupShortFlag(char shorthand) const;
  Completions Complete(const std::vector<std::string>& args);

  // Builds the lazily added child at `index` in place, if it is not built yet.
  void BuildChild(size_t index) const;

  Command* parent_ = nullptr;
  // Lazily added children stand here as stubs until they are built.
  mutable std::vector<std::unique_ptr<Command>> children_;
  // Set on a stub: makes the command that replaces it.
  std::function<std::unique_ptr<Command>()> build_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  std::vector<std::string> required_flags_;
  std::vector<std::vector<std::string>> together_groups_;
  std::vector<std::vector<std::string>> exclusive_groups_;
  std::vector<std::vector<std::string>> one_required_groups_;
  Writer* out_ = nullptr;
  Writer* err_ = nullptr;
  int in_fd_ = -2;  // -2: inherit
  bool is_help_command_ = false;
  bool defaults_added_ = false;
};

}  // namespace wispen::cli
