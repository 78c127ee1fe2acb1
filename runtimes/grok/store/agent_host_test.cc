#include "runtimes/grok/store/agent_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "runtimes/grok/store/turn_store_fixture_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::groksession {
namespace {

namespace fs = std::filesystem;
using testfix::Len;
using testfix::VarintField;
using testfix::Varint;
using testfix::Ref;
using testfix::StoreTurn;
using testfix::TurnStore;

TEST(GrokTurnStoreFieldsTest, FirstOccurrenceCountsAndFaultsAreSeen) {
  // Field 1 twice, a group (field 5) holding a field 1 of its own, a varint
  // 4, a fixed64 and a fixed32 field.
  const std::string group = Varint(5 << 3 | 3) + Len(1, "inner") + Varint(5 << 3 | 4);
  const std::string msg = Len(1, "one") + group + Len(1, "two") + VarintField(4, 42) +
                          Varint(6 << 3 | 1) + std::string(8, '\0') + Varint(7 << 3 | 5) +
                          std::string(4, '\0') + VarintField(4, 43);
  std::vector<std::string> seen;
  EXPECT_TRUE(detail::eachField(msg, [&](int32_t n, std::string_view v) {
    seen.push_back(std::to_string(n) + "=" + std::string(v));
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"1=one", "1=two"}));
  EXPECT_EQ(detail::firstBytesField(msg, 1), "one");
  EXPECT_FALSE(detail::firstBytesField(msg, 3));
  EXPECT_EQ(detail::firstVarintField(msg, 4), 42);
  EXPECT_EQ(detail::firstVarintField(msg, 9), 0);

  // A length past the end: the bytes field counts as absent even though it
  // came first; a varint before the fault is still read.
  const std::string cut = Len(1, "one") + VarintField(4, 42) +
                          "\x12\x05"
                          "ab";
  EXPECT_FALSE(detail::eachField(cut, [](int32_t, std::string_view) {}));
  EXPECT_FALSE(detail::firstBytesField(cut, 1));
  EXPECT_EQ(detail::firstVarintField(cut, 4), 42);
  EXPECT_EQ(detail::firstVarintField("\x12\x05"
                                     "ab" +
                                         VarintField(4, 42),
                                     4),
            0);
}

class GrokTurnStoreTest : public testutil::TempHomeTest {
 protected:
  fs::path Dir() const { return TempDir() / "sessions" / "s1"; }
  static std::vector<StoreTurn> TwoTurns() {
    return {{"t1", "  fix the build \n", true, "", 1714557660000},
            {"t2", "and the tests", false, "", 0}};
  }
};

TEST_F(GrokTurnStoreTest, ListsTheTurnsOfTheRootBlobInOrder) {
  TurnStore::Of(TwoTurns()).Write(Dir());
  auto [turns, status] = readTurnStore(Dir().string());
  ASSERT_EQ(status, TurnStoreStatus::kRead);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].id, "t1");
  EXPECT_EQ(turns[0].prompt, "  fix the build \n");  // as stored
  EXPECT_TRUE(turns[0].ended);
  EXPECT_EQ(turns[0].endedID, "t1");
  EXPECT_EQ(turns[0].endedMS, 1714557660000);
  EXPECT_EQ(turns[1].id, "t2");
  EXPECT_FALSE(turns[1].ended);
  EXPECT_EQ(turns[1].endedMS, 0);
}

