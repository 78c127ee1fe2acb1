#include "internal/handoff/brief.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "internal/handoff/text.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/sanitize/sanitize_event.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

namespace wispen::handoff {

namespace fs = std::filesystem;
namespace morv = morvellanobserve;

namespace detail {

std::string exitSuffix(const std::optional<int64_t>& c) {
  return c ? fmt::format(" (exit {})", *c) : std::string();
}

std::string briefTime(std::string_view timestamp) {
  auto t = morv::ParseTimestamp(timestamp);
  if (!t) return std::string(timestamp);
  return FormatRFC3339(*t);
}

std::string inlineText(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto d = unicode::DecodeRune(text, i);
    char32_t r = d.rune;
    bool invalid = r == unicode::kReplacement && d.width == 1;
    if (!invalid && (r < 0x20 || r == 0x7F || r == 0x85 || r == 0x2028 || r == 0x2029)) {
      spaced.push_back(' ');
    } else {
      spaced.append(text.substr(i, static_cast<size_t>(d.width)));
    }
    i += static_cast<size_t>(d.width);
  }
  return oneLine(spaced);
}

std::string code(std::string_view text) {
  std::string t = inlineText(text);
  if (t.empty()) return t;
  size_t longest = 0, run = 0;
  for (char c : t) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string fence(longest + 1, '`');
  if (t.front() == '`' || t.back() == '`') return fence + " " + t + " " + fence;
  return fence + t + fence;
}

std::string clip(std::string_view text_in, size_t limit) {
  std::string_view text = TrimSpaceU(text_in);
  if (CharCount(text) <= limit) return std::string(text);
  std::string_view head = TrimRightSpaceU(text.substr(0, PrefixBytes(text, limit)));
  return std::string(head) + " [\u2026]";
}

std::string truncateBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Back to the first byte of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

void fenced(std::string& out, std::string_view text) {
  std::string fence = "```";
  while (text.find(fence) != std::string_view::npos) fence.push_back('`');
  out += fence;
  out += '\n';
  out += text;
  out += '\n';
  out += fence;
  out += "\n\n";
}

std::string safeName(std::string_view text, size_t max_chars, std::string_view empty) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto d = unicode::DecodeRune(text, i);
    char c = text[i];
    bool safe = d.width == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    out.push_back(safe ? c : '_');
    i += static_cast<size_t>(d.width);
  }
  size_t b = out.find_first_not_of('.');
  if (b == std::string::npos) {
    out.clear();
  } else {
    out = out.substr(b, out.find_last_not_of('.') - b + 1);
  }
  if (out.size() > max_chars) out.resize(max_chars);
  if (out.empty()) return std::string(empty);
  return out;
}

