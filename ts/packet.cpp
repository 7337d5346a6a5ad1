/*
 * Reads the payload and PCR of single transport packets, and cuts payload units and sections into
 * packets appended to the caller's vector. Both writers draw one value per packet from the
 * caller's ContinuityCounters, so calls for a PID must come in stream order. writePayloadUnit
 * settles the number of packets before writing any and then pulls its bytes through a PieceCursor,
 * while writeSection grows the output packet by packet.
 */
#include "ts/packet.h"

#include <algorithm>
#include <cstring>

namespace ts {

namespace {

// The 4-byte header; adaptation field control from the two flags.
void putHeader(uint8_t* p, uint16_t pid, bool unitStart, bool adaptation, uint8_t counter) {
  p[0] = kSyncByte;
  p[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
  p[2] = static_cast<uint8_t>(pid & 0xFF);
  p[3] = static_cast<uint8_t>((adaptation ? 0x30 : 0x10) | (counter & 0x0F));
}

// The 33-bit base fills p[0] to p[3] and the top bit of p[4]; six reserved bits (0x7E) part it
// from the 9-bit extension. Base 1 with extension 299 (0x12B) gives 00 00 00 00 FF 2B.
void putPcr(uint8_t* p, const Pcr& pcr) {
  const uint64_t base = pcr.base & ((uint64_t{1} << 33) - 1);
  p[0] = static_cast<uint8_t>(base >> 25);
  p[1] = static_cast<uint8_t>(base >> 17);
  p[2] = static_cast<uint8_t>(base >> 9);
  p[3] = static_cast<uint8_t>(base >> 1);
  p[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | ((pcr.extension >> 8) & 0x01));
  p[5] = static_cast<uint8_t>(pcr.extension & 0xFF);
}

// Copies `n` bytes from the pieces, starting at piece `index`, byte `at`.
struct PieceCursor {
  std::span<const std::span<const uint8_t>> pieces;
  size_t index = 0;
  size_t at = 0;

  // `index` is not checked here: the caller must not ask for more bytes than the pieces still
  // hold.
  void copy(uint8_t* dst, size_t n) {
    while (n > 0) {
      const std::span<const uint8_t> piece = pieces[index];
      const size_t take = std::min(n, piece.size() - at);
      if (take > 0) std::memcpy(dst, piece.data() + at, take);  // empty pieces may have no data
      dst += take;
      n -= take;
      at += take;
      if (at == piece.size()) {
        ++index;
        at = 0;
      }
    }
  }
  void skipEmpty() {
    while (index < pieces.size() && at == pieces[index].size()) {
      ++index;
      at = 0;
    }
  }
};

}  // namespace

std::span<const uint8_t> packetPayload(PacketSpan packet) {
  if (!hasPayload(packet.data())) return {};
  size_t start = kHeaderSize;
  // The length byte does not count itself, hence the 1: length 7 puts the payload at 12, and 183
  // puts it at 188, which leaves none.
  if (hasAdaptationField(packet.data())) start += 1 + size_t{packet[4]};
  if (start >= kPacketSize) return {};
  return packet.subspan(start);
}

std::optional<Pcr> readPcr(PacketSpan packet) {
  const uint8_t* p = packet.data();
  // Length 7 covers the flags byte and the six PCR bytes; with length 0, p[5] would not be a flags
  // byte at all.
  if (!hasAdaptationField(p) || p[4] < 7 || (p[5] & 0x10) == 0) return std::nullopt;
  Pcr pcr;
  pcr.base = (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) |
             (uint64_t{p[9]} << 1) | (uint64_t{p[10]} >> 7);
  pcr.extension = static_cast<uint16_t>(((p[10] & 0x01) << 8) | p[11]);
  return pcr;
}

void writePayloadUnit(std::vector<uint8_t>& out, uint16_t pid, ContinuityCounters& counters,
                      std::span<const std::span<const uint8_t>> pieces, const std::optional<Pcr>& pcr,
                      bool closeCycle) {
  size_t remaining = 0;
  for (const auto& piece : pieces) remaining += piece.size();
  if (remaining == 0) return;

  const size_t first = out.size();
  size_t packets = [&] {
    // The PCR takes 8 bytes of the first packet (length, flags, 6 bytes of PCR).
    const size_t firstRoom = pcr ? kMaxPayloadSize - 8 : kMaxPayloadSize;
    if (remaining <= firstRoom) return size_t{1};
    return 1 + (remaining - firstRoom + kMaxPayloadSize - 1) / kMaxPayloadSize;
  }();
  // From counter 0, 3 packets grow by 13 to 16 and the last carries 15. At most 15 are added, so
  // 16 bytes suffice to give each packet one.
  if (closeCycle && remaining >= 16) {
    // The last packet gets counter (first + packets - 1) mod 16; make that 15.
    packets += (16 - (counters.peek(pid) + packets) % 16) % 16;
  }
  // Growing may move the buffer, so `p` is taken afterwards and the pieces must not point into
  // `out`.
  out.resize(first + packets * kPacketSize);

  PieceCursor cursor{pieces};
  uint8_t* p = out.data() + first;
  for (size_t i = 0; i < packets; ++i, p += kPacketSize) {
    const bool withPcr = i == 0 && pcr.has_value();
    const size_t fixedAdaptation = withPcr ? 8 : 0;  // bytes of adaptation field before any stuffing
    const size_t room = kMaxPayloadSize - fixedAdaptation;
    // Every packet after this one keeps at least one payload byte.
    const size_t take = std::min(room, remaining - (packets - i - 1));
    const size_t stuffing = room - take;  // only the last packet has any
    const bool adaptation = withPcr || stuffing > 0;
    putHeader(p, pid, i == 0, adaptation, counters.next(pid));
    uint8_t* at = p + kHeaderSize;
    if (adaptation) {
      // Adaptation field length counts the bytes after it: flags, PCR and stuffing.
      const size_t length = fixedAdaptation + stuffing - 1;
      at[0] = static_cast<uint8_t>(length);
      // One byte of stuffing gives length 0: the length byte alone fills the gap, without flags.
      // With two, the flags byte is the second and memset gets a count of 0.
      if (length > 0) {
        at[1] = withPcr ? 0x10 : 0x00;
        size_t used = 2;
        if (withPcr) {
          putPcr(at + 2, *pcr);
          used += 6;
        }
        std::memset(at + used, 0xFF, length + 1 - used);
      }
      at += length + 1;
    }
    cursor.skipEmpty();
    cursor.copy(at, take);
    remaining -= take;
  }
}

void writeSection(std::vector<uint8_t>& out, uint16_t pid, ContinuityCounters& counters,
                  std::span<const uint8_t> section, bool discontinuity) {
  size_t done = 0;
  bool first = true;
  // `first` lets even an empty section produce one packet.
  while (first || done < section.size()) {
    const size_t start = out.size();
    out.resize(start + kPacketSize, 0xFF);
    uint8_t* p = out.data() + start;
    const bool flagged = first && discontinuity;
    putHeader(p, pid, first, flagged, counters.next(pid));
    size_t at = kHeaderSize;
    if (flagged) {
      p[at++] = 1;     // adaptation_field_length
      p[at++] = 0x80;  // discontinuity_indicator
    }
    if (first) p[at++] = 0;  // pointer field
    // The first packet holds 183 section bytes, or 181 when flagged, and later ones 184. What the
    // section leaves over keeps the 0xFF from the resize.
    const size_t n = std::min(section.size() - done, kPacketSize - at);
    if (n > 0) std::memcpy(p + at, section.data() + done, n);
    done += n;
    first = false;
  }
}

}  // namespace ts
