// Shell command analysis: reads one captured command line as bash and lists
// every command it would run (program after wrappers, arguments, environment
// assignments, redirections) without running or reading anything. Pure
// functions over a string; built on lib/shell, never on the file system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::morvellanobserve::shellcmd {

// The error of a parse whose brace expansions pass their limits.
inline constexpr errors::Sentinel ErrTooManyWords{
    "shellcmd: brace expansions produce too many words to read"};

// Limits of one analysis.
inline constexpr size_t kMaxLineBytes = 4096;
inline constexpr int kMaxPrefixParses = 32;
inline constexpr uint64_t kMaxBraceWords = 1024;
inline constexpr size_t kMaxCommands = 256;
inline constexpr size_t kMaxArgWords = 4096;
inline constexpr size_t kMaxScriptBytes = 16384;
inline constexpr int kMaxScriptDepth = 3;
// File reads recorded over all commands of one line: a short line can make
// every one of 256 commands take in thousands of files, so the data flow
// stops recording there (and the analysis is Incomplete).
inline constexpr size_t kMaxFileReads = 65536;

// One word of a command.
struct Word {
  // The value when `Known`, else empty.
  std::string Text;
  // The word exactly as written (quotes, escapes and expansions included).
  std::string Raw;
  // True when the value depends on nothing outside the text: no expansion,
  // substitution, extended glob, leading tilde, unquoted glob character or
  // dollar quoting.
  bool Known = false;
  // The word with quotes removed and escapes resolved, expansions kept as
  // written ("$HOME/x" for "$HOME/x" in double quotes).
  std::string Unquoted;
};

// One assignment in front of a command (`A=1 cmd`).
struct Assign {
  std::string Name;
  Word Value;
};

// One redirection.
struct Redirect {
  std::string Op;    // the operator as written: ">", ">>", "<", "<<", "&>", ">&", ...
  std::string Fd;    // the descriptor written before it, or empty
  Word Target;       // the word after it; for a here-document its delimiter
  std::string Body;  // a here-document's body as written, without its closing line
};

namespace detail {

// Where a word reference stands in its command.
enum class RefPlace : uint8_t {
  kArg = 0,        // index into Argv
  kRedirect = 1,   // index into Redirects
  kEnv = 2,        // index into Env
  kDeclared = 3,   // a variable of an earlier declaration attached to the command
  kDeclValue = 4,  // a variable or substitution in that declaration's value
};

// A variable or a substitution that one of a command's words uses.
struct WordRef {
  RefPlace place = RefPlace::kArg;
  int index = 0;
  uint32_t subst = 0;  // substitution identifier, 0 for a variable
  std::string name;    // the variable's name, empty for a substitution
  bool exported = false;
  bool bare = false;
};

// How a command's program was found.
enum class Outcome : uint8_t {
  kFound = 0,          // the program word was found
  kElsewhere = 1,      // a wrapper option runs it in another directory, root or login
  kNoProgram = 2,      // a wrapper option runs no program (listing, help, version)
  kSomethingElse = 3,  // a wrapper option does something other than run it
};

// What a command hands on to be run (set only when the hand-on gave at
// least one nested command).
struct HandOff {
  uint8_t how = 0;  // 0 nothing; 1 runs the text as its own work; 2 an inline script runs it
  bool from_stdin = false;  // the text came from its own standard input
  bool read = false;        // the whole handed-on text was read
  uint32_t zero = 0;        // 1 + index in Argv of the word that becomes "$0"; 0 for none
};

struct Program {
  size_t at = 0;  // index in Argv of the program word (may equal its size)
  Outcome how = Outcome::kFound;
  std::string name;     // the program's bare name, empty when unknown
  std::string program;  // `name` through the alias table
};

}  // namespace detail

// One file a command changes.
struct FileEffect {
  std::string Path;
  std::string Op;  // "write", "append", "delete", "truncate", "move_from", ...
};

// One command the line would run.
struct Command {
  std::vector<Assign> Env;
  std::vector<Word> Argv;
  std::vector<Redirect> Redirects;
  // Byte offset of the statement in the text it was read from.
  int Offset = 0;
  // The pipeline it belongs to (from 1) and its stage in it (from 0).
  int Pipeline = 0;
  int Stage = 0;
  // Inside a command or process substitution.
  bool Nested = false;
  // Read from a script another command hands on.
  bool InScript = false;
  // A cd, pushd or popd was read before it.
  bool AfterCD = false;
  // The directory it runs in, when a directory change before it is known.
  std::string Dir;
  // The command hands a command line on that cannot be read from the line
  // itself (`bash -c "$CMD"`, `curl ... | sh`, `eval "$x"`, an encoded
  // PowerShell command, an inline-script call with a computed command), so
  // what it runs is unknown.
  bool HandOnUnknown = false;

