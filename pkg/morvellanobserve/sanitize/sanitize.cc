#include "pkg/morvellanobserve/sanitize/sanitize.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "lib/packedtext/packed_text.h"
#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/redact/redact_detail.h"
#include "pkg/morvellanobserve/sanitize/sanitize_detail.h"

namespace wispen::morvellanobserve {
namespace {

constexpr std::string_view kMarker = "[REDACTED]";
constexpr int kRedactSlack = 4096;

// The word lists are packed texts (lib/packedtext): as tables of
// string_view they were pointers that every program start relocates.
constexpr std::array<std::string_view, 19> kSecretNameWordsList = {
    "password",      "passwords",  "passwd",      "pass",       "passphrase",
    "secret",        "secrets",    "token",       "key",        "keys",
    "apikey",        "accesskey",  "secretkey",   "privatekey", "auth",
    "authorization", "credential", "credentials", "cookie"};
constexpr auto kSecretNameWords = packedtext::Pack<kSecretNameWordsList>();
constexpr std::array<std::string_view, 3> kTokenCountWordsList = {"count", "counts", "usage"};
constexpr auto kTokenCountWords = packedtext::Pack<kTokenCountWordsList>();
// "token_source" and the like name where a token count came from
// ("assistant_message", "turn_summary"), not a credential: such a key is no
// secret name, and its value is scrubbed like any other text.
constexpr std::array<std::string_view, 4> kTokenProvenanceWordsList = {"source", "sources",
                                                                       "origin", "origins"};
constexpr auto kTokenProvenanceWords = packedtext::Pack<kTokenProvenanceWordsList>();
constexpr std::array<std::string_view, 15> kSecretNameSuffixesList = {
    "password",   "passwd",      "passphrase", "secret",      "token",
    "apikey",     "accesskey",   "secretkey",  "privatekey",  "authorization",
    "credential", "credentials", "cookie",     "pairingcode", "remotepairing"};
constexpr auto kSecretNameSuffixes = packedtext::Pack<kSecretNameSuffixesList>();
constexpr std::array<std::string_view, 9> kDatabaseNamesList = {
    "DB", "DATABASE", "MYSQL", "MARIADB", "PG", "POSTGRES", "POSTGRESQL", "REDIS", "SMTP"};
constexpr auto kDatabaseNames = packedtext::Pack<kDatabaseNamesList>();

// A byte as one bit of 32, by its low five bits (a to z are 1 to 26): sets
// of such bits filter words before they are compared with a list.
constexpr uint32_t LetterBit(char c) { return uint32_t{1} << (static_cast<unsigned char>(c) & 31); }

// For each word length up to 31, the first letters of the list's words of
// that length, as LetterBit bits: a word whose length and first letter no
// list word shares is not in the list, without comparing it with each.
template <size_t Count>
constexpr std::array<uint32_t, 32> FirstLetters(const std::array<std::string_view, Count>& list) {
  std::array<uint32_t, 32> out{};
  for (std::string_view w : list) {
    if (w.empty() || w.size() >= out.size()) throw "a word is empty or too long for the filter";
    out[w.size()] |= LetterBit(w[0]);
  }
  return out;
}
// The last letters of the list's words, as LetterBit bits.
template <size_t Count>
constexpr uint32_t LastLetters(const std::array<std::string_view, Count>& list) {
  uint32_t out = 0;
  for (std::string_view w : list) out |= LetterBit(w.back());
  return out;
}

template <class Words>
bool In(const Words& words, std::string_view w) {
  return words.Contains(w);
}

constexpr auto kSecretNameWordsFirst = FirstLetters(kSecretNameWordsList);
constexpr uint32_t kSecretNameSuffixesLast = LastLetters(kSecretNameSuffixesList);

bool IsSecretNameWord(std::string_view w) {
  if (w.empty() || w.size() >= kSecretNameWordsFirst.size()) return false;
  if ((kSecretNameWordsFirst[w.size()] & LetterBit(w[0])) == 0) return false;
  return In(kSecretNameWords, w);
}

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// DB_PWD, MYSQLPWD, postgres_pwd and the like.
bool IsDatabasePwd(std::string_view name) {
  if (name.size() <= 4) return false;
  if (!EqualFold(name.substr(name.size() - 3), "pwd")) return false;
  std::string_view head = name.substr(0, name.size() - 3);
  if (!head.empty() && head.back() == '_') head.remove_suffix(1);
  for (std::string_view db : kDatabaseNames) {
    if (EqualFold(head, db)) return true;
  }
  return false;
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

int CapOf(int maximum) { return maximum <= 0 ? kDefaultSanitizeCap : maximum; }

json::Value Redacted() { return json::Value::String(std::string(kMarker)); }

json::Value SanitizeField(std::string_view key, const json::Value& value, bool redact, int maximum,
                          int cap);
json::Value SanitizeItem(const std::vector<json::Value>& list, size_t i, bool redact, int maximum,
                         int cap);
json::Value RedactAllStrings(const json::Value& list, bool redact, int maximum);

json::Value RedactedItem(const json::Value& v, bool redact, int maximum) {
  switch (v.kind()) {
    case json::Kind::kString:
      return v.text().empty() ? v : Redacted();
    case json::Kind::kObject:
      return SanitizeMap(v, redact, maximum);
    case json::Kind::kArray:
      return RedactAllStrings(v, redact, maximum);
    default:
      return jsonScalar(v).value_or(json::Value());
  }
}

json::Value RedactAllStrings(const json::Value& list, bool redact, int maximum) {
  std::vector<json::Value> out;
  out.reserve(list.items().size());
  for (const auto& v : list.items()) out.push_back(RedactedItem(v, redact, maximum));
  return json::Value::Array(std::move(out));
}

json::Value SanitizeField(std::string_view key, const json::Value& value, bool redact, int maximum,
                          int cap) {
  if (IsCleanedValue(value) && !secretKeyName(key).first) return value;
  switch (value.kind()) {
    case json::Kind::kString:
      if (redact && !value.text().empty() && isSecretText(key, value.text())) return Redacted();
      return json::Value::String(CleanString(value.text(), cap, redact));
    case json::Kind::kObject:
      return SanitizeMap(value, redact, maximum);
    case json::Kind::kArray:
      if (redact && secretKeyName(key).first) return RedactAllStrings(value, redact, maximum);
      return SanitizeSlice(value, redact, maximum);
    default:
      return jsonScalar(value).value_or(json::Value());
  }
}

json::Value SanitizeItem(const std::vector<json::Value>& list, size_t i, bool redact, int maximum,
                         int cap) {
  const json::Value& v = list[i];
  bool after_flag = redact && i > 0 && followsSecretFlag(list[i - 1]);
  switch (v.kind()) {
    case json::Kind::kString:
      if (after_flag && !v.text().empty()) return Redacted();
      return json::Value::String(CleanString(v.text(), cap, redact));
    case json::Kind::kObject:
      return SanitizeMap(v, redact, maximum);
    case json::Kind::kArray:
      return SanitizeSlice(v, redact, maximum);
    default:
      return jsonScalar(v).value_or(json::Value());
  }
}

}  // namespace

namespace {

std::pair<bool, bool> judgeKeyName(std::string_view name) {
  if (IsDatabasePwd(name)) return {true, false};
  // The name in lower case and, apart, its letters and digits alone (the
  // compact form the suffixes are matched against): a word is a run of the
  // lowered name. Both live on the stack for a name of usual length.
  constexpr size_t kOnStack = 64;
  char stack[2 * kOnStack];
  std::string heap;
  char* lowered = stack;
  if (name.size() > kOnStack) {
    heap.resize(2 * name.size());
    lowered = heap.data();
  }
  char* compact = lowered + std::max(name.size(), kOnStack);
  size_t compact_size = 0;
  size_t word_begin = 0, word_size = 0;
  bool harmless = false, pending = false, secret = false;
  auto judge = [&] {
    const std::string_view word(lowered + word_begin, word_size);
    if (pending) {
      pending = false;
      if (In(kTokenCountWords, word)) {
        harmless = true;
      } else if (In(kTokenProvenanceWords, word)) {
        // neither secret nor a count
      } else {
        secret = true;
      }
    } else if (word == "tokens") {
      harmless = true;
    } else if (word == "token") {
      pending = true;
    } else if (IsSecretNameWord(word)) {
      secret = true;
    }
    word_size = 0;
  };
  // A character joins the word that ends just before it, or starts one.
  auto add = [&](size_t i, char c) {
    if (word_size == 0) word_begin = i;
    lowered[i] = c;
    ++word_size;
    compact[compact_size++] = c;
  };
  for (size_t i = 0; i < name.size() && !secret; ++i) {
    char c = name[i];
    if (IsLower(c) || IsDigit(c)) {
      add(i, c);
    } else if (IsUpper(c)) {
      char prev = i > 0 ? name[i - 1] : 0;
      char next = i + 1 < name.size() ? name[i + 1] : 0;
      if (IsLower(prev) || IsDigit(prev) || (IsUpper(prev) && IsLower(next))) judge();
      if (secret) break;
      add(i, Lower(c));
    } else {
      judge();
    }
  }
  if (secret) return {true, false};
  judge();
  if (secret || pending) return {true, false};
  const std::string_view compacted(compact, compact_size);
  // Most names end in a letter no suffix ends in, or share only it.
  if (!compacted.empty() && (kSecretNameSuffixesLast & LetterBit(compacted.back())) != 0) {
    for (std::string_view suffix : kSecretNameSuffixes) {
      if (suffix.back() == compacted.back() && compacted.ends_with(suffix)) return {true, false};
    }
  }
  if (harmless) return {true, true};
  return {false, false};
}

// Key names repeat from one record to the next, and the judgement depends on
// the name alone: each thread remembers what it found for recent short names.
constexpr size_t kRememberedName = 48;
constexpr size_t kRememberedNames = 64;
constexpr size_t kNamesBeforeRemembering = 64;

// A slot of size 0 is unused (an empty name is never remembered): the table
// starts as zeros, which a process's start need not copy in for each thread.
struct RememberedName {
  size_t size = 0;
  std::array<char, kRememberedName> text{};
  std::pair<bool, bool> judged;
};

}  // namespace

std::pair<bool, bool> secretKeyName(std::string_view name) {
  if (name.empty() || name.size() > kRememberedName) return judgeKeyName(name);
  // Allocated on the thread's first short name: held in the thread's own
  // storage, the table's 4 KiB were copied into every thread at its start
  // (the program's too), whether it sanitised anything or not.
  thread_local std::unique_ptr<std::array<RememberedName, kRememberedNames>> names;
  if (!names) {
    // A thread that judges a few dozen names, as a hook does for its one
    // event, is better off judging them afresh than zeroing the table: its
    // 4 KiB are a fresh page or two for a short process to fault in. The
    // table comes with the thread's kNamesBeforeRemembering-th short name.
    thread_local size_t judged = 0;
    if (++judged < kNamesBeforeRemembering) return judgeKeyName(name);
    names = std::make_unique<std::array<RememberedName, kRememberedNames>>();
  }
  RememberedName& slot = (*names)[std::hash<std::string_view>{}(name) % kRememberedNames];
  if (slot.size == name.size() && std::memcmp(slot.text.data(), name.data(), name.size()) == 0) {
    return slot.judged;
  }
  const std::pair<bool, bool> judged = judgeKeyName(name);
  slot.size = name.size();
  std::memcpy(slot.text.data(), name.data(), name.size());
  slot.judged = judged;
  return judged;
}

bool isPlainNumber(std::string_view text) {
  bool digit = false, dot = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsDigit(c)) {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else if (c == '-' && i == 0) {
    } else {
      return false;
    }
  }
  return digit;
}

bool isJSONNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t d = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == d) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t d = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == d) return false;
  }
  return i == s.size();
}

