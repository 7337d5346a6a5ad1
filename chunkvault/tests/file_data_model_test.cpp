/*
 * Runs the file-backed storage model on a real temporary directory and checks its answers against
 * the files it leaves there. Data and index files lie in a directory per resource and item time,
 * init files in a sibling directory ending in .init. An append answers with the offset where its
 * bytes begin, and that offset is what a later read needs; -1 means nothing was stored. Write
 * failures are provoked in a forked child under a file-size limit, after which the parent inspects
 * the files.
 */
#include "chunkvault/src/storage/file_data_model.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "chunkvault/src/resource/resource_entry.h"
#include "chunkvault/tests/test_support.h"

namespace chunkvault {

namespace fs = std::filesystem;
using storage::Bytes;
using storage::FileDataModel;

namespace {

constexpr uint64_t kTime = 1614834367;  // 2021-03-04 05:06:07 UTC
// kTime as the model writes it in directory names; the two must change together.
const std::string kItem = "2021-03-04-05-06-07";

// Byte i is (i * 31 + seed * 7) mod 256, so seed 1 begins 7, 38, 69. Different seeds make
// misplaced or mixed-up bytes visible, but seeds that differ by a multiple of 256 give the same
// pattern.
Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 31 + seed * 7) & 0xff);
  return b;
}

// A missing file reads as an empty string, so only a comparison with non-empty content also proves
// that the file exists.
std::string readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileDataModelTest : public ::testing::Test {
 protected:
  // store is built from tmp, so tmp must stay declared first. Keeping the store one level down
  // leaves room for tests to place neighbours beside it.
  FileDataModelTest() : store(tmp.path() / "store") { fs::create_directory(store); }
  // Every call gives a new model over the same directory. 95 is the maximum fill in percent, and
  // an fdLimit of 0 selects the default of 200.
  std::unique_ptr<FileDataModel> model(uint64_t fdLimit = 0) {
    return std::make_unique<FileDataModel>("disk", store.string(), 95, fdLimit);
  }
  testsupport::TempDir tmp;
  fs::path store;
};

}  // namespace

TEST_F(FileDataModelTest, ConstructorSettings) {
  struct Case {
    std::string path;
    int32_t fill;
    uint64_t fd;
    std::string dir;
    double maxFill;
    uint32_t fdLimit;
  };
  // One trailing slash is dropped, except from "/" itself, so "/data//" keeps one. A fill from 0
  // to 100 becomes a fraction, and values outside that range give 0.95. A descriptor limit of 0 or
  // 100000 gives 200, while 99999 is kept; 2^32 + 7 comes out as 7, its low 32 bits.
  const Case cases[] = {
      {"/data/", 0, 0, "/data", 0.0, 200},          {"/data//", 100, 100000, "/data/", 1.0, 200},
      {"/", 101, 1, "/", 0.95, 1},                  {"/data", -5, 99999, "/data", 0.95, 99999},
      {"/d", 50, (1ULL << 32) + 7, "/d", 0.5, 7},
  };
  for (auto& c : cases) {
    FileDataModel m("id", c.path, c.fill, c.fd);
    EXPECT_EQ(m.path(), c.dir) << c.path;
    EXPECT_DOUBLE_EQ(m.maxFill(), c.maxFill) << c.path;
    EXPECT_EQ(m.fdLimit(), c.fdLimit) << c.path;
    EXPECT_EQ(m.type(), "file");
    EXPECT_EQ(m.name(), "id");
  }
  testsupport::LogCapture log;
  FileDataModel empty("id", "", 95, 0);
  EXPECT_TRUE(log.contains("Storage directory is empty"));
  EXPECT_FALSE(empty.isGood());
  EXPECT_EQ(empty.appendFragment("r", kTime, 1, {1}), -1);
}

TEST_F(FileDataModelTest, GoodOnlyForAnExistingDirectory) {
  EXPECT_TRUE(model()->isGood());
  EXPECT_FALSE(FileDataModel("x", (tmp.path() / "missing").string(), 95, 0).isGood());
  // This path exists but is no directory, so a mere existence check would accept it.
  std::ofstream((tmp.path() / "plain").string()) << "x";
  EXPECT_FALSE(FileDataModel("x", (tmp.path() / "plain").string(), 95, 0).isGood());
}

