#pragma once
// Bounded big-endian readers over a byte span. A read past the end fails and
// leaves the reader failed; it never touches bytes outside the span.

#include <cstddef>
#include <cstdint>
#include <span>

namespace mp4 {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> data) : data(data) {}

  size_t position() const { return pos; }
  size_t remaining() const { return data.size() - pos; }
  size_t size() const { return data.size(); }
  bool failed() const { return fail; }
  bool ok() const { return !fail; }
  std::span<const uint8_t> rest() const { return data.subspan(pos); }

  bool has(size_t n) const { return !fail && remaining() >= n; }

  bool skip(size_t n) {
    if (!has(n)) return setFailed();
    pos += n;
    return true;
  }

  bool bytes(size_t n, std::span<const uint8_t>& out) {
    if (!has(n)) return setFailed();
    out = data.subspan(pos, n);
    pos += n;
    return true;
  }

  bool u8(uint8_t& v) { return readBE(1, v); }
  bool u16(uint16_t& v) { return readBE(2, v); }
  bool u24(uint32_t& v) { return readBE(3, v); }
  bool u32(uint32_t& v) { return readBE(4, v); }
  bool u64(uint64_t& v) { return readBE(8, v); }
  // A 32-bit or a 64-bit field, as full-box version 0 or 1 lays it out.
  bool uVersioned(bool wide, uint64_t& v) {
    if (wide) return u64(v);
    uint32_t narrow = 0;
    bool good = u32(narrow);
    v = narrow;
    return good;
  }

  // Helpers for the common case where a failed read yields 0.
  uint8_t u8() { uint8_t v = 0; u8(v); return v; }
  uint16_t u16() { uint16_t v = 0; u16(v); return v; }
  uint32_t u24() { uint32_t v = 0; u24(v); return v; }
  uint32_t u32() { uint32_t v = 0; u32(v); return v; }
  uint64_t u64() { uint64_t v = 0; u64(v); return v; }

 private:
  template <typename T>
  bool readBE(size_t n, T& v) {
    if (!has(n)) {
      setFailed();
      v = 0;
      return false;
    }
    T r = 0;
    for (size_t i = 0; i < n; ++i) r = static_cast<T>((r << 8) | data[pos + i]);
    v = r;
    pos += n;
    return true;
  }
  bool setFailed() {
    fail = true;
    return false;
  }

  std::span<const uint8_t> data;
  size_t pos = 0;
  bool fail = false;
};

// Most-significant-bit-first reader for bit fields (audio configurations).
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data(data) {}

  size_t bitsLeft() const { return data.size() * 8 - bit; }
  size_t bitPosition() const { return bit; }
  bool failed() const { return fail; }

  // Reads up to 32 bits; past the end it fails and returns 0.
  uint32_t read(unsigned count) {
    if (count > 32 || bitsLeft() < count) {
      fail = true;
      bit = data.size() * 8;
      return 0;
    }
    uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i, ++bit) {
      v = (v << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    return v;
  }
  void skip(size_t count) {
    if (bitsLeft() < count) {
      fail = true;
      bit = data.size() * 8;
    } else {
      bit += count;
    }
  }
  void alignTo(size_t startBit) {
    size_t rel = bit - startBit;
    if (rel % 8) skip(8 - rel % 8);
  }

 private:
  std::span<const uint8_t> data;
  size_t bit = 0;
  bool fail = false;
};

}  // namespace mp4
