#pragma once
// Cuts PSI sections (as built by libdvbpsi's table generators) into 188-byte
// transport-stream packets on one PID.

#include <cstdint>
#include <functional>

struct dvbpsi_psi_section_s;

namespace mpegts {

// Each section of the chain (with its CRC when it has one) becomes one or more packets:
// sync byte, payload_unit_start and a pointer field of 0 on the first packet of each
// section, payload only, the continuity counter counting on modulo 16 from its current
// value, 0xFF stuffing after the section's end. Each packet goes to the callback.
void packetizeSections(const dvbpsi_psi_section_s* sections, uint16_t pid,
                       uint8_t& continuityCounter,
                       const std::function<void(const uint8_t* packet)>& callback);

}  // namespace mpegts
