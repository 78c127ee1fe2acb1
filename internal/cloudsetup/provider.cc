// The provider-command conventions both storage setups share: commands are
// argument vectors run directly, shown with shellCommand, and judged by the
// output tests for "already exists" and "not found" so that running a setup
// again continues where it stopped.
#include <fmt/core.h>

#include "internal/cloudsetup/cloudsetup.h"
#include "internal/cloudsetup/cloudsetup_detail.h"
#include "lib/shell/quote.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/unicode/unicode.h"

namespace wispen::cloudsetup {

namespace {

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  const std::string lower = unicode::ToLower(text);
  for (std::string_view n : needles) {
    if (lower.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

providerRun runProviderCommand(const std::vector<std::string>& words, bool merge_stderr) {
  providerRun out;
  if (words.empty()) {
    out.status = errors::New("no command to run");
    return out;
  }
  auto program = sys::LookPath(words[0]);
  if (!program) {
    out.status = Error(
        fmt::format("exec: {}: executable file not found in $PATH", textquote::Quote(words[0])));
    return out;
  }
  sys::RunOptions o;
  o.argv = words;
  o.argv[0] = *program;
  o.stderr_to = merge_stderr ? sys::RunOptions::Stderr::kMerge : sys::RunOptions::Stderr::kCapture;
  sys::RunResult r = sys::RunProgram(o);
  out.output = std::move(r.output);
  out.error_output = std::move(r.error_output);
  if (!r.started()) {
    out.status = sys::ErrnoError(r.start_error, "fork/exec", *program);
  } else if (!r.Succeeded()) {
    out.status = r.TermSignal() != 0 ? Error(fmt::format("signal: {}", r.TermSignal()))
                                     : Error(fmt::format("exit status {}", r.ExitCode()));
  }
  return out;
}

bool isAlreadyExistsOutput(std::string_view output) {
  return ContainsAny(output, {"already exists", "already own it", "alreadyexists"});
}

bool isNotFoundOutput(std::string_view output) {
  return ContainsAny(output,
                     {"not found", "not_found", "does not exist", "matched no", "no urls matched",
                      "nosuchbucket", "nosuchentity", "status code: 404", "404"});
}

Error providerFailure(const std::vector<std::string>& words, const Error& cause,
                      std::string_view output) {
  return Error(fmt::format("{} failed: {}\n{}", shell::shellCommand(words), cause.Message(),
                           sys::TrimSpace(output)));
}

namespace detail {

const json::Value* FoldMember(const json::Value& object, std::string_view key) {
  if (const json::Value* v = object.Find(key)) return v;
  for (const auto& m : object.members()) {
    if (sys::EqualFold(m.key, key)) return &m.value;
  }
  return nullptr;
}

}  // namespace detail

}  // namespace wispen::cloudsetup
