/*
 * Steps through the boxes of one nesting level, checks every header and hands out views into the
 * caller's bytes. next() moves a position forward and reports offsets counted from the outermost
 * span, children() turns a returned box into a reader one level down, and find() loops over
 * next(). The first error ends the reader that met it; a child reader holds its own error, so a
 * caller has to ask both.
 */
#include "mp4/box_reader.h"

#include "mp4/byte_reader.h"

namespace mp4 {

std::string fourccToString(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    if (c == '\0') break;
    text.push_back(c);
  }
  return text;
}

std::string fourccPrintable(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned char c = static_cast<unsigned char>((code >> shift) & 0xFF);
    text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
  }
  return text;
}

BoxReader::BoxReader(std::span<const uint8_t> data, uint64_t baseOffset, unsigned depth)
    : data(data), base(baseOffset), level(depth) {
  if (depth > kMaxDepth) {
    err = makeError(ErrorCode::TooDeep, "boxes nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
}

std::optional<Box> BoxReader::next() {
  if (err || pos >= data.size()) return std::nullopt;
  const uint64_t at = base + pos;
  auto fail = [&](ErrorCode code, const std::string& what) -> std::optional<Box> {
    err = makeError(code, what + " at offset " + std::to_string(at));
    return std::nullopt;
  };
  ByteReader r(data.subspan(pos));
  uint32_t size32 = 0;
  uint32_t type = 0;
  if (!r.u32(size32) || !r.u32(type)) return fail(ErrorCode::Truncated, "box header cut short");
  Box box;
  box.type = type;
  box.offset = at;
  box.depth = level;
  uint64_t size = size32;
  const size_t available = data.size() - pos;
  if (size32 == 1) {
    if (!r.u64(size)) return fail(ErrorCode::Truncated, "'" + fourccPrintable(type) + "': 64-bit size cut short");
    box.largeSize = true;
  } else if (size32 == 0) {
    size = available;
    box.toEnd = true;
  }
  // The 16-byte user type counts as header, so headerSize becomes 24, or 32 with a 64-bit size.
  if (type == fourcc("uuid") && !r.skip(16)) {
    return fail(ErrorCode::Truncated, "'uuid': user type cut short");
  }
  box.headerSize = r.position();
  // Catches size fields 2 to 7 too. An accepted box is thus at least 8 bytes long, so pos moves
  // forward on every success and a loop over next() ends.
  if (size < box.headerSize) {
    return fail(ErrorCode::Corrupt, "'" + fourccPrintable(type) + "': size " + std::to_string(size) +
                                        " is smaller than its header");
  }
  // Compared in 64 bits before the casts below, which therefore lose nothing.
  if (size > available) {
    return fail(ErrorCode::Truncated, "'" + fourccPrintable(type) + "': size " + std::to_string(size) +
                                          " runs past its container (" + std::to_string(available) +
                                          " bytes left)");
  }
  box.bytes = data.subspan(pos, static_cast<size_t>(size));
  box.payload = box.bytes.subspan(box.headerSize);
  pos += static_cast<size_t>(size);
  return box;
}

BoxReader BoxReader::children(const Box& box, size_t skip) const {
  BoxReader reader;
  reader.level = box.depth + 1;
  // Keeps child offsets absolute: a box at offset 100 with an 8-byte header and skip 4 gives its
  // children base 112.
  reader.base = box.offset + box.headerSize + skip;
  if (reader.level > kMaxDepth) {
    reader.err = makeError(ErrorCode::TooDeep, "'" + fourccPrintable(box.type) + "': boxes nested deeper than " +
                                                   std::to_string(kMaxDepth) + " levels");
  } else if (skip > box.payload.size()) {
    reader.err = makeError(ErrorCode::Truncated, "'" + fourccPrintable(box.type) + "': payload shorter than " +
                                                     std::to_string(skip) + " bytes");
  } else {
    reader.data = box.payload.subspan(skip);
  }
  return reader;
}

// Stops just after the match, so a second call finds the next box of that type. A miss uses up the
// reader, and only error() tells absence from damage.
std::optional<Box> BoxReader::find(uint32_t type) {
  while (auto box = next()) {
    if (box->type == type) return box;
  }
  return std::nullopt;
}

}  // namespace mp4
