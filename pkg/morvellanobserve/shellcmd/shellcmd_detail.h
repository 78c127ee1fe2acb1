// Internals of shell command analysis shared by its files and tests: the
// option grammar, program names and wrappers, word reading and the walk.
#pragma once

#include <algorithm>
#include <cctype>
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

// ---- File writes ----

// One write as the analysis keeps it.
struct Write {
  FileEffect effect;
  bool exact = false;      // every word of the path has a known value
  bool redirect = false;   // from a redirection of the command
  bool to_stdout = false;  // that redirection carries standard output
};

// Every write of a command: its redirections, then its program's writes.
std::vector<Write> Writes(const Command& cmd);
// The write of one redirection, if it writes a file.
std::optional<Write> RedirectTarget(const Redirect& r);
// The writes the program and its arguments imply.
std::vector<Write> CommandWrites(const Command& cmd);
// One write per word that names a file.
std::vector<Write> WritesOf(std::span<const Word> words, std::string_view op);

// The split of a copy-like command's operands.
struct CopySplit {
  std::vector<Word> sources;
  Word target;
  bool into_dir = false;
  bool parents = false;
  bool ok = false;
};
CopySplit CopyOperands(std::string_view program, std::span<const Word> words);
std::vector<Write> CopyWrites(std::string_view program, std::span<const Word> words);

// The files an in-place sed or perl names, and whether it edits in place.
struct ScriptFilesResult {
  std::vector<Word> files;
  bool in_place = false;
};
ScriptFilesResult ScriptFiles(std::string_view program, std::span<const Word> words);

bool NamesFile(std::string_view path);
bool WrittenAsDirectory(const Word& word);
// Lexical join of two slash-separated paths, cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);
// The last element of a path (trailing slashes removed).
std::string_view LastElement(std::string_view path);

// The option table of a program that writes files; the empty table for any
// other.
const OptionTable& WriteTable(std::string_view program);

// ---- Download and extraction targets ----

// The directory an archive or clone lands in, ending in "/".
std::optional<std::string> IntoDirectory(std::string_view program, std::span<const Word> words);
std::optional<Word> TarExtractDirectory(std::span<const Word> words);
std::optional<Word> UnzipDirectory(std::span<const Word> words);
std::optional<Word> CloneDirectory(std::span<const Word> operands);
std::optional<Write> OutputFile(const Word& word, const Word* dir);
std::vector<Write> OutputFiles(std::span<const Word> words, const Word* dir);
std::optional<Word> UrlFileName(const Word& word);
std::vector<Write> CurlOutputs(std::span<const Word> words);
std::vector<Write> WgetOutputs(std::span<const Word> words);
std::vector<Write> DdOutput(std::span<const Word> words);
std::vector<Write> CopiedHere(std::string_view program, std::span<const Word> words);
const OptionTable& TarTable();
const OptionTable& CloneTable();

// ---- HTTP client arguments ----

enum class SendKind : uint8_t { kData, kUrlEncoded, kForm, kRaw, kUpload };

struct CurlSend {
  SendKind kind = SendKind::kData;
  Word value;
  int index = 0;  // among the words after the program
};

struct CurlRequest {
  std::vector<CurlSend> sends;
  std::vector<Word> outputs;
  std::vector<Word> urls;
  std::optional<Word> output_dir;
  bool remote_name = false;
};
CurlRequest ReadCurl(std::span<const Word> words);

struct WgetPost {
  bool file = false;
  Word value;
  int index = 0;
};

struct WgetRequest {
  std::vector<WgetPost> posts;
  std::optional<Word> output;
  std::optional<Word> directory_prefix;
  std::vector<Word> urls;
  bool plain_download = true;
};
WgetRequest ReadWget(std::span<const Word> words);

// What a program reads directly: the paths, and for HTTP clients the Argv
// positions of the words that carry inline data.
struct Inputs {
  std::vector<std::string> paths;
  bool data_only = false;
  std::vector<int> data_positions;
};
Inputs CurlInputs(std::span<const Word> words, int first);
Inputs WgetInputs(std::span<const Word> words, int first);
Inputs HttpieInputs(std::span<const Word> words, int first);
// The path a curl form-field value names, or empty.
std::string FormFile(std::string_view text);

// ---- File reads by program ----

// One row of the read table.
struct Reader {
  OptionTable table;
  std::vector<std::string> script;  // when none is given, the first operand is a script
  // The operands the row reads.
  std::vector<Word> Files(std::span<const Word> words) const;
};
// The read-table row of a program, or null.
const Reader* ReaderOf(std::string_view program);

// What a command reads directly (by its resolved program).
Inputs CommandInputs(const Command& cmd);
// The same from a program name, its words and the Argv position of the first.
Inputs ProgramInputs(std::string_view program, std::span<const Word> words, int first);

// tar's old-style bundle: its letters, the values of its value letters (in
// order) and the number of words it takes; ok is false when the words run
// out. present is false when the first word is not a bundle.
struct TarBundle {
  bool present = false;
  bool ok = true;
  std::string letters;
  std::vector<std::pair<char, Word>> values;
  size_t taken = 0;  // words taken, the bundle itself included
};
TarBundle ReadTarBundle(std::span<const Word> words);

std::vector<std::string> TarFiles(std::span<const Word> words);
std::vector<std::string> ZipFiles(std::span<const Word> words);
std::vector<std::string> JqFiles(std::span<const Word> words);
std::vector<std::string> SocatFiles(std::span<const Word> words);
// The openssl subcommand the first word names ("" when none or unknown).
std::string OpensslSubcommand(std::span<const Word> words);
std::vector<std::string> OpensslFiles(std::span<const Word> words);
std::vector<Word> WithoutAssignments(std::span<const Word> words);
bool RemotePath(std::string_view text);
bool IsOption(const Word& word);

