#include "pkg/morvellanobserve/fold/fold_spill.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/fold/fold_spill_test_support.h"

namespace wispen::morvellanobserve {
namespace {

using testsupport::BreakFoldSpillDescriptor;
using testsupport::OpenFoldSpillDescriptors;

namespace fs = std::filesystem;

class FoldSpillTest : public testutil::TempHomeTest {};

// `n` bytes that differ with `seed` and along the run.
std::string SpillTestBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The size of the spill file behind the process's one spill descriptor.
int64_t SpillFileSize() {
  const std::vector<int> fds = OpenFoldSpillDescriptors();
  if (fds.size() != 1) return -1;
  struct stat st;
  if (::fstat(fds[0], &st) != 0) return -1;
  return st.st_size;
}

// A file in TMPDIR, private, closed in a child, gone from the folder; none
// without the folder.
TEST_F(FoldSpillTest, OpensAnUnlinkedPrivateFileInTheTemporaryFolder) {
  ASSERT_TRUE(OpenFoldSpillDescriptors().empty());
  std::shared_ptr<FoldSpill> spill = FoldSpill::Open();
  ASSERT_TRUE(spill);
  const std::vector<int> fds = OpenFoldSpillDescriptors();
  ASSERT_EQ(fds.size(), 1u);
  struct stat st;
  ASSERT_EQ(::fstat(fds[0], &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(fds[0])).parent_path(), fs::canonical(TempDir()));
  EXPECT_TRUE(fs::is_empty(TempDir()));
  spill.reset();
  EXPECT_TRUE(OpenFoldSpillDescriptors().empty());

  SetEnv("TMPDIR", (TempDir() / "missing").string());
  EXPECT_EQ(FoldSpill::Open(), nullptr);
}

// Regions of every size read back whole; the file holds what they hold and
// is empty once they are gone.
TEST_F(FoldSpillTest, PutsAndGetsRegionsOfEverySize) {
  std::shared_ptr<FoldSpill> spill = FoldSpill::Open();
  ASSERT_TRUE(spill);
  const size_t sizes[] = {0, 1, 7, 0, 4096, 65537, (size_t{1} << 21) + 3, 12};
  std::vector<FoldSpill::Handle> regions;
  uint64_t live = 0;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    FoldSpill::Handle h = spill->Put(SpillTestBytes(sizes[i], static_cast<uint32_t>(i)));
    ASSERT_TRUE(h) << sizes[i];
    EXPECT_EQ(h->size(), sizes[i]);
    EXPECT_EQ(&h->file(), spill.get());
    regions.push_back(std::move(h));
    live += sizes[i];
    EXPECT_EQ(spill->LiveBytes(), live);
    EXPECT_EQ(spill->FileBytes(), live);
    EXPECT_EQ(SpillFileSize(), static_cast<int64_t>(live));
  }
  std::string out = "left over";
  for (size_t i = 0; i < regions.size(); ++i) {
    ASSERT_TRUE(spill->Get(*regions[i], out)) << sizes[i];
    EXPECT_EQ(out, SpillTestBytes(sizes[i], static_cast<uint32_t>(i))) << sizes[i];
  }
  // A region of another file is not read from this one.
  std::shared_ptr<FoldSpill> other = FoldSpill::Open();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Get(*regions[1], out));
  EXPECT_TRUE(out.empty());
  regions.clear();
  EXPECT_EQ(spill->LiveBytes(), 0u);
  EXPECT_EQ(spill->FileBytes(), 0u);
}

