#include "ts/program_tables.h"

#include "ts/packet.h"
#include "ts/psi.h"

namespace ts {

namespace {

// One section as it lies in the stream: its bytes and the packets that carry them.
struct FoundSection {
  std::vector<uint8_t> bytes;
  std::vector<size_t> packets;
};

const uint8_t* packetAt(std::span<const uint8_t> stream, size_t index) { return stream.data() + index * kPacketSize; }

// The first complete section with `tableId` and a good CRC on `pid`.
std::optional<FoundSection> findSection(std::span<const uint8_t> stream, uint16_t pid, uint8_t tableId) {
  const size_t count = stream.size() / kPacketSize;
  for (size_t start = 0; start < count; ++start) {
    const uint8_t* first = packetAt(stream, start);
    if (packetPid(first) != pid || !payloadUnitStart(first)) continue;
    std::span<const uint8_t> payload = packetPayload(PacketSpan(first, kPacketSize));
    if (payload.empty() || size_t{payload[0]} + 1 >= payload.size()) continue;
    FoundSection found;
    found.packets.push_back(start);
    found.bytes.assign(payload.begin() + 1 + payload[0], payload.end());
    if (found.bytes[0] != tableId) continue;
    size_t need = 0;
    size_t next = start + 1;
    bool broken = false;
    while (true) {
      if (need == 0 && found.bytes.size() >= 3) need = 3 + (((size_t{found.bytes[1]} & 0x0F) << 8) | found.bytes[2]);
      if (need != 0 && found.bytes.size() >= need) break;
      // The section goes on in the next packet of the PID that has a payload.
      while (next < count && (packetPid(packetAt(stream, next)) != pid || !hasPayload(packetAt(stream, next)))) ++next;
      if (next == count) return std::nullopt;  // cut off by the segment's end
      const uint8_t* more = packetAt(stream, next);
      std::span<const uint8_t> piece = packetPayload(PacketSpan(more, kPacketSize));
      if (payloadUnitStart(more)) {
        // A new section starts in it: only the bytes before the pointer's target go on.
        if (piece.empty() || size_t{piece[0]} + 1 > piece.size()) {
          broken = true;
          break;
        }
        piece = piece.subspan(1, piece[0]);
      }
      found.bytes.insert(found.bytes.end(), piece.begin(), piece.end());
      found.packets.push_back(next++);
    }
    if (broken || need < 12) continue;
    found.bytes.resize(need);
    if (crc32Mpeg2(found.bytes) != 0) continue;
    return found;
  }
  return std::nullopt;
}

// The PMT PID of the PAT's first program (number 0 names the network PID).
std::optional<uint16_t> firstProgramPid(const std::vector<uint8_t>& pat) {
  for (size_t at = 8; at + 4 + 4 <= pat.size(); at += 4) {
    const uint16_t number = static_cast<uint16_t>((pat[at] << 8) | pat[at + 1]);
    if (number != 0) return static_cast<uint16_t>(((pat[at + 2] & 0x1F) << 8) | pat[at + 3]);
  }
  return std::nullopt;
}

// Copies of the section's packets, numbered so that the first packet of the PID in the
// stream follows the last copy without a break.
void appendCopies(std::span<const uint8_t> stream, uint16_t pid, const FoundSection& section,
                  std::vector<uint8_t>& out) {
  size_t firstOfPid = 0;
  while (packetPid(packetAt(stream, firstOfPid)) != pid) ++firstOfPid;  // the section's own packets are of it
  const uint8_t* first = packetAt(stream, firstOfPid);
  // A packet without payload repeats the counter of the packet before it.
  const unsigned following = continuityCounter(first) + (hasPayload(first) ? 0u : 1u);
  unsigned counter = following - static_cast<unsigned>(section.packets.size());
  for (size_t index : section.packets) {
    const size_t at = out.size();
    const uint8_t* packet = packetAt(stream, index);
    out.insert(out.end(), packet, packet + kPacketSize);
    out[at + 3] = static_cast<uint8_t>((out[at + 3] & 0xF0) | (counter++ & 0x0F));
  }
}

bool contiguousFrom(const std::vector<size_t>& packets, size_t first) {
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i] != first + i) return false;
  }
  return true;
}

bool wholePackets(std::span<const uint8_t> segment) {
  if (segment.empty() || segment.size() % kPacketSize != 0) return false;
  for (size_t at = 0; at < segment.size(); at += kPacketSize) {
    if (segment[at] != kSyncByte) return false;
  }
  return true;
}

// The first intact PAT of a segment of whole packets, and the PMT of its first program.
struct ProgramTables {
  FoundSection pat;
  uint16_t pmtPid = 0;
  FoundSection pmt;
};

std::optional<ProgramTables> findProgramTables(std::span<const uint8_t> segment) {
  if (!wholePackets(segment)) return std::nullopt;
  auto pat = findSection(segment, kPatPid, kPatTableId);
  if (!pat) return std::nullopt;
  const auto pmtPid = firstProgramPid(pat->bytes);
  if (!pmtPid) return std::nullopt;
  auto pmt = findSection(segment, *pmtPid, kPmtTableId);
  if (!pmt) return std::nullopt;
  return ProgramTables{std::move(*pat), *pmtPid, std::move(*pmt)};
}

}  // namespace

std::optional<std::vector<uint8_t>> programTablesAhead(std::span<const uint8_t> segment) {
  const auto tables = findProgramTables(segment);
  if (!tables) return std::nullopt;
  const auto& [pat, pmtPid, pmt] = *tables;
  std::vector<uint8_t> ahead;
  if (contiguousFrom(pat.packets, 0) && contiguousFrom(pmt.packets, pat.packets.size())) return ahead;
  appendCopies(segment, kPatPid, pat, ahead);
  appendCopies(segment, pmtPid, pmt, ahead);
  return ahead;
}

std::optional<std::vector<ProgramStream>> readProgramStreams(std::span<const uint8_t> segment) {
  const auto tables = findProgramTables(segment);
  if (!tables) return std::nullopt;
  const std::vector<uint8_t>& t = tables->pmt.bytes;
  const size_t end = t.size() - 4;  // the CRC
  size_t at = 12 + (((size_t{t[10]} & 0x0F) << 8) | t[11]);
  std::vector<ProgramStream> streams;
  while (at + 5 <= end) {
    ProgramStream stream;
    stream.streamType = t[at];
    stream.pid = static_cast<uint16_t>(((t[at + 1] & 0x1F) << 8) | t[at + 2]);
    const size_t infoEnd = at + 5 + (((size_t{t[at + 3]} & 0x0F) << 8) | t[at + 4]);
    if (infoEnd > end) return std::nullopt;
    for (size_t d = at + 5; d + 2 <= infoEnd; d += 2 + size_t{t[d + 1]}) stream.descriptorTags.push_back(t[d]);
    streams.push_back(std::move(stream));
    at = infoEnd;
  }
  return streams;
}

}  // namespace ts