bool isSecretText(std::string_view name, std::string_view text) {
  auto [secret, harmless] = secretKeyName(name);
  if (!secret) return false;
  if (harmless && isPlainNumber(text)) return false;
  if (isAuthScheme(text)) return false;
  return true;
}

bool IsSecretField(std::string_view name, std::string_view text) {
  return isSecretText(name, text);
}

bool IsSecretField(std::string_view name, const json::Value* value) {
  if (value != nullptr && value->is_string()) return isSecretText(name, value->text());
  auto [secret, harmless] = secretKeyName(name);
  if (!secret) return false;
  if (value == nullptr || !harmless) return true;
  if (value->is_number()) return false;
  return true;
}

std::string redactBeforeCut(std::string_view text, int maximum) {
  if (maximum > 0 && text.size() > static_cast<size_t>(maximum) + kRedactSlack) {
    size_t need = static_cast<size_t>(maximum) + kRedactSlack;
    for (size_t n = need; n < text.size() / 2; n *= 2) {
      std::string r = redactString(text.substr(0, n), true);
      if (r.size() >= need) return r;
    }
  }
  return redactString(text, true);
}

namespace {

// Short texts the scrubber left unchanged, remembered per thread: an event's
// short texts repeat from event to event (fixed messages, tool and model
// names, paths, ids of one session), and the scrubber's answer depends on the
// text alone. Texts it changed (secrets) are not kept. A short text is
// redacted whole by redactBeforeCut.
constexpr size_t kRememberedText = 128;
constexpr size_t kRememberedSlots = 256;

// A slot holds its text apart (none when unused): the table is a page of
// pointers, of which a process that sanitises one event (a hook call)
// writes one page rather than the three the texts themselves would span.
struct RememberedSlot {
  std::unique_ptr<std::string> text;
  bool Holds(std::string_view t) const { return text != nullptr && *text == t; }
};

// The slot of a text: a multiply-and-rotate mix of its eight-byte words
// (the texts are at most kRememberedText long), its top byte the slot. Every
// string of an event is looked up here, so the general hash of the standard
// library is too slow for it; equal texts always meet in one slot, which is
// all the memory needs.
size_t SlotOf(std::string_view text) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  uint64_t h = text.size() * kMul;
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = std::rotl((h ^ w) * kMul, 31);
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = std::rotl((h ^ w) * kMul, 31);
  }
  h ^= h >> 29;
  h *= kMul;
  return static_cast<size_t>(h >> 56);
}
static_assert(kRememberedSlots == 256, "SlotOf gives one byte");

