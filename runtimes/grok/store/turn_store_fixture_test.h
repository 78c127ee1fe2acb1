// Agent-host turn stores (session.sqlite) written by the tests: blobs by a
// few lines of protocol-buffer encoding, the database by the sqlite3 program.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/protowire/encode_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::groksession::testfix {

namespace fs = std::filesystem;

using protowire::testsupport::Len;
using protowire::testsupport::Varint;
using protowire::testsupport::VarintField;

// A 32-byte blob reference made from a small number, and its hex form.
inline std::string Ref(int n) { return std::string(31, '\xab') + static_cast<char>(n); }
inline std::string HexOf(const std::string& bytes) {
  return crypto::Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

struct StoreTurn {
  std::string id;
  std::string prompt;
  bool ended = true;
  std::string endedID;  // empty: the turn's own id
  int64_t endedMS = 0;  // 0: no time in the end record
};

// A turn store: the manifest (nullopt: no row), the root blob and every
// other blob by reference.
struct TurnStore {
  std::optional<std::string> manifest;
  std::map<std::string, std::string> blobs;  // reference bytes -> blob

  // The manifest naming `root`, a root blob listing `turns`, and a turn and
  // a prompt blob per turn (references 2i+1 and 2i+2).
  static TurnStore Of(const std::vector<StoreTurn>& turns, int root = 100) {
    TurnStore s;
    s.manifest = fmt::format(R"({{"latestRootBlobIdHex":"{}"}})", HexOf(Ref(root)));
    std::string root_blob = VarintField(1, 7);
    for (size_t i = 0; i < turns.size(); ++i) {
      const StoreTurn& t = turns[i];
      const std::string turn_ref = Ref(static_cast<int>(2 * i + 1));
      const std::string prompt_ref = Ref(static_cast<int>(2 * i + 2));
      std::string message = Len(1, prompt_ref) + Len(3, t.id);
      if (t.ended) {
        std::string end = Len(1, t.endedID.empty() ? t.id : t.endedID);
        if (t.endedMS != 0) end += VarintField(4, static_cast<uint64_t>(t.endedMS));
        message += Len(17, end);
      }
      s.blobs[turn_ref] = Len(1, message);
      s.blobs[prompt_ref] = Len(1, t.prompt);
      root_blob += Len(8, turn_ref);
    }
    s.blobs[Ref(root)] = root_blob;
    return s;
  }

  // Writes <dir>/session.sqlite anew; `tables` false leaves cursorDiskKV out.
  void Write(const fs::path& dir, bool tables = true) const {
    fs::create_directories(dir);
    const fs::path db = dir / "session.sqlite";
    fs::remove(db);
    std::string sql = "CREATE TABLE ItemTable (key TEXT UNIQUE, value BLOB);\n";
    if (tables) sql += "CREATE TABLE cursorDiskKV (key TEXT UNIQUE, value BLOB);\n";
    if (manifest) {
      sql += fmt::format("INSERT INTO ItemTable VALUES ('agentHost:sessionManifest', X'{}');\n",
                         HexOf(*manifest));
    }
    for (const auto& [ref, blob] : blobs) {
      if (!tables) break;
      sql += fmt::format("INSERT INTO cursorDiskKV VALUES ('agentKv:blob:{}', X'{}');\n",
                         HexOf(ref), HexOf(blob));
    }
    const fs::path script = dir.parent_path() / (dir.filename().string() + "-store.sql");
    testutil::WriteFileOrDie(script, sql);
    const std::string cmd = fmt::format("sqlite3 '{}' < '{}'", db.string(), script.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    fs::remove(script);
  }
};

}  // namespace wispen::groksession::testfix
