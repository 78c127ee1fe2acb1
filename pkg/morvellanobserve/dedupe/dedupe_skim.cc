// The fast check. A line of the tail is first tested on its raw bytes; one
// that may match is skimmed: checked to be exactly the JSON the full reader
// accepts while only the members the comparison reads are kept, as spans of
// the line. What a process learned of a log's tail is kept between appends
// while the log is only grown by this process's own lines.
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/value.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"
#include "pkg/morvellanobserve/dedupe/dedupe_scan.h"
#include "pkg/morvellanobserve/text/text_detail.h"

namespace wispen::morvellanobserve {

namespace dedupescan {

json::SpanWatch RepeatWatch::AfterTopMember(const DedupeSpans& k, int8_t leaf) {
  if (k.leaf(kHarnessName).data() == nullptr || (tried && leaf != kTimestamp)) {
    return json::SpanWatch::kGoOn;
  }
  tried = true;
  const std::string_view rest = k.rest();
  if (!call_absent) {
    // Whether the harness and call id read so far rule out the line and no
    // later member can change them: only a later member named "harness" or
    // "gen_ai", spelled plainly or with a \u escape (the only escape that can
    // spell a letter), could.
    const bool settled = !detail::HasEscapeOf(rest, 'u', 'u') &&
                         rest.find(R"(harness")") == std::string_view::npos &&
                         rest.find(R"(gen_ai")") == std::string_view::npos;
    return settled && !MayBeRepeatedBy(k, *fresh) ? json::SpanWatch::kStop
                                                  : json::SpanWatch::kDone;
  }
  // The same when the line cannot hold the fresh call id: the line is ruled
  // out by the same harness, or by a time outside the window (to be tried
  // again while a later member may still give the time: the writer puts it
  // after the harness), as long as no later member can be named "harness"
  // (or "timestamp", for the time): a name spelled plainly, or with a \u
  // escape, the only one that can spell a letter.
  if (detail::HasEscapeOf(rest, 'u', 'u') || rest.find(R"(harness")") != std::string_view::npos) {
    return json::SpanWatch::kDone;
  }
  if (detail::ToLower(LeafText(k.leaf(kHarnessName))) == fresh->harness) {
    return json::SpanWatch::kStop;
  }
  // Another harness: a repeat only within the window. A missing time, or
  // one that does not parse, gives no candidate at all.
  if (rest.find(R"(timestamp")") != std::string_view::npos) return json::SpanWatch::kGoOn;
  auto time = DefaultParseTimestamp(LeafText(k.leaf(kTimestamp)));
  const bool outside = !time || time->IsZero() || !WithinNanos(*time, fresh->time, window);
  return outside ? json::SpanWatch::kStop : json::SpanWatch::kDone;
}

std::string LeafText(std::string_view raw) {
  if (raw.data() == nullptr || raw == "null") return "";
  if (raw.size() >= 2 && raw.front() == '"') {
    std::string_view inner = raw.substr(1, raw.size() - 2);
    if (inner.find('\\') == std::string_view::npos && json::ValidUtf8(inner)) {
      return std::string(detail::TrimSpace(inner));
    }
  }
  auto v = json::Parse(raw);
  if (!v) return "";
  return nestedString(*v, {});
}

// The target of a line whose leaves `text` gives (as LeafText gives them, as
// a string or a view).
template <class Text>
std::string TargetOf(std::string_view a, Text&& text) {
  std::string target;
  if (a == "file.read" || a == "file.modified" || a == "file.created") {
    target = detail::joinCanonicalTarget("file", {text(kFilePath)}, false);
  } else if (a == "tool.invoked" || a == "tool.failed") {
    target = detail::joinCanonicalTarget("tool", {text(kToolName), text(kToolPath), text(kMessage)},
                                         true);
  } else if (a == "tool.completed" || a == "turn.completed") {
    target = detail::joinCanonicalTarget(a, {text(kModel), text(kMessage)}, true);
  } else if (a == "command.executed") {
    target =
        detail::joinCanonicalTarget("command", {text(kCommandCommand), text(kToolCommand)}, false);
  } else if (a == "mcp.tool_invoked") {
    std::string tool(text(kMcpTool));
    if (tool.empty()) tool = text(kToolName);
    if (tool.empty()) tool = text(kMessage);
    target = detail::joinCanonicalTarget("mcp", {text(kMcpServer), tool}, true);
  }
  if (target.empty()) return target;
  std::string argument(text(kToolArgument));
  if (!argument.empty()) {
    target += '\0';
    target += "argument:";
    target += argument;
  }
  return target;
}

// The candidate of a line whose leaves `text` gives (as LeafText gives them).
template <class Text>
std::optional<detail::DedupeCandidate> CandidateOf(Text&& text) {
  detail::DedupeCandidate c;
  c.action = detail::ToLower(text(kEventAction));
  if (!detail::DedupeAction(c.action)) return std::nullopt;
  c.session = text(kSessionId);
  if (c.session.empty()) return std::nullopt;
  auto time = DefaultParseTimestamp(text(kTimestamp));
  if (!time || time->IsZero()) return std::nullopt;
  c.time = *time;
  // The action passed DedupeAction, so it is one of the plain lower-case
  // names: its trimmed lower-case form is itself.
  std::string target = TargetOf(std::string_view(c.action), text);
  if (target.empty()) return std::nullopt;
  std::string place(text(kSessionDir));
  if (place.empty()) place = text(kRepository);
  c.harness = detail::ToLower(text(kHarnessName));
  c.call_id = text(kCallId);
  c.key = c.action;
  c.key += '\0';
  c.key += c.session;
  c.key += '\0';
  c.key += detail::ToLower(place);
  c.key += '\0';
  c.key += target;
  return c;
}

std::optional<DedupeCandidate> CandidateOfSkim(const DedupeSpans& k) {
  return CandidateOf([&k](Leaf l) { return LeafText(k.leaf(l)); });
}

bool MayBeRepeatedBy(const DedupeSpans& k, const DedupeCandidate& fresh) {
  const std::string call_id = LeafText(k.leaf(kCallId));
  if (!call_id.empty() && call_id == fresh.call_id) return true;
  return detail::ToLower(LeafText(k.leaf(kHarnessName))) != fresh.harness;
}

// The member of `event` that its encoding holds at leaf `l` ("" when the
// encoding omits it).
std::string_view EventLeaf(const Event& e, Leaf l) {
  switch (l) {
    case kTimestamp:
      return e.timestamp;
    case kEventAction:
      return e.event.action;
    case kSessionId:
      return e.session ? std::string_view(e.session->id) : std::string_view();
    case kSessionDir:
      return e.session ? std::string_view(e.session->working_directory) : std::string_view();
    case kRepository:
      return e.repository;
    case kHarnessName:
      return e.harness.name;
    case kCallId:
      if (e.gen_ai && e.gen_ai->tool && e.gen_ai->tool->call) return e.gen_ai->tool->call->id;
      return {};
    case kFilePath:
      return e.file ? std::string_view(e.file->path) : std::string_view();
    case kToolName:
      return e.tool ? std::string_view(e.tool->name) : std::string_view();
    case kToolPath:
      return e.tool ? std::string_view(e.tool->path) : std::string_view();
    case kToolCommand:
      return e.tool ? std::string_view(e.tool->command) : std::string_view();
    case kToolArgument:
      return e.tool ? std::string_view(e.tool->argument) : std::string_view();
    case kMessage:
      return e.message;
    case kModel:
      return e.model;
    case kCommandCommand:
      return e.command ? std::string_view(e.command->command) : std::string_view();
    case kMcpTool:
      return e.mcp ? std::string_view(e.mcp->tool) : std::string_view();
    case kMcpServer:
      return e.mcp ? std::string_view(e.mcp->server) : std::string_view();
    case kLeafCount:
      break;
  }
  return {};
}

}  // namespace dedupescan

namespace detail {

std::optional<DedupeCandidate> skimDedupeCandidate(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return std::nullopt;
  dedupescan::Skimmer k(line);
  if (!k.Run()) return std::nullopt;
  return dedupescan::CandidateOfSkim(k);
}

std::optional<std::optional<DedupeCandidate>> eventDedupeCandidate(const Event& event) {
  // An action that cannot repeat gives no candidate, whatever else the event
  // holds (and an ASCII action is valid UTF-8).
  if (!ActionMayRepeat(event.event.action)) return std::optional<DedupeCandidate>();
  // A string member is written as a JSON string that reads back as the same
  // bytes when they are valid UTF-8 (invalid bytes are written as U+FFFD):
  // LeafText of it is the member trimmed. Invalid text leaves the answer to
  // the line.
  bool valid = true;
  auto text = [&](dedupescan::Leaf l) {
    std::string_view v = dedupescan::EventLeaf(event, l);
    if (!json::ValidUtf8(v)) valid = false;
    return TrimSpace(v);
  };
  std::optional<DedupeCandidate> c = dedupescan::CandidateOf(text);
  if (!valid) return std::nullopt;
  return c;
}

}  // namespace detail

}  // namespace wispen::morvellanobserve
