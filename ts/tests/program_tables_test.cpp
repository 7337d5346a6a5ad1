#include "ts/program_tables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "tests/support/temp_dir.h"
#include "tests/support/tool.h"
#include "ts/packet.h"

namespace ts {
namespace {

using testsupport::missingTools;
using testsupport::runTool;
using testsupport::TempDir;
using testsupport::ToolResult;

std::vector<uint8_t> fixture() {
  std::ifstream in(std::string(VEXA_FIXTURES_DIR) + "/h264_aac.ts", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

uint16_t pidAt(const std::vector<uint8_t>& stream, size_t index) { return packetPid(&stream[index * kPacketSize]); }

// Every PID's packets with payload count on by one (modulo 16) through the whole stream.
void expectContinuous(const std::vector<uint8_t>& stream) {
  std::map<uint16_t, int> last;
  for (size_t at = 0; at < stream.size(); at += kPacketSize) {
    const uint8_t* p = &stream[at];
    if (!hasPayload(p)) continue;
    const uint16_t pid = packetPid(p);
    if (auto it = last.find(pid); it != last.end()) {
      EXPECT_EQ(continuityCounter(p), (it->second + 1) & 0x0F) << "PID " << pid << " packet " << at / kPacketSize;
    }
    last[pid] = continuityCounter(p);
  }
}

// Pieces of a live stream cut at packets of every kind (the fixture's PMT is on 0x1000,
// video on 0x100, audio on 0x101, an SDT on 0x11 in front): each gets the PAT and the PMT
// in front, numbered so that every PID stays continuous, and ffprobe finds both streams
// from the first packet on.
TEST(TsProgramTables, EveryCutOpensWithPatThenPmt) {
  ASSERT_EQ(missingTools({"ffprobe"}), "");
  const std::vector<uint8_t> stream = fixture();
  ASSERT_EQ(stream.size() % kPacketSize, 0u);
  TempDir dir;
  // Packet 0 (the SDT before the first PAT), 4 (video within the first PES), 31 (the PMT
  // of the second pair, after its PAT), 100 (video), 346 (a PAT whose counter wrapped to 0).
  for (size_t cut : {size_t{0}, size_t{4}, size_t{31}, size_t{100}, size_t{346}}) {
    SCOPED_TRACE(cut);
    const std::vector<uint8_t> piece(stream.begin() + cut * kPacketSize, stream.begin() + (cut + 120) * kPacketSize);
    const auto ahead = programTablesAhead(piece);
    ASSERT_TRUE(ahead);
    std::vector<uint8_t> segment = *ahead;
    segment.insert(segment.end(), piece.begin(), piece.end());
    ASSERT_GE(segment.size(), 2 * kPacketSize);
    EXPECT_EQ(pidAt(segment, 0), kPatPid);
    EXPECT_TRUE(payloadUnitStart(&segment[0]));
    EXPECT_EQ(pidAt(segment, 1), 0x1000);
    EXPECT_TRUE(payloadUnitStart(&segment[kPacketSize]));
    expectContinuous(segment);
    // Put in front, the result needs nothing more.
    const auto again = programTablesAhead(segment);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());

    const std::string file = dir.file("cut" + std::to_string(cut) + ".ts");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(segment.data()), segment.size());
    // Reading only the first two packets is enough to know the program's streams.
    const ToolResult probe = runTool({"ffprobe", "-v", "error", "-probesize", "376", "-show_entries",
                                      "program_stream=codec_name", "-of", "csv=p=0", file});
    EXPECT_TRUE(probe.ok()) << probe.out;
    EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("aac"), std::string::npos) << probe.out;
  }
}

TEST(TsProgramTables, NothingToPutInFrontOfWhatCannotTakeIt) {
  const std::vector<uint8_t> stream = fixture();
  // The PAT and PMT right at the start: nothing to add.
  const std::vector<uint8_t> opens(stream.begin() + kPacketSize, stream.begin() + 20 * kPacketSize);
  auto ahead = programTablesAhead(opens);
  ASSERT_TRUE(ahead);
  EXPECT_TRUE(ahead->empty());
  // Video only, no table in it.
  EXPECT_FALSE(programTablesAhead(std::vector<uint8_t>(stream.begin() + 3 * kPacketSize,
                                                       stream.begin() + 29 * kPacketSize)));
  // A PAT whose PMT lies beyond the piece's end.
  EXPECT_FALSE(programTablesAhead(std::vector<uint8_t>(stream.begin() + 3 * kPacketSize,
                                                       stream.begin() + 31 * kPacketSize)));
  // Not whole packets, a lost sync byte, nothing at all.
  EXPECT_FALSE(programTablesAhead(std::vector<uint8_t>(stream.begin(), stream.begin() + 10 * kPacketSize + 1)));
  std::vector<uint8_t> broken(stream.begin(), stream.begin() + 40 * kPacketSize);
  broken[7 * kPacketSize] = 0x00;
  EXPECT_FALSE(programTablesAhead(broken));
  EXPECT_FALSE(programTablesAhead({}));
  // A PAT whose CRC fails is not copied: the next intact one is.
  std::vector<uint8_t> damaged(stream.begin() + 3 * kPacketSize, stream.begin() + 60 * kPacketSize);
  damaged[27 * kPacketSize + 10] ^= 0xFF;  // inside the PAT at fixture packet 30
  ahead = programTablesAhead(damaged);
  ASSERT_TRUE(ahead);
  ASSERT_EQ(ahead->size(), 2 * kPacketSize);
  EXPECT_TRUE(std::equal(ahead->begin() + 4, ahead->begin() + kPacketSize, stream.begin() + 44 * kPacketSize + 4));
}

}  // namespace
}  // namespace ts
