// What the files of the duplicate check share: the members of a line it
// reads, the skim that finds them, and the judgements of one line of a log's
// tail from its bytes. Private to this folder's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/member_spans.h"
#include "pkg/morvellanobserve/dedupe/dedupe_detail.h"

namespace wispen::morvellanobserve {

namespace detail {

// Whether `text` holds the bytes of `needle`, many places at a time.
bool ContainsBytes(std::string_view text, std::string_view needle);

// Whether `s` holds a backslash followed by `a` or `b`, many bytes at a time.
bool HasEscapeOf(std::string_view s, char a, char b);

}  // namespace detail

namespace dedupescan {

using detail::DedupeCandidate;

// The members of a runtime-log line that the comparison reads.
enum Leaf : uint8_t {
  kTimestamp,
  kEventAction,
  kSessionId,
  kSessionDir,
  kRepository,
  kHarnessName,
  kCallId,
  kFilePath,
  kToolName,
  kToolPath,
  kToolCommand,
  kToolArgument,
  kMessage,
  kModel,
  kCommandCommand,
  kMcpTool,
  kMcpServer,
  kLeafCount,
};

// The objects on the way to them.
enum Node : int8_t {
  kNoNode = json::kNoSpan,
  kRootNode,
  kEventNode,
  kSessionNode,
  kHarnessNode,
  kGenAiNode,
  kGenAiToolNode,
  kGenAiCallNode,
  kFileNode,
  kToolNode,
  kCommandNode,
  kMcpNode,
  kNodeCount,
};

inline constexpr int8_t kNoLeaf = json::kNoSpan;

// The members of interest of each object.
inline constexpr json::SpanEdge kRootEdges[] = {
    {"timestamp", kNoNode, kTimestamp},   {"event", kEventNode, kNoLeaf},
    {"harness", kHarnessNode, kNoLeaf},   {"session", kSessionNode, kNoLeaf},
    {"tool", kToolNode, kNoLeaf},         {"file", kFileNode, kNoLeaf},
    {"command", kCommandNode, kNoLeaf},   {"mcp", kMcpNode, kNoLeaf},
    {"gen_ai", kGenAiNode, kNoLeaf},      {"model", kNoNode, kModel},
    {"repository", kNoNode, kRepository}, {"message", kNoNode, kMessage},
};
inline constexpr json::SpanEdge kEventEdges[] = {{"action", kNoNode, kEventAction}};
inline constexpr json::SpanEdge kSessionEdges[] = {{"id", kNoNode, kSessionId},
                                                    {"working_directory", kNoNode, kSessionDir}};
inline constexpr json::SpanEdge kHarnessEdges[] = {{"name", kNoNode, kHarnessName}};
inline constexpr json::SpanEdge kGenAiEdges[] = {{"tool", kGenAiToolNode, kNoLeaf}};
inline constexpr json::SpanEdge kGenAiToolEdges[] = {{"call", kGenAiCallNode, kNoLeaf}};
inline constexpr json::SpanEdge kGenAiCallEdges[] = {{"id", kNoNode, kCallId}};
inline constexpr json::SpanEdge kFileEdges[] = {{"path", kNoNode, kFilePath}};
inline constexpr json::SpanEdge kToolEdges[] = {{"name", kNoNode, kToolName},
                                                 {"command", kNoNode, kToolCommand},
                                                 {"path", kNoNode, kToolPath},
                                                 {"argument", kNoNode, kToolArgument}};
inline constexpr json::SpanEdge kCommandEdges[] = {{"command", kNoNode, kCommandCommand}};
inline constexpr json::SpanEdge kMcpEdges[] = {{"server", kNoNode, kMcpServer},
                                                {"tool", kNoNode, kMcpTool}};

constexpr uint32_t LeafBit(Leaf l) { return uint32_t{1} << l; }

inline constexpr json::SpanNode kDedupeNodes[kNodeCount] = {
    json::SpanNodeOf(kRootEdges, (uint32_t{1} << kLeafCount) - 1),
    json::SpanNodeOf(kEventEdges, LeafBit(kEventAction)),
    json::SpanNodeOf(kSessionEdges, LeafBit(kSessionId) | LeafBit(kSessionDir)),
    json::SpanNodeOf(kHarnessEdges, LeafBit(kHarnessName)),
    json::SpanNodeOf(kGenAiEdges, LeafBit(kCallId)),
    json::SpanNodeOf(kGenAiToolEdges, LeafBit(kCallId)),
    json::SpanNodeOf(kGenAiCallEdges, LeafBit(kCallId)),
    json::SpanNodeOf(kFileEdges, LeafBit(kFilePath)),
    json::SpanNodeOf(kToolEdges, LeafBit(kToolName) | LeafBit(kToolPath) | LeafBit(kToolCommand) |
                                     LeafBit(kToolArgument)),
    json::SpanNodeOf(kCommandEdges, LeafBit(kCommandCommand)),
    json::SpanNodeOf(kMcpEdges, LeafBit(kMcpServer) | LeafBit(kMcpTool)),
};

struct RepeatWatch;
using DedupeSpans = json::MemberSpans<kLeafCount, RepeatWatch>;

// Lets a skim stop, answering false, once the line's harness name is read
// when it and the call id rule out that `fresh` repeats the line and
// nothing after can change them (whatever the rest holds, the answer would
// be no): most lines of a busy session's tail are its own harness's other
// calls.
//
// `call_absent` tells that the line cannot hold `fresh`'s call id (see
// CallIdAbsent): the call member need not be read then (nor may a later
// one spoil the stop), and a line of another harness is also ruled out
// once its timestamp is read and lies outside `window` of the fresh one.
struct RepeatWatch {
  const DedupeCandidate* fresh = nullptr;
  bool call_absent = false;
  int64_t window = 0;
  bool tried = false;