namespace {

void field(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("- {}: {}\n", label, value.empty() ? std::string_view("unknown") : value);
}

void quoted(std::string& out, std::string_view label, std::string_view text) {
  out += fmt::format("**{}**\n\n", label);
  std::string c = clip(text, 800);
  if (c.empty()) {
    out += "_None recorded._\n\n";
  } else {
    fenced(out, c);
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string render(const Brief& b, size_t first_shown, size_t omitted) {
  const handoff::Session& s = b.Session;
  const std::string label = RuntimeLabel(s.Harness);
  std::string out = "# Handoff brief\n\n";
  out += fmt::format(
      "Wispen wrote this brief from a {} session stored on this machine, so the session can be "
      "picked up again. ",
      inlineText(label));
  out +=
      "It is a summary, not the full transcript: long messages, command output and diffs are "
      "cut, secrets Wispen recognises are redacted, and nothing the runtime kept only in memory "
      "is here.";
  if (b.From == "runtime_log") {
    out +=
        " The runtime's own session file was not available, so this brief comes from Wispen's "
        "runtime log, which keeps less of each step.";
  }
  out += "\n\n## Source session\n\n";
  field(out, "Runtime", inlineText(label) + " (" + code(s.Harness) + ")");
  field(out, "Session", code(s.ID));
  if (!s.Title.empty()) field(out, "Title", inlineText(s.Title));
  field(out, "Directory", code(s.Directory));
  field(out, "Branch", code(b.Branch));
  if (!s.UpdatedAt.IsZero()) field(out, "Last activity", FormatRFC3339(s.UpdatedAt));
  if (!s.SourcePath.empty()) field(out, "Session file", code(s.SourcePath));
  field(out, "Brief written", FormatRFC3339(b.GeneratedAt));
  out += fmt::format(
      "- Activity: {} prompts, {} agent messages, {} commands, {} files changed, {} tool "
      "failures\n",
      b.PromptCount, b.AgentMessageCount, b.CommandCount, b.Files.size(), b.ToolFailureCount);

  out += "\n## Where it stood\n\n";
  quoted(out, "First request", b.FirstPrompt);
  if (b.LastPrompt != b.FirstPrompt) quoted(out, "Latest request", b.LastPrompt);
  quoted(out, "Last agent message", b.LastAgentMessage);

  if (!b.Files.empty()) {
    out += "## Files changed\n\n";
    size_t shown = std::min<size_t>(b.Files.size(), 40);
    for (size_t i = 0; i < shown; ++i) {
      const FileChange& f = b.Files[i];
      out += fmt::format("- {} ({}", code(f.Path), inlineText(Join(f.Operations, ", ")));
      if (f.Count > 1) out += fmt::format(", {} times", f.Count);
      out += ")\n";
    }
    if (b.Files.size() > 40) out += fmt::format("- \u2026and {} more\n", b.Files.size() - 40);
    out += "\n";
  }

  if (!b.Commands.empty()) {
    out += "## Recent commands\n\n";
    size_t start = b.Commands.size() > 12 ? b.Commands.size() - 12 : 0;
    for (size_t i = start; i < b.Commands.size(); ++i) {
      const CommandRun& c = b.Commands[i];
      out += fmt::format("- {}{}\n", code(clip(c.Command, 200)), exitSuffix(c.ExitCode));
    }
    out += "\n";
  }

  out += "## Recent activity\n\n";
  if (omitted > 0) out += fmt::format("_{} earlier steps are not shown._\n\n", omitted);
  if (first_shown >= b.Tail.size()) out += "_No activity was recorded._\n\n";
  for (size_t i = first_shown; i < b.Tail.size(); ++i) {
    const TailEntry& t = b.Tail[i];
    out += "### " + t.Kind;
    if (!t.Head.empty()) out += ": " + inlineText(clip(t.Head, 200));
    if (!t.At.empty()) out += " \u00b7 " + inlineText(t.At);
    out += "\n\n";
    std::string body = clip(t.Body, 1200);
    if (!body.empty()) fenced(out, body);
  }

  out += "## Before continuing\n\n";
  out +=
      "- The working tree may have changed since this session ended. Check `git status` and the "
      "files above before relying on them.\n";
  out +=
      "- Say what you understand the task to be, and confirm it with the user, before changing "
      "anything.\n";
  return out;
}

}  // namespace detail

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpaceU(s)); }

std::string compactValue(const json::Value& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return Trimmed(v.text());
  return json::Marshal(v);
}

std::string promptOf(const morv::Event& e) { return e.prompt ? Trimmed(e.prompt->text) : ""; }

std::string commandOf(const morv::Event& e) {
  if (e.command) {
    std::string c = Trimmed(e.command->command);
    if (!c.empty()) return c;
  }
  if (e.tool) return Trimmed(e.tool->command);
  return "";
}

std::string toolName(const morv::Event& e) {
  if (e.tool && !e.tool->name.empty()) return e.tool->name;
  if (e.gen_ai && e.gen_ai->tool && !e.gen_ai->tool->name.empty()) return e.gen_ai->tool->name;
  return "tool";
}

std::string mcpName(const morv::Event& e) {
  if (e.mcp && (!e.mcp->server.empty() || !e.mcp->tool.empty())) {
    std::string joined = e.mcp->server + " " + e.mcp->tool;
    size_t b = joined.find_first_not_of(' ');
    size_t en = joined.find_last_not_of(' ');
    return b == std::string::npos ? "" : joined.substr(b, en - b + 1);
  }
  return toolName(e);
}

const morv::GenAIToolCallInfo* toolCall(const morv::Event& e) {
  if (!e.gen_ai || !e.gen_ai->tool || !e.gen_ai->tool->call) return nullptr;
  return &*e.gen_ai->tool->call;
}

std::string toolArguments(const morv::Event& e) {
  const auto* c = toolCall(e);
  return c ? compactValue(c->arguments) : "";
}

std::string toolResult(const morv::Event& e) {
  if (const auto* c = toolCall(e)) {
    std::string r = compactValue(c->result);
    if (!r.empty()) return r;
  }
  return Trimmed(e.message);
}

}  // namespace