// A new region takes the smallest free stretch it fits in; a stretch given
// back merges with free neighbours, and one that ends the file cuts the
// file back. What the other regions hold is untouched throughout.
TEST_F(FoldSpillTest, ReusesTheBestFreeStretchAndMergesFreedOnes) {
  std::shared_ptr<FoldSpill> spill = FoldSpill::Open();
  ASSERT_TRUE(spill);
  struct Step {
    char name;
    size_t put;          // 0: drop the region `name`
    int64_t offset;      // where the put region lies
    uint64_t file_size;  // after the step
  };
  const Step steps[] = {
      {'a', 100, 0, 100},    {'b', 200, 100, 300},  {'c', 300, 300, 600},  {'d', 400, 600, 1000},
      {'e', 50, 1000, 1050}, {'b', 0, -1, 1050},    {'d', 0, -1, 1050},
      {'f', 150, 100, 1050},  // the 200-byte stretch, not the 400-byte one
      {'g', 50, 250, 1050},   // the rest of it, exactly
      {'c', 0, -1, 1050},     // merges with d's stretch after it
      {'h', 700, 300, 1050},  // fits only in the merged stretch
      {'h', 0, -1, 1050},     {'e', 0, -1, 300},  // e's stretch, merged with h's, ends the file
      {'g', 0, -1, 250},      {'a', 0, -1, 250},  {'f', 0, -1, 0},  // f merges with a's before it
  };
  std::map<char, FoldSpill::Handle> live;
  std::map<char, uint32_t> seeds;
  uint64_t disk = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    if (s.put == 0) {
      live.erase(s.name);
    } else {
      seeds[s.name] = static_cast<uint32_t>(i);
      live[s.name] = spill->Put(SpillTestBytes(s.put, static_cast<uint32_t>(i)));
      ASSERT_TRUE(live[s.name]) << i;
      EXPECT_EQ(static_cast<int64_t>(live[s.name]->offset()), s.offset) << "step " << i;
    }
    EXPECT_EQ(spill->FileBytes(), s.file_size) << "step " << i;
    // A free end under 1 MiB stays in the file until nothing is live.
    disk = live.empty() ? 0 : std::max(disk, s.file_size);
    EXPECT_EQ(SpillFileSize(), static_cast<int64_t>(disk)) << "step " << i;
    uint64_t bytes = 0;
    std::string out;
    for (const auto& [name, h] : live) {
      bytes += h->size();
      ASSERT_TRUE(spill->Get(*h, out));
      EXPECT_EQ(out, SpillTestBytes(h->size(), seeds[name])) << "step " << i << " region " << name;
    }
    EXPECT_EQ(spill->LiveBytes(), bytes) << "step " << i;
  }
  // A free end of 1 MiB or more is cut off at once, with what lay free
  // before it.
  FoldSpill::Handle small = spill->Put("kept");
  FoldSpill::Handle gap = spill->Put(SpillTestBytes(600, 1));
  FoldSpill::Handle big = spill->Put(SpillTestBytes(size_t{1} << 20, 2));
  ASSERT_TRUE(small && gap && big);
  gap.reset();
  EXPECT_EQ(SpillFileSize(), static_cast<int64_t>(604 + (size_t{1} << 20)));
  big.reset();
  EXPECT_EQ(spill->FileBytes(), 4u);
  EXPECT_EQ(SpillFileSize(), 4);
}