  // Tried once the harness is read, and again once a time is read when only
  // the time was missing.
  json::SpanWatch AfterTopMember(const DedupeSpans& k, int8_t leaf);
};

// The skim of a line over the members above: exactly the texts json::Parse
// accepts (a loose one: see json::MemberSpans).
class Skimmer : public DedupeSpans {
 public:
  explicit Skimmer(std::string_view s, bool loose = false) : DedupeSpans(s, kDedupeNodes, loose) {}

  // Lets Run stop early as RepeatWatch tells.
  void StopWhenNotRepeatedBy(const DedupeCandidate& fresh, bool call_absent = false,
                             int64_t window = 0) {
    repeat_ = RepeatWatch{&fresh, call_absent, window};
    WatchWith(&repeat_);
  }

 private:
  RepeatWatch repeat_;
};

// A leaf as nestedString gives it: "" when missing or null, a string
// decoded and trimmed, anything else as compact JSON.
std::string LeafText(std::string_view raw);

// The candidate of a line the skimmer accepted.
std::optional<DedupeCandidate> CandidateOfSkim(const DedupeSpans& k);

// False when the line the skimmer accepted can be no earlier line that
// `fresh` repeats, told from its call id and harness alone (as
// duplicateEndpointEvents compares them): another call id or none, and the
// same harness.
bool MayBeRepeatedBy(const DedupeSpans& k, const DedupeCandidate& fresh);

// Whether a line whose call id reads as `call_id` must hold these bytes as
// they stand unless it holds a \u or \/ escape (see dedupe_lines.cc).
bool CallIdFoundRaw(std::string_view call_id);

// The end of the fresh line from its harness on, which most lines of a busy
// session's tail share byte for byte but for their time: the writer puts
// the members in name order, the harness among the first after the content
// and the time among the last, and a session's other calls of one kind
// differ before the harness (an event id, a diff) and in the time after it,
// and calls of other commands also in the members after the time (the
// tool's).
//
// A line that ends as the fresh one does, from the byte before the key of
// its last "harness" member to the opening quote of the string it holds
// after the harness object (the time, the head), then bytes without a quote
// or a backslash, and then either the fresh line's end from that string's
// closing quote on, or other bytes from that quote on (the rest) that hold
// no backslash and no "harness", end outside a string and close as many
// more brackets outside strings than they open as the fresh line's rest
// does, names the fresh line's harness, if it is valid JSON at all: no byte
// after the head's first is a backslash, so every quote there delimits a
// string, which strings they are is told by counting quotes from the line's
// end, and the same quotes and brackets from the end give the same members
// at the same depth (a container's depth is the count of its closing
// brackets after it less its opening ones). The fresh line's own last
// "harness" is a member of its object naming its harness
// (SameHarnessAtLastName tells it), so that member, with the same bytes, is
// the line's last "harness" member too: no key after it in the rest can
// spell the name otherwise, holding no escape.
class SameHarnessEnd {
 public:
  // `line` must outlive the object.
  SameHarnessEnd(std::string_view line, std::string_view harness);

  // True when the trimmed `line` ends as described above: then it names the
  // fresh harness or is no JSON (false rules out nothing). After many lines
  // in a row that do not (a session's lines of other kinds, or of another
  // writer) it answers false without looking.
  bool Matches(std::string_view line);

 private:
  static constexpr int kMaxMisses = 8;
  static constexpr std::string_view kTime = "\"timestamp\":\"";

  // The fresh line's end, with another time or none.
  bool SameEnd(std::string_view line) const;

  // The fresh line's head, another time and another rest. The head is
  // looked for where it ends with the line's last copy of the time's key: a
  // line whose rest holds another is left to the other checks.
  bool OtherRest(std::string_view line) const;

  std::string_view head_;  // the end up to the varying string's opening quote
  std::string_view tail_;  // from its closing quote to the end
  int rest_net_ = 0;       // the tail's closing less opening brackets outside strings
  bool hole_ = false;      // a varying string lies between them
  bool usable_ = false;
  int misses_ = 0;  // lines in a row that did not end so
};

// The checks of PieceRepeated that only read the piece's bytes: true when
// they rule the piece out (see dedupe_lines.cc).
bool PieceRuledOutByBytes(std::string_view piece, const DedupeCandidate& fresh,
                          const std::optional<std::string>& needle, bool raw_call_id,
                          SameHarnessEnd& same_end, std::string_view& line, bool& call_absent);

// The rest of PieceRepeated once PieceRuledOutByBytes has not ruled it out.
bool PieceRepeatedAfterBytes(std::string_view line, const DedupeCandidate& fresh,
                             int64_t window, bool call_absent);

// Whether the piece of the tail `piece` is a line that `fresh` repeats, as
// the first check judges it.
bool PieceRepeated(std::string_view piece, const DedupeCandidate& fresh, int64_t window,
                   const std::optional<std::string>& needle, bool raw_call_id,
                   SameHarnessEnd& same_end);

// The place of the last line break of `text` before `end`, or npos.
size_t LastBreakBefore(std::string_view text, size_t end);

// Whether `lines` may hold a line that is a candidate for `needle`: false
// rules every line out.
bool MayHoldCandidate(std::string_view lines, std::string_view needle);

// Reads up to `n` bytes of `fd` at file offset `at` into `buf`, retrying
// when interrupted and after a short read: how many were read, fewer only at
// the end of the file or on an error.
size_t ReadAt(int fd, char* buf, size_t n, int64_t at);

// ReadAt of up to `want` bytes onto the end of `buf`: how many were read.
size_t AppendBlockAt(int fd, std::string& buf, int64_t at, size_t want);

}  // namespace dedupescan

}  // namespace wispen::morvellanobserve
