// Stored lines: the reduced form of an event line (only the raw keys the
// traces read) and its compression, raw DEFLATE primed with a fixed
// dictionary of sample lines so that short lines compress well on their own.
#include "internal/endpoint/dashboard/history/history.h"

#include <string.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/endpoint/dashboard/history/history_detail.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "runtimes/catalog/catalog.h"

extern "C" const char wispen_history_line_dictionary_start[];
extern "C" const char wispen_history_line_dictionary_end[];

namespace wispen::endpoint::dashboard::history {

namespace {

// The raw keys a stored line keeps: what the trace fold and sharing read,
// and (IsStoredRawKey) the key under which a runtime's store events name
// the store record they come from.
constexpr std::string_view kStoredRawKeys[] = {
    "first_prompt",       "gen_ai.operation.name", "last_refreshed_at",  "metric_name",
    "metric_temporality", "namespace_id",          "namespace_name",     "namespace_slug",
    "remote_ai_title",    "remote_event_count",    "remote_message_count", "remote_title",
    "shared_at",          "shared_event_count",    "shared_through",     "shared_url",
    "shared_visibility",  "sharedUrl",             "source",             "synced_at",
    "token_source",       "turn_start_timestamp",  "visibility",
};

bool IsStoredRawKey(std::string_view key) {
  for (std::string_view k : kStoredRawKeys)
    if (k == key) return true;
  static const std::vector<std::string_view> kProvenanceKeys = [] {
    std::vector<std::string_view> out;
    runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
      if (!d.store_provenance_key.empty()) out.push_back(d.store_provenance_key);
    });
    return out;
  }();
  for (std::string_view k : kProvenanceKeys)
    if (k == key) return true;
  return false;
}

// A value's own text without white space between tokens.
std::string CompactRaw(const json::Value& v) {
  if (!v.raw().empty()) return json::Reindent(v.raw(), -1);
  return json::Encode(v);
}

std::string EncodeMembers(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, k);
    out += ':';
    out += v;
  }
  out += '}';
  return out;
}

constexpr int kLevel = 5;
constexpr int kWindowBits = -15;  // raw DEFLATE: no header, no checksum

const Bytef* DictBytes() {
  return reinterpret_cast<const Bytef*>(wispen_history_line_dictionary_start);
}
uInt DictSize() {
  return static_cast<uInt>(wispen_history_line_dictionary_end -
                           wispen_history_line_dictionary_start);
}

// Compressors primed with the dictionary, reused across lines.
class CompressorPool {
 public:
  ~CompressorPool() {
    for (auto& z : free_) deflateEnd(z.get());
  }
  std::unique_ptr<z_stream> Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        auto z = std::move(free_.back());
        free_.pop_back();
        return z;
      }
    }
    auto z = std::make_unique<z_stream>();
    *z = {};
    deflateInit2(z.get(), kLevel, Z_DEFLATED, kWindowBits, 8, Z_DEFAULT_STRATEGY);
    return z;
  }
  void Put(std::unique_ptr<z_stream> z) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(z));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<z_stream>> free_;
};

CompressorPool& Pool() {
  static CompressorPool* pool = new CompressorPool();  // lives as long as the process
  return *pool;
}

// Lines up to this size start from a copy of one compressor primed with the
// dictionary: priming a compressor (clearing its hash table and hashing the
// 7 KiB dictionary) cost more than compressing a short line. Its 8 KiB
// window holds the dictionary and the start of the line (a longer line
// reaches less of the dictionary's far end); the reader's larger window
// inflates what it writes, as any raw DEFLATE stream of this dictionary.
constexpr size_t kPrimedLineMax = 4096;
constexpr int kPrimedWindowBits = -13;
constexpr int kPrimedMemLevel = 5;

// Read by deflateCopy only, from any thread, once made.
const z_stream& PrimedCompressor() {
  static z_stream* primed = [] {
    auto* z = new z_stream();  // lives as long as the process
    *z = {};
    deflateInit2(z, kLevel, Z_DEFLATED, kPrimedWindowBits, kPrimedMemLevel, Z_DEFAULT_STRATEGY);
    deflateSetDictionary(z, DictBytes(), DictSize());
    return z;
  }();
  return *primed;
}

// Deflates all of `reduced` with `z` into `out`, growing it as needed.
void DeflateAll(z_stream* z, std::string_view reduced, std::string& out) {
  out.resize(deflateBound(z, static_cast<uLong>(reduced.size())) + 16);
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(reduced.data()));
  z->avail_in = static_cast<uInt>(reduced.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  int rc = deflate(z, Z_FINISH);
  while (rc == Z_OK || rc == Z_BUF_ERROR) {  // the bound was short: grow and go on
    size_t have = out.size() - z->avail_out;
    out.resize(out.size() * 2);
    z->next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z->avail_out = static_cast<uInt>(out.size() - have);
    rc = deflate(z, Z_FINISH);
  }
  out.resize(out.size() - z->avail_out);
}

}  // namespace

std::string_view lineDictionary() {
  return std::string_view(wispen_history_line_dictionary_start, DictSize());
}

