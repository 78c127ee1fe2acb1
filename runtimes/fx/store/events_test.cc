// The fx event log: envelopes and durable strings, the line reader's limits
// (committed length, 8 MiB lines, unfinished last lines), skipped frames and
// reading a session from disk.
#include "runtimes/fx/store/events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::fxsession {
namespace {

namespace fs = std::filesystem;

std::string Frame(uint64_t seq, const std::string& kind, const std::string& payload = "null",
                  int version = 1) {
  return fmt::format(
      R"({{"schema_version":{},"log_generation":"g1","seq":{},"timestamp_ms":1767607200000,)"
      R"("kind":"{}","payload":{}}})",
      version, seq, kind, payload);
}

struct Decoded {
  std::vector<Event> frames;
  ReadStats stats;
};

Decoded DecodeAll(const std::string& bytes, uint64_t limit = 0) {
  size_t at = 0;
  Decoder d(
      [&](char* buf, size_t n) -> Result<size_t> {
        n = std::min(n, bytes.size() - at);
        std::memcpy(buf, bytes.data() + at, n);
        at += n;
        return n;
      },
      limit);
  Decoded out;
  for (;;) {
    auto next = d.Next();
    EXPECT_TRUE(next);
    if (!next || !*next) break;
    out.frames.push_back(std::move(**next));
  }
  out.stats = d.Stats();
  return out;
}

TEST(FxEnvelope, Decoding) {
  auto started = DecodeEnvelope(Frame(
      1, "session_started",
      R"({"id":"s1","workspace_root":{"encoding":"base64","data":"/w=="},"origin_workspace_root":"/o","preferences":{"model":"m"}})"));
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_TRUE(started->SessionStarted);
  EXPECT_EQ(started->SessionStarted->WorkspaceRoot, "\xff");
  EXPECT_EQ(started->SessionStarted->OriginWorkspaceRoot, "/o");
  EXPECT_EQ(started->SessionStarted->Preferences->Model, "m");
  EXPECT_EQ(started->TimestampMS, 1767607200000);

  auto empty = DecodeEnvelope(Frame(1, "session_started"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->SessionStarted);
  EXPECT_EQ(empty->SessionStarted->ID, "");

  auto turn = DecodeEnvelope(Frame(
      2, "history_turn_committed",
      R"({"total_input_tokens":10,"turn":{"kind":"normal","user":{"text":"hi"},"execution":{"tool_steps":[{"tool_calls":[{"id":"c1","name":"run_command","arguments_json":"{}"}],"tool_results":[{"tool_call_id":"c1","status":"success","command_process_presentation":{"kind":"exit_code","value":0}}]}]}}})"));
  ASSERT_TRUE(turn) << turn.error().Message();
  const Turn& t = turn->TurnCommitted->Turn;
  EXPECT_EQ(t.User->Text, "hi");
  EXPECT_EQ(t.Execution->ToolSteps[0].ToolResults[0].CommandProcess->Value, 0);
  EXPECT_EQ(turn->TurnCommitted->TotalInputTokens, 10u);

  auto usage = DecodeEnvelope(Frame(3, "usage_checkpointed", R"({"usage":{"input_tokens":5}})"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->UsageCheckpointed->InputTokens, 5);

  struct Case {
    std::string line, error;
  } errors_[] = {
      {"not json", "fx event envelope: "},
      {R"({"schema_version":1,"seq":1})", "fx event envelope: missing kind"},
      {R"({"schema_version":1,"seq":1,"kind":"session_started"})",
       "fx event \"session_started\": missing payload"},
      {Frame(1, "session_started", R"({"workspace_root":{"encoding":"hex","data":"ff"}})"),
       "fx event \"session_started\": fx durable string: unsupported encoding \"hex\""},
      {Frame(1, "session_started", R"({"workspace_root":{"encoding":"base64","data":"!!"}})"),
       "fx event \"session_started\": fx durable string: "},
      {Frame(1, "session_started", R"({"created_at_ms":"soon"})"), "fx event \"session_started\": "},
      {Frame(1, "session_started", "null", 2), "unsupported fx event schema version: 2"},
  };
  for (const Case& c : errors_) {
    auto e = DecodeEnvelope(c.line);
    ASSERT_FALSE(e) << c.line;
    EXPECT_TRUE(e.error().Message().starts_with(c.error)) << e.error().Message();
  }
  EXPECT_TRUE(errors::Is(DecodeEnvelope(Frame(1, "x", "null", 2)).error(), ErrUnsupportedSchema));
  // Another kind needs no payload and is decoded as an envelope alone.
  auto other = DecodeEnvelope(R"({"schema_version":1,"seq":9,"kind":"tool_progress"})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Seq, 9u);
}

TEST(FxEnvelope, DurableStringsWrittenBack) {
  struct Case {
    std::string bytes, json;
  } cases[] = {
      {"", R"("")"},
      {"/w/r\"t", R"("/w/r\"t")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"({"encoding":"base64","data":"/w=="})"},
      {"ab\xc3", R"({"encoding":"base64","data":"YWLD"})"},
      {"\xed\xa0\x80", R"({"encoding":"base64","data":"7aCA"})"},  // a lone surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeDurableString(c.bytes), c.json);
    // What is written back reads as the same bytes.
    auto e = DecodeEnvelope(Frame(1, "session_started", "{\"workspace_root\":" + c.json + "}"));
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->SessionStarted->WorkspaceRoot, c.bytes);
  }
}

TEST(FxDecoder, Lines) {
  const std::string a = Frame(1, "session_started") + "\n";
  const std::string b = Frame(2, "preferences_changed", R"({"model":"x"})") + "\n";
  struct Case {
    std::string name, bytes;
    uint64_t limit;
    size_t frames;
    int64_t malformed;
    bool partial;
    uint64_t max_seq;
  } cases[] = {
      {"lf", a + b, 0, 2, 0, false, 2},
      {"crlf and blank lines", a.substr(0, a.size() - 1) + "\r\n  \r\n\n" + b, 0, 2, 0, false, 2},
      {"unfinished last line", a + b.substr(0, b.size() - 1), 0, 1, 0, true, 1},
      {"limit at a line end", a + b, a.size(), 1, 0, false, 1},
      {"limit inside a line", a + b, a.size() + 5, 1, 0, true, 1},
      {"malformed line", a + "{\n" + b, 0, 2, 1, false, 2},
      {"other version and kind",
       a + Frame(40, "session_started", "null", 2) + "\n" +
           R"({"schema_version":1,"seq":41,"kind":"tool_progress"})" + "\n",
       0, 1, 0, false, 41},
  };
  for (const Case& c : cases) {
    Decoded d = DecodeAll(c.bytes, c.limit);
    EXPECT_EQ(d.frames.size(), c.frames) << c.name;
    EXPECT_EQ(d.stats.Malformed, c.malformed) << c.name;
    EXPECT_EQ(d.stats.Partial, c.partial) << c.name;
    EXPECT_EQ(d.stats.MaxSeq, c.max_seq) << c.name;
  }

  // A first line ending at byte 120 with the committed length at 100.
  std::string padded = Frame(1, "session_started");
  padded.insert(padded.size() - 1, std::string(119 - padded.size(), ' '));
  ASSERT_EQ(padded.size() + 1, 120u);
  Decoded cut = DecodeAll(padded + "\n" + std::string(29, 'x') + "\n", 100);
  EXPECT_TRUE(cut.frames.empty());
  EXPECT_TRUE(cut.stats.Partial);
}

TEST(FxDecoder, LineSizeLimit) {
  // A frame of exactly 8 MiB with its line feed is read; one byte more is not.
  std::string frame = Frame(1, "session_started", R"({"id":"s1"})");
  std::string big = frame.substr(0, frame.size() - 1) + std::string(kMaxFrameBytes - frame.size() - 1, ' ') + "}";
  ASSERT_EQ(big.size() + 1, kMaxFrameBytes);
  const std::string next = Frame(2, "session_started") + "\n";
  Decoded fits = DecodeAll(big + "\n" + next);
  EXPECT_EQ(fits.frames.size(), 2u);
  EXPECT_EQ(fits.stats.Malformed, 0);
  Decoded over = DecodeAll(big + " \n" + next);
  ASSERT_EQ(over.frames.size(), 1u);
  EXPECT_EQ(over.frames[0].Seq, 2u);
  EXPECT_EQ(over.stats.Malformed, 1);
  Decoded over_at_end = DecodeAll(big + "  ");
  EXPECT_EQ(over_at_end.stats.Malformed, 1);
  EXPECT_FALSE(over_at_end.stats.Partial);
}

class FxReadTest : public testutil::TempHomeTest {};

TEST_F(FxReadTest, SessionFromDisk) {
  const fs::path dir = TempDir() / "sessions" / "s1";
  const std::string a = Frame(1, "session_started") + "\n";
  const std::string b = Frame(2, "session_started") + "\n";
  testutil::WriteFileOrDie(dir / "events.jsonl", a + b);
  SessionRef ref{"s1", dir.string(), (dir / "events.jsonl").string(), std::nullopt, 0, 0};
  ReadResult r = Read(ref);
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Frames.size(), 2u);
  // The committed length bounds the read; a length beyond the file stops at its end.
  ref.Manifest = Manifest{};
  ref.Manifest->EventLogBytes = static_cast<int64_t>(a.size());
  EXPECT_EQ(Read(ref).Frames.size(), 1u);
  ref.Manifest->EventLogBytes = 1 << 20;
  EXPECT_EQ(Read(ref).Frames.size(), 2u);

  fs::remove(dir / "events.jsonl");
  fs::create_directory(dir / "events.jsonl");
  EXPECT_FALSE(Read(ref).Failure);
  ref.EventsLog = (dir / "missing.jsonl").string();
  ReadResult missing = Read(ref);
  ASSERT_FALSE(missing.Failure);
  EXPECT_TRUE(errors::Is(missing.Failure.error(), sys::ErrNotExist));
}

}  // namespace
}  // namespace wispen::fxsession
