// libFuzzer target for the push-frame reader: the input is fed to a FragmentReader in
// pieces whose sizes come from the input itself, once appended and once received as a push
// connection receives (prepared ranges filled in order, then committed), and every frame
// it gives back must equal what cutting the whole input at once gives; a frame written
// again reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/resource/fragment.h"

namespace {

bool sameFragment(const resource::Fragment& a, const resource::Fragment& b) {
  const size_t aSize = a.data ? a.data->size() : 0, bSize = b.data ? b.data->size() : 0;
  return a.rid == b.rid && a.syncTime == b.syncTime && a.fragmentTime == b.fragmentTime &&
         a.duration == b.duration && a.avgBitrate == b.avgBitrate && a.peakBitrate == b.peakBitrate &&
         a.trackId == b.trackId && a.sessionId == b.sessionId && a.sequenceNum == b.sequenceNum && aSize == bSize &&
         (aSize == 0 || std::memcmp(a.data->data(), b.data->data(), aSize) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // Whole: frame after frame with parseFragment.
  std::vector<std::unique_ptr<resource::Fragment>> whole;
  const std::vector<uint8_t>& marker = resource::fragmentMarker();
  for (size_t at = 0; at < size;) {
    auto [fragment, consumed] = resource::parseFragment(bytes + at, size - at, marker);
    if (fragment) whole.push_back(std::move(fragment));
    if (consumed == 0) break;
    if (consumed > size - at) __builtin_trap();
    at += consumed;
  }

  // In pieces: the first byte picks the piece size.
  const size_t step = size > 0 ? 1 + bytes[0] % 97 : 1;
  resource::FragmentReader reader;
  size_t got = 0;
  for (size_t at = 0; at < size; at += step) {
    reader.append(bytes + at, std::min(step, size - at));
    while (auto fragment = reader.next()) {
      if (got >= whole.size() || !sameFragment(*fragment, *whole[got])) __builtin_trap();
      ++got;
    }
  }
  if (got != whole.size()) __builtin_trap();

  // Received: the second byte picks the read size; a read fills the prepared ranges in
  // order and stops short at the end of the input.
  const size_t readSize = size > 1 ? 1 + bytes[1] * 61 % 9001 : 1;
  resource::FragmentReader receiver;
  got = 0;
  for (size_t at = 0; at < size;) {
    iovec parts[2];
    const size_t count = receiver.prepare(readSize, parts);
    if (count == 0) __builtin_trap();
    size_t n = 0;
    for (size_t i = 0; i < count && at < size; ++i) {
      const size_t k = std::min(parts[i].iov_len, size - at);
      std::memcpy(parts[i].iov_base, bytes + at, k);
      at += k;
      n += k;
    }
    if (n == 0 || n > readSize) __builtin_trap();
    receiver.commit(n);
    while (auto fragment = receiver.next()) {
      if (got >= whole.size() || !sameFragment(*fragment, *whole[got])) __builtin_trap();
      ++got;
    }
    // Memory grows with what arrived, never with what a header claims.
    if (receiver.capacity() > std::max(resource::FragmentReader::kFirstPayloadStep, 2 * receiver.pending()) +
                                  resource::FragmentReader::kBufferRead + resource::kFragmentHeaderSize + readSize)
      __builtin_trap();
  }
  if (got != whole.size()) __builtin_trap();

  for (const auto& fragment : whole) {
    const std::vector<uint8_t> frame = resource::serializeFragment(*fragment);
    auto [again, consumed] = resource::parseFragment(frame, marker);
    if (!again || consumed != frame.size()) __builtin_trap();
    // The resource id is cut at its first zero byte on reading; compare what survives.
    if (!sameFragment(*again, *fragment)) __builtin_trap();
  }
  return 0;
}
