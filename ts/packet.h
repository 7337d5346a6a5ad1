#pragma once
// MPEG-2 transport stream packets (ISO/IEC 13818-1, 2.4.3): the constants, the header
// fields, the program clock reference, and the writers that cut a payload or a PSI
// section into 188-byte packets.
//
//   ts::ContinuityCounters counters;               // one per output stream, from 0
//   std::vector<uint8_t> out;
//   const std::span<const uint8_t> pieces[] = {pesHeader, frame};
//   ts::writePayloadUnit(out, 0x102, counters, pieces, ts::Pcr{dts});
//
// Pure format code: no logging; reading answers "nothing" for a packet that does not hold
// the field asked for.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ts {

constexpr size_t kPacketSize = 188;
constexpr uint8_t kSyncByte = 0x47;
constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxPayloadSize = kPacketSize - kHeaderSize;  // 184
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kNullPid = 0x1FFF;
constexpr uint16_t kPidCount = 0x2000;

using PacketSpan = std::span<const uint8_t, kPacketSize>;

inline uint16_t packetPid(const uint8_t* packet) {
  return static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
}
inline bool payloadUnitStart(const uint8_t* packet) { return (packet[1] & 0x40) != 0; }
inline bool hasAdaptationField(const uint8_t* packet) { return (packet[3] & 0x20) != 0; }
inline bool hasPayload(const uint8_t* packet) { return (packet[3] & 0x10) != 0; }
inline uint8_t continuityCounter(const uint8_t* packet) { return packet[3] & 0x0F; }

// The payload after the header and the adaptation field; empty when the packet carries
// none or its adaptation field claims more than the packet holds.
std::span<const uint8_t> packetPayload(PacketSpan packet);

// Program clock reference: a 33-bit base at 90 kHz and a 9-bit extension at 27 MHz.
struct Pcr {
  uint64_t base = 0;
  uint16_t extension = 0;

  uint64_t ticks27MHz() const { return base * 300 + extension; }
};

// The PCR of a packet whose adaptation field is long enough and has the PCR flag set.
std::optional<Pcr> readPcr(PacketSpan packet);

// Continuity counters of every PID, all starting at 0.
class ContinuityCounters {
 public:
  // The counter for the next packet with payload on `pid`; counts on modulo 16.
  uint8_t next(uint16_t pid) {
    uint8_t& c = counters[pid & 0x1FFF];
    const uint8_t value = c;
    c = static_cast<uint8_t>((c + 1) & 0x0F);
    return value;
  }
  // The counter the next packet on `pid` gets.
  uint8_t peek(uint16_t pid) const { return counters[pid & 0x1FFF]; }

 private:
  std::array<uint8_t, kPidCount> counters{};
};

// Appends the packets of one payload unit (a PES packet) on `pid`. The payload is the
// concatenation of `pieces`, read in place. The first packet has payload_unit_start set
// and, when `pcr` is given, an adaptation field with the PCR. The last packet is filled
// up by stuffing in an adaptation field (a single byte of stuffing is an adaptation field
// of length 0). No other packet has an adaptation field. An empty payload writes nothing.
//
// With `closeCycle`, the unit is spread over as many more packets as it takes for its last
// packet to carry counter 15 (the tail packets then hold stuffing and at least one payload
// byte each), so that a following stream whose counters start at 0 continues without a
// break. This needs a payload of at least 16 bytes; a shorter one is written as usual.
void writePayloadUnit(std::vector<uint8_t>& out, uint16_t pid, ContinuityCounters& counters,
                      std::span<const std::span<const uint8_t>> pieces,
                      const std::optional<Pcr>& pcr = std::nullopt, bool closeCycle = false);

// Appends the packets of one PSI section on `pid`: payload_unit_start and a pointer field
// of 0 on the first packet, the section, and 0xFF after its end. With `discontinuity`, the
// first packet carries an adaptation field with only the discontinuity_indicator set: its
// continuity counter may then break with what came before on the PID (for tables that each
// self-contained segment repeats from counter 0; never for the PCR PID).
void writeSection(std::vector<uint8_t>& out, uint16_t pid, ContinuityCounters& counters,
                  std::span<const uint8_t> section, bool discontinuity = false);

}  // namespace ts
