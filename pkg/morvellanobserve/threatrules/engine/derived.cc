#include "pkg/morvellanobserve/threatrules/engine/derived.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <unordered_map>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/toolcall.h"
#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/sanitize/excerpt.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"
#include "pkg/morvellanobserve/shellcmd/shellcmd.h"
#include "pkg/morvellanobserve/threatrules/engine/env.h"
#include "pkg/morvellanobserve/threatrules/engine/event_record.h"

namespace wispen::morvellanobserve::threatrules {

namespace {

template <class From>
std::vector<ParsedFileEffect> Effects(const std::vector<From>& in) {
  std::vector<ParsedFileEffect> out;
  out.reserve(in.size());
  for (const auto& f : in) out.push_back({f.Path, f.Op});
  return out;
}

ParsedCommand ParsedCommandAt(const shellcmd::Analysis& a, size_t i) {
  const shellcmd::Command& c = a.Commands[i];
  ParsedCommand p;
  p.name = c.Name();
  for (const auto& w : c.Argv) {
    p.argv.push_back(w.Text);
    p.argv_raw.push_back(w.Raw);
  }
  p.args = c.ArgsText();
  for (const auto& as : c.Env) p.env[as.Name] = as.Value.Text;
  if (i < a.FileEffects.size()) p.file_effects = Effects(a.FileEffects[i]);
  if (i < a.FileWrites.size()) p.file_writes = Effects(a.FileWrites[i]);
  p.cwd = c.Dir;
  if (i < a.FileReads.size()) {
    std::set<std::string> sent;
    for (const auto& r : a.FileReads[i]) {
      p.file_reads.push_back({r.Path, r.Via});
      if (r.Sent && sent.insert(r.Path).second) p.script_sends.push_back(r.Path);
    }
  }
  if (i < a.SocketRedirects.size())
    for (const auto& s : a.SocketRedirects[i]) p.socket_redirects.push_back({s.Path, s.Op});
  if (i < a.PackageInstalls.size())
    for (const auto& pi : a.PackageInstalls[i])
      p.package_installs.push_back({pi.Ecosystem, pi.Spec, pi.Name, pi.Version, pi.Source, pi.Registry});
  p.pipeline = c.Pipeline;
  p.stage = c.Stage;
  if (i < a.EarlierStages.size())
    for (int k : a.EarlierStages[i]) p.earlier_stages.push_back(k);
  if (i < a.LaterStages.size())
    for (int k : a.LaterStages[i]) p.later_stages.push_back(k);
  p.nested = c.Nested || c.InScript;
  p.runs_read = c.RunsRead();
  if (i < a.Spans.size()) p.span = a.Spans[i];
  return p;
}

bool StaleCall(const Boxed<GenAIToolCallInfo>& call) {
  return call && (!call->result_text.empty() || !call->arguments_text.empty());
}

}  // namespace

ParsedLine DefaultParsedCommandLine(std::string_view line) {
  shellcmd::Analysis a = shellcmd::Read(line);
  ParsedLine out{{}, a.Incomplete};
  if (a.Commands.empty()) return out;
  out.first.reserve(a.Commands.size());
  for (size_t i = 0; i < a.Commands.size(); ++i) out.first.push_back(ParsedCommandAt(a, i));
  return out;
}

namespace {

// The default readings of the short lines this thread read lately, by line:
// agents run the same commands again and again, and the reading is a pure
// function of the line. Two generations of at most kReadingMemoLines lines
// each: when the newer one is full it becomes the older (the older one is
// dropped), and a line found in the older one moves to the newer, so that
// lines that come back within about twice the capacity stay while the
// memory stays small.
constexpr size_t kReadingMemoLines = 1024;
constexpr size_t kReadingMemoLineBytes = 512;

// Looks lines up by view, without copying them into a key.
struct ReadingLineHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct ReadingMemo {
  std::unordered_map<std::string, ParsedLine, ReadingLineHash, std::equal_to<>> lines, older;

  void Keep(std::string line, ParsedLine reading) {
    if (lines.size() >= kReadingMemoLines) {
      older = std::move(lines);
      lines = {};
    }
    lines.emplace(std::move(line), std::move(reading));
  }
};

}  // namespace

ParsedLine ParsedCommandLine(std::string_view line) {
  using Fn = ParsedLine (*)(std::string_view);
  const Fn* fn = ParsedCommandLineHook.target<Fn>();
  const bool memo = fn != nullptr && *fn == &DefaultParsedCommandLine && line.size() <= kReadingMemoLineBytes;
  thread_local ReadingMemo readings;
  if (memo) {
    if (auto it = readings.lines.find(line); it != readings.lines.end()) return it->second;
    if (auto it = readings.older.find(line); it != readings.older.end()) {
      ParsedLine reading = std::move(it->second);
      readings.older.erase(it);
      readings.Keep(std::string(line), reading);
      return reading;
    }
  }
  ParsedLine out;
  try {
    out = ParsedCommandLineHook(line);
  } catch (...) {
    return {{}, true};
  }
  if (memo) readings.Keep(std::string(line), out);
  return out;
}

bool ContentRetained(const Event& e) {
  if (!e.content) return true;
  return e.content->included && e.content->retention != "metadata";
}

std::string ToolCallArgumentsText(const Event& e) {
  if (!e.mcp || (e.mcp->server.empty() && e.mcp->tool.empty())) return "";
  if (!e.gen_ai || !e.gen_ai->tool || !e.gen_ai->tool->call || e.gen_ai->tool->call->arguments.is_null())
    return "";
  if (!ContentRetained(e)) return "";
  std::string canon = CanonicalToolArguments(e.gen_ai->tool->call->arguments, [](std::string_view s) {
    return CleanString(s, kDerivedTextCap, true);
  });
  return CleanString(canon, kDerivedWholeCap, true);
}

std::string ToolResultText(const Event& e) {
  if (!e.gen_ai || !e.gen_ai->tool || !e.gen_ai->tool->call || e.gen_ai->tool->call->result.is_null())
    return "";
  if (!IngestedToolResult(e) || !ContentRetained(e)) return "";
  std::string text = ToolResultPlainText(e.gen_ai->tool->call->result);
  if (text.empty()) return "";
  return CleanString(text, kDerivedTextCap, true);
}

std::string SystemInstructionsText(const Event& e) {
  if (!e.gen_ai || e.gen_ai->system_instructions.is_null() || !ContentRetained(e)) return "";
  std::vector<std::string> parts;
  collectGenAIText(&e.gen_ai->system_instructions, "", "text", &parts);
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += CleanString(parts[i], kDerivedTextCap, true);
  }
  return TruncateString(joined, kDerivedWholeCap);
}

