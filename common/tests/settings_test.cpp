/*
 * Checks how configuration text becomes typed fields. The first tests cover the text helpers for
 * unsigned and negative numbers, digests and file reads; the rest run readKeys, which applies a
 * table of rows to a Record. One Record type serves both a property-tree table and a JsonCpp
 * table: a case parses a small JSON literal, reads it into a fresh Record and compares the fields,
 * which also show how far the table got before it stopped. The log is captured per case, because
 * the wording for an unusable value is part of what is checked.
 */
#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "common/logger.h"
#include "common/settings/json_keys.h"
#include "common/settings/key_table.h"
#include "common/settings/ptree_keys.h"
#include "common/settings/values.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using ::testsupport::LogCapture;

// The initial values differ from the defaults in the tables below (size 7 against 100, flag false
// against true, name "initial" against "default"), so a test can tell a field that was not reached
// from one that got its default. Keep them different when you add a field.
struct Record {
  uint16_t port = 1;
  uint32_t size = 7;
  bool flag = false;
  std::string name = "initial";
  int count = -1;
};

// A property tree stores scalars as text, so the number 80 and the string "+81" reach the rows in
// the same form. read_json throws on malformed input, which fails the test that passed it.
boost::property_tree::ptree tree(const std::string& json) {
  boost::property_tree::ptree t;
  std::istringstream in(json);
  boost::property_tree::read_json(in, t);
  return t;
}

// A literal that doesn't parse is recorded as a failure together with the parser's message, but
// the function still returns root, so the caller's own checks run as well.
Json::Value document(const std::string& json) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(json.data(), json.data() + json.size(), &root, &errors)) << errors;
  return root;
}

TEST(SettingsValues, ParseUnsignedTakesDigitsWithAnOptionalPlusUpToMax) {
  struct Case {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t value;
  };
  // 65535 and 65536 sit on both sides of the given maximum. 18446744073709551616 is 2^64, one more
  // than uint64_t holds: arithmetic that wrapped before the check would make it 0 and accept it.
  const Case cases[] = {
      {"0", 65535, true, 0},
      {"+80", 65535, true, 80},
      {"65535", 65535, true, 65535},
      {"65536", 65535, false, 0},
      {"-1", 65535, false, 0},
      {"", 65535, false, 0},
      {"+", 65535, false, 0},
      {" 1", 65535, false, 0},
      {"8o", 65535, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"99999999999999999999999", UINT64_MAX, false, 0},
  };
  for (const auto& c : cases) {
    // The marker shows whether a refused text touches the output: after "65536" with a maximum of
    // 65535, value must still be 12345.
    uint64_t value = 12345;
    EXPECT_EQ(settings::parseUnsigned(c.text, c.max, value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << c.text;
  }
}

TEST(SettingsValues, NegativeNumbersAreRecognisedBeforeAnyConversion) {
  EXPECT_TRUE(settings::isNegativeNumber("-1"));
  // Leading blanks don't hide the sign, but a digit has to follow the dash, so neither "-x" nor
  // "1-" counts as negative.
  EXPECT_TRUE(settings::isNegativeNumber("  -30"));
  EXPECT_FALSE(settings::isNegativeNumber("-"));
  EXPECT_FALSE(settings::isNegativeNumber("-x"));
  EXPECT_FALSE(settings::isNegativeNumber("1-"));
  EXPECT_FALSE(settings::isNegativeNumber(""));
}

TEST(SettingsValues, DigestIsTheMd5OfTheExactText) {
  const auto digest = settings::md5Digest("");
  const std::vector<uint8_t> expected = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                         0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()), expected);
  // One trailing space gives another digest, so two texts that parse to the same JSON still count
  // as different.
  EXPECT_NE(settings::md5Digest("{}"), settings::md5Digest("{} "));
}

TEST(SettingsValues, ReadFileIsByteExactAndFailsOnAMissingFile) {
  const ::testsupport::TempDir scratch;
  const fs::path dir = scratch.path();
  // The explicit length keeps the embedded zero byte; without it the string would end after "a".
  // The "\r\n" shows that line ends aren't translated.
  const std::string bytes("a\0b\r\n", 5);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before readFile opens it.
  std::ofstream(dir / "f", std::ios::binary) << bytes;
  std::string text;
  EXPECT_TRUE(settings::readFile((dir / "f").string(), text));
  EXPECT_EQ(text, bytes);
  EXPECT_FALSE(settings::readFile((dir / "missing").string(), text));
}

using PtreeKeys = std::vector<settings::Key<boost::property_tree::ptree, Record>>;

// Rows are read from top to bottom, and a FailLoad row that refuses its value ends the read, so
// the order decides which fields are filled after an error. The port row has no default, so a
// missing port is refused like a bad one.
const PtreeKeys kPtreeKeys = {
    {"port", settings::ptree::port(&Record::port), settings::OnInvalid::FailLoad, "bad port"},
    {"size", settings::ptree::optional(&Record::size, 100u), settings::OnInvalid::FailLoad, "bad size"},
    {"flag", settings::ptree::optional(&Record::flag, true)},
    {"name", settings::ptree::text(&Record::name, "default")},
};

