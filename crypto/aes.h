#pragma once
// AES ciphers on OpenSSL EVP, for the formats that encrypt media (Common Encryption of
// MP4 fragments) and for request signing. Pure functions and small per-call objects:
// no shared state, any number of threads at once, failures as values.
//
//   crypto::Aes128Ctr ctr(key);                 // one key schedule, many samples
//   ctr.start(iv);                              // a sample's counter block
//   ctr.apply(range1); ctr.apply(range2);       // the keystream runs on across ranges
//   if (!ctr.ok()) ...
//
//   crypto::Aes128Cbc cbc(key);
//   cbc.start(iv); cbc.encryptBlocks(block);    // chain continues over calls until start()
//
//   crypto::Bytes signature = crypto::aes256CbcEncrypt(digest, key32, iv16);  // PKCS#7
//
// Keys and IVs are never copied anywhere but the cipher context, which is cleared
// when the object is destroyed.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

using EvpCipherCtx = struct evp_cipher_ctx_st;

namespace crypto {

using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, 16>;

// AES-128 in counter mode over a 16-byte big-endian counter block (NIST SP 800-38A).
class Aes128Ctr {
 public:
  explicit Aes128Ctr(const Block& key);
  ~Aes128Ctr();
  Aes128Ctr(const Aes128Ctr&) = delete;
  Aes128Ctr& operator=(const Aes128Ctr&) = delete;

  // Starts a new keystream at counter block `iv`.
  void start(const Block& iv);
  // XORs the keystream onto `data` in place; the keystream continues where the last
  // call stopped, also inside a block.
  void apply(std::span<uint8_t> data);
  bool ok() const { return good; }

 private:
  EvpCipherCtx* ctx;
  bool good;
};

// AES-128 in CBC mode without padding: whole blocks only.
class Aes128Cbc {
 public:
  // `decrypt` makes the object decrypt (tests and tools check encrypted output with it).
  explicit Aes128Cbc(const Block& key, bool decrypt = false);
  ~Aes128Cbc();
  Aes128Cbc(const Aes128Cbc&) = delete;
  Aes128Cbc& operator=(const Aes128Cbc&) = delete;

  // Starts a new chain from `iv`.
  void start(const Block& iv);
  // Encrypts (or decrypts) whole blocks in place; the chain continues over calls.
  // A size that is not a multiple of 16 fails the object.
  void encryptBlocks(std::span<uint8_t> data);
  bool ok() const { return good; }

 private:
  EvpCipherCtx* ctx;
  bool good;
};

// AES-256-CBC of `input` with PKCS#7 padding: the result is the input length rounded
// up to the next multiple of 16 (a whole block more when it already is one). Empty on
// failure or when the key is not 32 or the IV not 16 bytes long.
Bytes aes256CbcEncrypt(std::span<const uint8_t> input, std::span<const uint8_t> key, std::span<const uint8_t> iv);

// SHA-1 digest (FIPS 180-4) of `input`: 20 bytes, or empty on failure.
Bytes sha1(std::span<const uint8_t> input);

// Fills `out` from the operating system's random generator (OpenSSL RAND_bytes).
bool randomBytes(std::span<uint8_t> out);

}  // namespace crypto
