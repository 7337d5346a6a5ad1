// The fMP4 media segment build of the streaming server as a program: answers `count`
// requests of one form (cenc, cbcs or aes) for one stored segment (init + fragment), each
// with a fresh segment record and its own copy of the data as the segment cache hands it
// over, keys at hand, and prints the seconds per answer and the body size. Driven by
// cenc.sh next to openssl enc over the same number of bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "edgecast/src/server/mp4_segment_process.h"

using namespace edgecast;

// Takes an answer in either form, as the HTTP front does: a kept segment by reference.
struct Answer {
  bool& failed;
  size_t& written;
  void operator()(server::RequestProcessResult code, std::stringstream& body) const {
    if (code != server::Processed) failed = true;
    written += std::move(body).str().size();
  }
  void operator()(server::RequestProcessResult code, const server::SharedBody& body) const {
    if (code != server::Processed) failed = true;
    written += body.bytes.size();
  }
};

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <file.mp4> cenc|cbcs|aes <count>\n", argv[0]);
    return 2;
  }
  Logger::setMainLogFile("/dev/null", 0);
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<char> data((std::istreambuf_iterator<char>(in)), {});
  const std::string form = argv[2];
  const int count = std::atoi(argv[3]);
  const encrypting::Block key = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};

  auto config = std::make_shared<encrypting::EncryptConfig>();
  config->resourceId = "bench";
  config->allowAes128 = config->allowCenc = config->allowSampleAes = true;
  server::Mp4SegmentProcess::KeySources keys;
  keys.config = config;
  keys.aes128 = [&](uint32_t index, const server::Mp4SegmentProcess::KeySources::Aes128Callback& callback) {
    encrypting::AES128KeyStore::KeyMap map;
    map[index].key = key;
    callback(map);
  };
  auto drm = std::make_shared<encrypting::CencKeyProvider::DrmKeys>();
  (*drm)["AUDIO"] = {key, key, {}};
  keys.cenc = [&](const encrypting::CencKeyProvider::KeysCallback& callback) { callback(drm); };
  const auto type = form == "cenc"   ? server::Mp4SegmentProcess::BinaryType::Mp4Cenc
                    : form == "cbcs" ? server::Mp4SegmentProcess::BinaryType::Mp4SampleAes
                                     : server::Mp4SegmentProcess::BinaryType::Mp4Aes128;

  // What the segment cache would hand over (the storage reader's bytes, with room for a
  // block of padding), made before the clock starts.
  std::vector<std::shared_ptr<server::Mp4SegmentProcess::TrackData>> inputs;
  for (int i = 0; i < count; ++i) {
    std::vector<char> bytes;
    bytes.reserve(data.size() + 16);
    bytes.assign(data.begin(), data.end());
    inputs.push_back(std::make_shared<server::Mp4SegmentProcess::TrackData>(server::Mp4SegmentProcess::TrackData{{1u, std::move(bytes)}}));
  }
  size_t written = 0;
  bool failed = false;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    auto record = std::make_shared<manifest::SegmentRecord>(1);
    server::Mp4SegmentProcess::answerMedia(type, 1, record, inputs[i], keys, server::ResultCallback(Answer{failed, written}));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (failed) {
    std::fprintf(stderr, "a build failed\n");
    return 1;
  }
  std::printf("%.9f %zu\n", took.count() / count, written / static_cast<size_t>(count));
  return 0;
}
