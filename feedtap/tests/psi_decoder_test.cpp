// PSI decoding into the stream description: on the committed fixture, on tables built
// here, and on a two-program stream made with ffmpeg that later drops a program.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "feedtap/src/mpegts/dvbpsi_decoder.h"
#include "feedtap/tests/ts_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"

namespace feedtap {

namespace {

namespace fs = std::filesystem;
using testsupport::EsSpec;
using testsupport::TsBuilder;
using namespace mpegts;

// A file that can't be opened gives an empty vector, not an error, so a missing fixture shows up
// as failed counts in the test that reads it.
std::vector<uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Its own listener: the decoder writes into `description` and calls back into this object, so a
// test pushes bytes and then compares the fields. The decoder is given addresses inside the
// object, which therefore must stay where it was built.
struct Decoding : DvbPsiDecoder::Listener, DvbPsiMessageListener {
  MediaDescription description;
  int announcements = 0;
  std::vector<std::string> messages;
  // Declared last, so that what it is pointed at is built before it and destroyed after it.
  DvbPsiDecoder decoder{1, &description, {}, this, this};

  void onDecoderInfo(DvbPsiDecoder*) override { ++announcements; }
  void onMessage(int, const char* text) override { messages.emplace_back(text); }

  // After a PAT packet the monotonic clock moves on by a microsecond, as it does between
  // the packets of a real stream: the decoder does not announce PMTs decoded within the
  // microsecond of the PAT change.
  void push(const std::vector<uint8_t>& bytes) {
    // Whole packets only: of 400 bytes two packets are pushed and the last 24 bytes are left out.
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
      decoder.pushPacket(bytes.data() + at);
      if (ts::packetPid(bytes.data() + at) == DvbPsiDecoder::kPatPid) waitForNextMicrosecond();
    }
  }
  // Spins instead of sleeping, since a sleep could last far longer than the microsecond needed. It
  // returns as soon as the truncated clock value differs from the first reading, which may be well
  // under a microsecond later.
  static void waitForNextMicrosecond() {
    const auto micros = [] {
      timespec t{};
      ::clock_gettime(CLOCK_MONOTONIC, &t);
      // Widened before the multiplication, so the product is computed in 64 bits whatever the size
      // of time_t. 1 s and 999999999 ns give 1999999; one nanosecond later the value is 2000000.
      return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    };
    for (const int64_t start = micros(); micros() == start;) {
    }
  }
  // Null for a PID that is not described; the tests on dropped streams rely on that.
  const StreamDescription* stream(int pid) const { return description.findStream(pid); }
};

TEST(DvbPsiDecoder, DescribesTheCommittedFixture) {
  Decoding d;
  d.push(readFile(fs::path(VEXA_FIXTURES_DIR) / "h264_aac.ts"));
  // A lower bound, because the tables in a recorded file may be announced more than once; the
  // tests on built tables check exact counts.
  EXPECT_GE(d.announcements, 1);
  ASSERT_EQ(d.description.programs.size(), 1u);
  const ProgramDescription& p = d.description.programs.front();
  EXPECT_EQ(p.id, 1);
  // In hex, as the built tables write them: PMT PID 0x1000, PCR and video PID 0x100, audio PID
  // 0x101.
  EXPECT_EQ(p.pmtPid, 4096);
  EXPECT_EQ(p.pcrPid, 256);
  EXPECT_EQ(p.name, "VexaTest");
  EXPECT_EQ(p.provider, "Vexa");
  EXPECT_EQ(p.streams, (std::vector<uint32_t>{256, 257}));
  ASSERT_EQ(d.description.streams.size(), 2u);
  EXPECT_EQ(d.stream(256)->kind, KindVideo);
  EXPECT_EQ(d.stream(256)->videoCodec, VideoH264);
  EXPECT_EQ(d.stream(257)->kind, KindAudio);
  EXPECT_EQ(d.stream(257)->audioCodec, AudioAAC);
  EXPECT_EQ(describeProgram(p), "ID: 1, name: VexaTest, provider: Vexa, PCR pid: 256, PMT pid: 4096");
  // Only tables are decoded here, not the audio frames, so bit rate, channels and sample rate keep
  // their zero values.
  EXPECT_EQ(describeStream(*d.stream(257)),
            "[audio] id: 257, bitrate: 0, codec: AAC, channels: 0[unknown], sample rate: 0, timebase: 1/90000");
}

TEST(DvbPsiDecoder, ClassifiesStreamsFromTypesAndDescriptors) {
  // Stream type 0x06 only says private data, so in those rows the descriptors must decide: the
  // text of a 0x05 descriptor names the format, while 0x6A identifies AC-3 even when empty.
  // Strings with a zero byte inside are built with an explicit length, because a plain literal
  // would end at that byte.
  TsBuilder ts;
  ts.pat(0, {{1, 0x1000}});
  ts.pmt(0x1000, 1, 0, 0x100,
         {{0x1B, 0x100, {}},
          {0x0F, 0x101, {{0x0A, std::string("eng\0", 4)}}},
          {0x06, 0x102, {{0x56, std::string("deu\x09\x00", 5)}}},
          {0x06, 0x103, {{0x05, "AC-3"}}},
          {0x06, 0x104, {{0x6A, ""}}},
          {0x06, 0x105, {{0x05, "HEVC"}}},
          {0x06, 0x106, {{0x59, std::string("fra\x10\x00\x01\x00\x01", 8)}}},
          {0x06, 0x107, {{0x05, "DTS2"}}},
          {0x06, 0x108, {{0x05, "AB"}}},  // too short to be a format identifier
          {0x84, 0x109, {}}});
  Decoding d;
  d.push(ts.bytes);
  // One PMT, one announcement, however many streams it lists.
  EXPECT_EQ(d.announcements, 1);
  ASSERT_EQ(d.description.streams.size(), 10u);
  struct Expect {
    int pid;
    StreamKind kind;
    std::string codec;
    std::string language;
  } expected[] = {
      {0x100, KindVideo, "H264", ""},           {0x101, KindAudio, "AAC", "eng"},
      {0x102, KindSubtitle, "DVB Teletext", "deu"}, {0x103, KindAudio, "AC3", ""},
      {0x104, KindAudio, "AC3", ""},            {0x105, KindVideo, "H265", ""},
      {0x106, KindSubtitle, "DVB Subtitle", "fra"}, {0x107, KindAudio, "DTS", ""},
      {0x108, KindUnknown, "", ""},             {0x109, KindAudio, "EAC3", ""},
  };
  for (const auto& e : expected) {
    // Printed in decimal: a failure in the row for 0x108 is traced as 264.
    SCOPED_TRACE(e.pid);
    const StreamDescription* s = d.stream(e.pid);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, e.kind);
    EXPECT_EQ(s->language, e.language);
    // Each kind has a codec field of its own, so only the one that belongs to the expected kind is
    // compared. For KindUnknown the check ends with kind and language.
    if (e.kind == KindVideo) { EXPECT_EQ(videoCodecName(s->videoCodec), e.codec); }
    if (e.kind == KindAudio) { EXPECT_EQ(audioCodecName(s->audioCodec), e.codec); }
    if (e.kind == KindSubtitle) { EXPECT_EQ(subtitleCodecName(s->subtitleCodec), e.codec); }
  }
}