// A thread remembers texts from its kTextsBeforeRemembering-th short text
// on: a thread that cleans a few dozen, as a hook does for its one event,
// meets few of them twice, and keeping each (a copy and its allocation, in a
// table of 2 KiB made for it) cost it more than scrubbing the few again.
constexpr size_t kTextsBeforeRemembering = 64;

// The slot of a text; null while the thread remembers none yet.
RememberedSlot* RememberedFor(std::string_view text) {
  // Allocated when first needed, like the key names' table: 10 KiB of
  // thread-local storage every thread (and every start) would clear.
  thread_local std::unique_ptr<std::array<RememberedSlot, kRememberedSlots>> slots;
  if (!slots) {
    thread_local size_t seen = 0;
    if (++seen < kTextsBeforeRemembering) return nullptr;
    slots = std::make_unique<std::array<RememberedSlot, kRememberedSlots>>();
  }
  return &(*slots)[SlotOf(text)];
}

// The text redacted, or nullopt when the scrubber leaves it as it is (which
// the slot, if any, then remembers).
std::optional<std::string> RedactShortChange(RememberedSlot* slot, std::string_view text) {
  if (slot != nullptr && slot->Holds(text)) return std::nullopt;
  std::string redacted = redactString(text, true);
  if (redacted != text) return redacted;
  if (slot == nullptr) return std::nullopt;
  if (slot->text == nullptr) {
    slot->text = std::make_unique<std::string>(text);
  } else {
    slot->text->assign(text);
  }
  return std::nullopt;
}

