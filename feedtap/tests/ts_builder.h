#pragma once
// Builds transport-stream packets of PSI tables (with libdvbpsi's table generators) and
// of PCR-carrying payload packets, for decoder and processor tests.

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/sdt.h>
}

#include "ts/packet.h"
#include "ts/pes.h"

namespace feedtap::testsupport {

struct EsSpec {
  uint8_t type;
  uint16_t pid;
  std::vector<std::pair<uint8_t, std::string>> descriptors;
};

class TsBuilder {
 public:
  TsBuilder() : handle(dvbpsi_new(nullptr, DVBPSI_MSG_NONE)) {}
  ~TsBuilder() { dvbpsi_delete(handle); }

  std::vector<uint8_t> bytes;

  void pat(uint8_t version, const std::vector<std::pair<uint16_t, uint16_t>>& programs) {
    dvbpsi_pat_t pat;
    dvbpsi_pat_init(&pat, 1, version, true);
    for (auto [number, pid] : programs) dvbpsi_pat_program_add(&pat, number, pid);
    emit(dvbpsi_pat_sections_generate(handle, &pat, 253), 0);
    dvbpsi_pat_empty(&pat);
  }

  void pmt(uint16_t pmtPid, uint16_t program, uint8_t version, uint16_t pcrPid,
           const std::vector<EsSpec>& streams,
           const std::vector<std::pair<uint8_t, std::string>>& programDescriptors = {}) {
    dvbpsi_pmt_t pmt;
    dvbpsi_pmt_init(&pmt, program, version, true, pcrPid);
    for (const auto& [tag, data] : programDescriptors) {
      dvbpsi_pmt_descriptor_add(&pmt, tag, static_cast<uint8_t>(data.size()), bytesOf(data));
    }
    for (const auto& es : streams) {
      dvbpsi_pmt_es_t* e = dvbpsi_pmt_es_add(&pmt, es.type, es.pid);
      for (const auto& [tag, data] : es.descriptors) {
        dvbpsi_pmt_es_descriptor_add(e, tag, static_cast<uint8_t>(data.size()), bytesOf(data));
      }
    }
    emit(dvbpsi_pmt_sections_generate(handle, &pmt), pmtPid);
    dvbpsi_pmt_empty(&pmt);
  }

  // One service per entry: (service_id, provider, name), as a service descriptor.
  void sdt(uint8_t version, const std::vector<std::tuple<uint16_t, std::string, std::string>>& services) {
    dvbpsi_sdt_t sdt;
    dvbpsi_sdt_init(&sdt, 0x42, 1, version, true, 1);
    for (const auto& [id, provider, name] : services) {
      dvbpsi_sdt_service_t* s = dvbpsi_sdt_service_add(&sdt, id, false, false, 4, false);
      std::string d;
      d.push_back(1);
      d.push_back(static_cast<char>(provider.size()));
      d += provider;
      d.push_back(static_cast<char>(name.size()));
      d += name;
      dvbpsi_sdt_service_descriptor_add(s, 0x48, static_cast<uint8_t>(d.size()), bytesOf(d));
    }
    emit(dvbpsi_sdt_sections_generate(handle, &sdt), 17);
    dvbpsi_sdt_empty(&sdt);
  }

  // A payload packet on pid, with a PCR when pcr >= 0.
  void packet(uint16_t pid, int64_t pcr = -1, uint8_t fill = 0xAA) {
    uint8_t p[188];
    std::memset(p, fill, sizeof(p));
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((pid >> 8) & 0x1F);
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    const uint8_t cc = tsCounters.next(pid);
    if (pcr >= 0) {
      p[3] = static_cast<uint8_t>(0x30 | cc);
      p[4] = 7;
      p[5] = 0x10;
      writePcr(p, pcr);
    } else {
      p[3] = static_cast<uint8_t>(0x10 | cc);
    }
    bytes.insert(bytes.end(), p, p + sizeof(p));
  }

  // The first packet of a PES packet on pid: a PCR when pcr >= 0, the
  // random_access_indicator when key, then a PES header (with a PTS when pts >= 0) and
  // `payload` at the start of the elementary stream.
  void pesStart(uint16_t pid, int64_t pcr, bool key, const std::vector<uint8_t>& payload = {},
                uint8_t fill = 0xAA, int64_t pts = -1) {
    uint8_t p[188];
    std::memset(p, fill, sizeof(p));
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(0x40 | ((pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    p[3] = static_cast<uint8_t>(0x30 | tsCounters.next(pid));
    size_t at = 6;
    p[5] = key ? 0x40 : 0x00;
    if (pcr >= 0) {
      p[5] |= 0x10;
      writePcr(p, pcr);
      at = 12;
    }
    p[4] = static_cast<uint8_t>(at - 5);
    const uint8_t pes[] = {0, 0, 1, 0xE0, 0, 0, 0x80, static_cast<uint8_t>(pts >= 0 ? 0x80 : 0x00),
                           static_cast<uint8_t>(pts >= 0 ? 5 : 0)};
    std::memcpy(p + at, pes, sizeof(pes));
    at += sizeof(pes);
    if (pts >= 0) {
      ts::writeTimestamp(p + at, 0x2, static_cast<uint64_t>(pts) & ts::kTimestampMask);
      at += 5;
    }
    // An empty payload has no data pointer to copy from.
    if (!payload.empty()) std::memcpy(p + at, payload.data(), std::min(payload.size(), sizeof(p) - at));
    bytes.insert(bytes.end(), p, p + sizeof(p));
  }

  // The bytes built so far; the builder goes on from there (continuity counters kept).
  std::vector<uint8_t> take() {
    std::vector<uint8_t> out;
    out.swap(bytes);
    return out;
  }

  size_t packetCount() const { return bytes.size() / 188; }

 private:
  // The PCR base into bytes 6 to 11 of a packet whose adaptation field has the PCR flag.
  static void writePcr(uint8_t* p, int64_t pcr) {
    p[6] = static_cast<uint8_t>(pcr >> 25);
    p[7] = static_cast<uint8_t>(pcr >> 17);
    p[8] = static_cast<uint8_t>(pcr >> 9);
    p[9] = static_cast<uint8_t>(pcr >> 1);
    p[10] = static_cast<uint8_t>(((pcr & 1) << 7) | 0x7E);
    p[11] = 0;
  }

  static uint8_t* bytesOf(const std::string& s) {
    return reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()));
  }

  void emit(dvbpsi_psi_section_t* sections, uint16_t pid) {
    for (const dvbpsi_psi_section_t* s = sections; s != nullptr; s = s->p_next) {
      const bool crc = dvbpsi_has_CRC32(const_cast<dvbpsi_psi_section_t*>(s));
      ts::writeSection(bytes, pid, tsCounters,
                       std::span<const uint8_t>(s->p_data, s->p_payload_end + (crc ? 4 : 0)));
    }
    dvbpsi_DeletePSISections(sections);
  }

  dvbpsi_t* handle;
  ts::ContinuityCounters tsCounters;
};

}  // namespace feedtap::testsupport
