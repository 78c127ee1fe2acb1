#include "pkg/morvellanobserve/fold/channel_fold.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "pkg/morvellanobserve/text/text_detail.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::morvellanobserve {

namespace {

// Stored with the facts by the trace history: the numbers never change.
enum class FoldKind {
  kNone = 0,
  kCallID = 1,
  kToolInput = 2,
  kPrompt = 3,
  kReply = 4,
  kStart = 5,
  kContext = 6,
  kSubagent = 7,
  kUsage = 8
};

bool IsFoldedToolAction(std::string_view a) {
  return a == "tool.invoked" || a == "tool.completed" || a == "tool.failed" ||
         a == "command.executed" || a == "mcp.tool_invoked" || a == "file.read" ||
         a == "file.modified" || a == "file.created" || a == "file.deleted";
}

// Whether a tool-call record reports the call's result. The hooks' record
// after a call keeps the action the tool's name gives, so a tool that maps to
// no command, file or MCP action (a sub-agent call, a search) is
// "tool.invoked" both before it runs and after; the record after says
// "Tool execution observed".
bool IsToolResultRecord(const Event& e) {
  if (e.event.action != "tool.invoked") return IsFoldedToolAction(e.event.action);
  return e.message == "Tool execution observed";
}

// 64-bit FNV-1a over the parts, each followed by a separator byte.
struct ChannelKeyHash {
  uint64_t h = 1469598103934665603ull;
  ChannelKeyHash& Add(std::string_view part) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xff;
    h *= 1099511628211ull;
    return *this;
  }
};

std::string FoldCallID(const Event& e) {
  if (e.gen_ai && e.gen_ai->tool && e.gen_ai->tool->call) return e.gen_ai->tool->call->id;
  return {};
}

// The one text a prompt or reply event keeps: the prompt's text, or the
// only text part of a reply's output messages; empty when there is none or
// more than one.
std::string_view FoldMessageText(const Event& e) {
  if (e.prompt && !e.prompt->text.empty()) return e.prompt->text;
  if (!e.gen_ai || !e.gen_ai->output || !e.gen_ai->output->messages.is_array()) return {};
  std::string_view text;
  int found = 0;
  for (const json::Value& message : e.gen_ai->output->messages.items()) {
    const json::Value* parts = message.is_object() ? message.Find("parts") : nullptr;
    if (parts == nullptr || !parts->is_array()) continue;
    for (const json::Value& part : parts->items()) {
      const json::Value* type = part.is_object() ? part.Find("type") : nullptr;
      const json::Value* content = part.is_object() ? part.Find("content") : nullptr;
      if (type == nullptr || type->text() != "text" || content == nullptr || !content->is_string()) {
        continue;
      }
      text = content->text();
      ++found;
    }
  }
  return found == 1 ? text : std::string_view();
}

std::string FoldContentHash(const Event& e) {
  // Two channels' copies of one prompt or reply can differ in the white
  // space around the text (a plug-in's copy of a reply ends in a blank, the
  // store's does not): such a text is keyed by the hash its trimmed form
  // would have, the one the other copy carries.
  std::string_view text = FoldMessageText(e);
  std::string_view trimmed = detail::TrimSpace(text);
  if (!trimmed.empty() && trimmed.size() != text.size()) return crypto::Sha256Hex(trimmed);
  if (e.content && !e.content->hash.empty()) return e.content->hash;
  if (e.prompt && !e.prompt->text.empty()) return "text:" + e.prompt->text;
  return {};
}

std::string FoldToolInput(const Event& e) {
  if (e.tool && !e.tool->argument.empty()) return "arg:" + e.tool->argument;
  if (e.command && !e.command->command.empty()) return "cmd:" + e.command->command;
  if (e.tool && !e.tool->command.empty()) return "cmd:" + e.tool->command;
  if (e.file && !e.file->path.empty()) return "path:" + e.file->path;
  if (e.tool && !e.tool->path.empty()) return "path:" + e.tool->path;
  if (e.mcp && !e.mcp->tool.empty()) return "mcp:" + e.mcp->server + "/" + e.mcp->tool;
  return {};
}

