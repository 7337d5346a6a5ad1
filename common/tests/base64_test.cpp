#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// RFC 4648, section 10.
const std::vector<std::pair<std::string, std::string>> kRfcVectors = {
    {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, RfcVectorsBothWays) {
  for (const auto& [plain, encoded] : kRfcVectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), plain);
    EXPECT_EQ(base64UrlDecode(encoded), plain);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::string part = all.substr(all.size() - len);
    EXPECT_EQ(base64Decode(base64Encode(part)), part);
  }
  EXPECT_EQ(base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(Base64, DecodingStopsWithoutError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm9v=Zm9v", "foo"},        // nothing after "=" counts
      {"Zm9v\nYmFy", "foo"},       // a line end ends the text
      {"Zm9v YmFy", "foo"},        // so does a blank
      {"Zm9v-_", "foo"},           // URL-safe characters are outside the standard alphabet
      {"Zm9v\xc3\xa9Zm9v", "foo"}, // bytes above 127 as well
      {"Z", ""},                   // one character gives nothing
      {"Zg", "f"},                 // two characters give one byte
      {"Zm8", "fo"},               // three characters give two bytes
      {"Zh==", "f"},               // unused low bits are ignored
      {"=Zm9v", ""},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(base64Decode(text), bytes) << text;
  }
}

TEST(Base64, UrlSafeWithoutPadding) {
  EXPECT_EQ(base64UrlDecode("-_-_"), base64Decode("+/+/"));
  EXPECT_EQ(base64UrlDecode("Zm9vYg"), "foob");
  EXPECT_EQ(base64UrlDecode("Zm9vYmE"), "fooba");
  std::string bytes("\xfb\xef\xbe\x01", 4);
  std::string standard = base64Encode(bytes);  // "++++AQ=="
  std::string urlSafe = standard;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  urlSafe.erase(urlSafe.find('='));
  EXPECT_EQ(base64UrlDecode(urlSafe), bytes);
  // Basic credentials as the admin endpoints read them.
  EXPECT_EQ(base64UrlDecode(base64Encode("admin:p@ss:word")), "admin:p@ss:word");
}

}  // namespace
