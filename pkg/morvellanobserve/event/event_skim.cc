// The one instantiation of the event's skim, for the scan's and the token
// report's readers, which each built it whole before. A file of its own,
// outside the folder's unity batches: the hook handler and the collector link
// those batches and never skim, and a batch that holds the skim also inlines
// more of the rest (the handler grew by 40 KB with it in the decoding batch).
#include "pkg/morvellanobserve/event/event_skim.h"

#include "lib/json/skim.h"
#include "pkg/morvellanobserve/event/event_json.h"

namespace wispen::morvellanobserve {

bool SkimDecodeEvent(std::string_view line, Event& out, std::span<const json::SkimPart> parts) {
  return json::SkimDecode(line, out, parts);
}

}  // namespace wispen::morvellanobserve
