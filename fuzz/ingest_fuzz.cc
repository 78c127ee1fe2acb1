// The collector's local ingest socket, which every local account may write
// to: one connection's request (greeting, header line, event lines) read as
// the socket server reads it and handed to the collector, which checks each
// line and writes the accepted ones to the runtime log. The first byte of
// the input picks the sending account (even: root, odd: another account);
// the rest is the request. After any request: a refused request names its
// reason; a taken one is answered with one count per line; the reply line
// decodes in the client to the same counts; the log is whole event lines.
// Seeds: fuzz/corpus/ingest (requests as the hook handler's client sends them).
#include <string>

#include "fuzz/collector_fixture.h"
#include "internal/otelcol/receivers.h"
#include "pkg/morvellanobserve/localingest/localingest_detail.h"

WISPEN_FUZZ_TARGET(ingest) {
  namespace oc = wispen::otelcol;
  namespace li = wispen::morvellanobserve::localingest;
  namespace fc = wispen::fuzz::collector;
  if (size < 1 || size > 65536) return 0;
  oc::Collector& collector = fc::Instance();
  std::string request(wispen::fuzz::Text(data + 1, size - 1));
  // The header names the collector's log where the seed says "LOG".
  for (size_t at; (at = request.find("\"LOG\"")) != std::string::npos;) {
    request.replace(at, 5, "\"" + fc::LogPath().string() + "\"");
  }
  oc::IngestBatch batch;
  batch.peer_uid = data[0] % 2 == 0 ? 0 : 4242;
  oc::IngestReply reply;
  if (std::string refused = oc::ParseIngestRequest(request, batch); !refused.empty()) {
    reply.error = refused;
  } else {
    WISPEN_FUZZ_REQUIRE(batch.lines.size() <= li::kMaxBatchLines);
    reply = collector.AnswerIngest(batch);
    if (reply.error.empty()) {
      WISPEN_FUZZ_REQUIRE(reply.accepted + reply.rejected ==
                          static_cast<int64_t>(batch.lines.size()));
    } else {
      WISPEN_FUZZ_REQUIRE(reply.accepted == 0);
    }
  }
  const std::string line = oc::EncodeIngestReply(reply);
  WISPEN_FUZZ_REQUIRE(line.find('\n') == std::string::npos);
  li::Response decoded;
  WISPEN_FUZZ_REQUIRE(static_cast<bool>(li::detail::DecodeResponse(line, decoded)));
  WISPEN_FUZZ_REQUIRE(decoded.accepted == reply.accepted && decoded.rejected == reply.rejected &&
                      decoded.processed == reply.accepted + reply.rejected &&
                      decoded.error == reply.error);
  fc::CheckAndClearLog();
  return 0;
}
