#include "common/logger.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

class LoggerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.path();
    path = (dir / "a.log").string();
  }

  // Writes one statement's text through a stream, as a log statement does.
  static void log(Logger& logger, LogLevel level, const std::string& text) {
    LoggerStream s(&logger, level);
    s << text << std::flush;
  }

  ::testsupport::TempDir scratch;
  fs::path dir;
  std::string path;
};

TEST_F(LoggerFile, RecordHasLetterTimePrefixAndTextVerbatim) {
  Logger logger;
  logger.openFile(path, 0);
  {
    LoggerStream s(&logger, LogLevel::Warning);
    s << sourceLocationPrefix("/x/y/segment_cache.cpp", 123) << "100% done %s %n" << std::endl;
  }
  EXPECT_TRUE(matches(readFile(path), R"(\[W\] )" + kTime + R"( - \[segment_cache:123\] 100% done %s %n\n)"))
      << readFile(path);
}

TEST_F(LoggerFile, EveryLevelHasItsLetter) {
  Logger logger;
  logger.openFile(path, 0);
  for (LogLevel level : {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error}) {
    log(logger, level, "x\n");
  }
  std::string expected;
  for (char letter : std::string("TDIWE")) expected += std::string(R"(\[)") + letter + R"(\] )" + kTime + " - x\n";
  EXPECT_TRUE(matches(readFile(path), expected)) << readFile(path);
}

TEST_F(LoggerFile, StatementScripts) {
  Logger logger;
  logger.openFile(path, 0);
  { LoggerStream s(&logger, LogLevel::Info); s << "never flushed"; }
  EXPECT_EQ(readFile(path), "");

  { LoggerStream s(&logger, LogLevel::Info); s << "one" << std::flush << "two" << std::endl; }
  { LoggerStream s(&logger, LogLevel::Debug); s << std::flush; }
  { LoggerStream s(&logger, LogLevel::Raw); s << "raw line, no time %d\n" << std::flush; }
  std::string text = readFile(path);
  EXPECT_TRUE(matches(text, R"(\[I\] )" + kTime + R"( - one\[I\] )" + kTime + R"( - two\n\[D\] )" + kTime +
                                R"( - raw line, no time %d\n)"))
      << text;
  // The empty record is exactly the 35 bytes in front of a text.
  size_t d = text.find("[D]");
  ASSERT_NE(d, std::string::npos);
  EXPECT_EQ(text.find("raw line") - d, 35u);
}

TEST_F(LoggerFile, MacroWritesToTheMainLogWithThisFilesPrefix) {
  Logger::setMainLogFile(path, 0);
  int line = __LINE__ + 1;
  LOG_ERROR << "value " << 42 << " and " << 1.5;
  Logger::setMainLogFile("", 0);
  EXPECT_TRUE(matches(readFile(path), R"(\[E\] )" + kTime + R"( - \[logger_test:)" + std::to_string(line) +
                                           R"(\] value 42 and 1.5\n)"))
      << readFile(path);
}

TEST(LogTime, MillisecondsAreThreeDigits) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct timeval tv{};
  tv.tv_sec = 86400 + 3723;
  tv.tv_usec = 7999;
  EXPECT_EQ(formatLogTime(tv), "1970-01-02T01:02:03.007+0000");
  tv.tv_usec = 999999;
  EXPECT_EQ(formatLogTime(tv), "1970-01-02T01:02:03.999+0000");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  tv.tv_usec = 0;
  EXPECT_EQ(formatLogTime(tv), "1970-01-02T02:02:03.000+0100");
}

TEST(SourcePrefix, BaseNameRules) {
  EXPECT_EQ(sourceLocationPrefix("src/main.cpp", 7), "[main:7] ");
  EXPECT_EQ(sourceLocationPrefix("a/y.d/readme", 1), "[readme:1] ");
  EXPECT_EQ(sourceLocationPrefix("noext", 2), "[noext:2] ");
  EXPECT_EQ(sourceLocationPrefix("dir/.hidden", 3), "[:3] ");
  EXPECT_EQ(sourceLocationPrefix("/r/resource/segment_cache.cpp", 123), "[segment_cache:123] ");
}