Event WithDerivedEvent(const Event& event) {
  Event out = event;
  if (event.command) {
    auto [cmds, incomplete] = ParsedCommandLine(event.command->command);
    if (!cmds.empty() || incomplete || !event.command->parsed_commands.empty() ||
        event.command->parsed_incomplete) {
      out.command->parsed_commands = std::move(cmds);
      out.command->parsed_incomplete = incomplete;
    }
  }
  if (event.gen_ai) {
    std::string r = ToolResultText(event);
    std::string a = ToolCallArgumentsText(event);
    std::string s = SystemInstructionsText(event);
    bool stale = event.gen_ai->tool && StaleCall(event.gen_ai->tool->call);
    if (!r.empty() || !a.empty() || !s.empty() || stale || !event.gen_ai->system_instructions_text.empty()) {
      out.gen_ai->system_instructions_text = s;
      if ((!r.empty() || !a.empty() || stale) && out.gen_ai->tool && out.gen_ai->tool->call) {
        out.gen_ai->tool->call->result_text = std::move(r);
        out.gen_ai->tool->call->arguments_text = std::move(a);
      }
    }
  }
  return out;
}

uint8_t ExcerptFields(const Boxed<ContentInfo>& content) {
  if (!content || content->excerpts.empty() || !content->included || content->retention == "metadata")
    return 0;
  uint8_t set = 0;
  for (const auto& x : content->excerpts) {
    if (x.text.empty()) continue;
    for (size_t bit = 0; bit < std::size(kExcerptFieldNames); ++bit)
      if (x.field == kExcerptFieldNames[bit]) set = static_cast<uint8_t>(set | (1u << bit));
  }
  return set;
}

Event WithPresentedEvent(uint8_t set, const Event& event) {
  Event out = WithDerivedEvent(event);
  static const std::vector<ContentExcerpt> kNone;
  const std::vector<ContentExcerpt>& ex = out.content ? out.content->excerpts : kNone;
  if ((set & kPresentPrompt) && out.prompt && !out.prompt->text.empty())
    out.prompt->text = PresentedText(out.prompt->text, kExcerptFieldNames[0], ex);
  if ((set & kPresentOutput) && out.command && !out.command->output.empty())
    out.command->output = PresentedText(out.command->output, kExcerptFieldNames[3], ex);
  if (out.gen_ai && out.gen_ai->tool) {
    auto& tool = *out.gen_ai->tool;
    if ((set & kPresentResult) && tool.call && !tool.call->result_text.empty())
      tool.call->result_text = PresentedText(tool.call->result_text, kExcerptFieldNames[1], ex);
    if (set & kPresentDescription)
      tool.description = PresentedText(tool.description, kExcerptFieldNames[2], ex);
  }
  return out;
}

std::string PresentedText(std::string_view text, std::string_view field,
                          const std::vector<ContentExcerpt>& excerpts) {
  if (text.empty() || excerpts.empty()) return std::string(text);
  std::vector<const ContentExcerpt*> picked;
  for (const auto& x : excerpts)
    if (x.field == field && !x.text.empty()) picked.push_back(&x);
  if (picked.empty()) return std::string(text);
  std::stable_sort(picked.begin(), picked.end(),
                   [](const ContentExcerpt* a, const ContentExcerpt* b) { return a->offset < b->offset; });
  std::string out(text);
  int appended = 0;
  int64_t total = 0;
  for (const auto* x : picked) {
    if (appended == kPresentedMaxExcerpts) break;
    total += EscapedLen(x->text);
    if (total > kPresentedMaxEscaped) break;
    out += kExcerptSeparator;
    out += redactString(x->text, true);
    ++appended;
  }
  return out;
}

// The fillers the activations use: they read the event behind a host record
// and hand back a record over a new event.
std::shared_ptr<const HostRecord> DefaultWithDerivedFields(const std::shared_ptr<const HostRecord>& rec) {
  const Event* ev = rec ? EventOf(*rec) : nullptr;
  if (!ev) return rec;
  return EventRecord(std::make_shared<const Event>(WithDerivedEvent(*ev)));
}

uint8_t DefaultExcerptSet(const HostRecord& rec) {
  const Event* ev = EventOf(rec);
  return ev ? ExcerptFields(ev->content) : 0;
}

std::shared_ptr<const HostRecord> DefaultWithPresented(const std::shared_ptr<const HostRecord>& rec,
                                                       uint8_t set) {
  const Event* ev = rec ? EventOf(*rec) : nullptr;
  if (!ev) return rec;
  return EventRecord(std::make_shared<const Event>(WithPresentedEvent(set, *ev)));
}

// The replaceable entry points declared in derived.h, defined once here
// rather than in every file that includes it.
std::function<ParsedLine(std::string_view)> ParsedCommandLineHook = DefaultParsedCommandLine;

}  // namespace wispen::morvellanobserve::threatrules
