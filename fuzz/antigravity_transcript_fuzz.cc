// The Antigravity CLI transcript mapper: transcript lines into steps, the
// steps (with their generations' models) into events. The input is a
// transcript, one step a line as the store reads it; a first line "full"
// reads it as a full transcript (argument texts kept as written), and a
// line "G <hex>" is a generation blob of the conversation database, decoded
// as the store decodes one. After any input: every event comes from the
// session start or a step line past the cursor and at most the last line,
// its id is the collector's version-5 id, it is one JSON line that decodes
// again, and replaying the whole transcript gives the same ids.
// Seeds: fuzz/corpus/antigravity_transcript (transcripts of the store tests).
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "lib/sys/sys.h"
#include "runtimes/antigravity/store/generations.h"
#include "runtimes/antigravity/store/mapping.h"
#include "runtimes/antigravity/store/store.h"

namespace {

// Hex digits into bytes; an odd or bad digit ends the blob.
std::string AntigravityHexBlob(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

WISPEN_FUZZ_TARGET(antigravity_transcript) {
  namespace ag = wispen::antigravitysession;
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  ag::ConversationData conv;
  conv.Ref.ID = "fuzz-conversation";
  conv.Ref.SourcePath = "/nonexistent/brain/fuzz-conversation";
  conv.Ref.ModTimeUnixMS = 1767225600000;
  bool full = false;
  fe::EachLine(wispen::fuzz::Text(data, size), [&](int64_t n, std::string_view line) {
    conv.Lines = n;
    std::string_view text = wispen::sys::TrimSpace(line);
    if (n == 1 && text == "full") {
      full = true;
      return;
    }
    if (text.starts_with("G ")) {
      if (auto g = ag::decodeGeneration(AntigravityHexBlob(text.substr(2)))) {
        if (!conv.Generations) conv.Generations.emplace();
        (*conv.Generations)[g->key] = std::move(g->gen);
      }
      return;
    }
    if (text.empty()) return;
    auto step = ag::detail::decodeStep(text);
    if (!step) return;
    step->Line = n;
    for (auto& c : step->ToolCalls) c.Arguments = ag::detail::decodeArgs(c.Args, !full);
    conv.Steps.push_back(std::move(*step));
  });
  conv.Ref.Full = full;
  const int64_t lines = conv.Lines;
  std::vector<std::string> whole;
  for (int64_t cut : fe::Cuts(lines)) {
    for (const auto& m : ag::MapSession(cut, cut > 0, 0, conv)) {
      WISPEN_FUZZ_REQUIRE(m.SourceLine >= 0 && m.SourceLine <= lines);
      WISPEN_FUZZ_REQUIRE(m.SourceLine == 0 ? cut == 0 && m.SourceKind == "session"
                                            : m.SourceLine > cut);
      fe::CheckMapped(m.Event);
      if (cut == 0) whole.push_back(m.Event.event.id);
    }
  }
  // The streamed form gives the same events in the same order.
  size_t i = 0;
  ag::MapSessionEach(0, false, 0, conv, [&](ag::MappedEvent& m) {
    WISPEN_FUZZ_REQUIRE(i < whole.size() && m.Event.event.id == whole[i]);
    ++i;
  });
  WISPEN_FUZZ_REQUIRE(i == whole.size());
  return 0;
}