TEST(DvbPsiDecoder, ProgramWithoutPmtKeepsTheDescriptionUnannounced) {
  TsBuilder ts;
  ts.pat(0, {{1, 0x1000}, {2, 0x1001}});
  ts.pmt(0x1000, 1, 0, 0x100, {{0x1B, 0x100, {}}});
  // Program 1's PMT once more: a repeat must not be counted as the PMT of program 2, which never
  // comes.
  ts.pmt(0x1000, 1, 0, 0x100, {{0x1B, 0x100, {}}});
  Decoding d;
  d.push(ts.bytes);
  EXPECT_EQ(d.announcements, 0);
  // The PAT alone is enough to enter a program in the description; the announcement is what waits
  // for the PMTs.
  EXPECT_EQ(d.description.programs.size(), 2u);
}

TEST(DvbPsiDecoder, ProgramsKeepTheirOwnStreamsAndLeaveWithThem) {
  TsBuilder ts;
  ts.pat(0, {{1, 0x1000}, {2, 0x1001}});
  ts.pmt(0x1000, 1, 0, 0x100, {{0x1B, 0x100, {}}, {0x0F, 0x101, {}}});
  ts.pmt(0x1001, 2, 0, 0x200, {{0x02, 0x200, {}}, {0x03, 0x201, {}}});
  Decoding d;
  d.push(ts.bytes);
  // One, not two: the first PMT leaves program 2 still waiting, and the second completes the set.
  EXPECT_EQ(d.announcements, 1);
  // The second program's PMT did not erase the first one's streams.
  ASSERT_EQ(d.description.streams.size(), 4u);
  EXPECT_EQ(d.description.getProgram(1).streams, (std::vector<uint32_t>{0x100, 0x101}));
  EXPECT_EQ(d.description.getProgram(2).streams, (std::vector<uint32_t>{0x200, 0x201}));

  // The same programs in a new PAT version change nothing.
  ts.take();
  ts.pat(1, {{1, 0x1000}, {2, 0x1001}});
  d.push(ts.take());
  // Still one PMT decoder per program, neither doubled nor lost by the version change.
  EXPECT_EQ(d.decoder.getPmtDecoderCount(), 2u);

  // Program 1 leaves: exactly its streams go, program 2 keeps its own.
  ts.pat(2, {{2, 0x1001}});
  // Program 2's PMT comes again with its old version 0 and the same content, after the PAT that
  // drops program 1.
  ts.pmt(0x1001, 2, 0, 0x200, {{0x02, 0x200, {}}, {0x03, 0x201, {}}});
  d.push(ts.take());
  ASSERT_EQ(d.description.programs.size(), 1u);
  EXPECT_EQ(d.description.programs.front().id, 2);
  ASSERT_EQ(d.description.streams.size(), 2u);
  EXPECT_NE(d.stream(0x200), nullptr);
  EXPECT_NE(d.stream(0x201), nullptr);
  EXPECT_EQ(d.decoder.getPmtDecoderCount(), 1u);
}