std::string FoldToolName(const Event& e) {
  std::string name;
  if (e.tool) name = e.tool->name;
  if (name.empty() && e.mcp) name = e.mcp->tool;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// Whether `harness` is that of a runtime whose store sync names the
// sub-agent a record of a sub-agent's own transcript came from.
bool NamesSubagents(std::string_view harness) {
  namespace catalog = runtimes::catalog;
  static const std::vector<std::string_view> kHarnesses = [] {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < catalog::kRuntimeCount; ++i) {
      const auto r = static_cast<catalog::Runtime>(i);
      if (catalog::TranscriptsNameSubagents(r)) out.push_back(catalog::Harness(r));
    }
    return out;
  }();
  return std::find(kHarnesses.begin(), kHarnesses.end(), harness) != kHarnesses.end();
}

// A record of a sub-agent's own transcript, by the sub-agent its runtime's
// sync names.
bool IsSubagentRecord(const Event& e) {
  return e.gen_ai && e.gen_ai->agent && !e.gen_ai->agent->id.empty() &&
         NamesSubagents(e.harness.name);
}

struct FoldKey {
  FoldKind kind = FoldKind::kNone;
  uint64_t hash = 0;
  int phase = 0;  // 1 for a tool result
  // A session context's second key: every context record of the session,
  // so one without content can find one with it.
  uint64_t any = 0;
  bool bare = false;  // a session context without content
};

FoldKey FoldKeyOf(const Event& e) {
  FoldKey k;
  std::string_view session = e.session ? std::string_view(e.session->id) : std::string_view();
  if (session.empty()) return k;
  const std::string& action = e.event.action;
  ChannelKeyHash h;
  h.Add(e.harness.name).Add(session);
  if (IsFoldedToolAction(action)) {
    k.phase = IsToolResultRecord(e) ? 1 : 0;
    // The call's tool and input: the key of a record without a call id, and
    // the second key of one with it, by which a channel whose payload has
    // no call id (Copilot's and Droid's hooks) finds the other channel's
    // record of the same call.
    const std::string input = FoldToolInput(e);
    const std::string name = FoldToolName(e);
    const uint64_t by_input =
        input.empty() ? 0 : ChannelKeyHash(h).Add("tool").Add(name).Add(input).h;
    // The tool alone: the second key of a record with a call id but no
    // input (a telemetry span that names the call and its tool only) and of
    // one with input but no call id (Copilot's hook when the call is not in
    // its event log yet), by which each finds the other's row.
    const uint64_t by_tool = name.empty() ? 0 : ChannelKeyHash(h).Add("tool only").Add(name).h;
    if (std::string id = FoldCallID(e); !id.empty()) {
      k.kind = FoldKind::kCallID;
      k.hash = h.Add("call").Add(id).h;
      k.any = by_input != 0 ? by_input : by_tool;
      return k;
    }
    if (by_input == 0) return k;
    k.kind = FoldKind::kToolInput;
    k.hash = by_input;
    k.any = by_tool != 0 ? by_tool : by_input;
    k.bare = true;
    return k;
  }
  if (action == "prompt.submitted" || action == "agent.message" || action == "agent.response") {
    std::string hash = FoldContentHash(e);
    if (hash.empty()) return k;
    bool prompt = action == "prompt.submitted";
    k.kind = prompt ? FoldKind::kPrompt : FoldKind::kReply;
    k.hash = h.Add(prompt ? "prompt" : "reply").Add(hash).h;
    // A sub-agent's reply is its own, even when its text is the main
    // agent's ("All done.").
    if (!prompt && IsSubagentRecord(e)) k.hash = h.Add("subagent").Add(e.gen_ai->agent->id).h;
    return k;
  }
  if (action == "agent.response.completed" || action == "token.usage") {
    // One model response's usage, reported live by a plug-in and again by
    // the store sync: the response id ties them.
    std::string_view id =
        e.gen_ai && e.gen_ai->response ? std::string_view(e.gen_ai->response->id) : "";
    if (id.empty()) return k;
    k.kind = FoldKind::kUsage;
    k.hash = h.Add("usage").Add(id).h;
    return k;
  }
  if (action == "subagent.started") {
    // A start that does not name its sub-agent (Claude Code's hook keeps the
    // id where the record has no member for it) is the channel's view of one
    // the other channel named.
    std::string_view agent = e.gen_ai && e.gen_ai->agent ? std::string_view(e.gen_ai->agent->id) : "";
    k.kind = FoldKind::kSubagent;
    k.bare = agent.empty();
    k.any = ChannelKeyHash(h).Add("any subagent").h;
    k.hash = h.Add("subagent").Add(agent).h;
    if (k.bare) k.hash = k.any;
    return k;
  }
  if (action == "subagent.stopped") {
    // The runtime's notice of a finished sub-agent, relabelled from the
    // prompt channel: one per channel by its text, like a prompt. The
    // sub-agent stop hook's record has no text: it is the hook's view of the
    // session's first notice that has no stop record yet (the result phase,
    // so it stands beside the notice the same hook sent as a prompt).
    std::string hash = FoldContentHash(e);
    k.kind = FoldKind::kPrompt;
    k.bare = hash.empty();
    k.any = ChannelKeyHash(h).Add("any notice").h;
    if (k.bare) {
      k.phase = 1;
      k.hash = k.any;
      return k;
    }
    k.hash = h.Add("notice").Add(hash).h;
    return k;
  }
  if (action == "session.started") {
    k.kind = FoldKind::kStart;
    k.hash = h.Add("start").h;
    return k;
  }
  if (action == "session.context") {
    std::string hash = FoldContentHash(e);
    k.bare = hash.empty();
    if (k.bare) hash = e.message;
    k.kind = FoldKind::kContext;
    k.any = ChannelKeyHash(h).Add("any context").h;
    k.hash = h.Add("context").Add(hash).h;
    return k;
  }
  return k;
}

