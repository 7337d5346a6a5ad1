/*
 * Cuts binary frames (marker, fixed little-endian header, payload) out of a byte stream and writes
 * them. locateHeader finds and checks a header; cutFragment and parseFragment use it on one
 * contiguous range, FragmentReader on bytes that arrive in pieces. The reader keeps unparsed bytes
 * in buffer between `offset` and `filled`; once a header is complete it sets up `current`, whose
 * payload can then be filled directly. Bytes come in through append, or through prepare, a read
 * into its ranges and commit, in that order; next is then called until it gives null.
 */
#include "transport/resource/fragment.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/endian/conversion.hpp>
#include <algorithm>
#include <cstring>


namespace resource {

namespace {

namespace endian = boost::endian;

// Field offsets counted from the end of the marker.
constexpr size_t kLengthAt = 0;
// The length takes the 8 bytes before this, so locateHeader also uses this offset as the length
// field's size.
constexpr size_t kResourceIdAt = 8;
constexpr size_t kSessionIdAt = 58;
constexpr size_t kTrackIdAt = 62;
constexpr size_t kFlagsAt = 64;
// Reading ignores the other bits of the flags byte, and writing leaves them 0.
constexpr uint8_t kForwardedFlag = 0x01;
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
  // Split at the first slash if both sides have text: "cam1/a/b" gives rid "cam1" and suffix
  // "a/b", while "/a" and "a/" stay whole in rid.
  const size_t slash = id.find('/');
  if (slash != std::string::npos && slash != 0 && slash + 1 != id.size()) {
    fragment->rid = id.substr(0, slash);
    fragment->nameSuffix = id.substr(slash + 1);
  } else {
    fragment->rid = std::move(id);
  }

  fragment->sessionId = endian::load_little_s32(fields + kSessionIdAt);
  fragment->trackId = endian::load_little_u16(fields + kTrackIdAt);
  fragment->forwarded = (fields[kFlagsAt] & kForwardedFlag) != 0;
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

// Finds the first frame header in a byte range, as cutFragment reports it, without
// looking at the payload: `fields` points at the header fields after the marker once the
// whole header is there and its length is accepted (consumed then covers the bytes before
// the marker and the header), else it is null and `consumed` is what cutFragment consumes.
FrameCut locateHeader(const uint8_t* data, size_t size, const std::vector<uint8_t>& marker, const uint8_t*& fields) {
  FrameCut cut;
  fields = nullptr;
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
    // With a 4-byte marker and 10 bytes that don't contain it, 7 are consumed and 3 stay for the
    // next try.
    if (size > keep) cut.consumed = cut.skipped = size - keep;
    return cut;
  }

  cut.markerFound = true;
  const size_t before = static_cast<size_t>(head - data);
  const size_t available = size - before;  // from the marker on
  cut.skipped = before;
  cut.consumed = before;

  const uint8_t* at = head + markerSize;
  if (available - markerSize < kResourceIdAt) return cut;

