// libFuzzer target for the MPEG-TS library: every 188-byte packet of the input is read
// (payload, PCR, the PES header of a unit start, its timestamps unwrapped), and what is
// read is written again and must read back the same: the PES header, a section made of a
// payload (its CRC checks to 0) and the packets of a payload unit carrying the PCR.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ts/packet.h"
#include "ts/pes.h"
#include "ts/psi.h"

namespace {

void checkPes(std::span<const uint8_t> payload, ts::TimestampUnwrapper& unwrapper) {
  const auto header = ts::readPesHeader(payload);
  if (!header) return;
  if (header->headerSize > payload.size()) __builtin_trap();
  if (header->dts && !header->pts) __builtin_trap();
  if (header->pts) {
    if (*header->pts >= (uint64_t{1} << 33)) __builtin_trap();
    unwrapper.unwrap(*header->pts);
  }
  // Written again with the same timestamps, the header reads back with them.
  uint8_t out[ts::kMaxPesHeaderSize];
  const size_t size = ts::writePesHeader(out, 0xE0, header->pts, header->dts, 100);
  if (size > sizeof(out)) __builtin_trap();
  const auto again = ts::readPesHeader(std::span<const uint8_t>(out, size));
  if (!again || again->pts != header->pts || again->headerSize != size) __builtin_trap();
  if (header->dts && header->dts != header->pts && again->dts != header->dts) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  ts::TimestampUnwrapper unwrapper;
  ts::ContinuityCounters counters;
  for (size_t at = 0; at + ts::kPacketSize <= size; at += ts::kPacketSize) {
    const ts::PacketSpan packet(bytes + at, ts::kPacketSize);
    const std::span<const uint8_t> payload = ts::packetPayload(packet);
    if (!payload.empty() && (payload.data() < bytes + at || payload.data() + payload.size() > bytes + at + ts::kPacketSize)) {
      __builtin_trap();
    }
    const std::optional<ts::Pcr> pcr = ts::readPcr(packet);
    if (pcr && (pcr->base >= (uint64_t{1} << 33) || pcr->extension >= 512)) __builtin_trap();
    if (ts::payloadUnitStart(packet.data())) checkPes(payload, unwrapper);

    if (payload.empty()) continue;
    // The payload as the body of a section: made whole, it checks to 0.
    if (const auto section = ts::makeSection(0x02, ts::packetPid(packet.data()), 1, payload)) {
      if (ts::crc32Mpeg2(*section) != 0) __builtin_trap();
      std::vector<uint8_t> out;
      ts::writeSection(out, ts::packetPid(packet.data()), counters, *section);
      if (out.empty() || out.size() % ts::kPacketSize != 0) __builtin_trap();
    }
    // The payload as a unit with the packet's PCR: its first packet gives the PCR back.
    std::vector<uint8_t> unit;
    const std::span<const uint8_t> pieces[] = {payload};
    ts::writePayloadUnit(unit, 0x100, counters, pieces, pcr, bytes[at] % 2 == 0);
    if (unit.empty() || unit.size() % ts::kPacketSize != 0) __builtin_trap();
    for (size_t p = 0; p < unit.size(); p += ts::kPacketSize) {
      if (unit[p] != ts::kSyncByte) __builtin_trap();
    }
    const auto pcrAgain = ts::readPcr(ts::PacketSpan(unit.data(), ts::kPacketSize));
    if (pcr.has_value() != pcrAgain.has_value() || (pcr && pcrAgain->ticks27MHz() != pcr->ticks27MHz())) {
      __builtin_trap();
    }
  }
  return 0;
}