bool FoldWindowed(FoldKind k) {
  return k == FoldKind::kToolInput || k == FoldKind::kPrompt || k == FoldKind::kReply;
}

// The order channels are named in a row's note.
int ChannelNoteRank(std::string_view name) {
  static constexpr std::string_view kOrder[] = {"hook",    "plugin", "telemetry",
                                                "gateway", "proxy",  "transcript"};
  for (size_t i = 0; i < std::size(kOrder); ++i)
    if (kOrder[i] == name) return static_cast<int>(i);
  return static_cast<int>(std::size(kOrder));
}

// A sub-agent's own record: marked as a sidechain in its raw block (at the
// top or one level down), or a transcript record that names the sub-agent
// it came from.
bool IsSidechainRecord(const Event& e) {
  for (const auto& [name, value] : e.raw) {
    if (name == "is_sidechain" && value.AsBool()) return true;
    if (value.is_object())
      if (const json::Value* v = value.Find("is_sidechain"); v != nullptr && v->AsBool()) return true;
  }
  return IsSubagentRecord(e);
}

}  // namespace

std::string ChannelName(const Event& event) {
  const std::string& m = event.harness.collection_method;
  if (m.empty()) return "log";
  if (m == "poll") return "transcript";
  if (m == "otlp") return "telemetry";
  return m;
}

bool RelabelRuntimeNotices(Event& event) {
  std::string& action = event.event.action;
  if (action != "prompt.submitted" && action != "session.started") return false;
  if (IsSidechainRecord(event)) {
    action = "subagent.started";
    event.event.category = "agent";
    return true;
  }
  if (action == "prompt.submitted" && event.prompt) {
    std::string_view text = event.prompt->text;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' ||
                             text.front() == '\r'))
      text.remove_prefix(1);
    if (text.starts_with("<task-notification>")) {
      action = "subagent.stopped";
      event.event.category = "agent";
      return true;
    }
  }
  return false;
}

int ChannelFoldScore(const Event& e) {
  int score = 0;
  if (IsToolResultRecord(e)) score += 100;
  if (e.command) {
    if (!e.command->command.empty()) ++score;
    if (e.command->exit_code) ++score;
    if (!e.command->output.empty()) ++score;
  }
  if (e.file) {
    if (!e.file->path.empty()) ++score;
    if (!e.file->diff_hash.empty()) ++score;
    if (e.file->diff_bytes > 0) ++score;
  }
  if (e.tool) {
    if (!e.tool->command.empty()) ++score;
    if (!e.tool->path.empty()) ++score;
  }
  if (e.content && e.content->bytes > 0) ++score;
  if (e.prompt && !e.prompt->text.empty()) ++score;
  return score;
}

