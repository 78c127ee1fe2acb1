// Reading a command line: the byte cut, the parse with prefix re-parses of
// an incomplete line, the limits, and the Analysis record.
#include "lib/shell/parser.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"

namespace wispen::morvellanobserve::shellcmd {
namespace detail {
namespace {

struct BashTree {
  std::unique_ptr<shell::File> file;
  std::optional<shell::SyntaxError> error;
};

BashTree ParseBash(std::string_view text) {
  shell::ParseResult r = shell::Parse(text);
  return {std::move(r.file), std::move(r.error)};
}

// Walk of a tree that parsed; the commands come with `first_error` (the
// error that made us read a prefix), or with the walk's own error.
ParseOutcome WalkParsed(std::string_view text, const shell::File& file, uint64_t& counter,
                        size_t max_commands, std::optional<Error> first_error, bool incomplete) {
  ParseOutcome out;
  auto walked = WalkTree(text, file, counter, max_commands);
  if (!walked) {
    out.error = walked.error();
    out.incomplete = incomplete;
    return out;
  }
  out.commands = std::move(*walked);
  out.error = std::move(first_error);
  out.incomplete = incomplete;
  return out;
}

}  // namespace

ParseOutcome ParseText(std::string_view text, uint64_t& counter, size_t max_commands) {
  BashTree tree = ParseBash(text);
  if (!tree.error) return WalkParsed(text, *tree.file, counter, max_commands, std::nullopt, false);
  Error first(tree.error->message);
  bool first_incomplete = tree.error->incomplete;
  shell::SyntaxError current = *tree.error;
  size_t length = text.size();
  for (int attempt = 0; attempt < kMaxPrefixParses; ++attempt) {
    if (!current.incomplete) break;
    size_t offset = current.offset;
    if (offset >= length) break;
    std::string_view prefix = text.substr(0, offset);
    BashTree again = ParseBash(prefix);
    if (!again.error) {
      return WalkParsed(prefix, *again.file, counter, max_commands, first, first_incomplete);
    }
    current = *again.error;
    length = offset;
  }
  ParseOutcome out;
  out.error = first;
  out.incomplete = first_incomplete;
  return out;
}

}  // namespace detail

ParseResult Parse(std::string_view line) {
  uint64_t counter = 0;
  detail::ParseOutcome r = detail::ParseText(line, counter);
  return {std::move(r.commands), std::move(r.error)};
}

Analysis Read(std::string_view line) {
  Analysis out;
  if (line.empty()) return out;
  bool cut = false;
  if (line.size() > kMaxLineBytes) {
    size_t k = kMaxLineBytes;
    while (k > 0 && (static_cast<unsigned char>(line[k]) & 0xC0) == 0x80) --k;
    line = line.substr(0, k);
    cut = true;
  }
  uint64_t counter = 0;
  detail::ParseOutcome parsed = detail::ParseText(line, counter, kMaxCommands);
  out.Incomplete = parsed.error.has_value() || cut;
  if (parsed.commands.empty()) return out;
  // Scripts handed on to shells, carriers and inline scripts join the list
  // right after their carriers; passing a limit gives no commands.
  auto [expanded, within] = detail::WithScripts(parsed.commands, kMaxScriptDepth);
  if (!within) {
    out.Incomplete = true;
    return out;
  }
  out.Commands = std::move(expanded);
  const std::vector<Command>& commands = out.Commands;
  size_t n = commands.size();
  std::vector<std::vector<detail::Write>> writes(n);
  for (size_t i = 0; i < n; ++i) writes[i] = detail::Writes(commands[i]);
  detail::PipelineIndex index = detail::IndexPipelines(commands);
  bool over = false;
  out.FileReads = detail::FileReads(commands, writes, index, &over);
  if (over) out.Incomplete = true;
  out.SocketRedirects = detail::SocketRedirects(commands);
  for (size_t i = 0; i < n; ++i) {
    std::vector<PackageInstall> installs = detail::PackageInstalls(commands[i]);
    if (installs.empty()) continue;
    if (out.PackageInstalls.empty()) out.PackageInstalls.assign(n, {});
    out.PackageInstalls[i] = std::move(installs);
  }
  out.FileWrites.assign(n, {});
  out.FileEffects.assign(n, {});
  for (size_t i = 0; i < n; ++i) {
    for (detail::Write& w : writes[i]) {
      out.FileWrites[i].push_back(w.effect);
      if (w.exact) out.FileEffects[i].push_back(std::move(w.effect));
    }
  }
  out.Spans = detail::Spans(commands, out.FileWrites, index);
  detail::StageLists(index, out);
  return out;
}

}  // namespace wispen::morvellanobserve::shellcmd
