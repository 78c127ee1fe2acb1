#include "runtimes/claude/store/response_slots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/testutil/testutil.h"

namespace wispen::claudesession::detail {
namespace {

// The slot file's layout, as a reference table in memory lays it out.
constexpr size_t kSlot = 80;
constexpr size_t kUsedAt = 16;

void EncodeSlot(char* slot, const ResponseDigest& digest, const PackedUsage& u) {
  std::memset(slot, 0, kSlot);
  std::memcpy(slot, digest.data(), digest.size());
  slot[kUsedAt] = 1;
  std::memcpy(slot + 18, &u.present, sizeof u.present);
  const int64_t counts[] = {u.input,      u.output,   u.cache_creation, u.cache_creation_1h,
                            u.cache_read, u.reasoning};
  std::memcpy(slot + 24, counts, sizeof counts);
  std::memcpy(slot + 72, &u.cost, sizeof u.cost);
}

size_t HashOf(const ResponseDigest& d) { return ResponseDigestHash{}(d); }

// The table as a batch at a time left it when each run of neighbours was
// read, filled and written on its own and the rest inserted one by one: the
// layout a faster AddFresh has to leave too.
struct Reference {
  std::vector<char> image;
  size_t capacity = 0;
  size_t size = 0;

  explicit Reference(size_t cap) : image(cap * kSlot, 0), capacity(cap) {}
  char* At(size_t slot) { return image.data() + slot * kSlot; }

  void Insert(const ResponseDigest& digest, const PackedUsage& usage) {
    const size_t mask = capacity - 1;
    size_t i = HashOf(digest) & mask;
    for (;; i = (i + 1) & mask) {
      if (At(i)[kUsedAt] == 0) {
        ++size;
        break;
      }
      if (std::memcmp(At(i), digest.data(), digest.size()) == 0) break;
    }
    EncodeSlot(At(i), digest, usage);
  }

  void AddFresh(std::vector<ResponseSlotFile::Fresh>& fresh) {
    while ((size + fresh.size()) * 2 > capacity) Grow();
    constexpr size_t kGap = 64, kTail = 64, kMaxSpan = 4096;
    const size_t mask = capacity - 1;
    std::vector<std::pair<size_t, size_t>> order;
    for (size_t i = 0; i < fresh.size(); ++i) order.emplace_back(HashOf(fresh[i].first) & mask, i);
    std::sort(order.begin(), order.end());
    std::vector<size_t> later;
    size_t done_to = 0;
    for (size_t i = 0; i < order.size();) {
      const size_t start = order[i].first;
      if (start < done_to) {
        later.push_back(order[i].second);
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < order.size() && order[j].first - order[j - 1].first <= kGap &&
             order[j].first + kTail - start <= kMaxSpan) {
        ++j;
      }
      const size_t end = std::min(capacity, order[j - 1].first + kTail);
      for (size_t k = i; k < j; ++k) {
        size_t p = order[k].first;
        while (p < end && At(p)[kUsedAt] != 0) ++p;
        if (p == end) {
          later.push_back(order[k].second);
          continue;
        }
        EncodeSlot(At(p), fresh[order[k].second].first, fresh[order[k].second].second);
        ++size;
      }
      done_to = end;
      i = j;
    }
    for (size_t k : later) Insert(fresh[k].first, fresh[k].second);
  }

  void Grow() {
    Reference bigger(capacity * 2);
    constexpr size_t kChunk = 4096, kBatch = 16384;
    std::vector<ResponseSlotFile::Fresh> moving;
    for (size_t at = 0; at < capacity; at += kChunk) {
      const size_t n = std::min(kChunk, capacity - at);
      for (size_t k = at; k < at + n; ++k) {
        const char* s = At(k);
        if (s[kUsedAt] == 0) continue;
        ResponseSlotFile::Fresh f;
        std::memcpy(f.first.data(), s, f.first.size());
        std::memcpy(&f.second.present, s + 18, sizeof f.second.present);
        int64_t counts[6];
        std::memcpy(counts, s + 24, sizeof counts);
        f.second.input = counts[0];
        f.second.output = counts[1];
        f.second.cache_creation = counts[2];
        f.second.cache_creation_1h = counts[3];
        f.second.cache_read = counts[4];
        f.second.reasoning = counts[5];
        std::memcpy(&f.second.cost, s + 72, sizeof f.second.cost);
        moving.push_back(f);
      }
      if (moving.size() >= kBatch || at + n >= capacity) {
        bigger.AddFresh(moving);
        moving.clear();
      }
    }
    image = std::move(bigger.image);
    capacity = bigger.capacity;
  }
};

// A response whose digest hashes to `hash`; `tag` keeps digests apart.
ResponseSlotFile::Fresh Response(uint64_t hash, uint64_t tag) {
  ResponseSlotFile::Fresh f;
  std::memcpy(f.first.data(), &hash, sizeof hash);
  std::memcpy(f.first.data() + 8, &tag, sizeof tag);
  f.second.present = 3;
  f.second.input = static_cast<int64_t>(tag);
  f.second.output = static_cast<int64_t>(tag % 1000) + 1;
  f.second.cost = static_cast<double>(tag) / 8;
  return f;
}

// Counts the slot file's reads and writes, remembers the descriptor last
// written (the table's file, also after a growth) and can fail either.
struct Calls {
  size_t reads = 0, writes = 0;
  int fd = -1;
  size_t fail_read_at = SIZE_MAX, fail_write_at = SIZE_MAX;  // 1-based call numbers
};

class Hooked {
 public:
  explicit Hooked(Calls& c)
      : reads_(SlotRead,
               [&c](int fd, void* buf, size_t n, off_t at) -> ssize_t {
                 if (++c.reads >= c.fail_read_at) {
                   errno = EIO;
                   return -1;
                 }
                 return ::pread(fd, buf, n, at);
               }),
        writes_(SlotWrite, [&c](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
          if (++c.writes >= c.fail_write_at) {
            errno = EIO;
            return -1;
          }
          c.fd = fd;
          return ::pwrite(fd, buf, n, at);
        }) {}