// In New York local time, second 0 would come out as 1969-12-31-19-00-00. The last time with a
// name is the final second of year 9999; one second more needs a five-digit year and gives an
// empty name, for which the storing and reading calls fail.
TEST_F(FileDataModelTest, TimeNamesAreUtcAndExactly19Characters) {
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(FileDataModel::timeName(0), "1970-01-01-00-00-00");
  EXPECT_EQ(FileDataModel::timeName(kTime), kItem);
  EXPECT_EQ(FileDataModel::timeName(253402300799), "9999-12-31-23-59-59");
  EXPECT_EQ(FileDataModel::timeName(253402300800), "");  // year 10000
  EXPECT_EQ(FileDataModel::timeName(UINT64_MAX), "");
  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST_F(FileDataModelTest, AppendAndReadRoundTripAtSeveralOffsets) {
  auto m = model();
  std::vector<std::pair<int64_t, Bytes>> stored;
  for (size_t size : {1u, 1000u, 65536u, 7u, 300000u}) {
    Bytes b = pattern(size, static_cast<unsigned>(stored.size()));
    int64_t offset = m->appendFragment("chan", kTime, 2, b);
    // Each append must start where the one before ended: the sizes 1, 1000, 65536, 7 and 300000
    // give the offsets 0, 1, 1001, 66537 and 66544, and a file of 366544 bytes.
    int64_t expected = stored.empty() ? 0 : stored.back().first + static_cast<int64_t>(stored.back().second.size());
    EXPECT_EQ(offset, expected);
    stored.push_back({offset, b});
  }
  for (auto& [offset, b] : stored) {
    Bytes out;
    ASSERT_TRUE(m->readFragment("chan", kTime, 2, static_cast<uint64_t>(offset), static_cast<uint32_t>(b.size()), out));
    EXPECT_EQ(out, b);
  }
  // Another track of the same item and another item are separate files.
  EXPECT_EQ(m->appendFragment("chan", kTime, 3, {9, 9}), 0);
  EXPECT_EQ(m->appendFragment("chan", kTime + 1, 2, {9, 9}), 0);
  EXPECT_TRUE(fs::is_regular_file(store / "chan" / kItem / "2.fmp4"));
  EXPECT_TRUE(fs::is_regular_file(store / "chan" / kItem / "3.fmp4"));
  EXPECT_EQ(m->fragmentStoreSize("chan", kTime, 2), 366544);
  // A track without a file has size 0; -1 is the answer for a refused name or time.
  EXPECT_EQ(m->fragmentStoreSize("chan", kTime, 9), 0);
}

TEST_F(FileDataModelTest, ReadsPastTheDataOrOfMissingFilesFailAndLeaveOutUntouched) {
  auto m = model();
  ASSERT_EQ(m->appendFragment("chan", kTime, 1, pattern(100, 1)), 0);
  struct Case {
    uint64_t offset;
    uint32_t size;
    uint32_t track;
  };
  // The file holds 100 bytes. 50 + 51 ends one byte past it, and {101, 0} asks for no bytes but
  // starts beyond the end. UINT64_MAX + 2 wraps round to 1, so a bounds check on the plain sum
  // would let it through. Track 7 has no file.
  for (Case c : {Case{0, 101, 1}, Case{50, 51, 1}, Case{100, 1, 1}, Case{101, 0, 1}, Case{UINT64_MAX, 2, 1},
                 Case{0, 1, 7}}) {
    Bytes out = {42};
    EXPECT_FALSE(m->readFragment("chan", kTime, c.track, c.offset, c.size, out)) << c.offset << "+" << c.size;
    EXPECT_EQ(out, Bytes{42});
  }
  EXPECT_FALSE(fs::exists(store / "chan" / kItem / "7.fmp4"));  // a read creates nothing
  Bytes out;
  // An empty range exactly at the end is still valid, unlike the one at offset 101 above.
  EXPECT_TRUE(m->readFragment("chan", kTime, 1, 100, 0, out));
  EXPECT_TRUE(out.empty());
}

TEST_F(FileDataModelTest, IndexAppendsJoinInCallOrder) {
  auto m = model();
  Bytes all;
  for (int i = 0; i < 3; ++i) {
    Bytes rec = pattern(70, static_cast<unsigned>(i));
    // The offsets are 0, 70 and 140, the start of each record.
    EXPECT_EQ(m->appendIndex("chan", kTime, 4, rec), 70 * i);
    all.insert(all.end(), rec.begin(), rec.end());
  }
  EXPECT_EQ(readWhole(store / "chan" / kItem / "4.index"), std::string(all.begin(), all.end()));
}

// The head of an index is read alone: at most the bytes asked for, from the first on.
TEST_F(FileDataModelTest, IndexHeadsAreTheFirstBytesOfTheIndex) {
  auto m = model();
  const Bytes records = pattern(210, 3);
  ASSERT_EQ(m->appendIndex("chan", kTime, 4, records), 0);
  ASSERT_EQ(m->appendFragment("chan", kTime, 5, {1}), 0);  // track 5 has data and no index
  struct Case {
    const char* name;
    std::string rid;
    uint32_t track;
    size_t maxBytes;
    // Empty bytes mean that there is no index to read, while nullopt means that the request was
    // refused; callers can tell the two apart.
    std::optional<Bytes> expected;
  };
  // The unsafe id "../store/chan" leads back to the very directory that holds the index, so only
  // the check of the name can turn it down.
  const Case cases[] = {
      {"shorter than the index", "chan", 4, 70, Bytes(records.begin(), records.begin() + 70)},
      {"longer than the index", "chan", 4, 1000, records},
      {"a track without index", "chan", 5, 70, Bytes()},
      {"a track the item does not hold", "chan", 6, 70, Bytes()},
      {"an item that does not exist", "other", 4, 70, Bytes()},
      {"an unsafe resource id", "../store/chan", 4, 70, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(m->readIndexHead(c.rid, kTime, c.track, c.maxBytes), c.expected) << c.name;
  // Reading creates nothing.
  EXPECT_FALSE(fs::exists(store / "other"));
  EXPECT_FALSE(fs::exists(store / "chan" / kItem / "6.index"));
}

// Zero bytes are an error and not a successful append at offset 0, and the log names the file that
// was meant.
TEST_F(FileDataModelTest, EmptyAppendFails) {
  auto m = model();
  testsupport::LogCapture log;
  EXPECT_EQ(m->appendFragment("chan", kTime, 1, {}), -1);
  EXPECT_TRUE(log.contains("Error appending fragment to: " + store.string() + "/chan/" + kItem + "/1.fmp4"));
}

TEST_F(FileDataModelTest, InitIsReplacedWholeWithoutLeftovers) {
  auto m = model();
  ASSERT_TRUE(m->writeInit("chan", kTime, 1, pattern(500, 1)));
  // Much shorter than the first init, so writing over the old file without cutting it would leave
  // a tail of old bytes.
  ASSERT_TRUE(m->writeInit("chan", kTime, 1, {1, 2, 3}));
  const fs::path initDir = store / "chan" / (kItem + ".init");
  EXPECT_EQ(readWhole(initDir / "1.init"), std::string("\x01\x02\x03"));
  // The snapshot covers the whole directory, so a temporary file left behind would show as a
  // second line.
  EXPECT_EQ(testsupport::snapshot(initDir), "1.init 3\n");
}

TEST_F(FileDataModelTest, FailedInitWriteKeepsTheOldInit) {
  auto m = model();
  ASSERT_TRUE(m->writeInit("chan", kTime, 1, {1, 2, 3}));
  const fs::path initDir = store / "chan" / (kItem + ".init");
  // The limit is set in a child because it applies to the whole process, and a lowered hard limit
  // cannot be raised again without privileges. The child leaves through _exit, which skips the
  // destructors and exit handlers it shares with the parent.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process at the first write past the limit; ignored, the
    // write returns an error that the model has to handle.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {100, 100};
    // Exit code 10 means that the limit could not be set, 11 that the oversized write was reported
    // as a success, and 0 that it failed as it should.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    ::_exit(m->writeInit("chan", kTime, 1, pattern(1000, 1)) ? 11 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readWhole(initDir / "1.init"), std::string("\x01\x02\x03"));
  EXPECT_EQ(testsupport::snapshot(initDir), "1.init 3\n");
}

TEST_F(FileDataModelTest, RemovalsDeleteTheirDirectoriesAndMissingOnesAreFine) {
  auto m = model(4);
  ASSERT_EQ(m->appendFragment("chan", kTime, 1, {1, 2}), 0);
  ASSERT_EQ(m->appendIndex("chan", kTime, 1, {3}), 0);
  ASSERT_TRUE(m->writeInit("chan", kTime, 1, {4}));
  {
    testsupport::LogCapture log;
    // No item has this time. Removing what is not there counts as success and logs no error.
    EXPECT_TRUE(m->removeFragments("chan", kTime + 5));
    EXPECT_TRUE(m->removeInits("chan", kTime + 5));
    EXPECT_FALSE(log.contains("[E]"));
  }
  EXPECT_TRUE(m->removeFragments("chan", kTime));
  EXPECT_TRUE(m->removeInits("chan", kTime));
  // Only the item's directories go; the emptied resource directory stays.
  EXPECT_EQ(testsupport::snapshot(store), "chan dir\n");
  // The cached handles went with the files: a new item of the same time starts afresh.
  EXPECT_EQ(m->appendFragment("chan", kTime, 1, {7, 7, 7}), 0);
  // A handle still open on the deleted file would have taken the bytes without making a file
  // appear at this path.
  EXPECT_EQ(fs::file_size(store / "chan" / kItem / "1.fmp4"), 3u);
}

TEST_F(FileDataModelTest, UnsafeNamesAndTimesTouchNothing) {
  // A neighbour of the storage directory that a path escape would reach.
  fs::create_directories(tmp.path() / "victim" / kItem);
  std::ofstream((tmp.path() / "victim" / kItem / "1.fmp4").string()) << "precious";
  auto m = model();
  // Makes resource "ok" exist, so that the last two cases below can fail only because of their
  // times.
  ASSERT_EQ(m->appendFragment("ok", kTime, 1, {1}), 0);
  const std::string before = testsupport::snapshot(tmp.path());

  struct Case {
    std::string rid;
    uint64_t time;
  };
  // "ok\0x" is given with its length of 4: treated as a C string it would shrink to "ok", which
  // exists, and the calls would reach that resource.
  const Case cases[] = {
      {"", kTime},         {".", kTime},     {"..", kTime},         {"../victim", kTime}, {"a/b", kTime},
      {"/abc", kTime},     {"abc/", kTime},  {"..\\x", kTime},      {std::string("ok\0x", 4), kTime},
      {".hidden", kTime},  {"ok", 253402300800ULL},                 {"ok", UINT64_MAX},
  };
  for (auto& c : cases) {
    Bytes out = {5};
    EXPECT_EQ(m->appendFragment(c.rid, c.time, 1, {1, 2}), -1) << c.rid;
    EXPECT_EQ(m->appendIndex(c.rid, c.time, 1, {1, 2}), -1) << c.rid;
    EXPECT_FALSE(m->writeInit(c.rid, c.time, 1, {1, 2})) << c.rid;
    EXPECT_FALSE(m->readFragment(c.rid, c.time, 1, 0, 1, out)) << c.rid;
    EXPECT_EQ(out, Bytes{5});
    EXPECT_FALSE(m->removeFragments(c.rid, c.time)) << c.rid;
    EXPECT_FALSE(m->removeInits(c.rid, c.time)) << c.rid;
    EXPECT_EQ(m->fragmentStoreSize(c.rid, c.time, 1), -1) << c.rid;
  }
  // Covers the store and its neighbour, so a write or removal through an escaped path would show
  // in either place.
  EXPECT_EQ(testsupport::snapshot(tmp.path()), before);
}

TEST_F(FileDataModelTest, ConcurrentAppendsFromTwoThreadsGetDisjointOffsets) {
  // With room for one open file, the index appends below compete with the data file for the only
  // slot, so handles are closed and reopened while both threads append.
  auto m = model(1);
  constexpr int kPerThread = 200;
  std::vector<std::pair<int64_t, Bytes>> got[2];
  // Each thread fills only its own element of got, which therefore needs no lock and is read after
  // both joins.
  auto run = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      Bytes b = pattern(50 + static_cast<size_t>(i % 13), static_cast<unsigned>(t * 1000 + i));
      int64_t offset = m->appendFragment("chan", kTime, 1, b);
      // A failed assertion leaves only this lambda, not the test; the count after the joins would
      // then fall short of 400.
      ASSERT_GE(offset, 0);
      got[t].push_back({offset, b});
      m->appendIndex("chan", kTime, static_cast<uint32_t>(10 + t), {1});  // churn the one-file cache
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  std::map<int64_t, Bytes> all;
  for (auto& v : got)
    for (auto& [o, bytes] : v) all[o] = bytes;
  // The map is keyed by offset, so two appends that were given the same offset would merge into
  // one entry and lower the count.
  ASSERT_EQ(all.size(), 2u * kPerThread);
  int64_t expected = 0;
  // The map runs in ascending order, so each offset must equal the sum of all sizes before it: no
  // gap and no overlap.
  for (auto& [o, bytes] : all) {
    ASSERT_EQ(o, expected);
    Bytes out;
    ASSERT_TRUE(m->readFragment("chan", kTime, 1, static_cast<uint64_t>(o), static_cast<uint32_t>(bytes.size()), out));
    ASSERT_EQ(out, bytes);
    expected += static_cast<int64_t>(bytes.size());
  }
}

// The child makes one append fail halfway and one fail at its first byte, then reports by exit
// code which step went wrong. The parent checks that both files still end at a whole record.
TEST_F(FileDataModelTest, FullDiskFailsTheAppendAndLeavesTheFileAsItWas) {
  auto m = model();
  ASSERT_EQ(m->appendFragment("chan", kTime, 1, pattern(4096, 1)), 0);
  ASSERT_EQ(m->appendIndex("chan", kTime, 1, pattern(70, 1)), 0);
  const fs::path data = store / "chan" / kItem / "1.fmp4";
  const fs::path index = store / "chan" / kItem / "1.index";

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A file-size limit stands in for a full disk: writes past it fail with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {6000, 6000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    // With 4096 bytes in place and a limit of 6000, 1904 of the 5000 bytes can be written before
    // the error. They must be cut off again, or the next append would not start at 4096.
    if (m->appendFragment("chan", kTime, 1, pattern(5000, 2)) != -1) ::_exit(11);  // partly fits
    if (m->appendFragment("chan", kTime, 1, pattern(1000, 3)) != 4096) ::_exit(12);  // fits
    // The index is already 70 bytes long, so under this limit not even one more byte fits.
    struct rlimit tight = {70, 70};
    if (::setrlimit(RLIMIT_FSIZE, &tight) != 0) ::_exit(13);
    if (m->appendIndex("chan", kTime, 1, pattern(70, 2)) != -1) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size(data), 5096u);  // the failed 5000 bytes are gone, the later 1000 kept
  EXPECT_EQ(fs::file_size(index), 70u);
  Bytes out;
  // These bytes were written by the child's copy of the model. The parent's model finds them, and
  // appends behind them, only if it goes by the file and not by a size remembered from before the
  // fork.
  ASSERT_TRUE(m->readFragment("chan", kTime, 1, 4096, 1000, out));
  EXPECT_EQ(out, pattern(1000, 3));
  // The next append lands right behind the good data.
  EXPECT_EQ(m->appendFragment("chan", kTime, 1, {1}), 5096);
}

TEST_F(FileDataModelTest, TruncatedDataFileReadsFail) {
  auto m = model();
  ASSERT_EQ(m->appendFragment("chan", kTime, 1, pattern(1000, 1)), 0);
  // Shortens the file behind the model's back: 1000 bytes were stored and 600 remain. The read
  // must fail as a whole and not hand out the part that is left.
  fs::resize_file(store / "chan" / kItem / "1.fmp4", 600);
  Bytes out = {1};
  EXPECT_FALSE(m->readFragment("chan", kTime, 1, 0, 1000, out));
  EXPECT_EQ(out, Bytes{1});
}

TEST_F(FileDataModelTest, CapacityFigures) {
  uint64_t total = 0, used = 0;
  EXPECT_TRUE(model()->getSpace(total, used));
  EXPECT_GT(total, 0u);
  EXPECT_LE(used, total);
  testsupport::LogCapture log;
  // A maximum fill of 0 turns the check off before any figures are logged. At 100 the free space
  // is logged, but the disk does not count as over capacity.
  EXPECT_FALSE(FileDataModel("off", store.string(), 0, 0).isOverCapacity());
  EXPECT_FALSE(log.contains("Free on"));
  EXPECT_FALSE(FileDataModel("full", store.string(), 100, 0).isOverCapacity());
  EXPECT_TRUE(log.contains("Free on full: "));
  uint64_t t2 = 5, u2 = 6;
  // There is no directory to measure here, and the preset total must survive the failed call.
  EXPECT_FALSE(FileDataModel("gone", (tmp.path() / "missing").string(), 95, 0).getSpace(t2, u2));
  EXPECT_EQ(t2, 5u);
}

}  // namespace chunkvault
