#pragma once
// Packetized elementary stream headers (ISO/IEC 13818-1, 2.4.3.6) and their 33-bit
// 90 kHz timestamps.
//
//   uint8_t header[ts::kMaxPesHeaderSize];
//   size_t n = ts::writePesHeader(header, ts::kStreamIdVideo, pts, dts, frameSize);
//   auto parsed = ts::readPesHeader(payloadOfFirstPacket);   // pts/dts back

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ts {

constexpr uint64_t kTimestampWrap = uint64_t{1} << 33;
constexpr uint64_t kTimestampMask = kTimestampWrap - 1;
constexpr uint32_t kTimestampRate = 90000;

constexpr uint8_t kStreamIdPrivate1 = 0xBD;  // AC-3, E-AC-3
constexpr uint8_t kStreamIdAudio = 0xC0;
constexpr uint8_t kStreamIdVideo = 0xE0;

// Start code, stream id, length, two flag bytes, header length, PTS and DTS.
constexpr size_t kMaxPesHeaderSize = 19;

// Writes a PES header with data_alignment_indicator set into `out` (room for
// kMaxPesHeaderSize bytes) and returns its size. PTS and DTS are taken modulo 2^33; the
// DTS is written only with a PTS and when it differs from it. PES_packet_length counts
// the rest of the header and `payloadSize`, or is 0 (unbounded, for video) when that
// exceeds 0xFFFF.
size_t writePesHeader(uint8_t* out, uint8_t streamId, std::optional<uint64_t> pts,
                      std::optional<uint64_t> dts, size_t payloadSize);

// One 5-byte timestamp field: the 4-bit prefix ('0010' PTS only, '0011' PTS of a pair,
// '0001' DTS) and the 33-bit value with its marker bits.
void writeTimestamp(uint8_t* out, uint8_t prefix, uint64_t value);
// The value of a 5-byte timestamp field; nothing when a marker bit is clear.
std::optional<uint64_t> readTimestamp(const uint8_t* in);

struct PesHeader {
  uint8_t streamId = 0;
  uint16_t packetLength = 0;  // 0: unbounded
  std::optional<uint64_t> pts;
  std::optional<uint64_t> dts;
  size_t headerSize = 0;  // where the elementary stream data starts
};

// The header at the start of a PES packet (the payload of the packet that starts it);
// nothing without a start code, for a header longer than the data, or for a timestamp
// with a clear marker bit. Stream ids without the optional header (padding, private
// stream 2, ...) give no timestamps and headerSize 6.
std::optional<PesHeader> readPesHeader(std::span<const uint8_t> data);

// Follows a 33-bit timestamp across its wraps: each value becomes the value plus the
// multiple of 2^33 that brings it nearest to the previous result. The first value is
// kept as it is. Results can be negative when a stream steps back across its start.
class TimestampUnwrapper {
 public:
  int64_t unwrap(uint64_t value);
  void reset() { last.reset(); }

 private:
  std::optional<int64_t> last;
};

}  // namespace ts