TEST(DvbPsiDecoder, NewPmtVersionReplacesDescriptorsAndStreams) {
  TsBuilder ts;
  ts.pat(0, {{1, 0x1000}});
  ts.pmt(0x1000, 1, 0, 0x100, {{0x1B, 0x100, {{0x52, "\x01"}}}, {0x0F, 0x101, {}}}, {{0x09, "ab"}});
  // Version 1 changes everything checked below: the PCR PID goes from 0x100 to 0x101, stream 0x101
  // gives way to 0x102, and both descriptors get new data. Stream 0x100 stays, with its descriptor
  // replaced.
  ts.pmt(0x1000, 1, 1, 0x101, {{0x1B, 0x100, {{0x52, "\x02"}}}, {0x0F, 0x102, {}}}, {{0x09, "cd"}});
  Decoding d;
  d.push(ts.bytes);
  EXPECT_EQ(d.announcements, 2);
  const ProgramDescription& p = d.description.programs.front();
  EXPECT_EQ(p.pcrPid, 0x101);
  // One descriptor, not two: the new version's list takes the place of the old one instead of
  // being added to it.
  ASSERT_EQ(p.descriptors.size(), 1u);
  EXPECT_EQ(p.descriptors[0].data, (std::vector<uint8_t>{'c', 'd'}));
  ASSERT_EQ(d.stream(0x100)->descriptors.size(), 1u);
  EXPECT_EQ(d.stream(0x100)->descriptors[0].data, (std::vector<uint8_t>{2}));
  EXPECT_EQ(d.stream(0x101), nullptr);  // no longer listed
  EXPECT_NE(d.stream(0x102), nullptr);
  EXPECT_EQ(p.streams, (std::vector<uint32_t>{0x100, 0x102}));
}

TEST(DvbPsiDecoder, SdtNamesProgramsAndAddsUnknownServices) {
  TsBuilder ts;
  ts.pat(0, {{1, 0x1000}});
  ts.pmt(0x1000, 1, 0, 0x100, {{0x1B, 0x100, {}}});
  // Service 7 is in no PAT, so its entry has no PMT PID and reads 0 below. The explicit length 5
  // keeps the zero byte at the end of "Name", which must not reach the description.
  ts.sdt(0, {{1, "Prov", std::string("Name\0", 5)}, {7, "", "Other"}});
  Decoding d;
  d.push(ts.bytes);
  EXPECT_EQ(d.announcements, 2);  // after the PMT, then after the SDT
  ASSERT_EQ(d.description.programs.size(), 2u);
  EXPECT_EQ(d.description.programs.front().name, "Name");
  EXPECT_EQ(d.description.programs.front().provider, "Prov");
  EXPECT_EQ(d.description.programs.back().id, 7);
  EXPECT_EQ(d.description.programs.back().pmtPid, 0);
  EXPECT_EQ(d.description.programs.back().name, "Other");
  EXPECT_EQ(d.description.programs.back().provider, "");
}

