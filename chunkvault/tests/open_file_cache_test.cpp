/*
 * Checks a cache of open files that is bounded by a capacity and hands out shared handles for
 * reading and appending. Most tests compare the number of open descriptors, or the files the cache
 * still holds, before and after a request that forces an eviction. Eviction ends the cache's hold
 * on a file but not a caller's, so a descriptor closes when its last holder lets go. The final
 * test has two threads append to one file while evictions go on.
 */
#include "chunkvault/src/storage/open_file_cache.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "chunkvault/tests/test_support.h"

namespace chunkvault {

using storage::OpenFileCache;
using storage::SharedFile;

namespace {

std::vector<unsigned char> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

class OpenFileCacheTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) { return (dir.path() / name).string(); }
  testsupport::TempDir dir;
};

}  // namespace

TEST_F(OpenFileCacheTest, ReadDoesNotRefreshButAppendDoes) {
  // With capacity 2, a is opened first and b second. Reading a again leaves it the oldest, so the
  // third file pushes out a; appending to a makes b the oldest, and b goes instead.
  struct Case {
    bool appendToAAgain;
    const char* evicted;
  };
  for (Case c : {Case{false, "a"}, Case{true, "b"}}) {
    OpenFileCache cache(2);
    std::filesystem::path a = file("a"), b = file("b"), x = file("c");
    { std::ofstream(a) << "A"; }
    // The file was written beforehand because opening for read does not create it.
    ASSERT_TRUE(cache.getForRead(a));
    ASSERT_TRUE(cache.getForAppend(b));
    auto again = c.appendToAAgain ? cache.getForAppend(a) : cache.getForRead(a);
    again.reset();
    ASSERT_TRUE(cache.getForAppend(x));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(cache.holds(file(c.evicted))) << c.evicted;
    EXPECT_TRUE(cache.holds(x));
  }
}

TEST_F(OpenFileCacheTest, CapacityOneKeepsOneFile) {
  // The total covers the whole process, so the tests compare it with its value at the start and
  // not with zero.
  const uint64_t before = SharedFile::openTotal();
  {
    OpenFileCache cache(1);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(cache.getForAppend(file("f" + std::to_string(i))));
      EXPECT_EQ(cache.size(), 1u);
      EXPECT_EQ(SharedFile::openTotal(), before + 1);
    }
  }
  EXPECT_EQ(SharedFile::openTotal(), before);
}

TEST_F(OpenFileCacheTest, EvictedFileStaysOpenForItsHolderAndIsReused) {
  OpenFileCache cache(1);
  const uint64_t before = SharedFile::openTotal();
  auto held = cache.getForAppend(file("a"));
  uint64_t offset = 99;
  ASSERT_EQ(held->append(bytesOf("hello"), offset), 5u);
  ASSERT_TRUE(cache.getForAppend(file("b")));  // evicts a
  // Two descriptors are open: b in the cache, and a through the handle the caller still has.
  EXPECT_EQ(SharedFile::openTotal(), before + 2);
  std::vector<unsigned char> buf(5);
  EXPECT_EQ(held->read(0, buf), 5u);
  EXPECT_EQ(buf, bytesOf("hello"));
  // Asked for again while still held: the same handle, not a second descriptor.
  auto again = cache.getForAppend(file("a"));
  EXPECT_EQ(again, held);
  again.reset();
  held.reset();
  // The cache has room for one file, so at least one of these two drops concerns a file it no
  // longer holds and must do nothing. The callers' handles are released first, or a would stay
  // open.
  cache.drop(file("a"));
  cache.drop(file("b"));
  EXPECT_EQ(SharedFile::openTotal(), before);
}