std::string RedactShort(std::string_view text) {
  std::optional<std::string> changed = RedactShortChange(RememberedFor(text), text);
  return changed ? std::move(*changed) : std::string(text);
}

}  // namespace

namespace detail {

std::string RedactRemembering(std::string_view text) {
  if (text.size() <= kRememberedText) return RedactShort(text);
  return redactString(text, true);
}

}  // namespace detail

std::string CleanString(std::string_view text, int maximum, bool redact) {
  // Nothing to redact or cut in an empty text, whatever the cap.
  if (text.empty()) return {};
  if (!redact) return TruncateString(text, maximum);
  std::string redacted =
      text.size() <= kRememberedText ? RedactShort(text) : redactBeforeCut(text, maximum);
  // A text that fits is what the cut would copy unchanged.
  if (maximum >= 0 && redacted.size() <= static_cast<size_t>(maximum)) return redacted;
  return TruncateString(redacted, maximum);
}

void CleanStringInPlace(std::string& text, int maximum, bool redact) {
  if (text.empty()) return;
  // A text that fits and that the scrubber is known to leave alone is what
  // CleanString would give back.
  const bool fits = maximum >= 0 && text.size() <= static_cast<size_t>(maximum);
  if (fits && !redact) return;
  if (fits && text.size() <= kRememberedText) {
    // CleanString's way for a short text that fits, without copying a text
    // the scrubber leaves alone: a changed text is kept if it fits, else cut.
    std::optional<std::string> changed = RedactShortChange(RememberedFor(text), text);
    if (!changed) return;
    TruncateStringInPlace(*changed, maximum);
    text = std::move(*changed);
    return;
  }
  // A longer text that fits and holds no needle is what the scrubber, and
  // so CleanString, gives back: it stays where it is, uncopied.
  if (fits && !detail::mayHoldNeedleRemembering(text)) return;
  text = CleanString(text, maximum, redact);
}