Result<std::string> storedLine(std::string_view line) {
  json::ParseOptions opts;
  opts.keep_raw = true;
  auto v = json::Parse(line, opts);
  if (!v) return v.error();
  if (!v->is_object()) return errors::Errorf("json: cannot unmarshal {} into an object", json::KindName(v->kind()));
  std::map<std::string, std::string> top;
  for (const auto& m : v->members()) {
    if (m.key == "raw" && (m.value.is_object() || m.value.is_null())) {
      std::map<std::string, std::string> kept;
      if (m.value.is_object())
        for (const auto& r : m.value.members())
          if (IsStoredRawKey(r.key)) kept[r.key] = CompactRaw(r.value);
      if (kept.empty()) {
        top.erase("raw");
        continue;
      }
      top[m.key] = EncodeMembers(kept);
      continue;
    }
    top[m.key] = CompactRaw(m.value);
  }
  return EncodeMembers(top);
}

std::string compressLine(std::string_view reduced) {
  std::string out;
  if (reduced.size() <= kPrimedLineMax) {
    z_stream z{};
    if (deflateCopy(&z, const_cast<z_stream*>(&PrimedCompressor())) == Z_OK) {
      DeflateAll(&z, reduced, out);
      deflateEnd(&z);
      return out;
    }
  }
  auto z = Pool().Take();
  deflateReset(z.get());
  deflateSetDictionary(z.get(), DictBytes(), DictSize());
  DeflateAll(z.get(), reduced, out);
  Pool().Put(std::move(z));
  return out;
}

Result<std::string> decompressLine(std::string_view compressed) {
  z_stream z{};
  if (inflateInit2(&z, kWindowBits) != Z_OK) return errors::New("flate: cannot start the reader");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  if (inflateSetDictionary(&z, DictBytes(), DictSize()) != Z_OK)
    return errors::New("flate: cannot set the dictionary");
  std::string out;
  out.resize(std::max<size_t>(compressed.size() * 4, 256));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  size_t have = 0;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(out.size() - have);
    int rc = inflate(&z, Z_NO_FLUSH);
    have = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
      return errors::Errorf("flate: corrupt input: {}", z.msg != nullptr ? z.msg : "invalid data");
    if (z.avail_out == 0) {
      out.resize(out.size() * 2);
      continue;
    }
    if (z.avail_in == 0) return errors::New("unexpected EOF");
  }
  out.resize(have);
  return out;
}

namespace detail {

std::string nineDigitTime(int64_t ns) {
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  auto tp = std::chrono::sys_seconds(std::chrono::seconds(secs));
  auto day = std::chrono::floor<std::chrono::days>(tp);
  std::chrono::year_month_day ymd{day};
  int64_t sod = (tp - day).count();
  char out[31];
  auto put = [&out](size_t at, int64_t v, size_t width) {
    for (size_t k = width; k-- > 0; v /= 10) out[at + k] = static_cast<char>('0' + v % 10);
  };
  put(0, static_cast<int>(ymd.year()), 4);
  out[4] = '-';
  put(5, static_cast<unsigned>(ymd.month()), 2);
  out[7] = '-';
  put(8, static_cast<unsigned>(ymd.day()), 2);
  out[10] = 'T';
  put(11, sod / 3600, 2);
  out[13] = ':';
  put(14, sod / 60 % 60, 2);
  out[16] = ':';
  put(17, sod % 60, 2);
  out[19] = '.';
  put(20, frac, 9);
  out[29] = 'Z';
  return std::string(out, 30);
}

namespace {

// The marks a packed line puts where it left out a member that its row's
// columns give back, in the order they are taken out (and put back in the
// reverse order). Each mark is a byte that no stored line holds: a reduced
// line is compact JSON, whose texts escape every control character.
enum : char {
  kVerbatimMark = 0,     // first byte of a line kept as it is
  kNineDigitTime = 1,    // "timestamp":"...hh:mm:ss.nnnnnnnnnZ"
  kShortTime = 2,        // "timestamp":"...hh:mm:ss[.fraction]Z", trailing zeros dropped
  kSequence = 3,         // "sequence":N
  kWholeSession = 4,     // "session":{"id":"ID"}
  kSessionStart = 5,     // "session":{"id":"ID"
  kHarnessName = 6,      // "name":"HARNESS"
  kHarnessStem = 7,      // "name":"STEM", the harness less its last "_" part
  kTraceOrEventId = 8,   // "trace":{"id":"ID" or "id":"ID", by the trace key
  kTexts = 8,
  // Mark kTexts + k stands for "," and the text of mark k: a member that
  // follows another (most do) leaves its comma out too.
  kLastMark = 2 * kTexts,
};

bool IsMark(unsigned char c) { return c <= static_cast<unsigned char>(kLastMark); }

// A column's text may stand in a packed line when JSON writes it as it is:
// no quote, backslash or control character.
bool Plain(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == '\\') return false;
  return true;
}

// The texts marks 1 to kTexts stand for in a line of a row with columns
// `c`, by mark; empty where the columns give none.
using markTexts = std::array<std::string, kTexts + 1>;
markTexts MarkTexts(const lineColumns& c) {
  markTexts out;
  if (c.tsNs != kNoTime && c.tsNs != kTooEarly && c.tsNs != kTooLate) {
    const std::string nine = nineDigitTime(c.tsNs);
    const std::string short_form = shortTimeText(nine);
    out[kNineDigitTime] = "\"timestamp\":\"" + nine + "\"";
    if (short_form != nine) out[kShortTime] = "\"timestamp\":\"" + short_form + "\"";
  }
  if (c.ordSeq != 0)
    out[kSequence] = "\"sequence\":" + std::to_string(static_cast<uint64_t>(c.ordSeq));
  std::string_view key = c.traceKey;
  if (key.starts_with("session:")) {
    std::string_view rest = key.substr(8);
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      std::string_view harness = rest.substr(0, colon), session = rest.substr(colon + 1);
      if (!session.empty() && Plain(session)) {
        out[kSessionStart] = "\"session\":{\"id\":\"" + std::string(session) + "\"";
        out[kWholeSession] = out[kSessionStart] + "}";
      }
      if (!harness.empty() && Plain(harness)) {
        out[kHarnessName] = "\"name\":\"" + std::string(harness) + "\"";
        // A harness is named by its id with a suffix (its short name with
        // "_code" after it), and the line keeps the name it was given.
        size_t cut = harness.rfind('_');
        if (cut != std::string_view::npos && cut > 0)
          out[kHarnessStem] = "\"name\":\"" + std::string(harness.substr(0, cut)) + "\"";
      }
    }
  } else if (key.starts_with("trace:") || key.starts_with("event:")) {
    std::string_view id = key.substr(6);
    if (!id.empty() && Plain(id))
      out[kTraceOrEventId] =
          (key.starts_with("trace:") ? "\"trace\":{\"id\":\"" : "\"id\":\"") + std::string(id) + "\"";
  }
  return out;
}

}  // namespace

