/*
 * Builds a small store by hand, with usable files and strays side by side, and reads it back
 * through the file-backed model. The fixture lays out the tree, and scan() runs the four listing
 * and loading calls on a new model and keeps their answers with the log they caused. The tests
 * then check that answers do not depend on the process time zone, that strays are reported without
 * stopping the scan, and that refused names yield nothing. The name parsers behind this are also
 * tested directly.
 */
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "chunkvault/src/storage/directory_scan.h"
#include "chunkvault/src/storage/file_data_model.h"
#include "chunkvault/tests/test_support.h"

namespace chunkvault {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::TempDir;

namespace {

// 2021-03-04 05:06:07 UTC
constexpr uint64_t kTime = 1614834367;
// The same moment as kTime written as a directory name; change both together.
const char* kName = "2021-03-04-05-06-07";

// An ofstream does not create missing directories, so the parents are made first.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs fn with the process time zone set to zone, then restores it.
template <typename Fn>
void inZone(const char* zone, Fn fn) {
  // The value is copied because setenv may invalidate what getenv returned. Afterwards the pointer
  // is only tested for null, which tells an unset TZ from an empty one.
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", zone, 1);
  tzset();
  fn();
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// Holds copies, so the answers outlive the model and the log capture of the scan that made them.
struct ScanResult {
  std::set<std::string> names;
  storage::SyncTimeSets entries;
  storage::TrackBytes inits;
  storage::TrackBytes indexes;
  std::string log;
  bool operator==(const ScanResult&) const = default;
};

// root is initialised from dir, so dir must stay declared before it. The store lies one level
// below dir, which lets a snapshot of dir also show anything created beside the store.
struct ScanTest : ::testing::Test {
  TempDir dir;
  fs::path root = dir.path() / "store";

  // Resource "a" gets one init directory and one entry directory for kTime, each with files that
  // load among files in the wrong place or with odd names; "b" stays empty.
  void SetUp() override {
    fs::create_directories(root / "b");
    writeFile(root / "x", "file among resources");
    const fs::path a = root / "a";
    const fs::path init = a / (std::string(kName) + ".init");
    writeFile(init / "1.init", "INIT1");
    writeFile(init / "2.init.tmp", "leftover");
    writeFile(init / "1.index", "wrong place");
    writeFile(init / ".init", "no track");
    fs::create_directories(init / "sub");
    const fs::path entry = a / kName;
    writeFile(entry / "1.fmp4", "data");
    writeFile(entry / "1.index", "INDEX1");
    writeFile(entry / "-1.index", "MINUS");
    // An empty index still counts: its track is loaded with zero bytes.
    writeFile(entry / "2.index", "");
    writeFile(entry / "1.init", "wrong place");
    writeFile(entry / "1.index.bak", "backup");
    writeFile(entry / ".index", "no track");
    writeFile(entry / "4294967296.index", "too big");
    fs::create_directories(a / "garbage");
    // Contains .init without ending in it. It is still handled as an init directory, and since no
    // time can be read from its name it counts as time 0.
    fs::create_directories(a / "a.init.old");
    writeFile(a / "stray", "file among items");
  }

  ScanResult scan() {
    LogCapture log;
    storage::FileDataModel model("disk", root.string(), 0, 10);
    ScanResult r;
    r.names = model.selectResourceNames();
    r.entries = model.selectResourceEntries("a");
    r.inits = model.loadInitFragmentsForSyncTime("a", kTime);
    r.indexes = model.loadStreamsIndexesForSyncTime("a", kTime);
    // Taken last, so that it covers the warnings of all four calls above.
    r.log = log.text();
    return r;
  }
};

std::string text(const storage::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reading the names as local time would move kTime by five hours, 18000 seconds, in New York on
// this March date, and the two scans would disagree.
TEST_F(ScanTest, TreeIsReadBackTheSameInEveryTimeZone) {
  ScanResult utc, newYork;
  inZone("UTC", [&] { utc = scan(); });
  // The fallback spells out the daylight saving rules, so it needs no zone files. An unknown zone
  // name would usually behave like UTC and the comparison would prove nothing.
  const char* zone = fs::exists("/usr/share/zoneinfo/America/New_York") ? "America/New_York"
                                                                          : "EST5EDT,M3.2.0,M11.1.0";
  inZone(zone, [&] { newYork = scan(); });

  EXPECT_EQ(utc.names, newYork.names);
  EXPECT_EQ(utc.entries, newYork.entries);
  EXPECT_EQ(utc.inits, newYork.inits);
  EXPECT_EQ(utc.indexes, newYork.indexes);

  EXPECT_EQ(utc.names, (std::set<std::string>{"a", "b"}));
  // The 0 stands for the names without a readable time: they are reported but stay in the sets.
  EXPECT_EQ(utc.entries.first, (std::set<uint64_t>{0, kTime}));
  EXPECT_EQ(utc.entries.second, (std::set<uint64_t>{0, kTime}));
  ASSERT_EQ(utc.inits.size(), 1u);
  EXPECT_EQ(text(utc.inits[1]), "INIT1");
  // Tracks 1, 2 and the one named -1, which wraps to 4294967295. The count matters for track 2,
  // whose empty text alone would not show that it was found.
  ASSERT_EQ(utc.indexes.size(), 3u);
  EXPECT_EQ(text(utc.indexes[1]), "INDEX1");
  EXPECT_EQ(text(utc.indexes[4294967295u]), "MINUS");
  EXPECT_EQ(text(utc.indexes[2]), "");
}

TEST_F(ScanTest, EveryOddityIsAWarningAndTheScanGoesOn) {
  ScanResult r = scan();
  // The messages end directories with a slash, which string() does not add here.
  const std::string entryDir = (root / "a" / kName).string() + "/";
  const std::string initDir = (root / "a" / (std::string(kName) + ".init")).string() + "/";
  const std::string expected[] = {
      "Unexpected file in storage directory: x",
      "Unexpected file in data directory: " + (root / "a").string() + "/",
      "Incorrect sync time entry file: garbage for resource: a",
      "Incorrect sync time init file: a.ini for resource: a",
      "Unexpected directory in init directory: " + initDir,
      "Unexpected file naming in init directory: 2.init.tmp in " + initDir,
      "Unexpected file in init directory: 1.index in " + initDir,
      "Unexpected track id for init file: .init in " + initDir,
      "Unexpected file in fragment directory: 1.init in " + entryDir,
      "Unexpected file naming in fragment directory: 1.index.bak in " + entryDir,
      "Unexpected track id for index file: .index in " + entryDir,
      "Unexpected track id for index file: 4294967296.index in " + entryDir,
  };
  // Each line is searched for on its own, because the order in which a directory lists its entries
  // is not fixed.
  for (const auto& line : expected) EXPECT_NE(r.log.find(line), std::string::npos) << line;
  // A media file belongs in the entry directory, so it must not be reported.
  EXPECT_EQ(r.log.find("1.fmp4"), std::string::npos);
}

TEST_F(ScanTest, MissingDirectoriesAndRefusedNamesGiveEmptyAnswers) {
  LogCapture log;
  storage::FileDataModel model("disk", root.string(), 0, 10);
  EXPECT_TRUE(model.loadInitFragmentsForSyncTime("a", kTime + 1).empty());
  EXPECT_TRUE(model.loadStreamsIndexesForSyncTime("a", kTime + 1).empty());
  EXPECT_TRUE(log.contains("Filesystem error on load init frags: "));
  EXPECT_TRUE(log.contains("Filesystem error on load stream indexes: "));
  // Taken from the parent of the store, so that anything made through ".." would show too.
  const std::string before = testsupport::snapshot(dir.path());
  for (const char* rid : {"", ".", "..", "../a", "a/b"}) {
    auto sets = model.selectResourceEntries(rid);
    EXPECT_TRUE(sets.first.empty() && sets.second.empty()) << rid;
    EXPECT_TRUE(model.loadStreamsIndexesForSyncTime(rid, kTime).empty()) << rid;
  }
  EXPECT_EQ(testsupport::snapshot(dir.path()), before);
}

// The parser runs under a zone five hours behind UTC: read as local time, the name one second
// after the epoch would give 18001 instead of 1.
TEST(SyncTimeNames, ReadAsUtc) {
  struct Case {
    const char* name;
    uint64_t expected;
  };
  const Case cases[] = {
      {"2021-03-04-05-06-07", kTime},
      {"2021-03-04-05-06-07.old", kTime},  // what follows a complete match is ignored
      {"1970-01-01-00-00-00", 0},          // not after the epoch
      {"1970-01-01-00-00-01", 1},
      {"garbage", 0},
      {"", 0},
  };
  inZone("EST5EDT,M3.2.0,M11.1.0", [&] {
    for (const auto& c : cases) EXPECT_EQ(storage::syncTimeFromName(c.name), c.expected) << c.name;
  });
  // A sign is accepted, and -1 wraps to the largest 32-bit value. Trailing letters or an empty
  // text give no id at all.
  EXPECT_EQ(storage::trackIdFromText("+7"), 7u);
  EXPECT_EQ(storage::trackIdFromText("-1"), 4294967295u);
  EXPECT_FALSE(storage::trackIdFromText("1a"));
  EXPECT_FALSE(storage::trackIdFromText(""));
}

}  // namespace

}  // namespace chunkvault
