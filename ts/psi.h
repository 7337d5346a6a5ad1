#pragma once
// Program-specific information (ISO/IEC 13818-1, 2.4.4): long-form sections with their
// CRC-32, the program association table and the program map table.
//
//   const ts::ProgramEntry programs[] = {{1, 0x100}};
//   std::vector<uint8_t> pat = *ts::makePat(1, programs);
//   ts::writeSection(out, ts::kPatPid, counters, pat);   // ts/packet.h

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ts {

constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;
// section_length is at most 1021 for the PAT and the PMT.
constexpr size_t kMaxSectionLength = 1021;

// Stream types of the PMT.
constexpr uint8_t kStreamTypeAacAdts = 0x0F;
constexpr uint8_t kStreamTypeH264 = 0x1B;
constexpr uint8_t kStreamTypeHevc = 0x24;
constexpr uint8_t kStreamTypeAc3 = 0x81;  // also used for E-AC-3

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no reflection, no final
// XOR. A whole section including its CRC checks to 0.
uint32_t crc32Mpeg2(std::span<const uint8_t> data);

// A long-form section: table_id, section_syntax_indicator 1, the table id extension,
// version, current_next 1, section 0 of 0, the body, and the CRC. Nothing when the body
// makes section_length exceed kMaxSectionLength.
std::optional<std::vector<uint8_t>> makeSection(uint8_t tableId, uint16_t tableIdExtension,
                                                uint8_t version, std::span<const uint8_t> body);

struct ProgramEntry {
  uint16_t number = 0;  // 0 names the network PID
  uint16_t pid = 0;
};

std::optional<std::vector<uint8_t>> makePat(uint16_t transportStreamId,
                                            std::span<const ProgramEntry> programs,
                                            uint8_t version = 0);

struct StreamEntry {
  uint8_t streamType = 0;
  uint16_t pid = 0;
  std::span<const uint8_t> descriptors;  // ES_info, as encoded descriptors
};

std::optional<std::vector<uint8_t>> makePmt(uint16_t programNumber, uint16_t pcrPid,
                                            std::span<const StreamEntry> streams,
                                            uint8_t version = 0,
                                            std::span<const uint8_t> programDescriptors = {});

}  // namespace ts
