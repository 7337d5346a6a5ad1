/*
 * Pads and encrypts whole buffers, and derives the IVs, key ids and key URLs that encrypted
 * outputs need from sequences, track numbers and resource settings. Both AES128Encryptor overloads
 * go through one template, so char and uint8_t buffers get the same bytes. The two escaping
 * functions share one loop and differ only in the test that says which bytes pass. No state is
 * kept between calls, so they may come in any order.
 */
#include "edgecast/src/encrypting/aes128_encrypt.h"

#include <boost/algorithm/string/replace.hpp>
#include <span>
#include <string_view>

#include "common/md5.h"
#include "crypto/aes.h"

namespace edgecast::encrypting {

namespace {

// The SAMPLE-AES IV: any constant serves, as long as the segments and the playlists agree.
constexpr Block kSampleAesIv = {0x3a, 0x6d, 0x1f, 0x90, 0x52, 0xc4, 0x0b, 0xe7,
                                0x88, 0x21, 0x5e, 0xa3, 0x74, 0x19, 0xd6, 0x4f};

template <typename Byte>
bool encryptRegion(std::vector<Byte>& buffer, size_t offset, const Block& key, const Block& iv) {
  // An offset past the end would make the subtraction below wrap; clamped, the region is empty and
  // becomes one block of padding.
  if (offset > buffer.size()) offset = buffer.size();
  const size_t n = buffer.size() - offset;
  // A region of 20 bytes gets 12 more, making 32; one of 32 gets a full 16, because PKCS#7 needs
  // at least one pad byte to tell the length.
  const auto pad = static_cast<uint8_t>(16 - n % 16);
  buffer.insert(buffer.end(), pad, static_cast<Byte>(pad));
  crypto::Aes128Cbc cbc(key);
  if (!cbc.ok()) return false;
  cbc.start(iv);
  // The data pointer is taken after the insert, which may have moved the buffer. n + pad is a
  // multiple of 16, as CBC requires.
  cbc.encryptBlocks(std::span(reinterpret_cast<uint8_t*>(buffer.data()) + offset, n + pad));
  return cbc.ok();
}

// Every byte for which `passes` is false as %XX (upper-case hex), the others as they are.
template <typename Passes>
std::string escapeBytes(const std::string& text, Passes passes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (passes(b)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The unsigned copy keeps the table index in 0 to 15: byte 0xC3 becomes "%C3", where a
      // negative char would index before the table.
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

}  // namespace

bool AES128Encryptor::encrypt(std::vector<char>& buffer, size_t offset) const {
  return encryptRegion(buffer, offset, key, iv);
}

bool AES128Encryptor::encrypt(std::vector<uint8_t>& buffer, size_t offset) const {
  return encryptRegion(buffer, offset, key, iv);
}

std::string getMethodName(int method) {
  switch (method) {
    case kMethodAes128: return "aes";
    case kMethodCenc: return "cenc";
    case kMethodCbcs: return "cbcs";
    default: return "";
  }
}

Block makeSequenceIV(uint32_t sequence) {
  Block iv{};
  const uint64_t value = sequence;
  // Sequence 258 (0x0102) puts 0x02 in iv[15] and 0x01 in iv[14]. The value is widened first
  // because shifting a 32-bit number by 32 or more is undefined.
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<uint8_t>(value >> (8 * i));
  return iv;
}

Block getSampleAESIV(const EncryptConfig&, uint32_t) { return kSampleAesIv; }

std::string percentEncode(const std::string& text) {
  return escapeBytes(text, [](unsigned char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
           b == '_' || b == '~';
  });
}

std::string encodeQueryValue(const std::string& text) {
  static constexpr std::string_view kUnsafe = "\"#&<>\\^`{|}";
  // '%' is not in the list, so "a%20b c" becomes "a%20b%20c" and the existing escape is not
  // encoded twice.
  return escapeBytes(text, [](unsigned char b) {
    return b > 0x20 && b < 0x7F && kUnsafe.find(static_cast<char>(b)) == std::string_view::npos;
  });
}

Block EncryptConfig::makeKeyId(uint32_t n) const {
  const auto digest = common::md5Digest(resourceId + "_" + std::to_string(n));
  Block id{};
  std::copy(digest.begin(), digest.end(), id.begin());
  return id;
}

Block EncryptConfig::sampleAesKeyId(uint32_t trackId, uint32_t keyIndex) const {
  if (keyRotation == 0) return makeKeyId(trackId);
  const auto digest = common::md5Digest(resourceId + "_" + std::to_string(trackId) + "_" + std::to_string(keyIndex));
  Block id{};
  std::copy(digest.begin(), digest.end(), id.begin());
  return id;
}

std::string EncryptConfig::makeKeyUrl(const std::string& urlTemplate, uint32_t keyIndex) const {
  std::string url = urlTemplate;
  // The id is encoded, so that a name with "/", "?", "#" or "%2F" cannot change the key
  // server's path or query (and a "${sequence}" inside it is no placeholder).
  boost::algorithm::replace_all(url, "${id}", percentEncode(resourceId));
  // For id "a/b" and index 7, "k?id=${id}&n=${sequence}" ends as "k?id=a%2Fb&n=7".
  boost::algorithm::replace_all(url, "${sequence}", std::to_string(keyIndex));
  return url;
}

}  // namespace edgecast::encrypting