std::string packLine(std::string_view reduced, const lineColumns& c) {
  bool marked = false;
  for (unsigned char b : reduced)
    if (IsMark(b)) {
      marked = true;
      break;
    }
  if (marked) {
    // A line holding a mark's byte is kept whole, behind the first mark.
    std::string whole(1, kVerbatimMark);
    whole += reduced;
    return compressLine(whole);
  }
  std::string text(reduced);
  // Each text a mark stands for holds no mark, so each mark is once in the
  // packed line and every later text is found outside the marks before.
  // A text is left out with the comma before it when it has one. Whichever
  // place of a text is taken, the line reads back the same; a text that
  // stands for the same member as one taken already is not looked for.
  const markTexts texts = MarkTexts(c);
  bool taken[kTexts + 1] = {};
  for (char k = 1; k <= kTexts; ++k) {
    if ((k == kShortTime && taken[kNineDigitTime]) ||
        (k == kSessionStart && taken[kWholeSession]) || (k == kHarnessStem && taken[kHarnessName]))
      continue;
    const std::string& m = texts[static_cast<size_t>(k)];
    if (m.empty()) continue;
    // memmem skips ahead where find stops at every quote the texts begin with.
    const void* hit = ::memmem(text.data(), text.size(), m.data(), m.size());
    if (hit == nullptr) continue;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (at > 0 && text[at - 1] == ',')
      text.replace(at - 1, m.size() + 1, 1, static_cast<char>(kTexts + k));
    else
      text.replace(at, m.size(), 1, k);
    taken[static_cast<size_t>(k)] = true;
  }
  return compressLine(text);
}

Result<std::string> unpackLine(std::string_view packed, const lineColumns& c) {
  auto text = decompressLine(packed);
  if (!text) return text.error();
  if (!text->empty() && text->front() == kVerbatimMark) return text->substr(1);
  std::optional<markTexts> texts;  // made for the first mark found
  for (char k = kTexts; k >= 1; --k) {
    char mark = k;
    size_t at = text->find(mark);
    if (at == std::string::npos) {
      mark = static_cast<char>(kTexts + k);
      at = text->find(mark);
    }
    if (at == std::string::npos) continue;
    if (!texts) texts = MarkTexts(c);
    const std::string& m = (*texts)[static_cast<size_t>(k)];
    if (m.empty())
      return errors::Errorf("stored line: mark {} without the column it stands for",
                            static_cast<int>(mark));
    text->replace(at, 1, mark == k ? m : "," + m);
  }
  return text;
}

Result<mo::Event> decodeStoredEvent(std::string_view packed, const lineColumns& c) {
  auto line = unpackLine(packed, c);
  if (!line) return line.error();
  auto ev = mo::UnmarshalEvent(*line);
  if (!ev) return ev.error();
  mo::NormalizeTraceEvent(*ev);
  return std::move(*ev);
}

lineColumns lineColumnsAt(const sqlite::Statement& s, int first) {
  return {s.Int(first), s.Int(first + 1), s.Text(first + 2)};
}

}  // namespace detail

}  // namespace wispen::endpoint::dashboard::history