uint32_t ChannelFold::ChannelBit(const std::string& name) {
  std::vector<std::string>& names = Names();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return 1u << i;
  if (names.size() >= 15) return 1u << 15;  // the rest share one bit
  names.push_back(name);
  return 1u << (names.size() - 1);
}

ChannelFoldFacts ChannelFoldFactsOf(const Event& event) {
  ChannelFoldFacts f;
  FoldKey key = FoldKeyOf(event);
  if (key.kind == FoldKind::kNone) return f;
  f.kind = static_cast<int>(key.kind);
  f.key = key.hash == 0 ? 1 : key.hash;
  f.phase = key.phase;
  f.any = key.any == 0 ? 0 : key.any == key.hash ? f.key : key.any;
  f.bare = key.bare;
  f.channel = ChannelName(event);
  f.score = ChannelFoldScore(event);
  return f;
}

std::string ChannelsNote(std::vector<std::string> channels) {
  std::sort(channels.begin(), channels.end());
  channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
  if (channels.size() < 2) return {};
  std::stable_sort(channels.begin(), channels.end(), [](std::string_view a, std::string_view b) {
    return ChannelNoteRank(a) < ChannelNoteRank(b);
  });
  std::string out;
  for (const auto& n : channels) {
    if (!out.empty()) out += " + ";
    out += n;
  }
  return out;
}

ChannelVerdict ChannelFold::Offer(const Event& event, const Time& at) {
  return OfferFacts(ChannelFoldFactsOf(event), at);
}

Time ChannelFold::Row::First() const {
  if (ZeroTime()) return Time{};
  Time t;
  t.unix_seconds = static_cast<int64_t>((static_cast<uint64_t>(seconds_high) << 32) | seconds_low);
  t.nanos = static_cast<int32_t>(nanos & kNanos);
  return t;
}

// The time is held as its instant (what the fold compares), its seconds
// carrying whole seconds of the nanoseconds.
void ChannelFold::Row::SetFirst(const Time& t) {
  const uint32_t flags = nanos & kBare;
  if (t.IsZero()) {
    seconds_low = seconds_high = 0;
    nanos = flags | kZero;
    return;
  }
  int64_t seconds = t.unix_seconds + t.nanos / 1'000'000'000;
  int64_t n = t.nanos % 1'000'000'000;
  if (n < 0) {
    n += 1'000'000'000;
    --seconds;
  }
  const auto u = static_cast<uint64_t>(seconds);
  seconds_low = static_cast<uint32_t>(u);
  seconds_high = static_cast<uint32_t>(u >> 32);
  nanos = flags | static_cast<uint32_t>(n);
}

uint32_t ChannelFold::Row::Channels() const {
  uint32_t bits = 0;
  for (uint32_t s = slots, i = 0; s != 0; s >>= 2, ++i)
    if ((s & 3u) != 0) bits |= 1u << i;
  return bits;
}