  const uint64_t payloadLength = endian::load_little_u64(at + kLengthAt);
  cut.payloadLength = payloadLength;
  // Checked before the length enters a size sum or an allocation, because it comes straight from
  // the stream.
  if (payloadLength > kMaxFragmentPayload) {
    cut.refused = true;
    // Steps over the marker and length only, not the claimed payload, so the search goes on right
    // behind them and doesn't meet the same marker again.
    cut.consumed = before + markerSize + kResourceIdAt;
    return cut;
  }
  if (available < markerSize + kFieldsSize) {
    cut.needed = markerSize + kFieldsSize + static_cast<size_t>(payloadLength);
    return cut;
  }
  fields = at;
  cut.consumed = before + markerSize + kFieldsSize;
  return cut;
}

// Faults in the whole pages of a buffer about to be filled, in one call instead of one
// fault per page (a large share of the cost of receiving into fresh memory). Best effort:
// without support the pages fault in as they are written.
void populate(uint8_t* data, size_t size) {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounded inwards to whole pages, so memory next to the buffer isn't touched: with 4096-byte
  // pages, 10000 bytes at address 5000 give the range 8192 to 12288, and a buffer without a whole
  // page gives nothing.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

const std::vector<uint8_t>& fragmentMarker() {
  static const std::vector<uint8_t> marker(kFragmentMarkerText, kFragmentMarkerText + kFragmentMarkerSize);
  return marker;
}

FrameCut cutFragment(const uint8_t* data, size_t size, const std::vector<uint8_t>& marker) {
  const uint8_t* fields = nullptr;
  FrameCut cut = locateHeader(data, size, marker, fields);
  if (fields == nullptr) return cut;
  const size_t frameSize = marker.size() + kFieldsSize + static_cast<size_t>(cut.payloadLength);
  if (size - cut.skipped < frameSize) {
    // locateHeader already counted the header as consumed; this takes it back, so the caller keeps
    // the marker and header and passes them again with more bytes.
    cut.consumed = cut.skipped;
    cut.needed = frameSize;
    return cut;
  }
  cut.fragment = decodeFields(fields, cut.payloadLength);
  cut.consumed = cut.skipped + frameSize;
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
  // Zero-filled, so a short resource id is padded with the zero bytes that decodeHeader stops at;
  // a longer one is cut at the field size.
  std::vector<uint8_t> frame(kFragmentHeaderSize + size, 0);
  uint8_t* out = frame.data();
  std::memcpy(out, kFragmentMarkerText, kFragmentMarkerSize);
  uint8_t* fields = out + kFragmentMarkerSize;

  endian::store_little_u64(fields + kLengthAt, size);
  std::memcpy(fields + kResourceIdAt, header.rid.data(), std::min(header.rid.size(), kFragmentResourceIdSize));
  endian::store_little_s32(fields + kSessionIdAt, header.sessionId);
  endian::store_little_u16(fields + kTrackIdAt, header.trackId);
  fields[kFlagsAt] = header.forwarded ? kForwardedFlag : 0;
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

size_t FragmentReader::pending() const {
  // The header of `current` has already left the buffer, so its size is added back along with the
  // payload received so far.
  return filled - offset + (current ? marker.size() + kFieldsSize + received : 0);
}

size_t FragmentReader::capacity() const { return buffer.size() + (current ? current->data->size() : 0); }

// Grows in doubling steps capped at the full length, so memory follows the bytes that arrived:
// when 8 MB of a 12 MB payload are full, the next size is 12 MB, not 16. `bytes` must not exceed
// payloadLength.
void FragmentReader::reservePayload(size_t bytes) {
  std::vector<uint8_t>& payload = *current->data;
  if (payload.size() >= bytes) return;
  const size_t length = static_cast<size_t>(payloadLength);
  const size_t size = std::min(length, std::max({bytes, kFirstPayloadStep, 2 * payload.size()}));
  std::vector<uint8_t> larger;
  // reserve allocates without writing, so populate can fault the pages in before resize zeroes
  // them.
  larger.reserve(size);
  populate(larger.data(), size);
  larger.resize(size);
  if (received > 0) std::memcpy(larger.data(), payload.data(), received);
  payload.swap(larger);
}

size_t FragmentReader::fillPayload(const uint8_t* data, size_t size) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, payloadLength - received));
  reservePayload(received + n);
  std::memcpy(current->data->data() + received, data, n);
  received += n;
  return n;
}

// Moves payload bytes that arrived together with the header out of the buffer. prepare and append
// run it before taking new bytes, otherwise newer bytes would land ahead of older ones.
void FragmentReader::takeBuffered() {
  if (!current || offset == filled || received == payloadLength) return;
  offset += fillPayload(buffer.data() + offset, filled - offset);
}

// Gives room for `size` bytes behind the unparsed ones, rewinding or compacting before it grows
// the buffer. It doesn't count the new bytes in `filled`; that is done once they are there.
// Earlier pointers into the buffer may be stale afterwards.
uint8_t* FragmentReader::bufferRoom(size_t size) {
  if (offset == filled) {
    offset = filled = 0;
  } else if (offset > 0 && buffer.size() - filled < size) {
    // What is left is the start of a header or a marker: a few bytes.
    std::memmove(buffer.data(), buffer.data() + offset, filled - offset);
    filled -= offset;
    offset = 0;
  }
  if (buffer.size() - filled < size) buffer.resize(filled + size);
  return buffer.data() + filled;
}

