// An upload's trace events held once encoded, and the secret check over
// them.
#include <algorithm>
#include <utility>

#include "internal/share/share.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/share/share.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"

namespace wispen::share {

namespace mo = morvellanobserve;

shareEncodedEvents::shareEncodedEvents() = default;
shareEncodedEvents::~shareEncodedEvents() = default;
shareEncodedEvents::shareEncodedEvents(const shareEncodedEvents&) = default;
shareEncodedEvents& shareEncodedEvents::operator=(const shareEncodedEvents&) = default;
shareEncodedEvents::shareEncodedEvents(shareEncodedEvents&&) noexcept = default;
shareEncodedEvents& shareEncodedEvents::operator=(shareEncodedEvents&&) noexcept = default;

namespace {
// The size of one buffer of encoded events: a few batches' worth, so that
// a short session holds little and a long one few buffers.
constexpr size_t kEncodedChunkBytes = size_t{1} << 20;
}  // namespace

void shareEncodedEvents::Add(const mo::TraceEventV1& te) {
  AddEncoded(json::Marshal(te), mo::ShareResumeFactsOf(te));
}

void shareEncodedEvents::AddEncoded(std::string_view text, const mo::ShareResumeFacts& facts) {
  if (chunks_.empty() || chunks_.back().size() + text.size() > chunks_.back().capacity()) {
    chunks_.emplace_back().reserve(std::max(kEncodedChunkBytes, text.size()));
  }
  std::string& chunk = chunks_.back();
  spans_.push_back({chunks_.size() - 1, chunk.size(), text.size()});
  chunk += text;
  bytes_ += text.size();
  facts_.push_back(facts);
}

void shareEncodedEvents::Clear() {
  std::vector<std::string>().swap(chunks_);
  std::vector<Span>().swap(spans_);
  bytes_ = 0;
  std::vector<mo::ShareResumeFacts>().swap(facts_);
}

std::string_view shareEncodedEvents::At(size_t i) const {
  const Span& s = spans_[i];
  return std::string_view(chunks_[s.chunk]).substr(s.begin, s.size);
}

std::string_view shareEncodedEvents::ID(size_t i) const { return facts_[i].id; }

size_t shareEncodedEvents::ResumeIndex(std::string_view last_id, int64_t count) const {
  return mo::ShareResumeIndex(facts_, last_id, count);
}

Result<std::vector<mo::TraceEventV1>> shareEncodedEvents::Decode(size_t from) const {
  std::vector<mo::TraceEventV1> out;
  if (from < size()) out.reserve(size() - from);
  for (size_t i = from; i < size(); ++i) {
    mo::TraceEventV1 te;
    if (Status st = json::Unmarshal(At(i), te); !st) {
      return errors::Wrap(st.error(), "decode trace event {}", ID(i));
    }
    out.push_back(std::move(te));
  }
  return out;
}

std::string shareEncodedEvents::Digest() const {
  crypto::Hasher h(crypto::Hasher::Algorithm::kSha256);
  h.Update("[");
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) h.Update(",");
    h.Update(At(i));
  }
  h.Update("]");
  const std::string digest = h.Final();
  return crypto::Hex(reinterpret_cast<const uint8_t*>(digest.data()), digest.size());
}

Status checkEncodedShareSecrets(std::string_view external_id, const shareEncodedEvents& events,
                                size_t from, const mo::ShareTraceV1& trace,
                                shareScanCache* cache) {
  if (auto scanner = shareSecretScannerPath(); scanner && scanner->empty()) return {};
  auto decoded = events.Decode(from);
  if (!decoded) return decoded.error();
  return checkShareSecrets(external_id, *decoded, trace, cache);
}

}  // namespace wispen::share
