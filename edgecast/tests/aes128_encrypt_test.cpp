/*
 * Checks the AES-128-CBC encryption of a buffer region against the openssl command-line tool, so
 * the expected result comes from an independent implementation. The encryption tests encrypt a
 * buffer in place with kKey and a sequence IV, then let opensslDecrypt write the region to a file,
 * decrypt it and read it back for comparison. The remaining tests pin down IVs, method names, key
 * ids, key URLs and the two escapes.
 */
#include "edgecast/src/encrypting/aes128_encrypt.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>

#include "edgecast/src/encrypting/aes128_key_store.h"
#include "edgecast/src/muxer/mp42ts.h"
#include "edgecast/tests/test_support.h"
#include "mp4/tests/media_tools.h"
#include "tests/support/tool.h"

namespace edgecast::encrypting {
namespace {

using ::testsupport::TempDir;
using ::testsupport::toolOutput;


// Writes the high half of each byte first, giving 32 lower-case digits for a block: the form
// openssl takes for -K and -iv and prints for a digest.
std::string hexOf(const Block& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s.push_back(kHex[v >> 4]);
    s.push_back(kHex[v & 0x0F]);
  }
  return s;
}

constexpr Block kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// openssl's own decryption (with its PKCS#7 check) of the region from `offset`.
std::vector<char> opensslDecrypt(const TempDir& dir, const std::vector<char>& encrypted, size_t offset,
                                 const Block& iv) {
  const std::string in = dir.file("enc.bin"), out = dir.file("dec.bin");
  // The temporary stream closes at the end of this statement, so the file is flushed before
  // openssl opens it.
  std::ofstream(in, std::ios::binary)
      .write(encrypted.data() + offset, static_cast<std::streamsize>(encrypted.size() - offset));
  const std::string said =
      toolOutput({"openssl", "enc", "-d", "-aes-128-cbc", "-K", hexOf(kKey), "-iv", hexOf(iv), "-in", in, "-out", out});
  EXPECT_EQ(said, "");
  std::ifstream f(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(Aes128Encrypt, PadsAndEncryptsTheRegionAsOpensslDecryptsIt) {
  TempDir dir;
  struct Case {
    size_t size, offset, padded;
  };
  // PKCS#7 adds 1 to 16 bytes, so a region of whole blocks grows by a full one: 32 becomes 48, and
  // an empty region 16. Case{300, 100, 308} has 200 bytes to encrypt, padded to 208, after 100
  // clear ones; Case{40, 40, 56} starts at the very end and gains just a padding block.
  for (const Case c : {Case{32, 0, 48}, Case{33, 0, 48}, Case{40, 40, 56}, Case{300, 100, 308}, Case{0, 0, 16}}) {
    SCOPED_TRACE(std::to_string(c.size) + "@" + std::to_string(c.offset));
    std::vector<char> data(c.size);
    // Neighbouring bytes differ, so a shifted region shows in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    std::vector<char> buffer = data;
    const Block iv = makeSequenceIV(7);
    ASSERT_TRUE(AES128Encryptor(kKey, iv).encrypt(buffer, c.offset));
    ASSERT_EQ(buffer.size(), c.padded);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<ptrdiff_t>(c.offset), buffer.begin()));
    const auto clear = opensslDecrypt(dir, buffer, c.offset, iv);
    EXPECT_EQ(clear, std::vector<char>(data.begin() + static_cast<ptrdiff_t>(c.offset), data.end()));
  }
}

TEST(Aes128Encrypt, ATsSegmentDecryptsWithOpensslToTheClearSegment) {
  TempDir dir;
  const auto video = mp4::test::fixtureSegment("h264_high", 1), audio = mp4::test::fixtureSegment("aac_lc", 1);
  muxer::Mp42Ts muxer(std::vector<char>(video.begin(), video.end()), std::vector<char>(audio.begin(), audio.end()));
  ASSERT_TRUE(muxer.mux());
  // A copy is encrypted, since muxer.output() must stay clear for the comparison below.
  std::vector<uint8_t> segment = muxer.output();
  const Block iv = makeSequenceIV(258);
  ASSERT_TRUE(AES128Encryptor(kKey, iv).encrypt(segment, 0));
  const auto clear = opensslDecrypt(dir, std::vector<char>(segment.begin(), segment.end()), 0, iv);
  EXPECT_EQ(clear, std::vector<char>(muxer.output().begin(), muxer.output().end()));
}

TEST(Aes128Encrypt, IvsAndMethodNames) {
  // The number stands big-endian at the end of the 16 bytes: 258 is 0x0102, so the last two bytes
  // are 01 and 02.
  EXPECT_EQ(hexOf(makeSequenceIV(1)), "00000000000000000000000000000001");
  EXPECT_EQ(hexOf(makeSequenceIV(258)), "00000000000000000000000000000102");
  EXPECT_EQ(hexOf(makeSequenceIV(0xFFFFFFFF)), "000000000000000000000000ffffffff");
  const EncryptConfig a, b{};
  // The second argument differs and the IV does not: with default settings it has no influence
  // here.
  EXPECT_EQ(getSampleAESIV(a, 1), getSampleAESIV(b, 2));
  EXPECT_EQ(getMethodName(0), "");
  EXPECT_EQ(getMethodName(1), "aes");
  EXPECT_EQ(getMethodName(2), "cenc");
  EXPECT_EQ(getMethodName(3), "cbcs");
}

TEST(Aes128Encrypt, KeyIdIsTheStandardMd5OfIdAndIndex) {
  EncryptConfig config;
  config.resourceId = "chan1";
  TempDir dir;
  // With -r the digest comes before the file name, so the first 32 characters are the MD5 in hex.
  // The hashed text is the resource id, an underscore and the index.
  const std::string expected = toolOutput({"openssl", "md5", "-r", dir.write("text", "chan1_2")});
  EXPECT_EQ(hexOf(config.makeKeyId(2)), expected.substr(0, 32));
  EXPECT_EQ(config.makeKeyId(2), config.makeKeyId(2));
  EXPECT_NE(config.makeKeyId(2), config.makeKeyId(3));
}

TEST(Aes128Encrypt, KeyUrlReplacesEveryPlaceholderWithTheIdEncoded) {
  struct Case {
    const char* id;
    const char* templ;
    uint32_t index;
    const char* url;
  };
  // The id goes in percent-encoded, so a slash in it cannot add a path segment, and a %2F already
  // in it becomes %252F.
  const Case cases[] = {
      {"chan1", "/keys/${id}/${sequence}.key", 42, "/keys/chan1/42.key"},
      {"chan1", "http://k/${id}/${id}?s=${sequence}&t=${sequence}", 7, "http://k/chan1/chan1?s=7&t=7"},
      {"chan1", "http://k/fixed.key", 7, "http://k/fixed.key"},
      {"chan1", "", 7, ""},
      {"a-b.c_d~e", "/${id}", 0, "/a-b.c_d~e"},
      {"x/../y?z#w", "/${id}/k", 1, "/x%2F..%2Fy%3Fz%23w/k"},
      {"x%2F..", "/${id}", 1, "/x%252F.."},
      {"${sequence}", "/${id}/${sequence}", 5, "/%24%7Bsequence%7D/5"},  // the id is no placeholder
      {"caf\xC3\xA9 1", "/${id}", 1, "/caf%C3%A9%201"},
  };
  for (const Case& c : cases) {
    EncryptConfig config;
    config.resourceId = c.id;
    EXPECT_EQ(config.makeKeyUrl(c.templ, c.index), c.url) << c.id << " " << c.templ;
  }
}

// The two escapes differ only in what they let through: percentEncode the unreserved
// characters alone, encodeQueryValue every visible ASCII byte a query value may hold as it
// is (so escapes a player sent stay escapes).
TEST(Aes128Encrypt, EachEscapeLetsThroughItsOwnBytesAndEncodesTheRestAsUpperCaseHex) {
  struct Case {
    std::string text;
    const char* percent;
    const char* query;
  };
  // The explicit length 4 keeps the leading NUL in the string. Bytes outside ASCII are escaped one
  // by one: C3 A9 gives %C3%A9.
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"!$'()*+,;=", "%21%24%27%28%29%2A%2B%2C%3B%3D", "!$'()*+,;="},
      {"/?:@%", "%2F%3F%3A%40%25", "/?:@%"},
      {"a%2Fb", "a%252Fb", "a%2Fb"},
      {R"("#&<>\^`{|})", "%22%23%26%3C%3E%5C%5E%60%7B%7C%7D", "%22%23%26%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\0\x1f \x7f", 4), "%00%1F%20%7F", "%00%1F%20%7F"},
      {"caf\xC3\xA9\xFF", "caf%C3%A9%FF", "caf%C3%A9%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentEncode(c.text), c.percent) << c.text;
    EXPECT_EQ(encodeQueryValue(c.text), c.query) << c.text;
  }
}

}  // namespace
}  // namespace edgecast::encrypting
