#pragma once
// Reads ISO base media boxes out of a byte span without copying.
//
//   mp4::BoxReader top(bytes);
//   while (auto box = top.next()) {
//     if (box->type == mp4::fourcc("moov")) { auto kids = top.children(*box); ... }
//   }
//   if (top.error()) ...   // damage stops the level; boxes read before it stay valid
//
// Every size is checked against the enclosing span before it is used: 32-bit sizes,
// 64-bit sizes (size field 1) and "to the end" (size field 0) are handled. Nesting
// is capped at BoxReader::kMaxDepth levels.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "mp4/error.h"

namespace mp4 {

constexpr uint32_t fourcc(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

// The four bytes of a code as text, unchanged; a zero byte ends the text.
std::string fourccToString(uint32_t code);
// The four bytes of a code for messages, with unprintable bytes shown as '.'.
std::string fourccPrintable(uint32_t code);

struct Box {
  uint32_t type = 0;
  uint64_t offset = 0;          // of the first header byte, from the start of the outermost span
  size_t headerSize = 0;        // 8, 16 with a 64-bit size, plus 16 for a "uuid" box
  bool largeSize = false;       // the size came from the 64-bit field
  bool toEnd = false;           // size field 0: the box runs to the end of its container
  unsigned depth = 0;           // 0 for top-level boxes
  std::span<const uint8_t> bytes;    // the whole box
  std::span<const uint8_t> payload;  // the box without its header

  uint64_t size() const { return bytes.size(); }
};

class BoxReader {
 public:
  static constexpr unsigned kMaxDepth = 24;

  BoxReader() = default;
  explicit BoxReader(std::span<const uint8_t> data, uint64_t baseOffset = 0, unsigned depth = 0);

  // The next box, or nothing at the end of the span or after damage (see error()).
  std::optional<Box> next();

  // A reader over the children of `box`, starting `skip` bytes into its payload
  // (4 for a full box header, the fixed fields of a sample entry, ...). Fails with
  // TooDeep beyond kMaxDepth and with Truncated when the payload is shorter than `skip`.
  BoxReader children(const Box& box, size_t skip = 0) const;

  // The first child of the given type, reading from the current position.
  std::optional<Box> find(uint32_t type);

  const Error& error() const { return err; }
  bool atEnd() const { return err || pos >= data.size(); }
  unsigned depth() const { return level; }
  uint64_t baseOffset() const { return base; }

 private:
  std::span<const uint8_t> data;
  uint64_t base = 0;
  size_t pos = 0;
  unsigned level = 0;
  Error err;
};

}  // namespace mp4
