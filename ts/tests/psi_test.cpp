/*
 * Checks the section builders against libdvbpsi in both directions. Its generators must give the
 * same bytes as makePat and makePmt, and its decoders must read back the tables after writeSection
 * has packed them. The CRC and the length limit are also tested on their own, with a known check
 * value and with bodies on either side of the limit.
 */
#include "ts/psi.h"

#include <gtest/gtest.h>

#include <string_view>

#include "ts/packet.h"

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
}

namespace ts {
namespace {

std::vector<uint8_t> sectionBytes(dvbpsi_psi_section_t* s) {
  // The payload end points at the first CRC byte, so four more complete the section. The bytes are
  // copied before the library frees them.
  std::vector<uint8_t> v(s->p_data, s->p_payload_end + 4);  // with the CRC
  dvbpsi_DeletePSISections(s);
  return v;
}

TEST(TsPsi, Crc32Mpeg2CheckValues) {
  constexpr std::string_view check = "123456789";
  EXPECT_EQ(crc32Mpeg2(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())),
            0x0376E6E7u);
  // Without data or a final XOR the initial value comes out unchanged.
  EXPECT_EQ(crc32Mpeg2({}), 0xFFFFFFFFu);
  const auto pat = makePat(1, std::vector<ProgramEntry>{{1, 0x100}});
  ASSERT_TRUE(pat);
  EXPECT_EQ(crc32Mpeg2(*pat), 0u);  // a section with its CRC checks to zero
}

// The tables come out byte for byte as libdvbpsi's generators make them.
TEST(TsPsi, PatAndPmtMatchLibdvbpsi) {
  dvbpsi_t* handle = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);

  dvbpsi_pat_t pat;
  dvbpsi_pat_init(&pat, 7, 3, true);
  dvbpsi_pat_program_add(&pat, 1, 0x100);
  dvbpsi_pat_program_add(&pat, 2, 0x1FF0);
  // 253 programs of 4 bytes fill the 1012 bytes a section body can have. Two programs give a
  // single section, which sectionBytes needs since it copies just the first of a chain.
  const auto expectedPat = sectionBytes(dvbpsi_pat_sections_generate(handle, &pat, 253));
  // The table itself is on the stack, so its contents are freed and not the struct.
  dvbpsi_pat_empty(&pat);
  const ProgramEntry programs[] = {{1, 0x100}, {2, 0x1FF0}};
  EXPECT_EQ(makePat(7, programs, 3), expectedPat);

  uint8_t language[] = {'e', 'n', 'g', 0};
  dvbpsi_pmt_t pmt;
  dvbpsi_pmt_init(&pmt, 1, 0, true, 0x102);
  // The streams are added in the order of the array below, as the PMT lists them in order.
  dvbpsi_pmt_es_add(&pmt, kStreamTypeAacAdts, 0x101);
  dvbpsi_pmt_es_t* es = dvbpsi_pmt_es_add(&pmt, kStreamTypeH264, 0x102);
  dvbpsi_pmt_es_descriptor_add(es, 0x0A, 4, language);
  const auto expectedPmt = sectionBytes(dvbpsi_pmt_sections_generate(handle, &pmt));
  dvbpsi_pmt_empty(&pmt);
  // libdvbpsi takes tag, length and data apart; makePmt expects them already encoded, so the tag
  // and the length 4 stand in front.
  const uint8_t descriptor[] = {0x0A, 4, 'e', 'n', 'g', 0};
  const StreamEntry streams[] = {{kStreamTypeAacAdts, 0x101, {}}, {kStreamTypeH264, 0x102, descriptor}};
  EXPECT_EQ(makePmt(1, 0x102, streams), expectedPmt);

  dvbpsi_delete(handle);
}

// Filled by the decoder callbacks through their data pointer, so it must outlive the pushing of
// packets.
struct Decoded {
  std::vector<std::pair<uint16_t, uint16_t>> programs;
  uint16_t pcrPid = 0;
  std::vector<std::pair<uint8_t, uint16_t>> streams;
};

// Our packets, fed to libdvbpsi's decoders, which check the CRC.
TEST(TsPsi, LibdvbpsiDecodesOurPackets) {
  ContinuityCounters counters;
  std::vector<uint8_t> out;
  const ProgramEntry programs[] = {{1, 0x100}};
  writeSection(out, kPatPid, counters, *makePat(1, programs));
  std::vector<StreamEntry> streams;
  // 60 streams of 5 bytes and 4 bytes of PCR PID and descriptor length make a body of 304, and a
  // section of 316 bytes.
  for (uint16_t i = 0; i < 60; ++i) streams.push_back({kStreamTypeAc3, static_cast<uint16_t>(0x200 + i), {}});
  const auto pmt = makePmt(1, 0x200, streams);  // spans two packets
  ASSERT_TRUE(pmt);
  ASSERT_GT(pmt->size(), 184u);
  writeSection(out, 0x100, counters, *pmt);

  Decoded d;
  dvbpsi_t* pat = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
  dvbpsi_t* pmtHandle = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
  ASSERT_TRUE(dvbpsi_pat_attach(
      pat, [](void* data, dvbpsi_pat_t* table) {
        // A C callback cannot capture, so the results arrive through data. The table is handed
        // over to the callback, which has to delete it.
        auto* d = static_cast<Decoded*>(data);
        for (auto* p = table->p_first_program; p; p = p->p_next) d->programs.emplace_back(p->i_number, p->i_pid);
        dvbpsi_pat_delete(table);
      }, &d));
  ASSERT_TRUE(dvbpsi_pmt_attach(
      pmtHandle, 1, [](void* data, dvbpsi_pmt_t* table) {
        auto* d = static_cast<Decoded*>(data);
        d->pcrPid = table->i_pcr_pid;
        for (auto* e = table->p_first_es; e; e = e->p_next) d->streams.emplace_back(e->i_type, e->i_pid);
        dvbpsi_pmt_delete(table);
      }, &d));
  for (size_t at = 0; at < out.size(); at += kPacketSize) {
    uint8_t* p = out.data() + at;
    // Packets are sorted by PID here, so that each decoder sees one table's packets with counters
    // that run on.
    dvbpsi_packet_push(packetPid(p) == kPatPid ? pat : pmtHandle, p);
  }
  // Detaching frees the decoder inside the handle and has to come before the handle is deleted.
  dvbpsi_pat_detach(pat);
  dvbpsi_pmt_detach(pmtHandle);
  dvbpsi_delete(pat);
  dvbpsi_delete(pmtHandle);

  EXPECT_EQ(d.programs, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 0x100}}));
  EXPECT_EQ(d.pcrPid, 0x200);
  ASSERT_EQ(d.streams.size(), 60u);
  EXPECT_EQ(d.streams.back(), (std::pair<uint8_t, uint16_t>{kStreamTypeAc3, 0x200 + 59}));
}

TEST(TsPsi, SectionsTooLongAreRefused) {
  // The header rest and CRC count 9 bytes in section_length: a body of 1012 gives exactly 1021,
  // one more byte 1022.
  std::vector<uint8_t> body(kMaxSectionLength - 9, 0);
  EXPECT_TRUE(makeSection(0x02, 1, 0, body));
  body.push_back(0);
  EXPECT_FALSE(makeSection(0x02, 1, 0, body));
  // 300 streams need 1500 bytes, so the refusal of makeSection has to come through makePmt.
  std::vector<StreamEntry> streams(300, StreamEntry{kStreamTypeH264, 0x100, {}});
  EXPECT_FALSE(makePmt(1, 0x100, streams));
}

}  // namespace
}  // namespace ts
