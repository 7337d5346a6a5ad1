/*
 * Checks the hash and the ciphers against fixed vectors and the openssl command line tool, with
 * hex() and block() turning text into inputs. The cipher tests also pin down how state carries
 * over: keystream and chain continue between calls, start() begins afresh, and a bad size leaves
 * the object failed.
 */
#include "crypto/aes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace crypto {
namespace {

Bytes hex(const std::string& text) {
  Bytes out;
  // Takes two digits at a time, so an odd last digit is dropped; stoi throws on a pair such as zz.
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

Block block(const std::string& text) {
  const Bytes b = hex(text);
  Block out{};
  // The copy has no bound of its own, so the text must hold at most 32 digits; a shorter one
  // leaves zeros at the end.
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Crypto, Sha1MatchesTheStandardVectors) {
  EXPECT_EQ(sha1({}), hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
  EXPECT_EQ(sha1(ascii("abc")), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  EXPECT_EQ(sha1(ascii("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            hex("84983e441c3bd26ebaae4aa1f95129e5e54670f1"));
}

TEST(Crypto, Aes256CbcPadsAndMatchesSp800_38a) {
  const Bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes out = aes256CbcEncrypt(hex("6bc1bee22e409f96e93d7e117393172a"), key, iv);
  // An ASSERT, since the next line reads 16 bytes from the result and must not run on an empty
  // one.
  ASSERT_EQ(out.size(), 32u);  // a whole block of padding after 16 bytes
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6"));
  EXPECT_EQ(aes256CbcEncrypt({}, key, iv).size(), 16u);
  EXPECT_EQ(aes256CbcEncrypt(Bytes(20, 1), key, iv).size(), 32u);
  // Wrong key or IV sizes are refused, not read past.
  EXPECT_TRUE(aes256CbcEncrypt(Bytes(4), Bytes(16), iv).empty());
  EXPECT_TRUE(aes256CbcEncrypt(Bytes(4), key, Bytes(8)).empty());
}

TEST(Crypto, Aes256CbcAgreesWithOpensslEnc) {
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes iv = hex("0f0e0d0c0b0a09080706050403020100");
  const ::testsupport::TempDir dir;
  const std::string file = dir.file("input");
  // Lengths around the block edges: 15 gets one byte of padding, 16 a whole block, and 199 gets 9
  // to reach 208.
  for (size_t size : {0u, 15u, 16u, 20u, 199u}) {
    SCOPED_TRACE(size);
    Bytes input(size);
    for (size_t i = 0; i < size; ++i) input[i] = static_cast<uint8_t>(i * 7 + 3);
    ::testsupport::writeBytes(file, input);
    const auto openssl = ::testsupport::runTool({"openssl", "enc", "-aes-256-cbc", "-K",
                                                 "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                                                 "-iv", "0f0e0d0c0b0a09080706050403020100", "-in", file});
    ASSERT_EQ(openssl.exitCode, 0);
    EXPECT_EQ(aes256CbcEncrypt(input, key, iv), Bytes(openssl.out.begin(), openssl.out.end()));
  }
}

TEST(Crypto, Aes128CtrRunsOnAcrossCallsAndWrapsTheCounter) {
  const Block key = block("2b7e151628aed2a6abf7158809cf4f3c");
  Aes128Ctr ctr(key);
  Bytes data = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  ctr.start(block("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  ctr.apply(std::span(data).subspan(0, 5));  // split inside a block
  ctr.apply(std::span(data).subspan(5));
  ASSERT_TRUE(ctr.ok());
  EXPECT_EQ(data, hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"));

  // All-0xFF counter: the second block uses counter 0.
  Bytes wrapped(32, 0);
  ctr.start(block("ffffffffffffffffffffffffffffffff"));
  ctr.apply(wrapped);
  Bytes zeroCounter(16, 0);
  // Starting again at a zero counter gives the keystream that the wrapped run must reach in its
  // second block. Both buffers hold zeros, so the output is the bare keystream.
  ctr.start(Block{});
  ctr.apply(zeroCounter);
  EXPECT_EQ(Bytes(wrapped.begin() + 16, wrapped.end()), zeroCounter);
}

TEST(Crypto, Aes128CbcChainsOverCallsAndDecrypts) {
  const Block key = block("2b7e151628aed2a6abf7158809cf4f3c");
  const Block iv = block("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  Bytes data = plain;
  Aes128Cbc cbc(key);
  cbc.start(iv);
  cbc.encryptBlocks(std::span(data).subspan(0, 16));
  cbc.encryptBlocks(std::span(data).subspan(16));
  ASSERT_TRUE(cbc.ok());
  EXPECT_EQ(data, hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"));
  // Decryption needs an object of its own, because start() keeps the direction the constructor
  // set.
  Aes128Cbc back(key, true);
  back.start(iv);
  back.encryptBlocks(data);
  EXPECT_EQ(data, plain);
  Bytes partial(20);
  // 20 is no multiple of 16, so an object that was good until now fails.
  cbc.encryptBlocks(partial);
  EXPECT_FALSE(cbc.ok());
}

TEST(Crypto, RandomBytesDiffer) {
  Block a{}, b{};
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  // Both blocks start as zeros, so calls that reported success without filling them would leave
  // them equal.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace crypto
