/*
 * Builds PAT and PMT sections as byte vectors. The two table builders lay out their body
 * big-endian and hand it to one framing function, which puts the header in front and the CRC
 * behind. Input that does not fit its length field gives nullopt rather than a truncated table.
 */
#include "ts/psi.h"

#include <boost/crc.hpp>

namespace ts {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

}  // namespace

uint32_t crc32Mpeg2(std::span<const uint8_t> data) {
  boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> crc;
  crc.process_bytes(data.data(), data.size());
  return crc.checksum();
}

std::optional<std::vector<uint8_t>> makeSection(uint8_t tableId, uint16_t tableIdExtension,
                                                uint8_t version, std::span<const uint8_t> body) {
  // After section_length: extension (2), version (1), section numbers (2), body, CRC (4).
  const size_t length = 5 + body.size() + 4;
  // The limit also keeps length clear of the flag bits it is ORed with below. A PAT of one program
  // has a 4-byte body, so length 13, the field 0xB00D and 16 bytes in all.
  if (length > kMaxSectionLength) return std::nullopt;
  std::vector<uint8_t> s;
  s.reserve(3 + length);
  s.push_back(tableId);
  put16(s, static_cast<uint16_t>(0xB000 | length));  // syntax 1, '0', reserved '11'
  put16(s, tableIdExtension);
  s.push_back(static_cast<uint8_t>(0xC1 | ((version & 0x1F) << 1)));  // reserved, version, current
  s.push_back(0);  // section_number
  s.push_back(0);  // last_section_number
  s.insert(s.end(), body.begin(), body.end());
  // Taken before its own bytes are appended: it covers everything from table_id to the end of the
  // body.
  const uint32_t crc = crc32Mpeg2(s);
  put16(s, static_cast<uint16_t>(crc >> 16));
  put16(s, static_cast<uint16_t>(crc & 0xFFFF));
  return s;
}

std::optional<std::vector<uint8_t>> makePat(uint16_t transportStreamId,
                                            std::span<const ProgramEntry> programs, uint8_t version) {
  std::vector<uint8_t> body;
  body.reserve(programs.size() * 4);
  for (const ProgramEntry& p : programs) {
    put16(body, p.number);
    // PIDs have 13 bits and the three above them are reserved ones: 0x100 is written as 0xE100.
    put16(body, static_cast<uint16_t>(0xE000 | (p.pid & 0x1FFF)));
  }
  return makeSection(kPatTableId, transportStreamId, version, body);
}

std::optional<std::vector<uint8_t>> makePmt(uint16_t programNumber, uint16_t pcrPid,
                                            std::span<const StreamEntry> streams, uint8_t version,
                                            std::span<const uint8_t> programDescriptors) {
  // Descriptor lengths have ten usable bits; a larger size would run into the bits set by 0xF000.
  if (programDescriptors.size() > 0x3FF) return std::nullopt;
  std::vector<uint8_t> body;
  put16(body, static_cast<uint16_t>(0xE000 | (pcrPid & 0x1FFF)));
  put16(body, static_cast<uint16_t>(0xF000 | programDescriptors.size()));
  body.insert(body.end(), programDescriptors.begin(), programDescriptors.end());
  for (const StreamEntry& e : streams) {
    // Refusing one stream drops the whole table, so no PMT comes out with a stream missing.
    if (e.descriptors.size() > 0x3FF) return std::nullopt;
    body.push_back(e.streamType);
    put16(body, static_cast<uint16_t>(0xE000 | (e.pid & 0x1FFF)));
    put16(body, static_cast<uint16_t>(0xF000 | e.descriptors.size()));
    body.insert(body.end(), e.descriptors.begin(), e.descriptors.end());
  }
  return makeSection(kPmtTableId, programNumber, version, body);
}

}  // namespace ts
