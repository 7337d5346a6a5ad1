// libFuzzer target for the muxers: stored track data as it comes from storage (outside
// input) remuxed to MPEG-TS and packed audio. The input is the video track's bytes, the
// separator "--audio--", then the audio track's bytes (either part may be empty).
// A mux either fails with an empty output or gives whole 188-byte packets.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "edgecast/src/muxer/mp42es.h"
#include "edgecast/src/muxer/mp42ts.h"
#include "ts/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kSeparator = "--audio--";
  const size_t at = input.find(kSeparator);
  const std::string_view video = at == std::string_view::npos ? input : input.substr(0, at);
  const std::string_view audio = at == std::string_view::npos ? std::string_view() : input.substr(at + kSeparator.size());

  edgecast::muxer::Mp42Ts ts(std::vector<char>(video.begin(), video.end()), std::vector<char>(audio.begin(), audio.end()));
  if (ts.mux()) {
    if (ts.output().empty() || ts.output().size() % ts::kPacketSize != 0) std::abort();
  } else if (!ts.output().empty()) {
    std::abort();
  }
  edgecast::muxer::Mp42Es es(std::vector<char>(audio.begin(), audio.end()));
  if (!es.mux() && !es.output().empty()) std::abort();
  return 0;
}
