#include "common/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoggerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("logger_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(LoggerFile, RecordHasLetterTimePrefixAndTextVerbatim) {
  Logger logger;
  logger.openFile((dir / "a.log").string(), 0);
  {
    LoggerStream s(&logger, LogLevel::Warning);
    s << sourceLocationPrefix("/x/y/segment_cache.cpp", 123) << "100% done" << std::endl;
  }
  auto text = readFile(dir / "a.log");
  std::regex re(R"(^\[W\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} - \[segment_cache:123\] 100% done\n$)");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST(SourcePrefix, BaseNameRules) {
  EXPECT_EQ(sourceLocationPrefix("src/main.cpp", 7), "[main:7] ");
  EXPECT_EQ(sourceLocationPrefix("a/y.d/readme", 1), "[readme:1] ");
  EXPECT_EQ(sourceLocationPrefix("noext", 2), "[noext:2] ");
  EXPECT_EQ(sourceLocationPrefix("dir/.hidden", 3), "[:3] ");
}

}  // namespace