TEST(DvbPsiDecoder, RejectsANonTransportStreamPacket) {
  Decoding d;
  // All zeros, so the first byte is not the sync byte 0x47.
  std::vector<uint8_t> packet(188, 0);
  try {
    d.decoder.pushPacket(packet.data());
    FAIL() << "no exception";
  } catch (const datastream::VexaMediaSyncLostException& e) {
    EXPECT_STREQ(e.what(), "Pushed non - MPEG-TS packet");
  }
}

// A packet written at the very end of readable memory: reading one byte past it faults.
class PacketAtEndOfMemory {
 public:
  // Maps two pages and takes all access from the second. The mapping starts on a page boundary, so
  // base + page is aligned as mprotect requires.
  PacketAtEndOfMemory() : page(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
    void* m = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
    base = static_cast<uint8_t*>(m);
    if (::mprotect(base + page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
  }
  ~PacketAtEndOfMemory() { ::munmap(base, 2 * page); }
  // The destructor unmaps the pages, so a copy would unmap them a second time.
  PacketAtEndOfMemory(const PacketAtEndOfMemory&) = delete;
  PacketAtEndOfMemory& operator=(const PacketAtEndOfMemory&) = delete;

  uint8_t* put(const uint8_t* packet) {
    // With pages of 4096 bytes the packet fills offsets 3908 to 4095, and offset 4096 is the first
    // that faults. Each call overwrites the packet before it.
    uint8_t* at = base + page - 188;
    std::memcpy(at, packet, 188);
    return at;
  }

 private:
  size_t page;
  uint8_t* base = nullptr;
};

// The library takes the adaptation field length on trust: with a payload flag and an
// adaptation field that leaves no byte of payload, it reads the pointer field and the
// section past the packet. Such packets are refused before the library sees them, and
// decoding goes on with the next good tables.
TEST(DvbPsiDecoder, RefusesPacketsWhoseAdaptationFieldLeavesNoPayload) {
  TsBuilder ts;
  ts.pat(0, {{1, 0x1000}});
  ts.pmt(0x1000, 1, 0, 0x100, {{0x1B, 0x100, {}}});
  const std::vector<uint8_t> tables = ts.take();
  Decoding d;
  d.push(tables);
  ASSERT_EQ(d.announcements, 1);
  // The continuity counter the library expects next on a PID (it drops duplicates unread).
  auto nextCounter = [&](uint16_t pid) {
    // Stays 0 for a PID without packets in the tables, such as 17. Otherwise the last packet of
    // the PID decides, and 15 is followed by 0. The refused packets don't count, as they never
    // reach the library.
    uint8_t next = 0;
    for (size_t at = 0; at + 188 <= tables.size(); at += 188) {
      if (ts::packetPid(&tables[at]) == pid) next = (ts::continuityCounter(&tables[at]) + 1) & 0x0F;
    }
    return next;
  };

  struct Case {
    uint16_t pid;
    uint8_t afc;  // adaptation_field_control
    uint8_t adaptationLength;
  };
  // The header takes 4 bytes and the length field 1, so a length of 183 ends exactly at byte 188
  // and leaves no payload; 184 and 255 point past the packet. With control value 2 the packet
  // claims no payload at all, but its length is still impossible.
  const Case cases[] = {{0, 3, 183}, {0, 3, 184}, {0, 3, 255}, {0, 2, 255},
                        {17, 3, 255}, {0x1000, 3, 183}, {0x1000, 3, 255}};
  PacketAtEndOfMemory memory;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pid " << c.pid << " afc " << int{c.afc} << " length "
                                    << int{c.adaptationLength});
    uint8_t packet[188];
    std::memset(packet, 0xFF, sizeof(packet));
    packet[0] = 0x47;
    // The PID has 13 bits, the upper five in this byte: 0x1000 gives 0x50 here and 0x00 in the
    // next byte.
    packet[1] = static_cast<uint8_t>(0x40 | (c.pid >> 8));  // a section starts here
    packet[2] = static_cast<uint8_t>(c.pid & 0xFF);
    packet[3] = static_cast<uint8_t>((c.afc << 4) | nextCounter(c.pid));
    packet[4] = c.adaptationLength;
    // Emptied for each case, so that the count below is of this packet's messages alone.
    d.messages.clear();
    EXPECT_FALSE(d.decoder.pushPacket(memory.put(packet)));
    if (c.afc == 3) {
      ASSERT_EQ(d.messages.size(), 1u);
      EXPECT_NE(d.messages[0].find("adaptation field"), std::string::npos) << d.messages[0];
    }
  }