// Offers up to two ranges to be filled in order: the rest of the payload, then the buffer, which
// is offered only if the first range completes the payload. The ranges point into the reader's own
// memory, so commit must follow before any other call that changes it.
size_t FragmentReader::prepare(size_t size, iovec (&parts)[2]) {
  preparedPayload = preparedBuffer = 0;
  size_t count = 0;
  takeBuffered();
  if (current && received < payloadLength) {
    if (received == current->data->size()) reservePayload(received + 1);
    const size_t part = std::min({size, static_cast<size_t>(payloadLength) - received, current->data->size() - received});
    parts[count++] = {current->data->data() + received, part};
    preparedPayload = part;
    size -= part;
    // Bytes past this range belong to the same payload: they wait for the next read.
    if (received + part < payloadLength) return count;
  }
  if (size == 0) return count;
  const size_t part = std::min(size, kBufferRead);
  parts[count++] = {bufferRoom(part), part};
  preparedBuffer = part;
  return count;
}

void FragmentReader::commit(size_t size) {
  // Splits the count the way the ranges were filled: with 100 payload and 500 buffer bytes
  // prepared, 130 gives 100 to the payload and 30 to the buffer.
  const size_t toPayload = std::min(size, preparedPayload);
  received += toPayload;
  filled += std::min(size - toPayload, preparedBuffer);
  preparedPayload = preparedBuffer = 0;
}

void FragmentReader::append(const uint8_t* data, size_t size) {
  if (size == 0) return;
  takeBuffered();
  if (current && received < payloadLength) {
    const size_t n = fillPayload(data, size);
    data += n;
    size -= n;
    if (size == 0) return;
  }
  std::memcpy(bufferRoom(size), data, size);
  filled += size;
}

void FragmentReader::append(std::vector<uint8_t>&& chunk) {
  // Takes over the chunk's memory without copying when nothing is held; a chunk smaller than the
  // buffer is copied, which keeps the larger allocation.
  if (!current && offset == filled && chunk.size() >= buffer.size()) {
    buffer = std::move(chunk);
    offset = 0;
    filled = buffer.size();
    return;
  }
  append(chunk.data(), chunk.size());
}

// Gives the next complete fragment, or null when more bytes are needed. Each pass either works on
// `current` or looks for one header in the buffer; several frames may be waiting, so one call per
// read is not enough.
std::unique_ptr<Fragment> FragmentReader::next() {
  std::unique_ptr<Fragment> found;
  while (!found) {
    if (current) {
      takeBuffered();
      if (received < payloadLength) break;  // more payload bytes are needed
      found = std::move(current);
      payloadLength = 0;
      received = 0;
      break;
    }
    if (offset == filled) break;
    const uint8_t* fields = nullptr;
    FrameCut cut = locateHeader(buffer.data() + offset, filled - offset, marker, fields);
    offset += cut.consumed;
    // Gathered over calls, so junk spread over several reads is reported once, when a marker is
    // found; `dropped` counts it right away.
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
    if (fields != nullptr) {
      current = decodeHeader(fields);
      current->data = std::make_shared<std::vector<uint8_t>>();
      payloadLength = cut.payloadLength;
      received = 0;
    } else if (!cut.refused) {
      break;  // more header bytes are needed
    }
  }
  if (offset == filled) {
    offset = filled = 0;
    // Swapped with an empty vector because clear() would keep the allocation.
    if (buffer.size() > kKeptCapacity) std::vector<uint8_t>().swap(buffer);
  }
  return found;
}

// Forgets the partial frame and lets go of its memory, ready for a new stream; `dropped`, the
// marker and the callbacks stay.
void FragmentReader::clear() {
  std::vector<uint8_t>().swap(buffer);
  offset = 0;
  filled = 0;
  current.reset();
  payloadLength = 0;
  received = 0;
  preparedPayload = preparedBuffer = 0;
  unreported = 0;
}

std::ostream& operator<<(std::ostream& out, const Fragment& fragment) {
  out << "rid = [" << fragment.rid << "], trackId = [" << fragment.trackId << "], syncTime = ["
      << fragment.syncTime << "], fragmentTime = [" << fragment.fragmentTime << "], duration = ["
      << fragment.duration << "], avgBitrate = [" << fragment.avgBitrate << "], peakBitrate = ["
      << fragment.peakBitrate << "]" << (fragment.forwarded ? ", forwarded" : "") << ", data size = ["
      << (fragment.data ? fragment.data->size() : 0) << "]";
  return out;
}

}  // namespace resource