TEST_F(GrokTurnStoreTest, StatusOfEachLayoutFault) {
  struct Case {
    const char* name;
    std::function<void(TurnStore&)> change;
    TurnStoreStatus want;
    size_t turns = 0;
    bool tables = true;
    std::string meta;  // meta.json; empty: none
  };
  const std::string root_hex = testfix::HexOf(Ref(100));
  std::string upper = root_hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"no manifest row: the root from meta.json", [](TurnStore& s) { s.manifest.reset(); },
       TurnStoreStatus::kRead, 2, true, R"({"latestRootBlobIdHex":")" + root_hex + R"("})"},
      {"no manifest row and no meta.json", [](TurnStore& s) { s.manifest.reset(); },
       TurnStoreStatus::kAbsent, 0, true, ""},
      {"manifest not JSON, meta.json names the root", [](TurnStore& s) { s.manifest = "not json"; },
       TurnStoreStatus::kRead, 2, true, R"({"latestRootBlobIdHex":")" + root_hex + R"("})"},
      {"root in upper-case hex",
       [&](TurnStore& s) { s.manifest = R"({"latestRootBlobIdHex":")" + upper + R"("})"; },
       TurnStoreStatus::kAbsent, 0, true, ""},
      {"no cursorDiskKV table", [](TurnStore&) {}, TurnStoreStatus::kAbsent, 0, false, ""},
      {"root blob missing", [](TurnStore& s) { s.blobs.erase(Ref(100)); }, TurnStoreStatus::kFailed,
       0, true, ""},
      {"root blob malformed",
       [](TurnStore& s) {
         s.blobs[Ref(100)] =
             "\x42\x05"
             "ab";
       },
       TurnStoreStatus::kAbsent, 0, true, ""},
      {"references of 31 and 33 bytes",
       [](TurnStore& s) {
         s.blobs[Ref(100)] = Len(8, std::string(31, 'r')) + Len(8, Ref(1) + "x");
       },
       TurnStoreStatus::kRead, 0, true, ""},
      {"a prompt blob missing", [](TurnStore& s) { s.blobs.erase(Ref(4)); },
       TurnStoreStatus::kFailed, 0, true, ""},
      {"an empty turn blob", [](TurnStore& s) { s.blobs[Ref(1)] = ""; }, TurnStoreStatus::kFailed,
       0, true, ""},
      {"a turn blob without turn message", [](TurnStore& s) { s.blobs[Ref(3)] = VarintField(2, 1); },
       TurnStoreStatus::kAbsent, 0, true, ""},
      {"a turn without id",
       [](TurnStore& s) { s.blobs[Ref(3)] = Len(1, Len(1, Ref(4)) + Len(3, "  ")); },
       TurnStoreStatus::kAbsent, 0, true, ""},
      {"a prompt reference of 31 bytes",
       [](TurnStore& s) {
         s.blobs[Ref(3)] = Len(1, Len(1, std::string(31, 'p')) + Len(3, "t2"));
       },
       TurnStoreStatus::kAbsent, 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    TurnStore s = TurnStore::Of(TwoTurns());
    c.change(s);
    s.Write(Dir(), c.tables);
    if (!c.meta.empty()) testutil::WriteFileOrDie(Dir() / "meta.json", c.meta);
    auto [turns, status] = readTurnStore(Dir().string());
    EXPECT_EQ(status, c.want);
    EXPECT_EQ(turns.size(), c.turns);
  }
}

TEST_F(GrokTurnStoreTest, MissingOrUnreadableDatabase) {
  fs::create_directories(Dir());
  EXPECT_EQ(readTurnStore(Dir().string()).second, TurnStoreStatus::kAbsent);
  testutil::WriteFileOrDie(Dir() / "session.sqlite", std::string(4096, 'x'));
  EXPECT_EQ(readTurnStore(Dir().string()).second, TurnStoreStatus::kFailed);
  fs::remove(Dir() / "session.sqlite");
  ASSERT_EQ(::mkfifo((Dir() / "session.sqlite").c_str(), 0600), 0);
  EXPECT_EQ(readTurnStore(Dir().string()).second, TurnStoreStatus::kFailed);
}

TEST_F(GrokTurnStoreTest, AnEndRecordWithoutTimeOrForAnotherTurn) {
  TurnStore::Of({{"t1", "a", true, "", 0}, {"t2", "b", true, " t9 ", 5}}).Write(Dir());
  auto [turns, status] = readTurnStore(Dir().string());
  ASSERT_EQ(status, TurnStoreStatus::kRead);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_TRUE(turns[0].ended);
  EXPECT_EQ(turns[0].endedMS, 0);
  EXPECT_EQ(turns[1].endedID, "t9");
  EXPECT_EQ(turns[1].endedMS, 5);
}

}  // namespace
}  // namespace wispen::groksession
