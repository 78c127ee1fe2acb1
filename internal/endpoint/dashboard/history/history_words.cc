// The event index's tokenizer: the trigrams of each word of a search text,
// never those that span the space between two words. A search term holds no
// white space, so no term is ever looked up by such a trigram: leaving them
// out keeps a third of the index's entries out of it. The trigrams of a
// term follow one another with two characters in common; where the last
// trigram of a word and the first of the next have them too (as "abc" and
// "bcd" of "xabc bcdy"), a space token stands between them, so that they
// are never taken for neighbours in a phrase ("abcd"). A query's term of
// fewer than three characters is one token, looked up as the prefix of a
// trigram.
//
// The tail index's tokenizer: the last two characters of each word and its
// last one (all that a word of one or two characters has), less those that
// begin a trigram of the text. A term of one or two characters is in a word
// exactly when it begins one of the word's trigrams or one of these; a
// query's term is one token.
#include <sqlite3.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/endpoint/dashboard/history/history_detail.h"

namespace wispen::endpoint::dashboard::history::detail {

namespace {

// The tokenizer keeps no state: every table shares this one.
int wordTrigramCreate(void*, const char**, int argc, Fts5Tokenizer** out) {
  if (argc != 0) return SQLITE_ERROR;
  static char shared = 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(&shared);
  return SQLITE_OK;
}

void wordTrigramDelete(Fts5Tokenizer*) {}

// A character is a byte that does not continue a UTF-8 sequence with the
// bytes that continue it, so a term and the same bytes inside a word split
// alike.
int wordTrigramTokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int n,
                        int (*token)(void*, int, const char*, int, int, int)) {
  const bool query = (flags & FTS5_TOKENIZE_QUERY) != 0;
  // The last two characters of the last word that had trigrams.
  std::string_view tail;
  int i = 0;
  while (i < n) {
    while (i < n && IsSpace(text[i])) ++i;
    if (i >= n) break;
    const int word = i;
    int starts[3] = {0, 0, 0};  // of the last three characters, by count % 3
    int count = 0;              // characters of the word so far
    for (;;) {
      // `i` is where a character starts or the word ends: the trigram of the
      // three characters before it ends here.
      if (count >= 3) {
        if (count == 3 && !tail.empty() &&
            tail ==
                std::string_view(text + starts[0], static_cast<size_t>(starts[2] - starts[0]))) {
          int rc = token(ctx, 0, " ", 1, word, word);
          if (rc != SQLITE_OK) return rc;
        }
        int begin = starts[count % 3];
        int rc = token(ctx, 0, text + begin, i - begin, begin, i);
        if (rc != SQLITE_OK) return rc;
      }
      if (i >= n || IsSpace(text[i])) break;
      starts[count % 3] = i;
      ++count;
      ++i;
      while (i < n && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    if (count >= 3) {
      int from = starts[(count - 2) % 3];
      tail = std::string_view(text + from, static_cast<size_t>(i - from));
    } else if (query) {
      int rc = token(ctx, 0, text + word, i - word, word, i);
      if (rc != SQLITE_OK) return rc;
    }
  }
  return SQLITE_OK;
}

// The characters and pairs of characters that begin a trigram of some word
// of a text: a term of one or two characters that is one of them is found
// in the event index, and the tail index need not hold it. Characters of
// one byte are bits; the few others are kept as they are.
class Beginnings {
 public:
  bool has(std::string_view c) const {
    if (c.size() == 1) return ones_[static_cast<unsigned char>(c[0])];
    if (c.size() == 2 && IsAscii(c)) return Two(Pair(c));
    return others_.contains(c);
  }
  void add(std::string_view c) {
    if (c.size() == 1) {
      ones_[static_cast<unsigned char>(c[0])] = true;
    } else if (c.size() == 2 && IsAscii(c)) {
      if (!Two(Pair(c))) {
        touched_.push_back(Pair(c));
        twos_[Pair(c) / 64] |= uint64_t{1} << (Pair(c) % 64);
      }
    } else {
      others_.insert(c);
    }
  }
  ~Beginnings() {
    for (uint16_t p : touched_) twos_[p / 64] = 0;
    touched_.clear();
  }

 private:
  static bool IsAscii(std::string_view c) {
    return static_cast<unsigned char>(c[0]) < 0x80 && static_cast<unsigned char>(c[1]) < 0x80;
  }
  // Whether pair `p` is marked; the marks are made on first use.
  static bool Two(uint16_t p) {
    if (twos_.empty()) twos_.resize(65536 / 64);
    return ((twos_[p / 64] >> (p % 64)) & 1) != 0;
  }
  static uint16_t Pair(std::string_view c) {
    return static_cast<uint16_t>(static_cast<unsigned char>(c[0]) << 8 |
                                 static_cast<unsigned char>(c[1]));
  }
  std::bitset<256> ones_;
  // A bit for each pair of one-byte characters, shared by the calls of a
  // thread (one at a time) and cleared where this one set them; on the heap,
  // since the program keeps little thread-local storage.
  static thread_local std::vector<uint64_t> twos_;
  static thread_local std::vector<uint16_t> touched_;
  // Hashed: a text without spaces in a script of many-byte characters is
  // one long word, each of whose places adds one or two of them.
  std::unordered_set<std::string_view> others_;
};
thread_local std::vector<uint64_t> Beginnings::twos_;
thread_local std::vector<uint16_t> Beginnings::touched_;

// The tail index's tokenizer of tables made before it left out the tails
// the event index finds anyway (wordTailsTokenize): every word's last two
// characters and its last one. A query's term is one token.
int wordTailTokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int n,
                     int (*token)(void*, int, const char*, int, int, int)) {
  const bool query = (flags & FTS5_TOKENIZE_QUERY) != 0;
  int i = 0;
  while (i < n) {
    while (i < n && IsSpace(text[i])) ++i;
    if (i >= n) break;
    const int word = i;
    int last[2] = {word, word};  // where the last two characters start
    while (i < n && !IsSpace(text[i])) {
      last[0] = last[1];
      last[1] = i;
      ++i;
      while (i < n && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    if (query) {
      int rc = token(ctx, 0, text + word, i - word, word, i);
      if (rc != SQLITE_OK) return rc;
      continue;
    }
    // A word of one character has one.
    if (last[0] != last[1]) {
      int rc = token(ctx, 0, text + last[0], i - last[0], last[0], i);
      if (rc != SQLITE_OK) return rc;
    }
    int rc = token(ctx, 0, text + last[1], i - last[1], last[1], i);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// The tail index's tokenizer: the last two characters of each word and its
// last one, less those a search of one or two characters finds in the
// event index anyway. A term of one or two characters is in a word exactly
// when it begins one of the word's trigrams or one of its tails; one that
// begins a trigram of any word of the text is found through the event
// index, and so is a character that begins a tail of two left out for that
// reason. A query's term is one token.
int wordTailsTokenize(Fts5Tokenizer* t, void* ctx, int flags, const char* text, int n,
                      int (*token)(void*, int, const char*, int, int, int)) {
  if ((flags & FTS5_TOKENIZE_QUERY) != 0) return wordTailTokenize(t, ctx, flags, text, n, token);
  // Where each character of the text starts, word by word: a word is the
  // characters from its first to its `end`.
  struct Word {
    size_t first = 0, count = 0;
    int end = 0;
  };
  thread_local std::vector<int> starts;
  thread_local std::vector<Word> words;
  starts.clear();
  words.clear();
  int i = 0;
  while (i < n) {
    while (i < n && IsSpace(text[i])) ++i;
    if (i >= n) break;
    Word w{starts.size(), 0, 0};
    while (i < n && !IsSpace(text[i])) {
      starts.push_back(i);
      ++i;
      while (i < n && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    w.count = starts.size() - w.first;
    w.end = i;
    words.push_back(w);
  }
  auto chars = [&](const Word& w, size_t from, size_t k) {
    int begin = starts[w.first + from];
    int end = from + k < w.count ? starts[w.first + from + k] : w.end;
    return std::string_view(text + begin, static_cast<size_t>(end - begin));
  };
  Beginnings found;
  for (const Word& w : words) {
    for (size_t k = 0; k + 3 <= w.count; ++k) {
      found.add(chars(w, k, 1));
      found.add(chars(w, k, 2));
    }
    if (w.count >= 2) found.add(chars(w, w.count - 2, 1));
  }
  for (const Word& w : words) {
    if (w.count >= 2) {
      std::string_view two = chars(w, w.count - 2, 2);
      if (!found.has(two)) {
        int rc = token(ctx, 0, two.data(), static_cast<int>(two.size()),
                       static_cast<int>(two.data() - text), w.end);
        if (rc != SQLITE_OK) return rc;
      }
    }
    std::string_view one = chars(w, w.count - 1, 1);
    if (!found.has(one)) {
      int rc = token(ctx, 0, one.data(), static_cast<int>(one.size()),
                     static_cast<int>(one.data() - text), w.end);
      if (rc != SQLITE_OK) return rc;
    }
  }
  return SQLITE_OK;
}

}  // namespace

namespace {

// The pointer type a row list is bound as: only a value bound with this
// name reaches the aggregate, so no SQL text can hand it an address.
constexpr const char* kRowListType = "wispen_row_list";

void rowListStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The list is looked up by its type name once per statement run and kept
  // in the aggregate's context for the rows after the first.
  auto** held = static_cast<std::vector<int64_t>**>(
      sqlite3_aggregate_context(ctx, static_cast<int>(sizeof(std::vector<int64_t>*))));
  if (held == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  if (*held == nullptr)
    *held = static_cast<std::vector<int64_t>*>(sqlite3_value_pointer(argv[1], kRowListType));
  std::vector<int64_t>* out = *held;
  if (out == nullptr) return;
  try {
    out->push_back(sqlite3_value_int64(argv[0]));
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

void rowListFinal(sqlite3_context* ctx) { sqlite3_result_null(ctx); }

}  // namespace

int registerRowList(sqlite3* db) {
  return sqlite3_create_function_v2(db, "row_list", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                    nullptr, rowListStep, rowListFinal, nullptr);
}

Result<bool> listRows(sqlite::Database& db, std::string_view sql, const std::string& phrase,
                      std::vector<int64_t>& out, std::optional<std::pair<int64_t, int64_t>> range) {
  sqlite3_stmt* q = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &q, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(q);
    return false;
  }
  sqlite3_bind_text(q, 1, phrase.data(), static_cast<int>(phrase.size()), SQLITE_TRANSIENT);
  sqlite3_bind_pointer(q, 2, static_cast<void*>(&out), kRowListType, nullptr);
  if (range) {
    sqlite3_bind_int64(q, 3, range->first);
    sqlite3_bind_int64(q, 4, range->second);
  }
  rc = sqlite3_step(q);
  while (rc == SQLITE_ROW) rc = sqlite3_step(q);
  if (rc != SQLITE_DONE) {
    Error failure = errors::Errorf("sqlite: {}", sqlite3_errmsg(db.handle()));
    sqlite3_finalize(q);
    return failure;
  }
  sqlite3_finalize(q);
  return true;
}

rowLister::rowLister(rowLister&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      phrase_(std::move(other.phrase_)) {}

rowLister& rowLister::operator=(rowLister&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    phrase_ = std::move(other.phrase_);
  }
  return *this;
}

rowLister::~rowLister() { sqlite3_finalize(stmt_); }

Result<bool> rowLister::Prepare(sqlite::Database& db, std::string_view sql,
                                const std::string& phrase) {
  sqlite3_finalize(std::exchange(stmt_, nullptr));
  db_ = db.handle();
  phrase_ = phrase;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(std::exchange(stmt_, nullptr));
    return false;
  }
  // The phrase stays bound across resets; it is kept here, which binding
  // it by reference needs.
  sqlite3_bind_text(stmt_, 1, phrase_.data(), static_cast<int>(phrase_.size()), SQLITE_STATIC);
  return true;
}

Status rowLister::List(int64_t from, int64_t to, std::vector<int64_t>& out) {
  if (stmt_ == nullptr) return errors::New("row list: not prepared");
  sqlite3_reset(stmt_);
  sqlite3_bind_pointer(stmt_, 2, static_cast<void*>(&out), kRowListType, nullptr);
  sqlite3_bind_int64(stmt_, 3, from);
  sqlite3_bind_int64(stmt_, 4, to);
  int rc = sqlite3_step(stmt_);
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt_);
  // The list is bound only while it is filled.
  sqlite3_reset(stmt_);
  sqlite3_bind_null(stmt_, 2);
  if (rc != SQLITE_DONE) return errors::Errorf("sqlite: {}", sqlite3_errmsg(db_));
  return {};
}

int registerWordTrigrams(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* q = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &q, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_pointer(q, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(q);
  rc = sqlite3_finalize(q);
  if (rc != SQLITE_OK) return rc;
  if (api == nullptr || api->iVersion < 2) return SQLITE_ERROR;
  fts5_tokenizer tokenizer{wordTrigramCreate, wordTrigramDelete, wordTrigramTokenize};
  rc = api->xCreateTokenizer(api, std::string(kWordTrigramTokenizer).c_str(), nullptr, &tokenizer,
                             nullptr);
  if (rc != SQLITE_OK) return rc;
  fts5_tokenizer tails{wordTrigramCreate, wordTrigramDelete, wordTailsTokenize};
  rc = api->xCreateTokenizer(api, std::string(kWordTailTokenizer).c_str(), nullptr, &tails,
                             nullptr);
  if (rc != SQLITE_OK) return rc;
  fts5_tokenizer every_tail{wordTrigramCreate, wordTrigramDelete, wordTailTokenize};
  return api->xCreateTokenizer(api, std::string(kEveryWordTailTokenizer).c_str(), nullptr,
                               &every_tail, nullptr);
}

}  // namespace wispen::endpoint::dashboard::history::detail