// Rotation counts the bytes written, each record's 35 bytes of letter, time and
// separators included, so a file never grows past its limit by more than a record:
// records adding up to exactly the limit stay; the next one crosses it and ends up in the
// ".0" file.
TEST_F(LoggerFile, RotatesWhenTheBytesWrittenExceedTheLimit) {
  Logger logger;
  logger.openFile(path, 1000);
  const std::string text = std::string(64, 'a') + "\n";  // 35 + 65 = 100 bytes a record
  for (int i = 0; i < 10; ++i) log(logger, LogLevel::Info, text);
  EXPECT_EQ(readFile(path).size(), 1000u);
  EXPECT_FALSE(fs::exists(path + ".0"));
  log(logger, LogLevel::Info, "crossing\n");
  ASSERT_TRUE(fs::exists(path + ".0"));
  const std::string old = readFile(path + ".0");
  EXPECT_EQ(old.size(), 1000 + 35 + 9u);
  EXPECT_NE(old.find("crossing\n"), std::string::npos);
  EXPECT_EQ(readFile(path), "");

  // The count starts again from zero; raw records count their own bytes.
  for (int i = 0; i < 10; ++i) log(logger, LogLevel::Info, text);
  EXPECT_EQ(readFile(path + ".0"), old);
  logger.writeRaw("y");
  EXPECT_EQ(readFile(path + ".0").size(), 1001u);
  EXPECT_EQ(readFile(path), "");
}

// A long run of short records: every generation stays within the limit plus one record,
// the failure mode being a file that grows by the records' prefixes past its limit.
TEST_F(LoggerFile, ShortRecordsKeepEveryGenerationNearItsLimit) {
  Logger logger;
  const uint64_t limit = 4096;
  logger.openFile(path, limit);
  uint64_t largest = 0;
  for (int i = 0; i < 2000; ++i) {
    log(logger, LogLevel::Debug, "r" + std::to_string(i) + "\n");
    if (fs::exists(path + ".0")) largest = std::max<uint64_t>(largest, fs::file_size(path + ".0"));
    ASSERT_LE(fs::file_size(path), limit);
  }
  EXPECT_GT(largest, limit);
  EXPECT_LE(largest, limit + 35 + 6);
}

// Records written together (here the access log's batch, held until the flush) are cut at
// the record that takes the file past its limit, as single records are: that record ends
// the older generation and the rest begin the new file, rather than the whole batch going
// into the older one.
TEST_F(LoggerFile, ABatchOfRecordsRotatesAtTheRecordThatCrossesTheLimit) {
  struct Case {
    uint64_t earlier;  // bytes the file holds before the batch
    int records;       // raw records of 100 bytes in the batch
    size_t olderSize;  // the ".0" file after the flush (0: none)
    size_t newSize;
  };
  const Case cases[] = {
      {0, 20, 1100, 900},     // the eleventh record crosses 1000
      {0, 10, 0, 1000},       // exactly the limit stays
      {950, 3, 1050, 200},    // the first record crosses
      {1000, 1, 1100, 0},     // a full file takes one record more
      {0, 35, 1100, 200},     // three rotations; ".0" holds the third generation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.earlier << " + " << c.records);
    fs::remove(path);
    fs::remove(path + ".0");
    if (c.earlier > 0) std::ofstream(path) << std::string(c.earlier, 'e');
    Logger logger;
    logger.openFile(path, 1000);
    logger.setBatchDelay(std::chrono::seconds(60));
    std::string all;
    for (int i = 0; i < c.records; ++i) {
      std::string record = "record " + std::to_string(i) + " ";
      record += std::string(99 - record.size(), 'x') + "\n";
      logger.writeRaw(record);
      all += record;
    }
    logger.flush();
    const std::string older = fs::exists(path + ".0") ? readFile(path + ".0") : "";
    const std::string current = readFile(path);
    EXPECT_EQ(older.size(), c.olderSize);
    EXPECT_EQ(current.size(), c.newSize);
    // Whole records, in order, none lost or doubled across the cut.
    const std::string everything = std::string(c.earlier, 'e') + all;
    const std::string kept = older + current;
    ASSERT_LE(kept.size(), everything.size());
    EXPECT_EQ(kept, everything.substr(everything.size() - kept.size()));
    if (!current.empty()) {
      EXPECT_EQ(current.rfind("record ", 0), 0u) << current.substr(0, 20);
    }
  }
}