ChannelVerdict ChannelFold::OfferFacts(const ChannelFoldFacts& facts, const Time& at) {
  ChannelVerdict v;
  if (facts.kind == 0) return v;
  if (spilled_) [[unlikely]]
    ReadBack();
  FoldKey key{static_cast<FoldKind>(facts.kind), facts.key, facts.phase, facts.any, facts.bare};
  uint32_t channel = ChannelBit(facts.channel);
  int index = std::countr_zero(channel);
  uint32_t slot = 1u << (index * 2 + key.phase);
  int score = facts.score;
  // `any_slot`: the row may already hold a record of this channel and phase;
  // `windowed`: the row's first record must lie within the window.
  auto fits = [&](const Row& row, bool any_slot, bool windowed) {
    if (!any_slot && (row.slots & slot) != 0) return false;
    return !windowed ||
           (!at.IsZero() && !row.ZeroTime() && WithinNanos(row.First(), at, kChannelFoldWindowNanos));
  };
  auto join = [&](int64_t r) {
    Row& row = rows_[static_cast<size_t>(r)];
    row.slots |= slot;
    v.row = r;
    v.duplicate = true;
    if (score > row.score) {
      row.score = score;
      v.richer = true;
    }
    return v;
  };
  // The rows of `k` in the order they were noted, until `each` takes one.
  auto rows_of = [&](uint64_t k, const auto& each) {
    const uint32_t last = LastLink(k);
    if (last == 0) return false;
    if ((last & kOneRow) != 0) return static_cast<bool>(each(static_cast<int64_t>(last & ~kOneRow)));
    uint32_t l = last;
    do {
      l = links_[l - 1].next;
      if (each(static_cast<int64_t>(links_[l - 1].row))) return true;
    } while (l != last);
    return false;
  };
  // A named sub-agent's records (its start and its task text) all fold.
  const bool named_subagent = key.kind == FoldKind::kSubagent && !key.bare;
  if (rows_of(key.hash, [&](int64_t r) {
        if (!fits(rows_[static_cast<size_t>(r)], named_subagent, FoldWindowed(key.kind)))
          return false;
        join(r);
        return true;
      }))
    return v;
  // A record without content or name (Codex's session-start hook, Claude
  // Code's sub-agent start hook) is the channel's view of one another
  // channel recorded in full: it takes one free place per channel. A tool
  // call with a call id joins a row of the same tool and input that no
  // call id names, within the window.
  // A tool call without a call id finds, by its tool alone, only a row a
  // call id names (one whose first record gave no input): two calls that no
  // id names meet by their input or not at all.
  if (key.any != 0 && key.any != key.hash) {
    int64_t joined = -1;
    const bool windowed = FoldWindowed(key.kind) || key.kind == FoldKind::kCallID;
    const bool unnamed_call = key.kind == FoldKind::kToolInput;
    if (rows_of(key.any, [&](int64_t r) {
          const Row& row = rows_[static_cast<size_t>(r)];
          const bool pairs = unnamed_call ? !row.Bare() : (key.bare || row.Bare());
          if (!(pairs && fits(row, false, windowed))) return false;
          join(r);
          joined = r;
          return true;
        })) {
      // Later records of this key (another channel's) find the row by it.
      if (!key.bare || unnamed_call) NoteRow(key.hash, joined);
      return v;
    }
  }
  Row row;
  row.nanos = key.bare ? Row::kBare : 0;
  row.SetFirst(at);
  row.score = score;
  row.slots = slot;
  v.row = static_cast<int64_t>(rows_.size());
  rows_.push_back(row);
  NoteRow(key.hash, v.row);
  if (key.any != 0 && key.any != key.hash) NoteRow(key.any, v.row);
  return v;
}

namespace {

// A table place for a key (the fold keys are hashes already; the multiply
// spreads their high bits over the low ones).
size_t KeyHome(uint64_t key, size_t mask) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask; }

}  // namespace

uint32_t ChannelFold::LastLink(uint64_t key) const {
  if (keys_.empty()) return 0;
  const size_t mask = keys_.size() - 1;
  for (size_t at = KeyHome(key, mask);; at = (at + 1) & mask) {
    if (keys_[at] == key) return last_[at];
    if (keys_[at] == 0) return 0;
  }
}

void ChannelFold::NoteRow(uint64_t key, int64_t row) {
  if ((key_count_ + 1) * 10 > keys_.size() * 7) {
    std::vector<uint64_t> old = std::move(keys_);
    std::vector<uint32_t> old_last = std::move(last_);
    const size_t places = old.empty() ? 64 : old.size() * 2;
    keys_.assign(places, 0);
    last_.assign(places, 0);
    const size_t mask = places - 1;
    for (size_t i = 0; i < old.size(); ++i) {
      if (old[i] == 0) continue;
      size_t at = KeyHome(old[i], mask);
      while (keys_[at] != 0) at = (at + 1) & mask;
      keys_[at] = old[i];
      last_[at] = old_last[i];
    }
  }
  const size_t mask = keys_.size() - 1;
  size_t at = KeyHome(key, mask);
  while (keys_[at] != 0 && keys_[at] != key) at = (at + 1) & mask;
  if (keys_[at] == 0) {
    keys_[at] = key;
    ++key_count_;
    // Most keys have one row: it is named in the table, without a link.
    if (static_cast<uint64_t>(row) < kOneRow) {
      last_[at] = kOneRow | static_cast<uint32_t>(row);
      return;
    }
    last_[at] = 0;
  }
  if ((last_[at] & kOneRow) != 0) {
    // A second row: the first goes into a ring of its own.
    const uint32_t first = static_cast<uint32_t>(links_.size() + 1);
    links_.push_back(Link{last_[at] & ~kOneRow, first});
    last_[at] = first;
  }
  const uint32_t link = static_cast<uint32_t>(links_.size() + 1);
  links_.push_back(Link{static_cast<uint32_t>(row), link});
  if (last_[at] != 0) {
    // Into the ring after the last link, before the first.
    Link& last = links_[last_[at] - 1];
    links_[link - 1].next = last.next;
    last.next = link;
  }
  last_[at] = link;
}