// Regions of random sizes put and dropped over and over: the file stays
// near what the live regions hold, and every region reads back as written.
TEST_F(FoldSpillTest, ChurnKeepsTheFileNearItsLiveBytes) {
  std::shared_ptr<FoldSpill> spill = FoldSpill::Open();
  ASSERT_TRUE(spill);
  std::mt19937 rng(20261228);
  std::vector<std::pair<FoldSpill::Handle, uint32_t>> live;
  uint64_t put_bytes = 0, peak_file = 0;
  std::string out;
  for (uint32_t i = 0; i < 6000; ++i) {
    // Up to about 300 live regions of 1 byte to 48 KiB, sizes spread
    // over three orders of magnitude.
    if (live.size() < 300 && rng() % 5 < 3) {
      const size_t size = size_t{1} << (rng() % 16);
      live.emplace_back(spill->Put(SpillTestBytes(size + rng() % size, i)), i);
      ASSERT_TRUE(live.back().first);
      put_bytes += live.back().first->size();
    } else if (!live.empty()) {
      const size_t at = rng() % live.size();
      ASSERT_TRUE(spill->Get(*live[at].first, out));
      ASSERT_EQ(out, SpillTestBytes(live[at].first->size(), live[at].second)) << i;
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    peak_file = std::max(peak_file, spill->FileBytes());
    ASSERT_LE(spill->FileBytes(), 2 * spill->LiveBytes() + (size_t{128} << 10)) << i;
  }
  // Most of what was written went into stretches freed before.
  EXPECT_GT(put_bytes, 5 * peak_file);
  for (const auto& [h, seed] : live) {
    ASSERT_TRUE(spill->Get(*h, out));
    ASSERT_EQ(out, SpillTestBytes(h->size(), seed));
  }
  live.clear();
  EXPECT_EQ(spill->FileBytes(), 0u);
  EXPECT_EQ(SpillFileSize(), 0);
}

// A region keeps its file open after the last other handle on it goes.
TEST_F(FoldSpillTest, RegionsOutliveTheirSpill) {
  std::shared_ptr<FoldSpill> spill = FoldSpill::Open();
  ASSERT_TRUE(spill);
  FoldSpill::Handle a = spill->Put("first");
  FoldSpill::Handle b = spill->Put(SpillTestBytes(10000, 2));
  ASSERT_TRUE(a && b);
  spill.reset();
  a.reset();
  ASSERT_EQ(OpenFoldSpillDescriptors().size(), 1u);
  std::string out;
  ASSERT_TRUE(b->file().Get(*b, out));
  EXPECT_EQ(out, SpillTestBytes(10000, 2));
  EXPECT_EQ(b->file().LiveBytes(), 10000u);
  b.reset();
  EXPECT_TRUE(OpenFoldSpillDescriptors().empty());
}

// Several threads putting, reading and dropping regions of one file: each
// reads back what it wrote, and the file is empty at the end.
TEST_F(FoldSpillTest, ThreadsShareOneFile) {
  std::shared_ptr<FoldSpill> spill = FoldSpill::Open();
  ASSERT_TRUE(spill);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<std::pair<FoldSpill::Handle, uint32_t>> mine;
      std::string out;
      for (uint32_t i = 0; i < 1500; ++i) {
        const uint32_t seed = t * 100000 + i;
        if (mine.size() < 40 && rng() % 3 != 0) {
          FoldSpill::Handle h = spill->Put(SpillTestBytes(1 + rng() % 9000, seed));
          if (!h) ++wrong;
          else mine.emplace_back(std::move(h), seed);
        } else if (!mine.empty()) {
          const size_t at = rng() % mine.size();
          if (!spill->Get(*mine[at].first, out) ||
              out != SpillTestBytes(mine[at].first->size(), mine[at].second))
            ++wrong;
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
      for (const auto& [h, seed] : mine)
        if (!spill->Get(*h, out) || out != SpillTestBytes(h->size(), seed)) ++wrong;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(spill->LiveBytes(), 0u);
  EXPECT_EQ(spill->FileBytes(), 0u);
}

// Once the file cannot be read or written, Get fails with nothing read and
// Put gives null, its stretch free again; dropping regions still works.
TEST_F(FoldSpillTest, FailsOnceTheFileCannotBeRead) {
  std::shared_ptr<FoldSpill> spill = FoldSpill::Open();
  ASSERT_TRUE(spill);
  FoldSpill::Handle a = spill->Put("kept");
  FoldSpill::Handle b = spill->Put(SpillTestBytes(5000, 1));
  ASSERT_TRUE(a && b);
  const std::vector<int> fds = OpenFoldSpillDescriptors();
  ASSERT_EQ(fds.size(), 1u);
  ASSERT_TRUE(BreakFoldSpillDescriptor(fds[0]));
  std::string out = "stale";
  EXPECT_FALSE(spill->Get(*b, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(spill->Put("more"), nullptr);
  EXPECT_EQ(spill->LiveBytes(), 5004u);
  EXPECT_EQ(spill->FileBytes(), 5004u);
  b.reset();
  EXPECT_EQ(spill->FileBytes(), 4u);
  EXPECT_TRUE(spill->Put(""));  // nothing to write
}

// A value of a list set aside: mixed sizes, with padding.
struct SetAsideTestValue {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint16_t file = 0;
  bool operator==(const SetAsideTestValue&) const = default;
};

std::vector<SetAsideTestValue> SetAsideTestValues(size_t n) {
  std::vector<SetAsideTestValue> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back({i * 977 + (uint64_t{1} << 40), static_cast<uint32_t>(i * 3 + 1),
                   static_cast<uint16_t>(i % 7)});
  return out;
}

// Lists of 0, 1 and many values set aside and read back, over and over:
// each reads back what it held, size() answers without reading back, the
// memory goes while set aside, a copy made meanwhile shares the region and
// reads back on its own, and the file is empty once no list is set aside.
TEST_F(FoldSpillTest, SetAsideListsReadBackWhatTheyHeld) {
  std::shared_ptr<FoldSpill> spill = FoldSpill::Open();
  ASSERT_TRUE(spill);
  for (const size_t n : {size_t{0}, size_t{1}, size_t{5000}}) {
    SCOPED_TRACE(n);
    const std::vector<SetAsideTestValue> want = SetAsideTestValues(n);
    SetAsideList<SetAsideTestValue> list;
    for (const SetAsideTestValue& v : want) list.push_back(v);
    ASSERT_TRUE(list.SetAside(spill));
    EXPECT_TRUE(list.SetAsideNow());
    EXPECT_EQ(list.size(), n);
    EXPECT_EQ(list.empty(), n == 0);
    EXPECT_TRUE(list.SetAsideNow()) << "size() does not read back";
    EXPECT_EQ(spill->LiveBytes(), n * sizeof(SetAsideTestValue));
    EXPECT_TRUE(list.SetAside(spill)) << "set aside already";
    EXPECT_EQ(spill->LiveBytes(), n * sizeof(SetAsideTestValue));
    {
      // Copied and moved while set aside: each copy reads back on its own.
      SetAsideList<SetAsideTestValue> copy = list;
      SetAsideList<SetAsideTestValue> moved = std::move(copy);
      EXPECT_TRUE(moved.SetAsideNow());
      EXPECT_EQ(moved.values(), want);
      EXPECT_FALSE(moved.SetAsideNow());
      EXPECT_TRUE(list.SetAsideNow());
      EXPECT_EQ(spill->LiveBytes(), n * sizeof(SetAsideTestValue))
          << "the list still holds the region";
      moved.push_back({1, 2, 3});
      EXPECT_EQ(moved.size(), n + 1);
    }
    EXPECT_EQ(list.values(), want);
    EXPECT_FALSE(list.SetAsideNow());
    EXPECT_FALSE(list.Lost());
    EXPECT_EQ(spill->LiveBytes(), 0u);
    // Set aside again after a change, read back by push_back.
    ASSERT_TRUE(list.SetAside(spill));
    EXPECT_EQ(list.values(), want);
    list.values().push_back({7, 7, 7});
    ASSERT_TRUE(list.SetAside(spill));
    list.push_back({8, 8, 8});
    std::vector<SetAsideTestValue> more = want;
    more.push_back({7, 7, 7});
    more.push_back({8, 8, 8});
    EXPECT_EQ(list.values(), more);
    EXPECT_EQ(spill->FileBytes(), 0u);
  }
  // Without a spill, the list stays as it is.
  SetAsideList<SetAsideTestValue> kept;
  kept.push_back({1, 1, 1});
  EXPECT_FALSE(kept.SetAside(nullptr));
  EXPECT_FALSE(kept.SetAsideNow());
  EXPECT_EQ(kept.values(), (std::vector<SetAsideTestValue>{{1, 1, 1}}));
}

// Once the file cannot be written, a list is not set aside and keeps its
// values; once it cannot be read, a list set aside reads back empty and
// says it lost its values, and so does a copy made before; a list of no
// values reads back whole.
TEST_F(FoldSpillTest, SetAsideListsSayWhenTheirFileFails) {
  std::shared_ptr<FoldSpill> spill = FoldSpill::Open();
  ASSERT_TRUE(spill);
  const std::vector<SetAsideTestValue> want = SetAsideTestValues(100);
  SetAsideList<SetAsideTestValue> aside, copy, none, in_memory;
  for (const SetAsideTestValue& v : want) {
    aside.push_back(v);
    in_memory.push_back(v);
  }
  ASSERT_TRUE(aside.SetAside(spill));
  ASSERT_TRUE(none.SetAside(spill));
  copy = aside;
  const std::vector<int> fds = OpenFoldSpillDescriptors();
  ASSERT_EQ(fds.size(), 1u);
  ASSERT_TRUE(BreakFoldSpillDescriptor(fds[0]));

  EXPECT_FALSE(in_memory.SetAside(spill));
  EXPECT_FALSE(in_memory.SetAsideNow());
  EXPECT_EQ(in_memory.values(), want);
  EXPECT_FALSE(in_memory.Lost());

  EXPECT_EQ(aside.size(), want.size());
  EXPECT_TRUE(aside.values().empty());
  EXPECT_TRUE(aside.Lost());
  EXPECT_FALSE(aside.SetAsideNow());
  EXPECT_EQ(aside.size(), 0u);
  aside.push_back({1, 2, 3});
  EXPECT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside.Lost()) << "stays lost";
  copy.push_back({4, 5, 6});
  EXPECT_TRUE(copy.Lost());
  EXPECT_EQ(copy.values(), (std::vector<SetAsideTestValue>{{4, 5, 6}}));

  EXPECT_TRUE(none.values().empty());
  EXPECT_FALSE(none.Lost());
  EXPECT_EQ(spill->LiveBytes(), 0u);
}

}  // namespace
}  // namespace wispen::morvellanobserve
