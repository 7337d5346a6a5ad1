/*
 * Turns failed OpenSSL EVP calls into a false flag or an empty result. Each cipher object owns one
 * context: the constructor loads the key, start() sets only the IV, and the data calls change the
 * caller's bytes in place through update(). The good flag is sticky, so after one failed step the
 * later ones skip OpenSSL and ok() stays false.
 */
#include "crypto/aes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace crypto {
namespace {

// EVP takes int lengths: longer ranges go through in pieces.
constexpr size_t kMaxPiece = INT_MAX & ~size_t{15};

bool update(EVP_CIPHER_CTX* ctx, std::span<uint8_t> data) {
  while (!data.empty()) {
    const size_t piece = data.size() < kMaxPiece ? data.size() : kMaxPiece;
    int written = 0;
    // Pieces are multiples of 16 except perhaps the last, so a CBC chain is cut only between
    // blocks.
    if (EVP_CipherUpdate(ctx, data.data(), &written, data.data(), static_cast<int>(piece)) != 1 ||
        static_cast<size_t>(written) != piece) {
      return false;
    }
    data = data.subspan(piece);
  }
  return true;
}

}  // namespace

Aes128Ctr::Aes128Ctr(const Block& key) : ctx(EVP_CIPHER_CTX_new()), good(ctx != nullptr) {
  good = good && EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), nullptr) == 1;
}

Aes128Ctr::~Aes128Ctr() { EVP_CIPHER_CTX_free(ctx); }

void Aes128Ctr::start(const Block& iv) {
  good = good && EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) == 1;
}

void Aes128Ctr::apply(std::span<uint8_t> data) { good = good && update(ctx, data); }

Aes128Cbc::Aes128Cbc(const Block& key, bool decrypt) : ctx(EVP_CIPHER_CTX_new()), good(ctx != nullptr) {
  good = good && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), nullptr, decrypt ? 0 : 1) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

Aes128Cbc::~Aes128Cbc() { EVP_CIPHER_CTX_free(ctx); }

void Aes128Cbc::start(const Block& iv) {
  // The -1 keeps the direction chosen in the constructor, and the null cipher and key keep the key
  // schedule.
  good = good && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1) == 1;
}

void Aes128Cbc::encryptBlocks(std::span<uint8_t> data) {
  // The size is checked before any byte changes: 20 bytes leave a remainder of 4, so the data
  // stays as it was.
  good = good && data.size() % 16 == 0 && update(ctx, data);
}

Bytes aes256CbcEncrypt(std::span<const uint8_t> input, std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  if (key.size() != 32 || iv.size() != 16 || input.size() > kMaxPiece) return {};
  // Padding adds 1 to 16 bytes: 20 bytes of input get a 36-byte buffer, which the resize below
  // trims to the 32 written.
  Bytes out(input.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int body = 0;
  int tail = 0;
  const bool good = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &body, input.data(), static_cast<int>(input.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out.data() + body, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!good) return {};
  out.resize(static_cast<size_t>(body + tail));
  return out;
}

Bytes sha1(std::span<const uint8_t> input) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) return {};
  digest.resize(size);
  return digest;
}

bool randomBytes(std::span<uint8_t> out) {
  return out.size() <= INT_MAX && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace crypto