// Statements below the level are dropped before anything is formatted; raw records pass.
TEST_F(LoggerFile, LevelFilterDropsLowerStatements) {
  struct Case {
    LogLevel level;
    std::string letters;  // of the records written, in order
  };
  for (const Case& c : {Case{LogLevel::Trace, "TDIWE"}, Case{LogLevel::Debug, "DIWE"}, Case{LogLevel::Info, "IWE"},
                        Case{LogLevel::Warning, "WE"}, Case{LogLevel::Error, "E"}}) {
    SCOPED_TRACE(c.letters);
    fs::remove(path);
    Logger logger;
    logger.openFile(path, 0);
    logger.setLevel(c.level);
    for (LogLevel l : {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error}) {
      logging_detail::Statement(&logger, l, __FILE__, __LINE__).get() << "text " << 42;
    }
    logger.writeRaw("raw\n");
    std::string letters;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
      if (line == "raw") continue;
      ASSERT_TRUE(matches(line, R"(\[[TDIWE]\] )" + kTime + R"( - \[logger_test:\d+\] text 42)")) << line;
      letters += line[1];
    }
    EXPECT_EQ(letters, c.letters);
    EXPECT_NE(readFile(path).find("raw\n"), std::string::npos);
  }
}

TEST(LogLevelNames, ParseAnyLetterCase) {
  EXPECT_EQ(parseLogLevel("trace"), LogLevel::Trace);
  EXPECT_EQ(parseLogLevel("Debug"), LogLevel::Debug);
  EXPECT_EQ(parseLogLevel("INFO"), LogLevel::Info);
  EXPECT_EQ(parseLogLevel("warning"), LogLevel::Warning);
  EXPECT_EQ(parseLogLevel("error"), LogLevel::Error);
  EXPECT_EQ(parseLogLevel("warn"), std::nullopt);
  EXPECT_EQ(parseLogLevel(""), std::nullopt);
}

// A batching logger holds raw records for its delay and writes them together; flush()
// and a switch to another file write what waits, into the file it was meant for.
TEST_F(LoggerFile, BatchedRecordsReachTheirFileByFlushFileSwitchOrDelay) {
  Logger logger;
  logger.openFile(path, 0);
  logger.setBatchDelay(std::chrono::milliseconds(50));
  logger.writeRaw("one\n");
  logger.writeRaw("two\n");
  logger.flush();
  EXPECT_EQ(readFile(path), "one\ntwo\n");

  logger.writeRaw("three\n");
  const std::string other = (dir / "b.log").string();
  logger.openFile(other, 0);
  EXPECT_EQ(readFile(path), "one\ntwo\nthree\n");
  logger.writeRaw("four\n");
  // The flusher writes it after its delay (waited for with a generous bound).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (readFile(other).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(readFile(other), "four\n");
  // A warning never waits for the batch.
  logger.writeLine(LogLevel::Warning, "now\n");
  EXPECT_NE(readFile(other).find(" - now\n"), std::string::npos);
}

