// libFuzzer target for the program tables reader: the input is a piece of a transport
// stream. The PAT and PMT to put ahead of it are whole packets; put ahead, the piece opens
// with them and needs none more; the streams are read only where the tables were found.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ts/packet.h"
#include "ts/program_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::span<const uint8_t> segment(bytes, size);
  const auto ahead = ts::programTablesAhead(segment);
  const auto streams = ts::readProgramStreams(segment);
  if (streams && !ahead) __builtin_trap();
  if (!ahead) return 0;
  if (ahead->size() % ts::kPacketSize != 0) __builtin_trap();
  for (size_t at = 0; at < ahead->size(); at += ts::kPacketSize) {
    if ((*ahead)[at] != ts::kSyncByte) __builtin_trap();
  }
  if (ahead->empty()) return 0;
  std::vector<uint8_t> opened(*ahead);
  opened.insert(opened.end(), segment.begin(), segment.end());
  const auto again = ts::programTablesAhead(opened);
  if (!again || !again->empty()) __builtin_trap();
  return 0;
}