 private:
  testutil::Override<decltype(SlotRead)> reads_;
  testutil::Override<decltype(SlotWrite)> writes_;
};

std::vector<char> FileImage(int fd, size_t capacity) {
  std::vector<char> got(capacity * kSlot);
  size_t have = 0;
  while (have < got.size()) {
    const ssize_t r = ::pread(fd, got.data() + have, got.size() - have, static_cast<off_t>(have));
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  got.resize(have);
  return got;
}

// The first slot where two images differ, for a readable failure.
std::string FirstDifference(const std::vector<char>& a, const std::vector<char>& b) {
  if (a.size() != b.size())
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return "slot " + std::to_string(i / kSlot);
  }
  return "";
}

std::vector<ResponseSlotFile::Fresh> Random(std::mt19937_64& rng, size_t n, uint64_t& tag) {
  std::vector<ResponseSlotFile::Fresh> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Response(rng(), ++tag));
  return out;
}

// Responses whose homes, in a table of `capacity` slots, are `home`, `count`
// of each.
std::vector<ResponseSlotFile::Fresh> At(const std::vector<size_t>& homes, size_t count,
                                        size_t capacity, std::mt19937_64& rng, uint64_t& tag) {
  std::vector<ResponseSlotFile::Fresh> out;
  for (size_t home : homes) {
    for (size_t i = 0; i < count; ++i) {
      // High bits set, so a growth moves them apart again.
      const uint64_t hash = (rng() & ~uint64_t{capacity - 1}) | home;
      out.push_back(Response(hash, ++tag));
    }
  }
  return out;
}

TEST(ResponseSlotFile, AddFreshLeavesTheReferenceLayout) {
  struct Case {
    std::string name;
    size_t entries;  // asked of Create
    // The batches, made from a generator, a tag counter and the capacity.
    std::function<std::vector<std::vector<ResponseSlotFile::Fresh>>(std::mt19937_64&, uint64_t&,
                                                                    size_t)>
        batches;
  };
  const std::vector<Case> cases = {
      {"sparse", 32768,
       [](std::mt19937_64& rng, uint64_t& tag, size_t) {
         return std::vector{Random(rng, 40, tag), Random(rng, 300, tag)};
       }},
      {"dense", 16384,
       [](std::mt19937_64& rng, uint64_t& tag, size_t) {
         return std::vector{Random(rng, 9000, tag), Random(rng, 6000, tag), Random(rng, 500, tag)};
       }},
      {"one response in each stretch", 65536,
       [](std::mt19937_64& rng, uint64_t& tag, size_t cap) {
         std::vector<size_t> homes;
         for (size_t h = 100; h < cap; h += 12288 + 7) homes.push_back(h);
         return std::vector{At(homes, 1, cap, rng, tag), Random(rng, 2000, tag)};
       }},
      {"probe runs crossing run and stretch ends", 16384,
       [](std::mt19937_64& rng, uint64_t& tag, size_t cap) {
         // Heaps of one home, whose probes leave their run's tail, beside
         // stretch edges; then responses whose homes those heaps cover.
         std::vector<size_t> heaps = {4000, 4090, 12200, 12280, 12287, 12288, 24570, 24600};
         std::vector<size_t> covered = {4001, 4100, 4160, 12290, 12400, 24590, 24700};
         return std::vector{At(heaps, 90, cap, rng, tag), At(covered, 3, cap, rng, tag),
                            Random(rng, 3000, tag), At(heaps, 40, cap, rng, tag)};
       }},
      {"probe runs wrapping the table's end", 512,
       [](std::mt19937_64& rng, uint64_t& tag, size_t cap) {
         std::vector<size_t> ends = {cap - 70, cap - 3, cap - 1};
         std::vector<size_t> starts = {0, 2, 60};
         return std::vector{At(ends, 30, cap, rng, tag), At(starts, 4, cap, rng, tag),
                            At(ends, 20, cap, rng, tag)};
       }},
      {"duplicates within a batch", 4096,
       [](std::mt19937_64& rng, uint64_t& tag, size_t cap) {
         auto batch = Random(rng, 1500, tag);
         auto heap = At({cap - 2, 700}, 80, cap, rng, tag);
         batch.insert(batch.end(), heap.begin(), heap.end());
         for (size_t i = 0; i < 200; ++i) batch.push_back(batch[(i * 37) % batch.size()]);
         batch.push_back(batch.front());
         batch.push_back(batch.front());
         return std::vector{batch, Random(rng, 100, tag)};
       }},
      {"growths in the middle", 4096,
       [](std::mt19937_64& rng, uint64_t& tag, size_t cap) {
         // The third batch doubles the table, the fourth twice, and the
         // fifth once more, moving more responses than one batch of a growth.
         return std::vector{Random(rng, 3500, tag), At({cap - 5, 9}, 60, cap, rng, tag),
                            Random(rng, 2000, tag), Random(rng, 22000, tag),
                            Random(rng, 6000, tag), Random(rng, 100, tag)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDirectory tmp;
    Calls calls;
    Hooked hooked(calls);
    auto file = ResponseSlotFile::Create(tmp.path(), c.entries);
    ASSERT_TRUE(file);
    Reference ref(file->capacity());
    std::mt19937_64 rng(7);
    uint64_t tag = 0;
    int n = 0;
    for (auto batch : c.batches(rng, tag, file->capacity())) {
      SCOPED_TRACE("batch " + std::to_string(++n));
      auto mine = batch;
      ref.AddFresh(batch);
      ASSERT_TRUE(file->AddFresh(mine));
      ASSERT_EQ(file->capacity(), ref.capacity);
      EXPECT_EQ(file->size(), ref.size);
      const std::vector<char> got = FileImage(calls.fd, file->capacity());
      ASSERT_EQ(FirstDifference(got, ref.image), "");
      for (const auto& f : batch) {
        std::optional<PackedUsage> found;
        ASSERT_TRUE(file->Find(f.first, found));
        ASSERT_TRUE(found);
      }
    }
  }
}

TEST(ResponseSlotFile, DenseBatchTakesFewReadsAndWrites) {
  // 4,096 responses in a table of 262,144 slots: about 64 slots apart, so
  // runs of neighbours are short and many, but close together.
  testutil::TempDirectory tmp;
  Calls calls;
  Hooked hooked(calls);
  auto file = ResponseSlotFile::Create(tmp.path(), 131072);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->capacity(), 262144u);
  std::mt19937_64 rng(11);
  uint64_t tag = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto batch = Random(rng, 4096, tag);
    calls.reads = calls.writes = 0;
    ASSERT_TRUE(file->AddFresh(batch));
    // About 22 stretches of 960 KiB cover the table; those placed later
    // add a few.
    EXPECT_LE(calls.reads, 40u);
    EXPECT_LE(calls.writes, 40u);
  }
  EXPECT_EQ(file->size(), 3u * 4096);
}

TEST(ResponseSlotFile, AddFreshReportsReadAndWriteFailures) {
  struct Case {
    std::string name;
    size_t fail_read_at, fail_write_at;
  };
  const std::vector<Case> cases = {
      {"every read", 1, SIZE_MAX},
      {"a later read", 5, SIZE_MAX},
      {"every write", SIZE_MAX, 1},
      {"a later write", SIZE_MAX, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool grows : {false, true}) {
      SCOPED_TRACE(grows ? "growing" : "not growing");
      testutil::TempDirectory tmp;
      Calls calls;
      Hooked hooked(calls);
      auto file = ResponseSlotFile::Create(tmp.path(), 8192);
      ASSERT_TRUE(file);
      std::mt19937_64 rng(3);
      uint64_t tag = 0;
      auto first = Random(rng, grows ? 8000 : 100, tag);
      ASSERT_TRUE(file->AddFresh(first));
      auto batch = Random(rng, grows ? 3000 : 6000, tag);
      calls.reads = calls.writes = 0;
      calls.fail_read_at = c.fail_read_at;
      calls.fail_write_at = c.fail_write_at;
      EXPECT_FALSE(file->AddFresh(batch));
      // What the table counts is what it holds.
      calls.fail_read_at = calls.fail_write_at = SIZE_MAX;
      size_t held = 0;
      for (const auto* list : {&first, &batch}) {
        for (const auto& f : *list) {
          std::optional<PackedUsage> found;
          ASSERT_TRUE(file->Find(f.first, found));
          if (found) ++held;
        }
      }
      EXPECT_EQ(file->size(), held);
      EXPECT_GE(held, first.size());
    }
  }
}

}  // namespace
}  // namespace wispen::claudesession::detail