Brief BuildBrief(const handoff::Session& session, const std::vector<morv::Event>& events,
                 std::string from, std::chrono::system_clock::time_point now) {
  Brief b;
  b.Session = session;
  b.From = std::move(from);
  b.GeneratedAt = TimeAt(now);
  b.Branch = session.Branch;
  std::vector<FileChange> files;
  std::map<std::string, size_t> file_index;
  for (const auto& original : events) {
    morv::Event e =
        morv::SanitizeEventWith(original, std::numeric_limits<int64_t>::max(), true, 0, nullptr);
    if (!e.branch.empty()) b.Branch = e.branch;
    std::string at = detail::briefTime(e.timestamp);
    const std::string& action = e.event.action;
    if (action == "prompt.submitted") {
      std::string p = promptOf(e);
      if (p.empty()) continue;
      ++b.PromptCount;
      if (b.FirstPrompt.empty()) b.FirstPrompt = p;
      b.LastPrompt = p;
      b.Tail.push_back({"user", at, "", p});
    } else if (action == "agent.message") {
      std::string text = e.gen_ai ? morv::RetainedOutputText(&*e.gen_ai, "text") : std::string();
      if (text.empty()) continue;
      ++b.AgentMessageCount;
      b.LastAgentMessage = text;
      b.Tail.push_back({"assistant", at, "", text});
    } else if (action == "command.executed") {
      std::string c = commandOf(e);
      if (c.empty()) continue;
      ++b.CommandCount;
      std::optional<int64_t> exit;
      if (e.command) exit = e.command->exit_code;
      b.Commands.push_back({c, exit});
      b.Tail.push_back({"command", at, c + detail::exitSuffix(exit),
                        e.command ? e.command->output : std::string()});
    } else if (action == "file.created" || action == "file.modified") {
      if (!e.file || e.file->path.empty()) continue;
      std::string op = action.substr(5);
      auto it = file_index.find(e.file->path);
      if (it == file_index.end()) {
        files.push_back({e.file->path, {}, 0});
        it = file_index.emplace(e.file->path, files.size() - 1).first;
      }
      FileChange& f = files[it->second];
      ++f.Count;
      if (std::find(f.Operations.begin(), f.Operations.end(), op) == f.Operations.end()) {
        f.Operations.push_back(op);
      }
      b.Tail.push_back({"file", at, op + " " + e.file->path, e.file->diff});
    } else if (action == "tool.failed") {
      ++b.ToolFailureCount;
      b.Tail.push_back({"tool failure", at, toolName(e), toolResult(e)});
    } else if (action == "mcp.tool_invoked") {
      b.Tail.push_back({"mcp", at, mcpName(e), toolArguments(e)});
    }
  }
  b.Files = std::move(files);
  return b;
}

std::string Render(const Brief& b) {
  size_t first = b.Tail.size() > 30 ? b.Tail.size() - 30 : 0;
  while (true) {
    std::string text = detail::render(b, first, first);
    if (text.size() <= kMaxBriefBytes) return text;
    if (first >= b.Tail.size()) return detail::truncateBytes(text, kMaxBriefBytes);
    ++first;
  }
}

std::string BriefFileName(const handoff::Session& s, const Time& at) {
  std::string stamp = FormatRFC3339(at);  // YYYY-MM-DDTHH:MM:SSZ
  std::string compact;
  for (char c : stamp.substr(0, stamp.size() - 1)) {
    if (c != '-' && c != ':') compact.push_back(c);
  }
  return fmt::format("{}-{}-{}.{:03}Z.md", detail::safeName(s.Harness, SIZE_MAX, "unknown"),
                     detail::safeName(s.ID, 64, "session"), compact, at.nanos / 1000000);
}

Status WriteBriefAt(const std::string& path, const Brief& brief) {
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  if (auto s = sys::MkdirAll(dir, 0700); !s) {
    return errors::Wrap(s.error(), "create handoff directory");
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return errors::Wrap(sys::ErrnoError(errno, "chmod", dir), "restrict handoff directory");
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errors::Wrap(sys::ErrnoError(errno, "open", path), "create handoff brief");
  }
  sys::Fd owned(fd);
  const std::string text = Render(brief);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = sys::ErrnoError(errno, "write", path);
      (void)owned.Close(path);
      ::unlink(path.c_str());
      return errors::Wrap(err, "write handoff brief");
    }
    done += static_cast<size_t>(n);
  }
  if (auto s = owned.Close(path); !s) {
    ::unlink(path.c_str());
    return errors::Wrap(s.error(), "write handoff brief");
  }
  return {};
}

WriteResult WriteBrief(const std::string& dir, const Brief& brief) {
  WriteResult r;
  r.path = (fs::path(dir) / BriefFileName(brief.Session, brief.GeneratedAt)).string();
  r.status = WriteBriefAt(r.path, brief);
  return r;
}

}  // namespace wispen::handoff