  // The program's bare name; empty when it is not known.
  const std::string& Name() const { return unwrapped.name; }
  // Argv from the program word on; empty when a wrapper option leaves the
  // program undetermined.
  std::vector<Word> Unwrapped() const;
  // The texts of the words after the program word, one per line (a newline
  // inside a word becomes a space; an unknown word gives an empty line);
  // empty when the program is not known.
  std::string ArgsText() const;
  // The files the command evidently writes: its writes whose paths are
  // fully known, in order.
  std::vector<FileEffect> FileEffects() const;
  // The command line a carrier (xargs, find -exec, ssh, docker exec, su,
  // eval, watch, trap, or a wrapper that runs the program elsewhere) runs.
  std::optional<std::string> Carried() const;
  // True when the command hands a command line on and that line was read
  // to its end, so its commands follow it in the list.
  bool RunsRead() const { return handed.read; }
  // The text the command's own input redirection supplies: a here-document
  // body or a here-string.
  std::optional<std::string> HereInput() const;

  // State the analysis keeps for its later passes; only this package reads it.
  bool dir_set = false;
  uint32_t within = 0;  // innermost substitution's identifier, 0 for none
  uint32_t outer = 0;   // 1 + index of the innermost redirected compound command
  std::vector<detail::WordRef> refs;
  int exec_end = 0;    // end of the innermost subshell or substitution around it
  uint32_t shell = 0;  // 1 + index of the command that handed on its script
  detail::HandOff handed;
  detail::Program unwrapped;
  std::shared_ptr<const std::string> source;  // the text it was read from
  int end = 0;                                // offset just past its own text
  std::vector<std::pair<int, int>> hdocs;     // (body offset, index in Redirects)
  int scope_start = 0, scope_end = 0;         // outermost loop or function scope
};

// One file a command takes in.
struct FileRead {
  std::string Path;
  std::string Via;  // "direct", "stdin" or "argument"
  bool Sent = false;
};

// One network socket a command redirects to.
struct SocketRedirect {
  std::string Path;
  std::string Op;  // "write", "read" or "readwrite"
};

// One package a command installs.
struct PackageInstall {
  std::string Ecosystem, Spec, Name, Version, Source, Registry;
};

// The result of Read. Per-command lists are parallel to Commands. FileEffects,
// FileWrites and Spans always hold one entry per command; the other
// per-command lists are empty as a whole or hold one entry per command.
struct Analysis {
  std::vector<Command> Commands;
  // The analysis does not cover the whole line: it was cut, did not parse,
  // or passed a limit.
  bool Incomplete = false;
  std::vector<std::vector<FileRead>> FileReads;
  std::vector<std::vector<SocketRedirect>> SocketRedirects;
  std::vector<std::vector<PackageInstall>> PackageInstalls;
  std::vector<std::vector<FileEffect>> FileEffects;  // the exact writes
  std::vector<std::vector<FileEffect>> FileWrites;   // every write
  std::vector<std::string> Spans;
  std::vector<std::vector<int>> EarlierStages;
  std::vector<std::vector<int>> LaterStages;
};

// Reads one command line exactly as an agent ran it. Never fails: problems
// show as Incomplete and missing entries. Lines longer than 4096 bytes are
// cut back to the start of a UTF-8 character; an incomplete line gives the
// commands of its longest readable prefix; more than 256 commands or 4096
// argument words give no commands.
Analysis Read(std::string_view line);

// The commands of a line and the parse error, if any. No limits. On an
// incomplete line the commands of the longest readable prefix come back
// together with the parser's error; passing the brace-expansion limit gives
// no commands and ErrTooManyWords.
struct ParseResult {
  std::vector<Command> commands;
  std::optional<Error> error;
};
ParseResult Parse(std::string_view line);

// Whether an argument vector about to be run (program first) is a package
// manager command that installs packages, by name or from a manifest or
// lockfile ("npm ci", "uv sync"). Wrappers such as sudo, env or timeout in
// front are looked through; a wrapper option that leaves the program in
// doubt, or anything not recognised, gives false. Runs and reads nothing.
bool InstallCommand(std::span<const std::string> argv);

// The last element of a path, without a final ".bat", ".cmd" or ".exe".
std::string ProgramName(std::string_view path);

}  // namespace wispen::morvellanobserve::shellcmd