  // The next versions of the tables are decoded as before.
  ts.pat(1, {{1, 0x1000}});
  ts.pmt(0x1000, 1, 1, 0x101, {{0x1B, 0x101, {}}});
  d.push(ts.take());
  // One from the first tables and one from these: no refused packet caused an announcement.
  EXPECT_EQ(d.announcements, 2);
  EXPECT_EQ(d.description.programs.front().pcrPid, 0x101);
  EXPECT_EQ(d.description.programs.front().streams, (std::vector<uint32_t>{0x101}));
}

TEST(DvbPsiDecoder, LookupsRaiseForUnknownIds) {
  MediaDescription m;
  EXPECT_THROW(m.getStream(5), datastream::VexaMediaUnexistingStreamException);
  EXPECT_THROW(m.getProgram(5), datastream::VexaMediaUnexistingProgramException);
  try {
    // The throw itself is checked above; this checks the text, and that a handler for the base
    // class catches it.
    m.getProgram(5);
  } catch (const datastream::VexaMediaException& e) {
    EXPECT_STREQ(e.what(), "Unexisting program: 5");
  }
}

// A two-program stream from ffmpeg followed by a one-program continuation (new table
// version) that drops the second program.
TEST(DvbPsiDecoder, FfmpegStreamThatDropsAProgram) {
  const ::testsupport::TempDir dir;
  const std::vector<std::string> common{
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
      "testsrc2=size=96x64:rate=25:duration=1", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
      "-c:v", "mpeg2video", "-c:a", "mp2"};
  auto ffmpeg = [&](const std::vector<std::string>& rest) {
    // The shared inputs and codecs come first, since ffmpeg applies the maps and programs that
    // follow to the output file named last.
    std::vector<std::string> argv = common;
    argv.insert(argv.end(), rest.begin(), rest.end());
    return ::testsupport::runTool(argv, {std::chrono::seconds(60), true});
  };
  const std::string two = dir.file("two.ts");
  const std::string one = dir.file("one.ts");
  // Both inputs are mapped twice to get four output streams: 0 and 1 go to program 1, 2 and 3 to
  // program 2.
  const auto madeTwo = ffmpeg({"-map", "0:v", "-map", "1:a", "-map", "0:v", "-map", "1:a", "-program",
                               "program_num=1:title=One:st=0:st=1", "-program", "program_num=2:title=Two:st=2:st=3",
                               "-tables_version", "0", two});
  ASSERT_EQ(madeTwo.exitCode, 0) << madeTwo.out;
  // Table version 1 against 0 in the first file, so that the shorter PAT reads as a change and not
  // as a repeat.
  const auto madeOne = ffmpeg({"-map", "0:v", "-map", "1:a", "-program", "program_num=1:title=One:st=0:st=1",
                               "-tables_version", "1", one});
  ASSERT_EQ(madeOne.exitCode, 0) << madeOne.out;
  Decoding d;
  d.push(readFile(two));
  EXPECT_GE(d.announcements, 1);
  ASSERT_EQ(d.description.programs.size(), 2u);
  ASSERT_EQ(d.description.streams.size(), 4u);
  // A copy, because the next push removes program 2 and its stream list from the description.
  const auto secondStreams = d.description.getProgram(2).streams;
  // Into the same decoder, which sees the second file as the first one going on.
  d.push(readFile(one));
  ASSERT_EQ(d.description.programs.size(), 1u);
  EXPECT_EQ(d.description.programs.front().id, 1);
  ASSERT_EQ(d.description.streams.size(), 2u);
  for (uint32_t pid : d.description.programs.front().streams) EXPECT_NE(d.stream(pid), nullptr);
  for (uint32_t pid : secondStreams) EXPECT_EQ(d.stream(pid), nullptr);
  EXPECT_EQ(d.stream(0x100)->videoCodec, VideoMPEG2);
}

}  // namespace

}  // namespace feedtap