std::optional<std::string> cleanBytes(const std::optional<std::string>& bytes, int cap,
                                      bool redact) {
  if (!bytes) return std::nullopt;
  if (IsValidUTF8(*bytes)) return CleanString(*bytes, cap, redact);
  std::string out = redact ? redactBeforeCut(*bytes, cap) : *bytes;
  size_t limit = cap < 0 ? 0 : static_cast<size_t>(cap);
  if (out.size() > limit) out.resize(limit);
  return out;
}

json::Value SanitizeMap(const json::Value& object, bool redact, int maximum) {
  int cap = CapOf(maximum);
  std::vector<json::Member> out;
  out.reserve(object.members().size());
  for (const auto& m : object.members()) {
    out.push_back(json::Member{m.key, SanitizeField(m.key, m.value, redact, maximum, cap)});
  }
  return json::Value::Object(std::move(out));
}

std::map<std::string, json::Value> SanitizeMap(const std::map<std::string, json::Value>& map,
                                               bool redact, int maximum) {
  int cap = CapOf(maximum);
  std::map<std::string, json::Value> out;
  for (const auto& [k, v] : map) out.emplace(k, SanitizeField(k, v, redact, maximum, cap));
  return out;
}

std::vector<json::Value> SanitizeSlice(const std::vector<json::Value>& list, bool redact,
                                       int maximum) {
  int cap = CapOf(maximum);
  std::vector<json::Value> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    out.push_back(SanitizeItem(list, i, redact, maximum, cap));
  }
  return out;
}

json::Value SanitizeSlice(const json::Value& list, bool redact, int maximum) {
  return json::Value::Array(SanitizeSlice(list.items(), redact, maximum));
}