std::string ChannelFold::Channels(int64_t row) const {
  if (spilled_) [[unlikely]]
    ReadBack();
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return {};
  uint32_t bits = rows_[static_cast<size_t>(row)].Channels();
  if (std::popcount(bits) < 2) return {};
  std::vector<std::string> names;
  const std::vector<std::string>& table = Names();
  for (size_t i = 0; i < table.size(); ++i)
    if (bits & (1u << i)) names.push_back(table[i]);
  return ChannelsNote(std::move(names));
}

uint32_t ChannelFold::Mark(int64_t row) const {
  if (spilled_) [[unlikely]]
    ReadBack();
  if (row < 0 || static_cast<uint64_t>(row) >= marks_.size()) return 0;
  return marks_[static_cast<size_t>(row)];
}

void ChannelFold::SetMark(int64_t row, uint32_t mark) {
  if (spilled_) [[unlikely]]
    ReadBack();
  // Only the fold's rows have marks; the list grows as far as the last
  // row given one.
  if (row < 0 || static_cast<uint64_t>(row) >= rows_.size()) return;
  const auto at = static_cast<size_t>(row);
  if (at >= marks_.size()) {
    if (mark == 0) return;
    marks_.grow_to(at + 1);
  }
  marks_[at] = mark;
}

namespace {

// A spilled fold's bytes: a tag, the seven counts, then the rows, the key
// table's keys and places, the links and the marks as they lie in memory,
// then the own channel table's names, each after its length. It is read
// back by the process that wrote it, so the layout is the process's own.
constexpr uint64_t kSpilledFoldTag = 0x31646c6f46646c6fULL;

template <class T>
void PutSpilledArray(std::string& out, const T* data, size_t n) {
  out.append(reinterpret_cast<const char*>(data), n * sizeof(T));
}

template <class T>
void PutSpilledBlocks(std::string& out, const FoldArray<T>& list) {
  list.for_each_block([&](const T* data, size_t n) { PutSpilledArray(out, data, n); });
}

// Reads what PutSpilled* wrote, each part checked against what is left.
struct SpilledFoldReader {
  std::string_view in;
  bool Bytes(void* to, size_t n) {
    if (in.size() < n) return false;
    if (n > 0) std::memcpy(to, in.data(), n);
    in.remove_prefix(n);
    return true;
  }
  bool Count(uint64_t& n) { return Bytes(&n, sizeof n); }
  template <class T>
  bool Array(std::vector<T>& v, uint64_t n) {
    if (n > in.size() / sizeof(T)) return false;
    v.resize(static_cast<size_t>(n));
    return Bytes(v.data(), static_cast<size_t>(n) * sizeof(T));
  }
  template <class T>
  bool Blocks(FoldArray<T>& list, uint64_t n) {
    if (n > in.size() / sizeof(T)) return false;
    list.append_bytes(in.data(), static_cast<size_t>(n));
    in.remove_prefix(static_cast<size_t>(n) * sizeof(T));
    return true;
  }
};

}  // namespace

