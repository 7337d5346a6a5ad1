// The in-process reference of cenc.sh: AES-128 (CTR or CBC with PKCS#7 padding) through
// OpenSSL's EVP interface over the bytes of a file, `count` times, into an output buffer
// made once; prints the seconds per pass. What `openssl enc` does without its process
// start and file input and output.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <file> ctr|cbc <count>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
  const bool ctr = std::string(argv[2]) == "ctr";
  const int count = std::atoi(argv[3]);
  const unsigned char key[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
  const unsigned char iv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  std::vector<unsigned char> out(data.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  size_t written = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    int length = 0;
    int last = 0;
    if (EVP_EncryptInit_ex(context, ctr ? EVP_aes_128_ctr() : EVP_aes_128_cbc(), nullptr, key, iv) != 1 ||
        EVP_EncryptUpdate(context, out.data(), &length, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(context, out.data() + length, &last) != 1) {
      std::fprintf(stderr, "encryption failed\n");
      return 1;
    }
    written += static_cast<size_t>(length + last);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EVP_CIPHER_CTX_free(context);
  std::printf("%.9f %zu\n", took.count() / count, written / static_cast<size_t>(count));
  return 0;
}
