/*
 * Walks a chain of PSI sections and cuts each into transport packets built on the stack, so the
 * callback must use or copy a packet before it returns. The continuity counter belongs to the
 * caller and carries over between calls.
 */
#include "mpegts/psi_packetizer.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
}

namespace mpegts {

void packetizeSections(const dvbpsi_psi_section_s* sections, uint16_t pid,
                       uint8_t& continuityCounter,
                       const std::function<void(const uint8_t* packet)>& callback) {
  for (const dvbpsi_psi_section_t* s = sections; s != nullptr; s = s->p_next) {
    const bool crc = dvbpsi_has_CRC32(const_cast<dvbpsi_psi_section_t*>(s));
    // The payload end lies before the CRC, so its 4 bytes are added.
    const size_t size = static_cast<size_t>(s->p_payload_end - s->p_data) + (crc ? 4 : 0);
    size_t done = 0;
    bool first = true;
    while (done < size) {
      uint8_t packet[188];
      std::memset(packet, 0xFF, sizeof(packet));
      packet[0] = 0x47;
      packet[1] = static_cast<uint8_t>((first ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
      packet[2] = static_cast<uint8_t>(pid & 0xFF);
      packet[3] = static_cast<uint8_t>(0x10 | (continuityCounter & 0x0F));
      continuityCounter = static_cast<uint8_t>((continuityCounter + 1) & 0x0F);
      size_t at = 4;
      if (first) packet[at++] = 0;  // pointer field
      // A 200-byte section puts 183 bytes in the first packet and 17 in the second.
      const size_t n = std::min(size - done, sizeof(packet) - at);
      std::memcpy(packet + at, s->p_data + done, n);
      done += n;
      first = false;
      callback(packet);
    }
  }
}

}  // namespace mpegts
