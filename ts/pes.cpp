/*
 * Converts PES headers to and from bytes and extends their 33-bit timestamps to a continuous
 * signed count. The header writer and reader share one layout, with the PTS field at offset 9 and
 * the DTS at 14, each handled by the timestamp pair. TimestampUnwrapper works apart from them and
 * keeps state, so it needs one stream's values in order.
 */
#include "ts/pes.h"

namespace ts {

// The value is split into 3, 15 and 15 bits, each group followed by a marker bit of 1. With prefix
// 2, 90000 becomes 21 00 05 BF 21.
void writeTimestamp(uint8_t* out, uint8_t prefix, uint64_t value) {
  value &= kTimestampMask;
  out[0] = static_cast<uint8_t>((prefix << 4) | ((value >> 29) & 0x0E) | 0x01);
  out[1] = static_cast<uint8_t>(value >> 22);
  out[2] = static_cast<uint8_t>(((value >> 14) & 0xFE) | 0x01);
  out[3] = static_cast<uint8_t>(value >> 7);
  out[4] = static_cast<uint8_t>(((value << 1) & 0xFE) | 0x01);
}

std::optional<uint64_t> readTimestamp(const uint8_t* in) {
  if ((in[0] & 0x01) == 0 || (in[2] & 0x01) == 0 || (in[4] & 0x01) == 0) return std::nullopt;
  return (uint64_t{in[0] & 0x0Eu} << 29) | (uint64_t{in[1]} << 22) | (uint64_t{in[2] & 0xFEu} << 14) |
         (uint64_t{in[3]} << 7) | (uint64_t{in[4]} >> 1);
}

size_t writePesHeader(uint8_t* out, uint8_t streamId, std::optional<uint64_t> pts,
                      std::optional<uint64_t> dts, size_t payloadSize) {
  // Compared modulo 2^33, as they are written: values a whole wrap apart count as equal and the
  // DTS is dropped.
  const bool withDts = pts && dts && ((*dts ^ *pts) & kTimestampMask) != 0;
  const uint8_t optional = static_cast<uint8_t>(pts ? (withDts ? 10 : 5) : 0);
  out[0] = 0x00;
  out[1] = 0x00;
  out[2] = 0x01;
  out[3] = streamId;
  const size_t length = 3 + size_t{optional} + payloadSize;
  const uint16_t field = length > 0xFFFF ? 0 : static_cast<uint16_t>(length);
  out[4] = static_cast<uint8_t>(field >> 8);
  out[5] = static_cast<uint8_t>(field & 0xFF);
  out[6] = 0x84;  // '10', not scrambled, data_alignment_indicator
  out[7] = static_cast<uint8_t>(pts ? (withDts ? 0xC0 : 0x80) : 0x00);
  out[8] = optional;
  if (pts) writeTimestamp(out + 9, withDts ? 0x3 : 0x2, *pts);
  if (withDts) writeTimestamp(out + 14, 0x1, *dts);
  return 9 + size_t{optional};
}

std::optional<PesHeader> readPesHeader(std::span<const uint8_t> data) {
  if (data.size() < 6 || data[0] != 0 || data[1] != 0 || data[2] != 1) return std::nullopt;
  PesHeader h;
  h.streamId = data[3];
  h.packetLength = static_cast<uint16_t>((data[4] << 8) | data[5]);
  // program_stream_map, padding, private_stream_2, ECM, EMM, directory, DSMCC, H.222.1 E
  // have no optional header.
  switch (h.streamId) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
      h.headerSize = 6;
      return h;
    default:
      break;
  }
  if (data.size() < 9 || (data[6] & 0xC0) != 0x80) return std::nullopt;
  h.headerSize = 9 + size_t{data[8]};
  if (h.headerSize > data.size()) return std::nullopt;
  const uint8_t flags = data[7] >> 6;
  const size_t need = flags == 3 ? 10 : flags == 2 ? 5 : 0;
  // Flags 1 would mean a DTS without a PTS. As `need` fits in data[8] and headerSize in the data,
  // the timestamp reads below stay in bounds.
  if (flags == 1 || need > data[8]) return std::nullopt;
  if (flags & 2) {
    h.pts = readTimestamp(data.data() + 9);
    if (!h.pts) return std::nullopt;
  }
  if (flags == 3) {
    h.dts = readTimestamp(data.data() + 14);
    if (!h.dts) return std::nullopt;
  }
  return h;
}

// After 2^33 - 100, the value 50 gives 2^33 + 50; after 50, the value 2^33 - 100 gives -100.
int64_t TimestampUnwrapper::unwrap(uint64_t value) {
  const auto v = static_cast<int64_t>(value & kTimestampMask);
  constexpr auto wrap = static_cast<int64_t>(kTimestampWrap);
  if (!last) {
    last = v;
    return v;
  }
  // floor((last - v + 2^32) / 2^33), as an arithmetic shift
  const int64_t result = v + wrap * ((*last - v + wrap / 2) >> 33);
  // Keeps the unwrapped result rather than `v`, so that repeated wraps add up.
  last = result;
  return result;
}

}  // namespace ts
