// Handoff briefs: a redacted Markdown summary of one session (first and latest
// request, last agent message, changed files, recent commands and a capped
// tail of steps), at most 49,152 bytes, written owner-only into the handoff
// folder. Reads no runtime files and nothing from the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handoff/session.h"

namespace wispen::handoff {

inline constexpr size_t kMaxBriefBytes = 49152;

struct FileChange {
  std::string Path;
  std::vector<std::string> Operations;  // "created", "modified", each once
  int64_t Count = 0;
};

struct CommandRun {
  std::string Command;
  std::optional<int64_t> ExitCode;
};

struct TailEntry {
  std::string Kind;  // "user", "assistant", "command", "file", "tool failure", "mcp"
  std::string At;
  std::string Head;
  std::string Body;
};

struct Brief {
  handoff::Session Session;
  std::string From;  // "session_store" or "runtime_log"
  Time GeneratedAt;
  std::string FirstPrompt;
  std::string LastPrompt;
  std::string LastAgentMessage;
  std::string Branch;
  std::vector<FileChange> Files;
  std::vector<CommandRun> Commands;
  std::vector<TailEntry> Tail;
  int64_t PromptCount = 0;
  int64_t AgentMessageCount = 0;
  int64_t CommandCount = 0;
  int64_t ToolFailureCount = 0;
};

// Builds the brief from the events, each sanitised (secrets redacted, texts
// cut) first. Never fails.
Brief BuildBrief(const Session& session, const std::vector<morvellanobserve::Event>& events,
                 std::string from, std::chrono::system_clock::time_point now);

// The Markdown text, at most 49,152 bytes: the oldest shown steps are dropped
// until it fits, and a text still too long is cut on a character boundary.
std::string Render(const Brief& brief);

// "<harness>-<id>-<YYYYMMDDTHHMMSS.mmm>Z.md" with harness and id made safe for
// a file name.
std::string BriefFileName(const Session& session, const Time& at);

// Writes the brief into `dir` under BriefFileName; returns the path also when
// writing fails.
struct WriteResult {
  std::string path;
  Status status;
};
WriteResult WriteBrief(const std::string& dir, const Brief& brief);

// Writes the rendered brief to exactly `path`: the folder is created and set
// to 0700, the file created exclusively with mode 0600 (an existing file is
// refused and left alone); a failed write removes the partial file.
Status WriteBriefAt(const std::string& path, const Brief& brief);

namespace detail {
std::string render(const Brief& brief, size_t first_shown, size_t omitted);
std::string inlineText(std::string_view text);
std::string code(std::string_view text);
std::string clip(std::string_view text, size_t limit);
std::string truncateBytes(std::string_view text, size_t limit);
std::string briefTime(std::string_view timestamp);
std::string exitSuffix(const std::optional<int64_t>& code);
void fenced(std::string& out, std::string_view text);
std::string safeName(std::string_view text, size_t max_chars, std::string_view empty);
}  // namespace detail

}  // namespace wispen::handoff
