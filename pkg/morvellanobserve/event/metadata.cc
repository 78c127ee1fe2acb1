#include "pkg/morvellanobserve/event/metadata.h"

#include <fmt/core.h>

#include "lib/crypto/crypto.h"
#include "lib/textquote/textquote.h"
#include "pkg/morvellanobserve/text/text_detail.h"

namespace wispen::morvellanobserve {

namespace {

constexpr std::string_view kKeyError =
    "a metadata hash key is 64 hexadecimal digits on a line of its own";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <class T>
bool IsZero(const T& v) {
  return v == T{};
}

}  // namespace

Result<std::string> NormalizeMetadataHash(std::string_view mode) {
  std::string m = detail::ToLowerAscii(detail::TrimSpace(mode));
  if (m.empty()) return std::string(kMetadataHashPlain);
  if (m == kMetadataHashPlain || m == kMetadataHashKeyed || m == kMetadataHashOmit) return m;
  return errors::Errorf("metadata hash mode must be {}, {} or {}, not {}", kMetadataHashPlain,
                        kMetadataHashKeyed, kMetadataHashOmit, textquote::QuoteBytes(mode));
}

Result<std::string> NewMetadataHashKey() {
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return bytes.error();
  return crypto::Hex(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
}

Result<std::string> ParseMetadataHashKey(std::string_view b) {
  while (!b.empty() &&
         (b.back() == ' ' || b.back() == '\t' || b.back() == '\r' || b.back() == '\n')) {
    b.remove_suffix(1);
  }
  if (b.size() != 64) return errors::Errorf("{}", kKeyError);
  for (char c : b) {
    if (!IsHex(c)) return errors::Errorf("{}", kKeyError);
  }
  return std::string(b);
}

Result<MetadataDigest> NewMetadataDigest(std::string_view mode, std::string_view key) {
  auto m = NormalizeMetadataHash(mode);
  if (!m) return m.error();
  MetadataDigest d;
  d.mode_ = *m;
  if (*m == kMetadataHashPlain) return d;
  auto k = ParseMetadataHashKey(key);
  if (!k) return errors::Wrap(k.error(), "metadata hash mode {}", *m);
  // The digest keeps its own copy of exactly the bytes passed.
  d.key_ = std::string(key);
  return d;
}

std::string MetadataDigest::Mac(std::string_view prefix, std::string_view value) const {
  std::string data;
  data.reserve(prefix.size() + value.size());
  data.append(prefix);
  data.append(value);
  return crypto::Hex(crypto::HmacSha256(key_, data));
}

std::string Mode(const MetadataDigest* d) {
  if (d == nullptr || d->mode().empty()) return std::string(kMetadataHashPlain);
  return d->mode();
}

std::string EventID(const MetadataDigest* d, std::string_view id) {
  if (Mode(d) == kMetadataHashPlain || id.empty()) return std::string(id);
  std::string h = d->Mac("event.id:", id);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-8" + h.substr(13, 3) + "-a" + h.substr(17, 3) +
         "-" + h.substr(20, 12);
}

std::string DigestID(const MetadataDigest* d, std::string_view text) {
  if (Mode(d) == kMetadataHashPlain || text.empty()) return std::string(text);
  return "hmac:" + d->Mac("", text);
}

std::string Hash(const MetadataDigest* d, std::string_view digest) {
  if (Mode(d) == kMetadataHashOmit) return "";
  return DigestID(d, digest);
}

int64_t Size(const MetadataDigest* d, int64_t n) {
  std::string m = Mode(d);
  if (m == kMetadataHashPlain || n <= 0) return n;
  if (m == kMetadataHashOmit) return 0;
  if (n <= 64) return 64;
  constexpr int64_t kCap = int64_t{1} << 62;
  if (n >= kCap) return kCap;
  int64_t p = 64;
  while (p < n) p <<= 1;
  return p;
}

void StripToMetadata(Event* e, const MetadataDigest* d) {
  if (e == nullptr) return;
  e->event.id = EventID(d, e->event.id);
  e->message.clear();
  e->raw.clear();
  if (e->prompt) {
    if (e->prompt->id.empty()) {
      e->prompt.reset();
    } else {
      e->prompt = PromptInfo{e->prompt->id, ""};
    }
  }
  if (e->command) e->command->output.clear();
  if (e->file) {
    e->file->diff.clear();
    e->file->diff_hash = Hash(d, e->file->diff_hash);
    e->file->diff_bytes = Size(d, e->file->diff_bytes);
  }
  if (e->approval) {
    e->approval->reason.clear();
    if (IsZero(*e->approval)) e->approval.reset();
  }
  if (e->policy) {
    e->policy->reason.clear();
    if (IsZero(*e->policy)) e->policy.reset();
  }
  if (e->gen_ai) {
    GenAIInfo g = *e->gen_ai;
    g.input.reset();
    g.output.reset();
    g.retrieval.reset();
    g.system_instructions = json::Value();
    g.system_instructions_text.clear();
    if (g.tool) {
      g.tool->definitions = json::Value();
      g.tool->description.clear();
      if (g.tool->call) {
        g.tool->call = GenAIToolCallInfo{json::Value(), g.tool->call->id, json::Value(), "", ""};
        if (IsZero(*g.tool->call)) g.tool->call.reset();
      }
      if (IsZero(*g.tool)) g.tool.reset();
    }
    if (g.evaluation) {
      g.evaluation->explanation.clear();
      if (IsZero(*g.evaluation)) g.evaluation.reset();
    }
    if (g.agent) {
      g.agent->description.clear();
      if (IsZero(*g.agent)) g.agent.reset();
    }
    if (g.request) {
      g.request->stop_sequences.clear();
      if (IsZero(*g.request)) g.request.reset();
    }
    if (IsZero(g)) {
      e->gen_ai.reset();
    } else {
      e->gen_ai = std::move(g);
    }
  }
  if (e->content) {
    ContentInfo& c = *e->content;
    c.retention = "metadata";
    c.included = false;
    c.redacted = true;
    c.excerpts.clear();
    c.excerpt_scan.reset();
    c.redaction.reset();
    c.hash = Hash(d, c.hash);
    c.bytes = Size(d, c.bytes);
  }
}

}  // namespace wispen::morvellanobserve