std::string ChannelFold::SavedBytes() const {
  if (spilled_) [[unlikely]]
    ReadBack();
  const uint64_t counts[] = {kSpilledFoldTag, rows_.size(),  keys_.size(),
                             key_count_,      links_.size(), marks_.size(),
                             channel_names_.size()};
  size_t bytes = sizeof counts + rows_.size() * sizeof(Row) +
                 keys_.size() * (sizeof(uint64_t) + sizeof(uint32_t)) + links_.size() * sizeof(Link) +
                 marks_.size() * sizeof(uint32_t);
  for (const std::string& name : channel_names_) bytes += sizeof(uint64_t) + name.size();
  std::string out;
  out.reserve(bytes);
  PutSpilledArray(out, counts, std::size(counts));
  PutSpilledBlocks(out, rows_);
  PutSpilledArray(out, keys_.data(), keys_.size());
  PutSpilledArray(out, last_.data(), last_.size());
  PutSpilledBlocks(out, links_);
  PutSpilledBlocks(out, marks_);
  for (const std::string& name : channel_names_) {
    const uint64_t n = name.size();
    PutSpilledArray(out, &n, 1);
    out += name;
  }
  return out;
}

bool ChannelFold::SpillTo(const std::shared_ptr<FoldSpill>& spill) {
  if (!spill) return false;
  if (spilled_) return true;
  FoldSpill::Handle region = spill->Put(SavedBytes());
  if (!region) return false;
  FreeLists();
  spilled_ = std::move(region);
  return true;
}

// Moved from fresh ones, the lists give their memory back (assigning `{}`
// to a vector would keep it).
void ChannelFold::FreeLists() const {
  rows_ = FoldArray<Row>();
  keys_ = std::vector<uint64_t>();
  last_ = std::vector<uint32_t>();
  key_count_ = 0;
  links_ = FoldArray<Link>();
  marks_ = FoldArray<uint32_t>();
  channel_names_ = std::vector<std::string>();
}

bool ChannelFold::Spilled() const { return spilled_ != nullptr; }

bool ChannelFold::Lost() const { return lost_; }