TEST_F(LoggerFile, RotationReplacesAnExistingOlderFile) {
  { std::ofstream(path + ".0") << "stale generation\n"; }
  Logger logger;
  logger.openFile(path, 10);
  logger.writeRaw("0123456789A");
  EXPECT_EQ(readFile(path + ".0"), "0123456789A");
  EXPECT_EQ(readFile(path), "");
}

TEST_F(LoggerFile, ZeroLimitNeverRotates) {
  Logger logger;
  logger.openFile(path, 0);
  for (int i = 0; i < 50; ++i) logger.writeRaw(std::string(100, 'z'));
  EXPECT_FALSE(fs::exists(path + ".0"));
  EXPECT_EQ(readFile(path).size(), 5000u);
}

// What the file holds when it is opened counts towards its limit: a file already past the
// limit rotates with the next record.
TEST_F(LoggerFile, EarlierContentCountsTowardsTheLimit) {
  { std::ofstream(path) << std::string(600, 'p'); }
  Logger logger;
  logger.openFile(path, 1000);
  logger.writeRaw(std::string(400, 'q'));
  EXPECT_FALSE(fs::exists(path + ".0"));
  logger.writeRaw("r");
  EXPECT_EQ(readFile(path + ".0"), std::string(600, 'p') + std::string(400, 'q') + "r");
  EXPECT_EQ(readFile(path), "");

  { std::ofstream(path) << std::string(5000, 's'); }
  Logger late;
  late.openFile(path, 1000);
  late.writeRaw("t");
  EXPECT_EQ(readFile(path + ".0").size(), 5001u);
  EXPECT_EQ(readFile(path), "");
}

// A service restarted often: each start opens the same file anew and writes a few lines.
// The file never grows past its limit by more than one record, and one older generation is
// kept.
TEST_F(LoggerFile, LogOfAServiceRestartedSixTimesStaysWithinItsLimit) {
  const uint64_t limit = 2000;
  const std::string line = "[main:10] Starting the service with a line of some length\n";
  const uint64_t record = 35 + line.size();
  int rotations = 0;
  for (int start = 0; start < 6; ++start) {
    Logger logger;  // a new process
    logger.openFile(path, limit);
    for (int i = 0; i < 12; ++i) {
      const auto before = fs::exists(path) ? fs::file_size(path) : 0;
      logger.writeLine(LogLevel::Info, line);
      ASSERT_LE(fs::file_size(path), limit) << "start " << start << ", line " << i;
      if (fs::file_size(path) < before + record) ++rotations;  // begun anew
    }
  }
  // A generation ends with the record that takes it past the limit.
  const uint64_t perGeneration = limit / record + 1;
  EXPECT_EQ(rotations, static_cast<int>(72 / perGeneration));
  EXPECT_EQ(fs::file_size(path + ".0"), perGeneration * record);
  EXPECT_LE(fs::file_size(path + ".0"), limit + record);
  EXPECT_EQ(fs::file_size(path), (72 % perGeneration) * record);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.log", "a.log.0"}));
}

TEST(LoggerStdout, NoFileWritesFlushedRecordsToStandardOutputAndNeverCounts) {
  Logger logger;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 200; ++i) logger.writeRaw(std::string(100000, 's'));
  logger.writeLine(LogLevel::Info, "last\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.size(), 200 * 100000 + 35 + 5u);
  EXPECT_TRUE(matches(out.substr(out.size() - 45), "s{5}" + std::string(R"(\[I\] )") + kTime + " - last\n"));
}

TEST_F(LoggerFile, FileThatCannotBeOpenedLeavesTheLoggerOnStandardOutput) {
  Logger logger;
  std::string bad = (dir / "missing" / "a.log").string();
  testing::internal::CaptureStdout();
  logger.openFile(bad, 1000);
  logger.writeLine(LogLevel::Info, "still here\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(matches(out, "Opening log file: " + bad + R"(\n\[E\] )" + kTime + R"( - Can't open log file\n\[I\] )" +
                               kTime + " - still here\n"))
      << out;
  EXPECT_EQ(logger.getPath(), bad);

  // The next open tries again.
  logger.openFile(path, 1000);
  logger.writeRaw("back in a file");
  EXPECT_EQ(readFile(path), "back in a file");
}

