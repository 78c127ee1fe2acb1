// The channel fold over a stream of decoded events (the runtime log's lines
// as a view reads them). The input is JSON lines; each line that decodes as
// an event is relabelled and offered in order. After any stream: a record
// either stands alone (row -1) or opens the next row or folds into an
// earlier row of the same runtime and session; a richer record is a
// duplicate; a row names two or more channels or none; the fold of the
// records' facts, and a fold set aside and read back every few records,
// give the same verdicts and channel names as the fold of the records.
// Seeds: fuzz/corpus/channel_fold (pkg/morvellanobserve/fold/testdata/channel_fold).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/event_checks.h"
#include "pkg/morvellanobserve/fold/channel_fold.h"
#include "pkg/morvellanobserve/fold/fold_spill.h"

WISPEN_FUZZ_TARGET(channel_fold) {
  namespace mo = wispen::morvellanobserve;
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  static const std::shared_ptr<mo::FoldSpill> spill = mo::FoldSpill::Open();
  WISPEN_FUZZ_REQUIRE(spill != nullptr);
  mo::ChannelFold by_event, by_facts, spilled;
  std::vector<std::pair<std::string, std::string>> rows;  // runtime and session of each row
  int offered = 0;
  fe::EachLine(wispen::fuzz::Text(data, size), [&](int64_t, std::string_view text) {
    auto e = mo::UnmarshalEvent(text);
    if (!e) return;
    mo::RelabelRuntimeNotices(*e);
    mo::Time at;
    if (auto t = mo::ParseTimestamp(e->timestamp)) at = *t;
    if (++offered % 5 == 0) WISPEN_FUZZ_REQUIRE(spilled.SpillTo(spill));
    const mo::ChannelVerdict v = by_event.Offer(*e, at);
    const mo::ChannelFoldFacts facts = mo::ChannelFoldFactsOf(*e);
    WISPEN_FUZZ_REQUIRE((facts.kind == 0) == (facts.key == 0));
    for (mo::ChannelFold* other : {&by_facts, &spilled}) {
      const mo::ChannelVerdict w = other->OfferFacts(facts, at);
      WISPEN_FUZZ_REQUIRE(w.row == v.row && w.duplicate == v.duplicate && w.richer == v.richer);
      WISPEN_FUZZ_REQUIRE(other->Channels(v.row) == by_event.Channels(v.row));
    }
    WISPEN_FUZZ_REQUIRE(!v.richer || v.duplicate);
    const std::string session = e->session ? e->session->id : std::string();
    if (v.row < 0) {
      WISPEN_FUZZ_REQUIRE(!v.duplicate && facts.kind == 0);
    } else if (!v.duplicate) {
      WISPEN_FUZZ_REQUIRE(v.row == static_cast<int64_t>(rows.size()));
      WISPEN_FUZZ_REQUIRE(!session.empty());
      rows.emplace_back(e->harness.name, session);
    } else {
      WISPEN_FUZZ_REQUIRE(v.row < static_cast<int64_t>(rows.size()));
      WISPEN_FUZZ_REQUIRE(rows[v.row].first == e->harness.name && rows[v.row].second == session);
    }
    const std::string channels = by_event.Channels(v.row);
    WISPEN_FUZZ_REQUIRE(channels.empty() || channels.find(" + ") != std::string::npos);
  });
  WISPEN_FUZZ_REQUIRE(!spilled.Lost());
  return 0;
}
