#pragma once
// A transport stream sent to a loopback UDP port as a live source sends it: 7 packets per
// datagram, each datagram when the program clock says (once its last packet is due), so a receiver's wall clock moves as
// the stream's clock does. Where the clock steps forward by up to a minute (input that never
// came) the sender waits as long; where it goes back or further forward (a restart) it goes
// straight on. Timestamps can be moved in a stretch of packets after their send times were
// taken, to send a burst of wrong timestamps at the right moments. A stretch of the stream
// can be lost on the way: its datagrams are not sent while the sender waits through it, as
// a receiver sees a source whose clock went on. Tests that include it link vexa_ts.
//
//   std::string ts = readFile(path);
//   auto at = testsupport::pcrSendTimes(ts);                      // seconds from the start
//   testsupport::shiftTimestamps(ts, from, to, 59 * 90000);       // a glitch in [from, to)
//   testsupport::PacedLoss loss(3.0);                             // 3 s lost ...
//   loss.from = 8.0;                                              // ... from 8 s on (or later, while sending)
//   testsupport::sendPaced(port, ts, at, nullptr, &loss);

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ts/packet.h"
#include "ts/pes.h"

namespace testsupport {

// When each packet of `stream` goes out, in seconds from the start: at the time of the last
// PCR up to it on the PID of the first PCR, counted from the first one.
inline std::vector<double> pcrSendTimes(const std::string& stream) {
  constexpr int64_t kLongestWait = 60 * 90000;
  std::vector<double> at;
  int pcrPid = -1;
  int64_t last = -1;
  double now = 0;
  for (size_t offset = 0; offset + ts::kPacketSize <= stream.size(); offset += ts::kPacketSize) {
    const auto* packet = reinterpret_cast<const uint8_t*>(stream.data() + offset);
    const auto pcr = ts::readPcr(ts::PacketSpan(packet, ts::kPacketSize));
    if (pcr && (pcrPid < 0 || ts::packetPid(packet) == pcrPid)) {
      pcrPid = ts::packetPid(packet);
      const int64_t value = static_cast<int64_t>(pcr->base);
      if (last >= 0 && value > last && value - last <= kLongestWait) now += static_cast<double>(value - last) / 90000;
      last = value;
    }
    at.push_back(now);
  }
  return at;
}

// Moves the PCR and the PES PTS/DTS of every packet in [fromPacket, toPacket) by `ticks`
// (modulo 2^33).
inline void shiftTimestamps(std::string& stream, size_t fromPacket, size_t toPacket, int64_t ticks) {
  auto moved = [&](uint64_t value) {
    return static_cast<uint64_t>(static_cast<int64_t>(value) + ticks) & ts::kTimestampMask;
  };
  for (size_t i = fromPacket; i < toPacket && (i + 1) * ts::kPacketSize <= stream.size(); ++i) {
    auto* packet = reinterpret_cast<uint8_t*>(stream.data() + i * ts::kPacketSize);
    if (const auto pcr = ts::readPcr(ts::PacketSpan(packet, ts::kPacketSize))) {
      const uint64_t base = moved(pcr->base);
      packet[6] = static_cast<uint8_t>(base >> 25);
      packet[7] = static_cast<uint8_t>(base >> 17);
      packet[8] = static_cast<uint8_t>(base >> 9);
      packet[9] = static_cast<uint8_t>(base >> 1);
      packet[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | ((pcr->extension >> 8) & 1));
    }
    if (!ts::payloadUnitStart(packet)) continue;
    const auto payload = ts::packetPayload(ts::PacketSpan(packet, ts::kPacketSize));
    const auto header = ts::readPesHeader(payload);
    if (!header || !header->pts) continue;
    auto* fields = const_cast<uint8_t*>(payload.data()) + 9;
    ts::writeTimestamp(fields, header->dts ? 0x3 : 0x2, moved(*header->pts));
    if (header->dts) ts::writeTimestamp(fields + 5, 0x1, moved(*header->dts));
  }
}

// Input lost on the way: the datagrams due from `from` (seconds, as pcrSendTimes counts; may
// be set while sending, negative: none) until `seconds` later.
struct PacedLoss {
  explicit PacedLoss(double seconds) : seconds(seconds) {}
  std::atomic<double> from{-1};
  const double seconds;
};

// Sends `stream` to 127.0.0.1:`port` as paced by `at` (pcrSendTimes), 7 packets per
// datagram, each when its last packet is due; stops early when `stop` is set, and leaves out
// the datagrams due within `loss`. False when the socket fails.
inline bool sendPaced(int port, const std::string& stream, const std::vector<double>& at,
                      const std::atomic<bool>* stop = nullptr, const PacedLoss* loss = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = std::chrono::steady_clock::now();
  constexpr size_t kDatagram = 7 * ts::kPacketSize;
  bool ok = true;
  for (size_t offset = 0; offset < stream.size() && ok; offset += kDatagram) {
    if (stop && stop->load()) break;
    const size_t size = std::min(kDatagram, stream.size() - offset);
    // A datagram goes out once full: at the time of its last packet.
    const size_t last = (offset + size) / ts::kPacketSize - 1;
    if (last < at.size()) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(at[last])));
      const double lostFrom = loss ? loss->from.load() : -1;
      if (lostFrom >= 0 && at[last] >= lostFrom && at[last] < lostFrom + loss->seconds) continue;
    }
    ok = ::sendto(fd, stream.data() + offset, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(size);
  }
  ::close(fd);
  return ok;
}

}  // namespace testsupport
