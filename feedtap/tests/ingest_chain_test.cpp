// The whole media side of one source: MPEG-TS datagrams over UDP into the reader, the
// processor and the segmenter; the segments are the received bytes, unchanged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "feedtap/src/datastream/data_stream.h"
#include "feedtap/src/hls/hls_segmenter.h"
#include "feedtap/src/mpegts/mpegts_processor.h"

namespace feedtap {

namespace {

namespace fs = std::filesystem;

TEST(IngestChain, UdpDatagramsBecomeSegmentsOfTheReceivedBytes) {
  std::ifstream in(fs::path(VEXA_FIXTURES_DIR) / "h264_aac.ts", std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> received;
  std::vector<std::vector<uint8_t>> segments;
  auto segmenter = std::make_shared<hls::HlsSegmenter>(
      [&](long, unsigned long, std::vector<uint8_t>&& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        segments.push_back(bytes);
      });
  segmenter->setTargetDuration(1);
  mpegts::MpegTsProcessor processor(segmenter);

  int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sender, reinterpret_cast<sockaddr*>(&to), sizeof(to));  // a free port to learn
  socklen_t len = sizeof(to);
  ::getsockname(sender, reinterpret_cast<sockaddr*>(&to), &len);
  ::close(sender);
  sender = ::socket(AF_INET, SOCK_DGRAM, 0);

  datastream::DataStream reader("udp://127.0.0.1:" + std::to_string(ntohs(to.sin_port)),
                                [&](const uint8_t* data, size_t size) {
                                  processor.process(data, size);
                                  {
                                    std::lock_guard<std::mutex> lock(mutex);
                                    received.insert(received.end(), data, data + size);
                                  }
                                  changed.notify_all();
                                });
  // Null packets until the reader is listening.
  std::vector<uint8_t> null(188, 0xFF);
  null[0] = 0x47;
  null[1] = 0x1F;
  null[2] = 0xFF;
  null[3] = 0x10;
  for (int i = 0; i < 400; ++i) {
    ::sendto(sender, null.data(), null.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    std::unique_lock<std::mutex> lock(mutex);
    if (changed.wait_for(lock, std::chrono::milliseconds(25), [&] { return !received.empty(); })) break;
  }
  for (size_t at = 0; at < file.size(); at += 1316) {
    ::sendto(sender, file.data() + at, std::min<size_t>(1316, file.size() - at), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  ::close(sender);
  // Everything received ends with the file; before it come only the null packets (one
  // or more, as the reader may have been slow to answer the first).
  auto endsWithFile = [&] {
    return received.size() >= file.size() &&
           std::equal(file.begin(), file.end(), received.end() - static_cast<long>(file.size()));
  };
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), endsWithFile));
  const size_t probes = received.size() - file.size();
  ASSERT_EQ(probes % 188, 0u);
  for (size_t at = 0; at < probes; at += 188) EXPECT_EQ(received[at + 1], 0x1F);
  ASSERT_GE(segments.size(), 2u);
  std::vector<uint8_t> joined;
  for (const auto& s : segments) joined.insert(joined.end(), s.begin(), s.end());
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), received.begin()));
}

}  // namespace

}  // namespace feedtap
