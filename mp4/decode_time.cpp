/*
 * Adds a delta to the decode times in movie fragments in two passes over the same bytes. The first
 * pass walks moof, traf and tfdt, checks each time and records its place; the second rewrites the
 * recorded places and has nothing left to refuse. A span without decode times gives 0, not an
 * error.
 */
#include "mp4/decode_time.h"

#include <limits>
#include <string>
#include <vector>

#include "mp4/box_reader.h"

namespace mp4 {

namespace {

struct DecodeTime {
  size_t offset = 0;  // of the first byte of the time, from the start of the span
  size_t size = 0;    // 4 or 8
};

uint64_t readBigEndian(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  return v;
}

void writeBigEndian(std::span<uint8_t> bytes, uint64_t v) {
  for (size_t i = bytes.size(); i-- > 0; v >>= 8) bytes[i] = static_cast<uint8_t>(v & 0xFF);
}

}  // namespace

Result<size_t> shiftDecodeTimes(std::span<uint8_t> data, uint64_t delta) {
  // Every place is found and checked first, so that a refused span stays untouched.
  std::vector<DecodeTime> times;
  const std::span<const uint8_t> bytes(data.data(), data.size());
  BoxReader top(bytes);
  while (auto moof = top.next()) {
    if (moof->type != fourcc("moof")) continue;
    BoxReader trafs = top.children(*moof);
    while (auto traf = trafs.next()) {
      if (traf->type != fourcc("traf")) continue;
      BoxReader kids = trafs.children(*traf);
      while (auto tfdt = kids.next()) {
        if (tfdt->type != fourcc("tfdt")) continue;
        if (tfdt->payload.size() < 4) return makeError(ErrorCode::Truncated, "tfdt: no version");
        // Version 1 stores 64 bits; any other version is taken as 32.
        const size_t size = tfdt->payload[0] == 1 ? 8 : 4;
        if (tfdt->payload.size() < 4 + size) return makeError(ErrorCode::Truncated, "tfdt: the time is cut short");
        // The payload is a view into `data`, so the pointer distance gives a place that the
        // writable span can use. The 4 bytes passed over are version and flags.
        const size_t offset = static_cast<size_t>(tfdt->payload.data() + 4 - bytes.data());
        const uint64_t now = readBigEndian(bytes.subspan(offset, size));
        const uint64_t limit = size == 8 ? std::numeric_limits<uint64_t>::max() : std::numeric_limits<uint32_t>::max();
        // Comparing with the room left avoids a sum that could wrap. A 32-bit time of 4294967000
        // has room for 295, so 296 is refused.
        if (delta > limit - now)
          return makeError(ErrorCode::Unsupported, "tfdt: version " + std::to_string(tfdt->payload[0]) +
                                                       " cannot hold " + std::to_string(now) + " + " +
                                                       std::to_string(delta));
        times.push_back({offset, size});
      }
      if (kids.error()) return kids.error();
    }
    if (trafs.error()) return trafs.error();
  }
  if (top.error()) return top.error();
  for (const DecodeTime& t : times) {
    const std::span<uint8_t> field = data.subspan(t.offset, t.size);
    writeBigEndian(field, readBigEndian(field) + delta);
  }
  return times.size();
}

}  // namespace mp4
