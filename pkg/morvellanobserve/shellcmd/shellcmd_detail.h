// Internals of shell command analysis shared by its files and tests: the
// option grammar, program names and wrappers, word reading and the walk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/shell/ast.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd.h"

namespace wispen::morvellanobserve::shellcmd::detail {

// ---- Option grammar ----

// A set of options: letters (one byte each, no dash) and long names (with
// their two dashes).
struct OptionSpec {
  std::string shorts;
  std::vector<std::string> longs;

  // A one-byte name is looked up among the letters, a longer one among the
  // long names, exactly.
  bool Has(std::string_view name) const;
};

// How one program's options are read.
struct OptionTable {
  OptionSpec values;               // options that take a value
  OptionSpec flags;                // options whose presence callers ask about
  std::vector<std::string> longs;  // every long option, for abbreviations

  struct Result {
    std::vector<Word> operands;
    std::map<std::string, Word, std::less<>> values;
    std::map<std::string, bool, std::less<>> flags;

    // The value of an option ("t", "--target-directory"); an empty word
    // when absent.
    const Word& Value(std::string_view key) const;
    bool HasValue(std::string_view key) const;
    bool Flag(std::string_view key) const;
  };

  // Splits `words` (the words after the program name) into operands, option
  // values and flags. An ambiguous long abbreviation gives an empty result.
  Result Parse(std::span<const Word> words) const;
};

// Expands an abbreviated long option against `names`; ok is false when the
// abbreviation is ambiguous. An unknown name comes back as written.
std::pair<std::string, bool> LongOption(std::span<const std::string> names, std::string_view name);

// Position of the first letter of a cluster that takes a value, or -1.
int ValueLetter(std::string_view text, bool known, std::string_view letters);

// Where the letters of a cluster end.
int ClusterEnd(std::string_view text, bool known, int value_index);

// ---- Program names and wrappers ----

// Drops a final ".bat", ".cmd" or ".exe" (any case) unless the last "." is
// the name's first byte.
std::string WithoutWindowsSuffix(std::string_view name);

// The program name a word gives, possibly empty.
std::string CommandBase(const Word& word);

// The canonical name of a program (gtar -> tar, ...), or the name itself.
std::string_view Alias(std::string_view name);

struct WrapperSpec {
  OptionSpec values;
  OptionSpec elsewhere;       // outcome 1
  OptionSpec no_program;      // outcome 2
  OptionSpec something_else;  // outcome 3
  bool assignments = false;
  int operands = 0;
};

// The wrapper that the first of `words` names, and how many words it takes
// itself; null when it is not a wrapper.
std::pair<const WrapperSpec*, size_t> WrapperOf(std::span<const Word> words);

// The number of option words after a wrapper, and the outcome they give.
std::pair<size_t, Outcome> ScanOptions(std::span<const Word> words, const WrapperSpec& spec);

// The number of leading NAME=VALUE words.
size_t Assignments(std::span<const Word> words);

// The index of the program word in `argv` and the outcome.
std::pair<size_t, Outcome> Unwrap(std::span<const Word> argv);

// Fills the program record of a new command.
void Resolve(Command& cmd);

// ---- Words ----

// One part of a word to read: a node of the tree, or literal text that brace
// expansion produced (unquoted, as written).
struct PartRef {
  const shell::Node* node = nullptr;
  std::string_view lit;
};

// The text between a node's offsets; empty when they do not fit the text.
std::string_view RawOf(std::string_view text, const shell::Node* node);

// (Unquoted, known) of a word's parts.
std::pair<std::string, bool> Unquote(std::string_view text, std::span<const PartRef> parts);

// One syntax word read into a Word.
Word ReadWord(std::string_view text, const shell::Word* word);

// ---- Redirections ----

// True when the redirection sends the command's standard output.
bool OfStdout(const Redirect& r);
// The last input redirection of descriptor 0 and its index; index -1 for none.
std::pair<const Redirect*, int> StdinRedirect(const Command& cmd);
// "-" or decimal digits, optionally followed by "-".
bool IsDescriptor(std::string_view s);
// False for "", "-" and device paths other than under /dev/shm/.
bool IsFile(std::string_view path);
// Lexical cleaning of a slash-separated path ("a/./b/../c" -> "a/c").
std::string CleanPath(std::string_view path);

// ---- Reading ----

struct ParseOutcome {
  std::vector<Command> commands;
  std::optional<Error> error;
  bool incomplete = false;  // the parser's own error said the input ended early
};

// The parse with prefix re-parses, sharing `counter` (words produced by
// brace expansion so far at this analysis level). With `max_commands`, a
// walk that would make more commands stops early and gives every command
// it made plus one, so the caller can refuse the line without building all.
ParseOutcome ParseText(std::string_view text, uint64_t& counter, size_t max_commands = SIZE_MAX);

// The walk of one syntax tree into commands. Fails only with
// ErrTooManyWords.
Result<std::vector<Command>> WalkTree(std::string_view text, const shell::File& file,
                                      uint64_t& counter, size_t max_commands = SIZE_MAX);

}  // namespace wispen::morvellanobserve::shellcmd::detail