// The reopen inside a rotation fails (its directory is gone): the error record goes to
// standard output without taking the logger's lock a second time, and logging goes on.
TEST_F(LoggerFile, FailedReopenDuringRotationDoesNotDeadlock) {
  fs::path sub = dir / "sub";
  fs::create_directories(sub);
  Logger logger;
  logger.openFile((sub / "a.log").string(), 10);
  fs::remove_all(sub);
  testing::internal::CaptureStdout();
  logger.writeRaw("more than ten bytes");
  logger.writeLine(LogLevel::Info, "after\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(matches(out, "Opening log file: " + (sub / "a.log").string() + R"(\n\[E\] )" + kTime +
                               R"( - Can't open log file\n\[I\] )" + kTime + " - after\n"))
      << out;
}

// Records of concurrent writers never interleave, also across rotations. Run this under
// ThreadSanitizer too (make test SANITIZE=thread).
TEST_F(LoggerFile, ConcurrentWritersKeepRecordsWhole) {
  for (uint64_t limit : {uint64_t{0}, uint64_t{20000}}) {
    SCOPED_TRACE(limit);
    fs::remove(path);
    fs::remove(path + ".0");
    Logger logger;
    logger.openFile(path, limit);
    constexpr int kThreads = 8;
    constexpr int kRecords = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kRecords; ++i) {
          LoggerStream s(&logger, LogLevel::Info);
          s << sourceLocationPrefix("w.cpp", t) << "record " << i << ' ' << std::string(i % 50, '#') << std::endl;
        }
      });
    }
    for (auto& thread : threads) thread.join();

    std::regex record(R"(\[I\] )" + kTime + R"( - \[w:(\d)\] record (\d+) #*)");
    std::vector<int> seen(kThreads * kRecords, 0);
    int lines = 0;
    for (const std::string& file : {path + ".0", path}) {
      std::istringstream in(readFile(file));
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, record)) << line;
        int t = std::stoi(m[1]);
        int i = std::stoi(m[2]);
        ASSERT_EQ(std::count(line.begin(), line.end(), '#'), i % 50) << line;
        ++seen[t * kRecords + i];
        ++lines;
      }
    }
    for (int count : seen) ASSERT_LE(count, 1);
    if (limit == 0) {
      EXPECT_EQ(lines, kThreads * kRecords);
    } else {
      // Records that threads queued while another wrote go out together; the file still
      // passes its limit by one record at most (the longest is 102 bytes).
      EXPECT_TRUE(fs::exists(path + ".0"));
      EXPECT_LE(fs::file_size(path + ".0"), limit + 102);
      EXPECT_LE(fs::file_size(path), limit);
    }
  }
}

}  // namespace

TEST_F(LoggerFile, EachThreadsRecordsKeepTheirOrderAndAWarningIsOnFileWhenItsCallReturns) {
  Logger logger;
  logger.openFile(path, 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t, this] {
      for (int i = 0; i < kLines; ++i) {
        const std::string text = std::to_string(t) + " " + std::to_string(i) + " " + std::string(40 + t, 'a' + t) + "\n";
        if (t == 0 && i % 200 == 0) {
          // A warning's caller waits for its record, even while others hand theirs over.
          logger.writeLine(LogLevel::Warning, text);
          EXPECT_NE(readFile(path).find(" - " + text), std::string::npos) << text;
        } else {
          logger.writeRaw(text);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every call has returned: every record is on file.
  std::ifstream in(path);
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  const std::regex shape(R"((?:\[W\] )" + kTime + R"( - )?(\d) (\d+) ([a-h]+))");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]) << line;
    EXPECT_EQ(m[3].str(), std::string(40 + t, 'a' + t)) << line;
    next[t] = std::stoi(m[2]) + 1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}
