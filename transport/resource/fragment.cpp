#include "transport/resource/fragment.h"

#include <boost/endian/conversion.hpp>
#include <algorithm>
#include <cstring>


namespace resource {

namespace {

namespace endian = boost::endian;

// Field offsets counted from the end of the marker.
constexpr size_t kLengthAt = 0;
constexpr size_t kResourceIdAt = 8;
constexpr size_t kSessionIdAt = 58;
constexpr size_t kTrackIdAt = 62;
constexpr size_t kSequenceAt = 65;
constexpr size_t kSyncTimeAt = 69;
constexpr size_t kFragmentTimeAt = 77;
constexpr size_t kDurationAt = 85;
constexpr size_t kAvgBitrateAt = 93;
constexpr size_t kPeakBitrateAt = 101;
constexpr size_t kFieldsSize = 109;

static_assert(kFragmentMarkerSize + kFieldsSize == kFragmentHeaderSize);

// The header fields after the marker; `data` is left unset.
std::unique_ptr<Fragment> decodeHeader(const uint8_t* fields) {
  auto fragment = std::make_unique<Fragment>();

  const char* idField = reinterpret_cast<const char*>(fields + kResourceIdAt);
  const void* zero = std::memchr(idField, 0, kFragmentResourceIdSize);
  const size_t idLength =
      zero ? static_cast<size_t>(static_cast<const char*>(zero) - idField) : kFragmentResourceIdSize;
  std::string id(idField, idLength);
  const size_t slash = id.find('/');
  if (slash != std::string::npos && slash != 0 && slash + 1 != id.size()) {
    fragment->rid = id.substr(0, slash);
    fragment->nameSuffix = id.substr(slash + 1);
  } else {
    fragment->rid = std::move(id);
  }

  fragment->sessionId = endian::load_little_s32(fields + kSessionIdAt);
  fragment->trackId = endian::load_little_u16(fields + kTrackIdAt);
  fragment->sequenceNum = endian::load_little_u32(fields + kSequenceAt);
  fragment->syncTime = endian::load_little_u64(fields + kSyncTimeAt);
  fragment->fragmentTime = endian::load_little_u64(fields + kFragmentTimeAt);
  fragment->duration = endian::load_little_u64(fields + kDurationAt);
  fragment->avgBitrate = endian::load_little_u64(fields + kAvgBitrateAt);
  fragment->peakBitrate = endian::load_little_u64(fields + kPeakBitrateAt);
  return fragment;
}

std::unique_ptr<Fragment> decodeFields(const uint8_t* fields, uint64_t payloadLength) {
  auto fragment = decodeHeader(fields);
  const uint8_t* payload = fields + kFieldsSize;
  fragment->data = std::make_shared<std::vector<uint8_t>>(payload, payload + payloadLength);
  return fragment;
}

}  // namespace

const std::vector<uint8_t>& fragmentMarker() {
  static const std::vector<uint8_t> marker(kFragmentMarkerText, kFragmentMarkerText + kFragmentMarkerSize);
  return marker;
}

FrameCut cutFragment(const uint8_t* data, size_t size, const std::vector<uint8_t>& marker) {
  FrameCut cut;
  const size_t markerSize = marker.size();

  const uint8_t* head = nullptr;
  if (markerSize == 0) {
    head = data;
  } else if (size >= markerSize) {
    head = static_cast<const uint8_t*>(::memmem(data, size, marker.data(), markerSize));
  }
  if (head == nullptr) {
    // The tail may hold the first bytes of a marker; everything before it can't start a frame.
    const size_t keep = markerSize > 0 ? markerSize - 1 : 0;
    if (size > keep) cut.consumed = cut.skipped = size - keep;
    return cut;
  }

  cut.markerFound = true;
  const size_t before = static_cast<size_t>(head - data);
  const size_t available = size - before;  // from the marker on
  cut.skipped = before;

  const uint8_t* fields = head + markerSize;
  if (available - markerSize < kResourceIdAt) {
    cut.consumed = before;
    return cut;
  }

  const uint64_t payloadLength = endian::load_little_u64(fields + kLengthAt);
  cut.payloadLength = payloadLength;
  if (payloadLength > kMaxFragmentPayload) {
    cut.refused = true;
    cut.consumed = before + markerSize + kResourceIdAt;
    return cut;
  }

  const size_t frameSize = markerSize + kFieldsSize + static_cast<size_t>(payloadLength);
  if (available < frameSize) {
    cut.consumed = before;
    cut.needed = frameSize;
    return cut;
  }

  cut.fragment = decodeFields(fields, payloadLength);
  cut.consumed = before + frameSize;
  return cut;
}

std::pair<std::unique_ptr<Fragment>, size_t> parseFragment(const uint8_t* data, size_t size,
                                                           const std::vector<uint8_t>& marker) {
  FrameCut cut = cutFragment(data, size, marker);
  return {std::move(cut.fragment), cut.consumed};
}

std::pair<std::unique_ptr<Fragment>, size_t> parseFragment(const std::vector<uint8_t>& buffer,
                                                           const std::vector<uint8_t>& marker) {
  return parseFragment(buffer.data(), buffer.size(), marker);
}

std::vector<uint8_t> serializeFragment(const Fragment& header, const uint8_t* payload, size_t size) {
  std::vector<uint8_t> frame(kFragmentHeaderSize + size, 0);
  uint8_t* out = frame.data();
  std::memcpy(out, kFragmentMarkerText, kFragmentMarkerSize);
  uint8_t* fields = out + kFragmentMarkerSize;

  endian::store_little_u64(fields + kLengthAt, size);
  std::memcpy(fields + kResourceIdAt, header.rid.data(), std::min(header.rid.size(), kFragmentResourceIdSize));
  endian::store_little_s32(fields + kSessionIdAt, header.sessionId);
  endian::store_little_u16(fields + kTrackIdAt, header.trackId);
  endian::store_little_u32(fields + kSequenceAt, header.sequenceNum);
  endian::store_little_u64(fields + kSyncTimeAt, header.syncTime);
  endian::store_little_u64(fields + kFragmentTimeAt, header.fragmentTime);
  endian::store_little_u64(fields + kDurationAt, header.duration);
  endian::store_little_u64(fields + kAvgBitrateAt, header.avgBitrate);
  endian::store_little_u64(fields + kPeakBitrateAt, header.peakBitrate);

  if (size > 0) std::memcpy(out + kFragmentHeaderSize, payload, size);
  return frame;
}

std::vector<uint8_t> serializeFragment(const Fragment& fragment) {
  if (!fragment.data) return serializeFragment(fragment, nullptr, 0);
  return serializeFragment(fragment, fragment.data->data(), fragment.data->size());
}

std::vector<uint8_t> serializeFragment(const std::unique_ptr<Fragment>& fragment) {
  return serializeFragment(*fragment);
}

FragmentReader::FragmentReader(std::vector<uint8_t> marker, FrameLosses losses)
    : marker(std::move(marker)), losses(std::move(losses)) {}

uint8_t* FragmentReader::prepare(size_t size) {
  if (buffer.size() - filled >= size) return buffer.data() + filled;
  if (offset > 0) {  // move the unfinished frame to the front
    std::memmove(buffer.data(), buffer.data() + offset, filled - offset);
    filled -= offset;
    offset = 0;
  }
  if (buffer.size() - filled < size) {
    // Grows by what arrived: at most double the bytes held plus the room asked for.
    buffer.resize(std::max(filled + size, std::min(2 * buffer.size(), 2 * filled + size)));
  }
  return buffer.data() + filled;
}

void FragmentReader::commit(size_t size) { filled += std::min(size, buffer.size() - filled); }

void FragmentReader::append(const uint8_t* data, size_t size) {
  if (size == 0) return;
  std::memcpy(prepare(size), data, size);
  filled += size;
}

void FragmentReader::append(std::vector<uint8_t>&& chunk) {
  if (offset == filled && chunk.size() >= buffer.size()) {
    buffer = std::move(chunk);
    offset = 0;
    filled = buffer.size();
    return;
  }
  append(chunk.data(), chunk.size());
}

std::unique_ptr<Fragment> FragmentReader::next() {
  std::unique_ptr<Fragment> found;
  while (!found && offset < filled) {
    FrameCut cut = cutFragment(buffer.data() + offset, filled - offset, marker);
    offset += cut.consumed;
    unreported += cut.skipped;
    dropped += cut.skipped;
    if (cut.refused) {
      dropped += cut.consumed - cut.skipped;
      if (losses.refused) losses.refused(cut.payloadLength);
    }
    if (cut.markerFound && unreported > 0) {
      if (losses.skipped) losses.skipped(unreported);
      unreported = 0;
    }
    if (cut.fragment) {
      found = std::move(cut.fragment);
    } else if (!cut.refused) {
      break;  // more bytes are needed
    }
  }
  if (offset == filled) {
    offset = filled = 0;
    if (buffer.size() > kKeptCapacity) clear();
  }
  return found;
}

void FragmentReader::clear() {
  std::vector<uint8_t>().swap(buffer);
  offset = 0;
  filled = 0;
  unreported = 0;
}

std::ostream& operator<<(std::ostream& out, const Fragment& fragment) {
  out << "rid = [" << fragment.rid << "], trackId = [" << fragment.trackId << "], syncTime = ["
      << fragment.syncTime << "], fragmentTime = [" << fragment.fragmentTime << "], duration = ["
      << fragment.duration << "], avgBitrate = [" << fragment.avgBitrate << "], peakBitrate = ["
      << fragment.peakBitrate << "], data size = [" << (fragment.data ? fragment.data->size() : 0) << "]";
  return out;
}

}  // namespace resource