// While spilled, the lists are empty: they are read into as they are.
bool ChannelFold::LoadBytes(std::string_view bytes) const {
  SpilledFoldReader r{bytes};
  uint64_t tag = 0, rows = 0, places = 0, keys = 0, links = 0, marks = 0, names = 0;
  bool ok = r.Count(tag) && tag == kSpilledFoldTag && r.Count(rows) && r.Count(places) &&
            r.Count(keys) && r.Count(links) && r.Count(marks) && r.Count(names) &&
            r.Blocks(rows_, rows) && r.Array(keys_, places) && r.Array(last_, places) &&
            r.Blocks(links_, links) && r.Blocks(marks_, marks);
  for (uint64_t i = 0; ok && i < names; ++i) {
    uint64_t n = 0;
    ok = r.Count(n) && n <= r.in.size();
    if (ok) {
      channel_names_.emplace_back(r.in.substr(0, static_cast<size_t>(n)));
      r.in.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The key table's size is a power of two with room for its keys.
  ok = ok && keys < places + (places == 0) && (places & (places - 1)) == 0;
  if (ok && r.in.empty()) {
    key_count_ = static_cast<size_t>(keys);
    return true;
  }
  FreeLists();
  return false;
}

// While spilled, the lists are empty: they are read into as they are.
[[gnu::cold]] void ChannelFold::ReadBack() const {
  const FoldSpill::Handle region = std::move(spilled_);
  spilled_ = nullptr;
  std::string bytes;
  if (region->file().Get(*region, bytes) && LoadBytes(bytes)) return;
  // What the fold held is gone: it goes on as a fold of the records that
  // follow.
  FreeLists();
  lost_ = true;
}

std::optional<ChannelFold> ChannelFold::FromSavedBytes(std::string_view bytes) {
  ChannelFold fold;
  if (!fold.LoadBytes(bytes)) return std::nullopt;
  // Bytes kept outside the process may have been changed: every row and
  // link they name must be one the fold holds.
  const size_t rows = fold.rows_.size(), links = fold.links_.size();
  if (fold.marks_.size() > rows || rows >= kOneRow || links >= kOneRow) return std::nullopt;
  for (size_t i = 0; i < links; ++i) {
    const Link& l = fold.links_[i];
    if (l.row >= rows || l.next == 0 || l.next > links) return std::nullopt;
  }
  size_t used = 0;
  for (size_t i = 0; i < fold.keys_.size(); ++i) {
    const uint32_t last = fold.last_[i];
    if (fold.keys_[i] == 0) continue;
    ++used;
    if ((last & kOneRow) != 0 ? (last & ~kOneRow) >= rows : (last == 0 || last > links))
      return std::nullopt;
  }
  if (used != fold.key_count_) return std::nullopt;
  if (fold.channel_names_.size() > 16) return std::nullopt;
  return fold;
}

// The checks of LoadBytes and FromSavedBytes, made on the bytes where they
// lie: each part is taken from what is left, then the links, key places
// and marks are read one by one.
bool ChannelFold::CheckSavedBytes(std::string_view bytes, uint64_t mark_bound, uint64_t& rows) {
  SpilledFoldReader r{bytes};
  uint64_t tag = 0, places = 0, keys = 0, links = 0, marks = 0, names = 0;
  if (!(r.Count(tag) && tag == kSpilledFoldTag && r.Count(rows) && r.Count(places) &&
        r.Count(keys) && r.Count(links) && r.Count(marks) && r.Count(names)))
    return false;
  // Takes `n` values of `size` bytes each.
  auto part = [&](uint64_t n, size_t size, std::string_view& out) {
    if (n > r.in.size() / size) return false;
    out = r.in.substr(0, static_cast<size_t>(n) * size);
    r.in.remove_prefix(out.size());
    return true;
  };
  std::string_view row_bytes, key_bytes, last_bytes, link_bytes, mark_bytes;
  if (!(part(rows, sizeof(Row), row_bytes) && part(places, sizeof(uint64_t), key_bytes) &&
        part(places, sizeof(uint32_t), last_bytes) && part(links, sizeof(Link), link_bytes) &&
        part(marks, sizeof(uint32_t), mark_bytes)))
    return false;
  if (names > 16) return false;
  for (uint64_t i = 0; i < names; ++i) {
    uint64_t n = 0;
    if (!r.Count(n) || n > r.in.size()) return false;
    r.in.remove_prefix(static_cast<size_t>(n));
  }
  if (!r.in.empty() || !(keys < places + (places == 0) && (places & (places - 1)) == 0))
    return false;
  if (marks > rows || rows >= kOneRow || links >= kOneRow) return false;
  for (uint64_t i = 0; i < links; ++i) {
    Link l;
    std::memcpy(&l, link_bytes.data() + i * sizeof(Link), sizeof l);
    if (l.row >= rows || l.next == 0 || l.next > links) return false;
  }
  uint64_t used = 0;
  for (uint64_t i = 0; i < places; ++i) {
    uint64_t key = 0;
    uint32_t last = 0;
    std::memcpy(&key, key_bytes.data() + i * sizeof key, sizeof key);
    std::memcpy(&last, last_bytes.data() + i * sizeof last, sizeof last);
    if (key == 0) continue;
    ++used;
    if ((last & kOneRow) != 0 ? (last & ~kOneRow) >= rows : (last == 0 || last > links))
      return false;
  }
  if (used != keys) return false;
  for (uint64_t i = 0; i < marks; ++i) {
    uint32_t mark = 0;
    std::memcpy(&mark, mark_bytes.data() + i * sizeof mark, sizeof mark);
    if (mark >= mark_bound) return false;
  }
  // The rows past the marks read as marked 0.
  return marks == rows || mark_bound > 0;
}

std::optional<ChannelFold> ChannelFold::FromSavedBytes(
    std::string_view bytes, uint64_t mark_bound, size_t few_rows,
    const std::function<std::shared_ptr<FoldSpill>()>& spill_for) {
  uint64_t rows = 0;
  if (!CheckSavedBytes(bytes, mark_bound, rows)) return std::nullopt;
  if (rows > few_rows) {
    if (std::shared_ptr<FoldSpill> spill = spill_for()) {
      if (FoldSpill::Handle region = spill->Put(bytes)) {
        ChannelFold fold;
        fold.spilled_ = std::move(region);
        return fold;
      }
    }
  }
  ChannelFold fold;
  if (!fold.LoadBytes(bytes)) return std::nullopt;
  return fold;
}

void FoldEventChannels(std::vector<Event>& events) {
  FoldChannelsOf(
      events, [](Event& e) -> Event& { return e; },
      [](const Event& e) {
        Time at;
        if (auto t = ParseTimestamp(e.timestamp)) at = *t;
        return at;
      });
}

}  // namespace wispen::morvellanobserve
