/*
 * Assembles MP4 test input from the inside out: the integer helpers emit big-endian bytes, cat
 * joins them, and box puts a size and type in front of a finished payload. The named helpers
 * combine these into headers, sample entries and a whole track whose sample tables are empty.
 * Fields and lengths are not checked against one another, so tests can also put together damaged
 * boxes from the same pieces.
 */
#pragma once
// Test helper: builds MP4 boxes byte by byte.
//
//   Bytes moov = box("moov", {box("mvhd", fullBox(0, 0, u32(0), u32(0), u32(1000), u32(0)))});

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace mp4::test {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
template <typename... T>
Bytes cat(const Bytes& first, const T&... rest) {
  // The braces select the initializer_list overload; a plain cat(first, rest...) would call this
  // template again without end.
  return cat({first, rest...});
}

inline Bytes u8(uint32_t v) { return {static_cast<uint8_t>(v)}; }
inline Bytes u16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes u24(uint32_t v) { return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline Bytes u64(uint64_t v) { return cat(u32(static_cast<uint32_t>(v >> 32)), u32(static_cast<uint32_t>(v))); }
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes zeros(size_t n) { return Bytes(n, 0); }

// The size counts the 8 header bytes, so a payload of 3 bytes gives 11. The type must have exactly
// four characters, because text() writes whatever length it gets and the size assumes four.
inline Bytes box(const std::string& type, const Bytes& payload) {
  return cat(u32(static_cast<uint32_t>(8 + payload.size())), text(type), payload);
}
inline Bytes box(const std::string& type, std::initializer_list<Bytes> children) { return box(type, cat(children)); }
// A box with a 64-bit size field.
inline Bytes largeBox(const std::string& type, const Bytes& payload) {
  // A 32-bit size of 1 announces that the real size follows the type as 64 bits. The header is
  // then 16 bytes, so a payload of 4 gives a size of 20.
  return cat(u32(1), text(type), u64(16 + payload.size()), payload);
}
// The version takes the top byte and the flags the lower 24 bits: version 1 with flags 0x201 gives
// 0x01000201.
inline Bytes fullBox(uint8_t version, uint32_t flags) { return u32((uint32_t{version} << 24) | (flags & 0xFFFFFF)); }

inline Bytes ftyp(const std::string& brand, uint32_t minor) { return box("ftyp", cat(text(brand), u32(minor), text("isom"))); }
inline Bytes mvhd(uint32_t timescale, uint32_t duration) {
  return box("mvhd", cat(fullBox(0, 0), u32(0), u32(0), u32(timescale), u32(duration), zeros(80)));
}
inline Bytes tkhd(uint32_t flags, uint32_t trackId, uint32_t duration, uint32_t width, uint32_t height) {
  return box("tkhd", cat(fullBox(0, flags), u32(0), u32(0), u32(trackId), u32(0), u32(duration), zeros(52),
                         u32(width), u32(height)));
}
inline Bytes mdhd(uint32_t timescale, uint32_t duration, uint16_t language) {
  return box("mdhd", cat(fullBox(0, 0), u32(0), u32(0), u32(timescale), u32(duration), u16(language), u16(0)));
}
inline Bytes hdlr(const std::string& handler) {
  return box("hdlr", cat(fullBox(0, 0), u32(0), text(handler), zeros(12), text("h"), u8(0)));
}
inline Bytes stsd(std::initializer_list<Bytes> entries) {
  return box("stsd", cat(fullBox(0, 0), u32(static_cast<uint32_t>(entries.size())), cat(entries)));
}
inline Bytes visualEntry(const std::string& format, uint16_t width, uint16_t height, const Bytes& children) {
  // The fixed fields add up to 78 bytes; a reader has to skip that many to reach the children.
  return box(format, cat(zeros(6), u16(1), zeros(16), u16(width), u16(height), u32(0x00480000), u32(0x00480000),
                         u32(0), u16(1), zeros(32), u16(24), u16(0xFFFF), children));
}
inline Bytes audioEntry(const std::string& format, uint16_t channels, uint32_t rate, const Bytes& children) {
  // The fixed fields take 28 bytes here. The rate is 16.16 fixed point, so it must stay below
  // 65536 or the shift drops its high bits.
  return box(format, cat(zeros(6), u16(1), u16(0), u16(0), u32(0), u16(channels), u16(16), u16(0), u16(0),
                         u32(rate << 16), children));
}
// An "esds" box with an ES descriptor, its decoder configuration and specific info.
inline Bytes esds(uint8_t objectType, uint8_t streamType, const Bytes& specificInfo) {
  // Descriptor lengths are written as one byte, so the contents must stay below 128 bytes. With 2
  // bytes of specific info the nested lengths are 2, 17 and 25.
  Bytes dsi = cat(u8(0x05), u8(static_cast<uint32_t>(specificInfo.size())), specificInfo);
  Bytes dcd = cat(u8(objectType), u8((uint32_t{streamType} << 2) | 1), u24(0), u32(128000), u32(96000), dsi);
  Bytes dcdDesc = cat(u8(0x04), u8(static_cast<uint32_t>(dcd.size())), dcd);
  Bytes es = cat(u16(1), u8(0), dcdDesc, u8(0x06), u8(1), u8(2));
  return box("esds", cat(fullBox(0, 0), u8(0x03), u8(static_cast<uint32_t>(es.size())), es));
}
inline Bytes stbl(const Bytes& stsdBox) {
  // The tables have zero entries, as in a movie whose samples come in fragments; stsz needs two
  // words, the common size and the count.
  return box("stbl", {stsdBox, box("stts", cat(fullBox(0, 0), u32(0))), box("stsc", cat(fullBox(0, 0), u32(0))),
                      box("stsz", cat(fullBox(0, 0), u32(0), u32(0))), box("stco", cat(fullBox(0, 0), u32(0)))});
}
inline Bytes trak(const Bytes& tkhdBox, const Bytes& mdhdBox, const std::string& handler, const Bytes& stsdBox) {
  return box("trak", {tkhdBox, box("mdia", {mdhdBox, hdlr(handler), box("minf", {stbl(stsdBox)})})});
}
inline Bytes trex(uint32_t trackId, uint32_t duration, uint32_t size, uint32_t flags) {
  return box("trex", cat(fullBox(0, 0), u32(trackId), u32(1), u32(duration), u32(size), u32(flags)));
}

}  // namespace mp4::test