TEST(SettingsKeyTable, PtreeRowsReadTheirFieldsOrLeaveTheDefault) {
  struct Case {
    const char* json;
    bool loads;
    uint16_t port;
    uint32_t size;
    bool flag;
    const char* name;
    const char* log;  // expected in the log ("" for nothing in particular)
  };
  // There are two kinds of bad size. "big" is no number: the default 100 stays, a line is logged
  // and reading goes on. "-1" is refused and fails the load, yet size is already 100 then, because
  // the default is stored before the value is judged.
  const Case cases[] = {
      {R"({"port": 80, "size": 5, "flag": false, "name": "n"})", true, 80, 5, false, "n", ""},
      {R"({"port": "+81"})", true, 81, 100, true, "default", ""},
      {R"({"port": 80, "size": "big"})", true, 80, 100, true, "default",
       "Config: the value of \"size\" is not usable, the default is kept"},
      {R"({"port": 80, "flag": "yes"})", true, 80, 100, true, "default", "the value of \"flag\" is not usable"},
      {R"({"port": 80, "size": "-1"})", false, 80, 100, false, "initial", "bad size"},  // rows after it unread
      {R"({"port": -1})", false, 1, 7, false, "initial", "bad port"},
      {R"({"size": 5})", false, 1, 7, false, "initial", "bad port"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Record record;
    EXPECT_EQ(settings::readKeys(tree(c.json), record, kPtreeKeys), c.loads) << c.json;
    EXPECT_EQ(record.port, c.port) << c.json;
    EXPECT_EQ(record.size, c.size) << c.json;
    EXPECT_EQ(record.flag, c.flag) << c.json;
    EXPECT_EQ(record.name, c.name) << c.json;
    // Searching for "" succeeds at position 0, so a case with an empty log text passes whatever
    // was logged.
    EXPECT_NE(log.text().find(c.log), std::string::npos) << c.json << "\n" << log.text();
  }
}

TEST(SettingsKeyTable, AnInvalidValueOfAKeepRowLogsItsErrorAndGoesOn) {
  const PtreeKeys keys = {
      {"size", settings::ptree::optional(&Record::size, 100u), settings::OnInvalid::KeepDefault, "size refused"},
      {"name", settings::ptree::text(&Record::name, "default")},
  };
  LogCapture log;
  Record record;
  // A negative size ends the load in the table above. Under KeepDefault it is logged as an error,
  // size becomes 100 and the name row after it is still read.
  EXPECT_TRUE(settings::readKeys(tree(R"({"size": "-3", "name": "after"})"), record, keys));
  EXPECT_EQ(record.size, 100u);
  EXPECT_EQ(record.name, "after");
  EXPECT_NE(log.text().find("[E]"), std::string::npos);
  EXPECT_NE(log.text().find("size refused"), std::string::npos);
}

using JsonKeys = std::vector<settings::Key<Json::Value, Record>>;

// The second argument of whole is the default and the third, where given, the largest value
// accepted: a missing or wrongly typed count becomes 0, and 65536 is refused.
const JsonKeys kJsonKeys = {
    {"count", settings::json::whole(&Record::count, 0, 65535), settings::OnInvalid::FailLoad, "count out of range"},
    {"size", settings::json::whole(&Record::size, 100u)},
    {"name", settings::json::text(&Record::name, "default")},
};

TEST(SettingsKeyTable, JsonRowsCountAValueOfTheWrongTypeAsMissingAndSayWhich) {
  struct Case {
    const char* json;
    bool loads;
    int count;
    uint32_t size;
    const char* name;
    const char* warned;  // the key named in a Warning, "" for none
  };
  // JSON types matter here: the string "8081" isn't converted to a number, whereas the
  // property-tree table accepts "+81". A null counts as missing without a warning. In the last
  // case count is 0 and not -1, since the default was stored before the range check failed.
  const Case cases[] = {
      {R"({"count": 8081, "size": 0, "name": "n"})", true, 8081, 0, "n", ""},
      {R"({"count": "8081"})", true, 0, 100, "default", "count"},
      {R"({"count": 1, "size": -3})", true, 1, 100, "default", "size"},
      {R"({"count": 1, "size": 2.5})", true, 1, 100, "default", "size"},
      {R"({"count": 1, "name": 5})", true, 1, 100, "default", "name"},
      {R"({"count": 1, "name": null})", true, 1, 100, "default", ""},
      {R"({"count": 65536})", false, 0, 7, "initial", ""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Record record;
    EXPECT_EQ(settings::readKeys(document(c.json), record, kJsonKeys), c.loads) << c.json;
    EXPECT_EQ(record.count, c.count) << c.json;
    EXPECT_EQ(record.size, c.size) << c.json;
    EXPECT_EQ(record.name, c.name) << c.json;
    const std::string text = log.text();
    // A case that names no key must produce no warning at all. That includes the out-of-range
    // count, whose message is looked for separately below.
    if (*c.warned) {
      EXPECT_NE(text.find(std::string("the value of \"") + c.warned + "\" is not usable"), std::string::npos)
          << c.json << "\n" << text;
    } else {
      EXPECT_EQ(text.find("[W]"), std::string::npos) << c.json << "\n" << text;
    }
    if (!c.loads) {
      EXPECT_NE(text.find("count out of range"), std::string::npos) << text;
    }
  }
}

}  // namespace
