// Git commit linking: runs the outside `git` program, opens repositories,
// resolves commits and the files they changed, and (in the headers beside
// this one) reads which agent sessions wrote those files, keeps the links in
// git notes under refs/notes/wispen and shares them with remotes. Nothing
// here reads git's files directly; every git call goes through `Git`.
// Depends on lib layers, the event library and the shell-command analysis,
// never on cmd/.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gitlink/records.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::gitlink {

inline constexpr errors::Sentinel ErrNotRepository{"not a git repository"};
// The identity of a `GitError`'s message layer; test with IsGitError.
inline constexpr errors::Sentinel ErrGitFailed{"git failed"};

// The key under which a context carries a spawn counter
// (std::shared_ptr<std::atomic<int64_t>>): every git process started under
// such a context adds one to it.
extern const char spawnCounterKey;
// `ctx` carrying `counter` under spawnCounterKey.
context::Context WithSpawnCounter(const context::Context& ctx,
                                  std::shared_ptr<std::atomic<int64_t>> counter);
// The counter `ctx` carries, or null.
std::atomic<int64_t>* SpawnCounter(const context::Context& ctx);

// How to run git for one repository; a plain value, copied freely.
struct Git {
  std::string Dir;  // passed with "-C"; empty means "."
  // When present, the child's whole environment; else it inherits this
  // process's environment.
  std::optional<std::vector<std::string>> Env;
  // Entries appended after the base environment (later entries win).
  std::vector<std::string> ExtraEnv;

  // Runs "git -C <Dir or .> -c log.showSignature=false <args>" with `input`
  // on standard input (empty when absent) and returns standard output with
  // every trailing carriage return and line feed removed. The child runs in
  // its own process group, which is killed as a whole when `ctx` ends, so a
  // credential helper or ssh child holding a pipe cannot keep the call
  // waiting. A failed start or a non-zero exit gives a GitError, except that
  // once `ctx` has ended its own error is returned unchanged.
  errors::Result<std::string> Run(const context::Context& ctx,
                                  std::optional<std::string_view> input,
                                  const std::vector<std::string>& args) const;
  // The same, with the output bytes untouched (NUL-separated output).
  errors::Result<std::string> run(const context::Context& ctx,
                                  std::optional<std::string_view> input,
                                  const std::vector<std::string>& args) const;
};

// What a failed git run reports.
struct GitError {
  std::string Args;     // the caller's arguments joined by blanks (no fixed prefix)
  std::string Message;  // git's standard error, trimmed; else the underlying error's text
  std::string Err;      // the underlying failure: "exit status N", a signal, a start error
};
// The error value of a run that exited with `exit_status`; its text is
// "git <args>: <message>" (the message "exit status N" when empty).
Error NewGitError(const std::vector<std::string>& args, std::string message, int exit_status);
// The GitError `err` is or wraps, if any.
std::optional<GitError> AsGitError(const Error& err);
bool IsGitError(const Error& err);

// One line fit for a short warning: for a GitError the first line of its
// message that is not empty and is no "hint:" or "To " line, with "fatal:",
// "error:" and "remote:" stripped once each (else the underlying error's
// text); for any other error its own text.
std::string ErrorSummary(const Error& err);

// An opened repository.
struct Repo {
  gitlink::Git Git;       // bound to Root, with the environment given to OpenRepo
  std::string Root;       // absolute, cleaned work-tree root
  std::string GitDir;     // absolute, cleaned git directory of this work tree
  std::string CommonDir;  // absolute, cleaned common git directory

  // The repository-relative path (forward slashes) of a path an agent
  // reported: absolute, relative to `working_directory` (which must then be
  // absolute) or a "file:" URI. Symbolic links in the root and in the
  // deepest existing parent are looked through. Nothing for a path outside
  // the work tree, the root itself, or anything under ".git".
  std::optional<std::string> RelPath(std::string_view path,
                                     std::string_view working_directory) const;
};

// Opens the repository around `dir` ("" means "."). Not a repository:
// ErrNotRepository as "not a git repository: <dir>"; a bare repository:
// "not a git repository (no work tree): <dir>". An ended context gives its
// own error.
errors::Result<Repo> OpenRepo(const context::Context& ctx, std::string_view dir,
                              std::optional<std::vector<std::string>> env,
                              std::vector<std::string> extra_env);

// The commit `revision` names ("HEAD" when empty), with its parents, its
// committer time and the committer time of its first parent (zero when that
// cannot be read).
errors::Result<Commit> ResolveCommit(const context::Context& ctx, const Git& git,
                                     std::string_view revision);

// The repository-relative paths the commit changed: for an ordinary commit
// with rename detection (both paths of a rename, no repeats; a root commit
// lists its files), for a merge the combined diff's paths (repeats kept).
errors::Result<std::vector<std::string>> ChangedFiles(const context::Context& ctx, const Git& git,
                                                      const Commit& commit);

// POSIX path helpers (exposed for the other files of this folder and tests).
namespace path {
// Lexical cleaning: repeated and trailing slashes, "." and ".." resolved;
// "" becomes ".".
std::string Clean(std::string_view p);
std::string Join(std::string_view a, std::string_view b);
std::string Dir(std::string_view p);
std::string Base(std::string_view p);
bool IsAbs(std::string_view p);
// The relative path from `base` to `target`, both absolute and clean;
// nothing when one is relative.
std::optional<std::string> Rel(std::string_view base, std::string_view target);
// Symbolic links resolved (the path must exist).
std::optional<std::string> EvalSymlinks(std::string_view p);
}  // namespace path

}  // namespace wispen::gitlink
