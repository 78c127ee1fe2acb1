// Private helpers of the memory store: the handle openers and the record
// functions that candidate review runs inside one transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/learning/learning.h"
#include "lib/sqlite/sqlite.h"
#include "lib/sys/sys.h"

namespace wispen::learning::detail {

// The nine schema statements in the order they run.
const std::vector<std::string_view>& SchemaStatements();

// Open for writing: directory 0700, file created exclusively 0600, then open.
Result<sqlite::Database> db(const std::string& path);
// Open for reading: nullopt when the file does not exist (nothing created).
Result<std::optional<sqlite::Database>> readDB(const std::string& path);
// Makes the handle, sets WAL and the busy timeout, completes the schema.
Result<sqlite::Database> open(const std::string& path);
Status ensureSchema(sqlite::Database& db);

// A statement with bound text arguments whose rows are not read.
Status execArgs(sqlite::Database& db, std::string_view sql, const std::vector<std::string>& args);

// An immediate transaction, rolled back on destruction unless committed.
class Tx {
 public:
  static Result<Tx> Begin(sqlite::Database& db);
  Tx(Tx&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Status Commit();

 private:
  explicit Tx(sqlite::Database* db) : db_(db) {}
  sqlite::Database* db_;
};

struct Prepared {
  mo::LearningCandidateV1 candidate;
  std::string json;
};
Result<Prepared> prepareCandidate(mo::LearningCandidateV1 candidate);
Status putCandidate(sqlite::Database& db, mo::LearningCandidateV1 candidate);
Status putMemory(sqlite::Database& db, mo::LearningMemoryV1 memory);
Result<std::optional<mo::LearningCandidateV1>> getCandidate(sqlite::Database& db,
                                                            std::string_view id);
Result<std::optional<mo::LearningMemoryV1>> getMemory(sqlite::Database& db, std::string_view id);
// The one text column of the row with that id; nullopt when there is none.
Result<std::optional<std::string>> getJSON(sqlite::Database& db, std::string_view statement,
                                           std::string_view id);

inline std::string joinComma(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += values[i];
  }
  return out;
}

inline std::string trimmed(std::string_view s) { return std::string(sys::TrimSpace(s)); }

}  // namespace wispen::learning::detail
