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
// last one (all that a word of one or two characters has). A term of one or
// two characters is in a word exactly when it begins one of the word's
// trigrams or one of these; a query's term is one token.
#include <sqlite3.h>

#include <string_view>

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

}  // namespace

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
  fts5_tokenizer tails{wordTrigramCreate, wordTrigramDelete, wordTailTokenize};
  return api->xCreateTokenizer(api, std::string(kWordTailTokenizer).c_str(), nullptr, &tails,
                               nullptr);
}

}  // namespace wispen::endpoint::dashboard::history::detail
