// The report's decoder of runtime-log lines: the members the report and the
// log's normalisation read are decoded, the rest of each line (prompts,
// content, tool calls, messages) is only checked, so that a line decodes
// exactly when the full decoder takes it.
#include <array>
#include <span>

#include "internal/tokens/tokens.h"
#include "internal/tokens/tokens_detail.h"
#include "lib/json/skim_part.h"
#include "pkg/morvellanobserve/event/event_skim.h"

namespace wispen::tokens {

namespace {

// Of gen_ai: the counters and the response's id (it lets a polled record
// and a live one of one request meet).
constexpr std::array<json::SkimPart, 1> kResponseParts{{{"id", {}}}};
constexpr std::array<json::SkimPart, 3> kGenAIParts{{{"usage", {}}, {"context", {}}, {"response", kResponseParts}}};
constexpr std::array<json::SkimPart, 2> kEventParts{{{"action", {}}, {"category", {}}}};
constexpr std::array<json::SkimPart, 1> kEndpointParts{{{"hostname", {}}}};
constexpr std::array<json::SkimPart, 2> kHarnessParts{{{"name", {}}, {"collection_method", {}}}};
constexpr std::array<json::SkimPart, 2> kRunParts{{{"provider", {}}, {"run_id", {}}}};
constexpr std::array<json::SkimPart, 1> kSessionParts{{{"id", {}}}};
// Of the raw attributes SlimForUsage reads the strings, and of an object
// its token source and a runtime store's source.
constexpr std::array<json::SkimPart, 2> kRawParts{{{"token_source", {}}, {"source", {}}}};

// What SlimForUsage keeps, and what the normalisation reads beside it (the
// category, the metric name among the raw attributes, the message).
constexpr std::array<json::SkimPart, 14> kUsageParts{{{"timestamp", {}},
                                                      {"sequence", {}},
                                                      {"event", kEventParts},
                                                      {"endpoint", kEndpointParts},
                                                      {"user", {}},
                                                      {"harness", kHarnessParts},
                                                      {"run", kRunParts},
                                                      {"session", kSessionParts},
                                                      {"trace", {}},
                                                      {"gen_ai", kGenAIParts},
                                                      {"model", {}},
                                                      {"repository", {}},
                                                      {"message", {}},
                                                      {"raw", kRawParts}}};

// SlimForUsage of an event decoded with kUsageParts, in place: of what
// those parts decode it drops the category, a gen_ai without counters, a
// response without an id and the raw attributes it does not read. Building
// a second event as SlimForUsage does would cost more than the decode.
void slimSkimmed(morvellanobserve::Event& e) {
  e.event.category.clear();
  if (e.gen_ai) {
    if (!e.gen_ai->usage && !e.gen_ai->context) {
      e.gen_ai.reset();
    } else if (e.gen_ai->response && e.gen_ai->response->id.empty()) {
      e.gen_ai->response.reset();
    }
  }
  if (!e.raw.empty()) detail::SlimRawForUsage(e.raw);
}

}  // namespace

bool DecodeSlimForUsage(std::string_view line, morvellanobserve::Event& out,
                        void (*normalise)(morvellanobserve::Event&)) {
  if (morvellanobserve::SkimDecodeEvent(line, out, kUsageParts)) {
    if (normalise != nullptr) normalise(out);
    slimSkimmed(out);
    return true;
  }
  auto full = morvellanobserve::UnmarshalEvent(line);
  if (!full) return false;
  out = std::move(*full);
  if (normalise != nullptr) normalise(out);
  SlimForUsage(out);
  return true;
}

bool DecodeForUsage(std::string_view line, morvellanobserve::Event& out) {
  if (morvellanobserve::SkimDecodeEvent(line, out, kUsageParts)) return true;
  auto full = morvellanobserve::UnmarshalEvent(line);
  if (!full) return false;
  out = std::move(*full);
  return true;
}

}  // namespace wispen::tokens