namespace {

// A rebuilt value carries no source text (nor a CleanedValue mark).
void DropRaw(json::Value& v) {
  if (!v.raw().empty()) v.set_raw(std::string());
}

// `v = jsonScalar(v).value_or(json::Value())` for a scalar.
void ScalarInPlace(json::Value& v) {
  if (v.is_number() && !v.text().empty() && !isJSONNumber(v.text())) v = json::Value();
}

void SanitizeFieldInPlace(std::string_view key, json::Value& value, bool redact, int maximum,
                          int cap);
void RedactAllStringsInPlace(json::Value& list, bool redact, int maximum);

void RedactedItemInPlace(json::Value& v, bool redact, int maximum) {
  switch (v.kind()) {
    case json::Kind::kString:
      if (!v.text().empty()) v = Redacted();
      return;
    case json::Kind::kObject:
      SanitizeMapInPlace(v, redact, maximum);
      return;
    case json::Kind::kArray:
      RedactAllStringsInPlace(v, redact, maximum);
      return;
    default:
      ScalarInPlace(v);
  }
}

void RedactAllStringsInPlace(json::Value& list, bool redact, int maximum) {
  DropRaw(list);
  for (json::Value& v : list.mutable_items()) RedactedItemInPlace(v, redact, maximum);
}

void SanitizeFieldInPlace(std::string_view key, json::Value& value, bool redact, int maximum,
                          int cap) {
  if (IsCleanedValue(value) && !secretKeyName(key).first) return;
  switch (value.kind()) {
    case json::Kind::kString:
      if (redact && !value.text().empty() && isSecretText(key, value.text())) {
        value = Redacted();
        return;
      }
      DropRaw(value);
      CleanStringInPlace(*value.mutable_text(), cap, redact);
      return;
    case json::Kind::kObject:
      SanitizeMapInPlace(value, redact, maximum);
      return;
    case json::Kind::kArray:
      if (redact && secretKeyName(key).first) {
        RedactAllStringsInPlace(value, redact, maximum);
      } else {
        SanitizeSliceInPlace(value, redact, maximum);
      }
      return;
    default:
      ScalarInPlace(value);
  }
}

}  // namespace

void SanitizeMapInPlace(json::Value& object, bool redact, int maximum) {
  int cap = CapOf(maximum);
  DropRaw(object);
  for (json::Member& m : object.mutable_members()) {
    SanitizeFieldInPlace(m.key, m.value, redact, maximum, cap);
  }
}

void SanitizeMapInPlace(std::map<std::string, json::Value>& map, bool redact, int maximum) {
  int cap = CapOf(maximum);
  for (auto& [key, value] : map) SanitizeFieldInPlace(key, value, redact, maximum, cap);
}

void SanitizeSliceInPlace(json::Value& list, bool redact, int maximum) {
  int cap = CapOf(maximum);
  DropRaw(list);
  // A text after a secret flag is judged by the flag as it was given.
  bool after_flag = false;
  for (json::Value& v : list.mutable_items()) {
    const bool flag = redact && followsSecretFlag(v);
    switch (v.kind()) {
      case json::Kind::kString:
        if (after_flag && !v.text().empty()) {
          v = Redacted();
        } else {
          DropRaw(v);
          CleanStringInPlace(*v.mutable_text(), cap, redact);
        }
        break;
      case json::Kind::kObject:
        SanitizeMapInPlace(v, redact, maximum);
        break;
      case json::Kind::kArray:
        SanitizeSliceInPlace(v, redact, maximum);
        break;
      default:
        ScalarInPlace(v);
    }
    after_flag = flag;
  }
}

json::Value cleanAll(const json::Value& value, int cap) {
  switch (value.kind()) {
    case json::Kind::kString:
      return json::Value::String(CleanString(value.text(), cap, true));
    case json::Kind::kObject: {
      std::vector<json::Member> out;
      for (const auto& m : value.members()) out.push_back({m.key, cleanAll(m.value, cap)});
      return json::Value::Object(std::move(out));
    }
    case json::Kind::kArray: {
      std::vector<json::Value> out;
      for (const auto& v : value.items()) out.push_back(cleanAll(v, cap));
      return json::Value::Array(std::move(out));
    }
    default:
      return jsonScalar(value).value_or(json::Value());
  }
}

// A source text of a parsed value starts with the value's first character,
// never with a NUL byte.
constexpr std::string_view kCleanedMark{"\0cleaned", 8};

json::Value CleanedValue(json::Value cleaned) {
  cleaned.set_raw(std::string(kCleanedMark));
  return cleaned;
}

bool IsCleanedValue(const json::Value& value) { return value.raw() == kCleanedMark; }

bool followsSecretFlag(const json::Value& value) {
  return value.is_string() && IsSecretFlag(value.text());
}

std::optional<json::Value> jsonScalar(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
    case json::Kind::kBool:
      return value;
    case json::Kind::kNumber:
      if (value.text().empty() || isJSONNumber(value.text())) return value;
      return json::Value();
    default:
      return std::nullopt;
  }
}

}  // namespace wispen::morvellanobserve
