// The fx session mapper: an events.jsonl log decoded frame by frame as the
// store decodes it, the frames into events. After any log: every event
// comes from a frame past the cursor, its id is made from its dedupe id,
// it is one JSON line that decodes again, and mapping a frame at a time
// gives the events mapping the whole session gives.
// Seeds: fuzz/corpus/fx_events (logs of the store tests).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "runtimes/fx/store/events.h"
#include "runtimes/fx/store/mapping.h"
#include "runtimes/fx/store/store.h"

WISPEN_FUZZ_TARGET(fx_events) {
  namespace fx = wispen::fxsession;
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  std::string_view input = wispen::fuzz::Text(data, size);
  size_t at = 0;
  fx::Decoder decoder(
      [&](char* buf, size_t n) -> wispen::Result<size_t> {
        // Small pieces, so frames cross the decoder's reads.
        size_t k = std::min({n, input.size() - at, size_t{7}});
        std::memcpy(buf, input.data() + at, k);
        at += k;
        return k;
      },
      0);
  std::vector<fx::Event> frames;
  for (;;) {
    auto next = decoder.Next();
    if (!next || !*next) break;
    frames.push_back(std::move(**next));
  }
  WISPEN_FUZZ_REQUIRE(decoder.Stats().Malformed >= 0);
  fx::SessionRef ref;
  ref.ID = "fuzz-session";
  ref.Dir = "/nonexistent/sessions/fuzz-session";
  ref.EventsLog = ref.Dir + "/events.jsonl";
  ref.ModTimeUnixMS = 1767225600000;
  uint64_t max_seq = 0;
  for (const auto& f : frames) max_seq = std::max(max_seq, f.Seq);
  for (uint64_t cut : {uint64_t{0}, max_seq / 2}) {
    auto whole = fx::MapSession(ref, frames, cut, cut > 0);
    for (const auto& m : whole) {
      WISPEN_FUZZ_REQUIRE(m.SourceSeq == 0 ? cut == 0 : m.SourceSeq > cut);
      WISPEN_FUZZ_REQUIRE(m.Event.event.id == fx::fxEventID(m.DedupID));
      fe::CheckMapped(m.Event);
    }
    fx::FrameMapper mapper(ref, cut, cut > 0);
    std::vector<std::string> streamed;
    for (const auto& f : frames) {
      for (const auto& m : mapper.Map(f)) streamed.push_back(m.Event.event.id);
    }
    WISPEN_FUZZ_REQUIRE(streamed.size() == whole.size());
    for (size_t i = 0; i < streamed.size(); ++i)
      WISPEN_FUZZ_REQUIRE(streamed[i] == whole[i].Event.event.id);
  }
  return 0;
}