// The files each command opens itself, as reads with Via "direct" (only
// files, each path once); empty when no command reads any.
std::vector<std::vector<FileRead>> DirectReads(std::span<const Command> commands);

// ---- Directories, pipelines and spans ----

// A region of the text [start, end).
struct Region {
  int start = 0, end = 0;
};

// Gives every command its working directory from the cd, pushd and popd
// before it; `isolated` are the regions a change cannot leave.
void Directories(std::vector<Command>& commands, std::span<const Region> isolated);
// The directory a cd or pushd moves to, or empty when it is not known.
std::string ChangesInto(const Command& cmd);
// Whether commands of a script this command hands on start in its directory.
bool InheritsDir(const Command& cmd);

struct PipelineIndex {
  std::span<const Command> commands;
  std::vector<int> order;       // command indexes by (Pipeline, Stage, list order)
  std::vector<int> first, end;  // per command: its pipeline's run in `order`

  // Positions in `order` of stage s of command c's pipeline.
  std::pair<int, int> StageRange(int c, int s) const;
  // The commands of earlier and of later stages of command c's pipeline.
  std::pair<std::vector<int>, std::vector<int>> EarlierLater(int c) const;
};
PipelineIndex IndexPipelines(std::span<const Command> commands);
// Fills EarlierStages and LaterStages when any command has a neighbour.
void StageLists(const PipelineIndex& index, Analysis& out);

// Own piece of every command of the line ({0, 0} for commands of handed-on
// scripts).
std::vector<Region> OwnPieces(std::span<const Command> commands, const PipelineIndex& index);
bool TakesVariable(const Command& cmd);
std::vector<std::string> Spans(std::span<const Command> commands,
                               std::span<const std::vector<FileEffect>> file_writes,
                               const PipelineIndex& index);
std::string SpanText(std::span<const Command> commands, std::string_view text,
                     std::span<const Region> pieces);

// ---- Scripts handed on ----

// Index of the first word naming a POSIX shell / PowerShell, or -1.
int ShellWord(const Command& cmd);
int PowerShellWord(const Command& cmd);

struct ScriptFound {
  std::string text;
  int zero = -1;            // index of the word that becomes "$0", -1 for none
  bool found = false;       // a -c (or PowerShell) script was found
  bool from_stdin = false;  // the shell reads its script from standard input
  bool unknown = false;     // a script is given but its text is not known
};
ScriptFound ScriptScan(const Command& cmd);
// The -c / PowerShell script, or the here-document a shell reads.
ScriptFound Script(const Command& cmd);
std::optional<std::string> PowershellScript(const Command& cmd, bool* unknown = nullptr);
// What a command evidently prints.
std::optional<std::string> Printed(const Command& cmd);
std::optional<std::string> PrintfOutput(std::string_view format, std::span<const Word> args);
// The escape table applied once, left to right.
std::string Unescape(std::string_view text);
std::optional<std::string> JoinWords(std::span<const Word> words, bool as_written);
bool MayHandOn(const Command& cmd);
// The expanded list with every handed-on command after its carrier, and
// false when a limit was passed.
std::pair<std::vector<Command>, bool> WithScripts(const std::vector<Command>& list, int depth);

// ---- Inline scripts of other languages ----

struct Language;
// The language of an interpreter program, or null.
const Language* ScriptLanguage(std::string_view program);
struct InlineFound {
  std::string script;
  bool from_stdin = false;
};
InlineFound InlineScript(const Language& lang, const Command& cmd, std::span<const Word> words);
struct ScriptCommandsResult {
  std::vector<std::string> commands;
  bool unknown = false;  // a call runs a command that is not literal
};
ScriptCommandsResult ScriptCommands(const Language& lang, std::string_view script);
struct ScriptRun {
  std::string text;
  bool from_stdin = false;
  bool found = false;
  bool unknown = false;
};
ScriptRun ScriptRuns(const Command& cmd);
std::string ShellQuote(std::string_view text);
struct ScriptReadsResult {
  std::vector<std::string> opened;  // in the order met, repeats kept
  std::vector<std::string> sent;    // each once, every one also opened
};
ScriptReadsResult ScriptReads(const Language& lang, std::string_view script);
// The files a command's inline script opens, each once, Via "direct",
// Sent for those the script sends over the network.
std::vector<FileRead> InlineReads(const Command& cmd);

// ---- Data flow, sockets and package installs ----

// The files each command takes in: its own reads, what reaches its
// standard input, what substitutions and variables bring into its words,
// and what earlier commands wrote into the files it reads. Parallel to
// `commands`; empty when no command reads anything. Past kMaxFileReads
// reads in all, no more are recorded and `over` is set.
std::vector<std::vector<FileRead>> FileReads(std::span<const Command> commands,
                                            std::span<const std::vector<Write>> writes,
                                            const PipelineIndex& index, bool* over = nullptr);

// "/dev/tcp/" or "/dev/udp/" followed by at least one byte.
bool IsSocketPath(std::string_view text);
// The sockets each command reaches; empty when none does.
std::vector<std::vector<SocketRedirect>> SocketRedirects(std::span<const Command> commands);

// The packages a command installs by name.
std::vector<PackageInstall> PackageInstalls(const Command& cmd);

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

inline bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

inline bool KnownIs(const Word& w, std::string_view text) { return w.Known && w.Text == text; }

}  // namespace wispen::morvellanobserve::shellcmd::detail
