#pragma once
// One description of a box's fields for both directions. A box type in the catalogue
// (mp4/boxes.h) has a `readWrite(BoxBuffer&)` that names its fields in order; the same
// function reads them from a payload or writes them after it, so reader and writer
// cannot drift apart.
//
//   bool MyBox::readWrite(mp4::BoxBuffer& b) {
//     b.fullHeader(version, flags).u32(trackId).versioned(version == 1, duration);
//     if (b.reading()) entries.resize(b.checkedCount(count, 8));  // count checked before allocating
//     ...
//     return b.ok();
//   }
//
// Reading never touches bytes outside the payload: a read past its end fails the
// buffer, and every later read of a failed buffer yields 0. Writing appends to a
// byte vector and never fails.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace mp4 {

class BoxBuffer {
 public:
  // Reads the fields of one payload (the box without its header).
  static BoxBuffer reader(std::span<const uint8_t> payload) {
    BoxBuffer b;
    b.in = payload;
    return b;
  }
  // Appends fields to `out`.
  static BoxBuffer writer(std::vector<uint8_t>& out) {
    BoxBuffer b;
    b.out = &out;
    b.start = out.size();
    return b;
  }

  bool reading() const { return out == nullptr; }
  bool writing() const { return out != nullptr; }
  bool ok() const { return !failed; }
  // Bytes read, or bytes written by this buffer.
  size_t position() const { return reading() ? pos : out->size() - start; }
  // Bytes of the payload not read yet (0 when writing).
  size_t remaining() const { return reading() ? in.size() - pos : 0; }

  BoxBuffer& u8(uint8_t& v) { return uint(v, 1); }
  BoxBuffer& u16(uint16_t& v) { return uint(v, 2); }
  BoxBuffer& u24(uint32_t& v) { return uint(v, 3); }
  BoxBuffer& u32(uint32_t& v) { return uint(v, 4); }
  BoxBuffer& u64(uint64_t& v) { return uint(v, 8); }
  BoxBuffer& i16(int16_t& v) { return signedInt(v); }
  BoxBuffer& i32(int32_t& v) { return signedInt(v); }
  // A 64-bit field when `wide` (full-box version 1), else a 32-bit one.
  BoxBuffer& versioned(bool wide, uint64_t& v) {
    if (wide) return u64(v);
    uint32_t narrow = static_cast<uint32_t>(v);
    u32(narrow);
    if (reading()) v = narrow;
    return *this;
  }
  // The version byte and the 24 flag bits of a full box.
  BoxBuffer& fullHeader(uint8_t& version, uint32_t& flags) {
    u8(version);
    return u24(flags);
  }
  // Bytes that are zero when written and ignored when read.
  BoxBuffer& reserved(size_t n) {
    if (reading()) {
      if (!has(n)) return fail();
      pos += n;
    } else {
      out->insert(out->end(), n, 0);
    }
    return *this;
  }
  template <size_t N>
  BoxBuffer& bytes(std::array<uint8_t, N>& v) {
    return raw(v.data(), N);
  }
  // Exactly `n` bytes; writing writes `v` as it is (its size is the caller's business).
  BoxBuffer& bytes(std::vector<uint8_t>& v, size_t n) {
    if (reading()) {
      if (!has(n)) return fail();
      v.assign(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
    } else {
      out->insert(out->end(), v.begin(), v.end());
    }
    return *this;
  }
  // Everything up to the end of the payload.
  BoxBuffer& rest(std::vector<uint8_t>& v) { return bytes(v, remaining()); }

  // A count read from the payload, checked against what is left before anything is
  // allocated for it: `count` records of `recordSize` bytes must fit. A count that
  // does not fit fails the buffer and gives 0. When writing, returns `count`.
  size_t checkedCount(uint64_t count, size_t recordSize) {
    if (writing() || failed) return writing() ? static_cast<size_t>(count) : 0;
    if (recordSize > 0 && count > remaining() / recordSize) {
      fail();
      return 0;
    }
    return static_cast<size_t>(count);
  }

  BoxBuffer& fail() {
    failed = true;
    pos = in.size();
    return *this;
  }
  // A version or form the description does not know: fails the buffer and says so,
  // so the caller can tell it from a box cut short.
  BoxBuffer& unsupported() {
    unknownForm = true;
    return fail();
  }
  bool isUnsupported() const { return unknownForm; }

 private:
  BoxBuffer() = default;

  bool has(size_t n) const { return !failed && in.size() - pos >= n; }

  template <typename T>
  BoxBuffer& uint(T& v, size_t n) {
    if (reading()) {
      if (!has(n)) {
        fail();
        v = 0;
        return *this;
      }
      T r = 0;
      for (size_t i = 0; i < n; ++i) r = static_cast<T>((r << 8) | in[pos + i]);
      v = r;
      pos += n;
    } else {
      for (size_t i = n; i-- > 0;) out->push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    }
    return *this;
  }
  template <typename S>
  BoxBuffer& signedInt(S& v) {
    using U = std::make_unsigned_t<S>;
    U u = static_cast<U>(v);
    uint(u, sizeof(U));
    v = static_cast<S>(u);
    return *this;
  }
  BoxBuffer& raw(uint8_t* p, size_t n) {
    if (reading()) {
      if (!has(n)) return fail();
      for (size_t i = 0; i < n; ++i) p[i] = in[pos + i];
      pos += n;
    } else {
      out->insert(out->end(), p, p + n);
    }
    return *this;
  }

  std::span<const uint8_t> in;
  size_t pos = 0;
  std::vector<uint8_t>* out = nullptr;
  size_t start = 0;
  bool failed = false;
  bool unknownForm = false;
};

}  // namespace mp4