TEST_F(OpenFileCacheTest, ReadNeverCreatesAndMissingDirectoryFails) {
  OpenFileCache cache(4);
  testsupport::LogCapture log;
  EXPECT_FALSE(cache.getForRead(file("missing")));
  EXPECT_FALSE(std::filesystem::exists(file("missing")));
  EXPECT_FALSE(cache.getForAppend(file("no/such/dir/x")));
  EXPECT_TRUE(log.contains("Failed to open fd for " + file("no/such/dir/x") + "(No such file or directory)"));
  EXPECT_EQ(cache.size(), 0u);
  cache.drop(file("never-cached"));
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(OpenFileCacheTest, AppendAnswersOffsetsAndEmptyAppendChangesNothing) {
  OpenFileCache cache(4);
  auto f = cache.getForAppend(file("a"));
  uint64_t offset = 77;
  // An empty append must leave the offset at 77, so a caller cannot take it for a written
  // position.
  EXPECT_EQ(f->append({}, offset), 0u);
  EXPECT_EQ(offset, 77u);
  EXPECT_EQ(f->append(bytesOf("abc"), offset), 3u);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(f->append(bytesOf("defg"), offset), 4u);
  EXPECT_EQ(offset, 3u);
  EXPECT_EQ(f->size(), 7);
  std::vector<unsigned char> buf(10);
  EXPECT_EQ(f->read(5, buf), 2u);  // short count is the caller's to judge
}

TEST_F(OpenFileCacheTest, RemovedFileIsNotAppendedToThroughAStaleHandle) {
  OpenFileCache cache(4);
  auto f = cache.getForAppend(file("a"));
  f.reset();
  // The cache still has a descriptor for the file when its name goes away. Appending through it
  // would write to an unlinked file, so the next request has to create the file anew, and
  // file_size on the path proves that it did.
  std::filesystem::remove(file("a"));
  auto g = cache.getForAppend(file("a"));
  uint64_t offset = 0;
  ASSERT_EQ(g->append(bytesOf("xyz"), offset), 3u);
  EXPECT_EQ(std::filesystem::file_size(file("a")), 3u);
}

TEST_F(OpenFileCacheTest, TwoAppendingThreadsGetDisjointOffsets) {
  OpenFileCache cache(1);  // capacity 1 with a second file forces evictions under way
  constexpr int kPerThread = 300;
  std::vector<std::pair<uint64_t, unsigned char>> got[2];
  auto run = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      // Sizes run from 100 to 160, which still fits the unsigned char stored below. The fill
      // letter differs per thread, so bytes mixed between the two writers would be noticed.
      std::vector<unsigned char> record(100 + (i % 7) * 10, static_cast<unsigned char>('a' + t));
      auto f = cache.getForAppend(file("shared"));
      uint64_t offset = 0;
      ASSERT_EQ(f->append(record, offset), record.size());
      // Each thread writes to its own vector, so no lock is needed.
      got[t].push_back({offset, static_cast<unsigned char>(record.size())});
      // Opening another file pushes the shared one out, so the next round must open it again or
      // find the handle the other thread still holds.
      cache.getForAppend(file(t == 0 ? "other0" : "other1"));
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  auto f = cache.getForRead(file("shared"));
  std::map<uint64_t, std::pair<unsigned char, size_t>> byOffset;
  for (int t = 0; t < 2; ++t)
    for (auto [offset, size] : got[t]) byOffset[offset] = {static_cast<unsigned char>('a' + t), size};
  // Equal offsets would collapse into one map entry, so 600 entries prove that no offset was given
  // out twice.
  ASSERT_EQ(byOffset.size(), 2u * kPerThread);
  uint64_t expected = 0;
  for (auto& [offset, what] : byOffset) {
    // Walking in offset order, each record must start where the previous one ended, which rules
    // out both gaps and overlaps.
    ASSERT_EQ(offset, expected);
    std::vector<unsigned char> buf(what.second);
    ASSERT_EQ(f->read(offset, buf), buf.size());
    EXPECT_EQ(buf, std::vector<unsigned char>(what.second, what.first));
    expected += what.second;
  }
  EXPECT_EQ(static_cast<uint64_t>(f->size()), expected);
}

}  // namespace chunkvault
