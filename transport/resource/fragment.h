#pragma once
// One pushed media fragment and its push frame.
//
// Frame layout (little endian, packed, 118 header bytes, then the payload):
//   0   9  marker "tra-ta-ta"
//   9   8  payload length (at most kMaxFragmentPayload)
//   17 50  resource id, zero padded
//   67  4  session id (signed)
//   71  2  track id
//   73  1  flags: bit 0 set on a media fragment a storage forwards after storing it (see
//          Fragment::forwarded); the other bits are written as 0 and not read
//   74  4  sequence number
//   78  8  sync time        (1/10000 s)
//   86  8  fragment time    (1/10000 s)
//   94  8  duration         (1/10000 s, 0 = init data)
//   102 8  average bitrate
//   110 8  peak bitrate
//   118 -  payload

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "transport/resource/time_units.h"

namespace resource {

inline constexpr char kFragmentMarkerText[] = "tra-ta-ta";
inline constexpr size_t kFragmentMarkerSize = 9;
inline constexpr size_t kFragmentHeaderSize = 118;
inline constexpr size_t kFragmentResourceIdSize = 50;
inline constexpr uint64_t kMaxFragmentPayload = 104857600;

struct Fragment {
  std::string rid = "empty_resource";
  std::string nameSuffix;
  uint64_t syncTime = 0;
  uint64_t fragmentTime = 0;
  uint64_t duration = 0;
  uint64_t avgBitrate = 0;
  uint64_t peakBitrate = 0;
  uint16_t trackId = 65535;
  int32_t sessionId = 0;
  uint32_t sequenceNum = 0;
  // A storage forwards a media fragment it stored with this set (and with the number it stored
  // it under): a copy stores what its origin stored, where its own clock alone would refuse it.
  // Pushers leave it unset; readers that predate it read the byte as reserved and ignore it.
  bool forwarded = false;
  std::shared_ptr<std::vector<uint8_t>> data;
};

// The 9 marker bytes "tra-ta-ta" as the readers take them.
const std::vector<uint8_t>& fragmentMarker();

// The outcome of one attempt to cut a frame from the front of a byte range; nothing is
// logged. `consumed` bytes are to be dropped from the front in every case:
//  - fragment set: a whole frame, including `skipped` bytes in front of its marker;
//  - refused: the payload length field was above kMaxFragmentPayload; consumed covers the
//    skipped bytes, the marker and the length field;
//  - otherwise more bytes are needed. Bytes before a marker are consumed at once; with no
//    marker at all, everything but the last (marker size - 1) bytes is consumed, as those
//    may start a marker. `needed` is then the byte count (from the range's start after the
//    consumed bytes are dropped) that the frame needs, or 0 when not yet known.
struct FrameCut {
  std::unique_ptr<Fragment> fragment;
  size_t consumed = 0;
  size_t skipped = 0;
  bool markerFound = false;
  bool refused = false;
  uint64_t payloadLength = 0;
  size_t needed = 0;
};

FrameCut cutFragment(const uint8_t* data, size_t size, const std::vector<uint8_t>& marker);

// Reads at most one frame from the front of `buffer` and returns the fragment (or none)
// and the number of bytes to drop from the front of the buffer:
//   {none, 0}  no complete frame yet, keep the bytes and wait for more;
//   {none, n}  n bytes dropped: bytes that can't start a frame, or a refused header;
//   {frag, n}  the frame and any bytes before its marker.
// Nothing is logged; cutFragment tells what was skipped or refused. Callers that keep a
// buffer per connection should use FragmentReader.
std::pair<std::unique_ptr<Fragment>, size_t> parseFragment(const std::vector<uint8_t>& buffer,
                                                           const std::vector<uint8_t>& marker);
std::pair<std::unique_ptr<Fragment>, size_t> parseFragment(const uint8_t* data, size_t size,
                                                           const std::vector<uint8_t>& marker);

// The whole push frame of a fragment: header, then `data` (an absent payload is empty).
// `nameSuffix` is not carried; a `rid` longer than kFragmentResourceIdSize bytes is cut
// (writers keep their ids within it: feedtap refuses longer ones in its configuration).
std::vector<uint8_t> serializeFragment(const Fragment& fragment);
std::vector<uint8_t> serializeFragment(const std::unique_ptr<Fragment>& fragment);
// The same frame with the header fields of `header` (its `data` is ignored) and the given
// payload: the one frame encoder of the system, for writers that hold the payload elsewhere.
std::vector<uint8_t> serializeFragment(const Fragment& header, const uint8_t* payload, size_t size);

// What a FragmentReader sets aside, reported to its owner as it happens (the reader itself
// never logs). Either may be empty.
struct FrameLosses {
  // Bytes before a marker, once per resynchronisation (when the marker is found).
  std::function<void(uint64_t bytes)> skipped;
  // A header whose payload length is above kMaxFragmentPayload.
  std::function<void(uint64_t payloadLength)> refused;
};

// Cuts the frames of one byte stream (one push connection) as its bytes arrive. Once a
// frame's header is read, its payload is received straight into the buffer of the fragment
// that will be handed out (prepare/commit with a scattered read), so a payload byte is
// copied in user space only when it came in the same read as its header. That buffer grows
// only with bytes that actually arrived: it starts at kFirstPayloadStep (or the payload's
// length, when smaller) and doubles when full, so a header that claims a large payload
// costs at most kFirstPayloadStep, and a frame being received at most twice the bytes it
// received. Fresh memory is faulted in one call per step rather than page by page. The
// bytes between payloads (headers, small frames, junk) go to a small reader buffer; bytes
// set aside before a marker are reported once per resynchronisation.
class FragmentReader {
 public:
  explicit FragmentReader(std::vector<uint8_t> marker = fragmentMarker(), FrameLosses losses = {});

  // Takes bytes received elsewhere (copied).
  void append(const uint8_t* data, size_t size);
  void append(std::vector<uint8_t>&& chunk);

  // Where the next `size` bytes (at most) of the stream go, as one or two ranges to be
  // filled in order (readv): the rest of the payload being received, then, when that range
  // reaches the end of the frame, at most kBufferRead bytes of the reader's buffer for what
  // follows. Returns the count of ranges written to parts (none for size 0). Receive into
  // them, then commit the count received; no other call may come in between.
  size_t prepare(size_t size, iovec (&parts)[2]);
  void commit(size_t size);

  // The next complete fragment, or none when more bytes are needed.
  std::unique_ptr<Fragment> next();

  // A payload buffer starts at most this large.
  static constexpr size_t kFirstPayloadStep = 256 * 1024;
  // Bytes a prepared read puts into the reader's buffer at most.
  static constexpr size_t kBufferRead = 16 * 1024;
  // An empty reader buffer larger than this is given back rather than kept.
  static constexpr size_t kKeptCapacity = 4 * 1024 * 1024;

  // Bytes received and not yet returned in a fragment (the header of the frame being
  // received included).
  size_t pending() const;
  // Bytes held allocated: the reader's buffer and the payload being received.
  size_t capacity() const;
  // Bytes dropped so far (before markers and in refused headers).
  uint64_t droppedBytes() const { return dropped; }
  // Forgets every pending byte and gives the buffers back.
  void clear();

 private:
  // Copies into the payload being received what of `size` bytes belongs to it; returns
  // the count copied.
  size_t fillPayload(const uint8_t* data, size_t size);
  // Moves payload bytes that came with the header from the buffer into the payload.
  void takeBuffered();
  // Makes the payload buffer hold at least `bytes` (within the payload length).
  void reservePayload(size_t bytes);
  // Makes the buffer's free room at least `size` bytes, moving what is left to the front.
  uint8_t* bufferRoom(size_t size);

  std::vector<uint8_t> marker;
  FrameLosses losses;
  std::vector<uint8_t> buffer;  // [offset, filled) holds the bytes not yet cut
  size_t offset = 0;
  size_t filled = 0;
  // The frame whose payload is being received: its header fields, its payload buffer
  // (sized to what is allocated), the payload length and the bytes received so far.
  std::unique_ptr<Fragment> current;
  uint64_t payloadLength = 0;
  size_t received = 0;
  // What the last prepare() handed out, in the payload and in the buffer.
  size_t preparedPayload = 0;
  size_t preparedBuffer = 0;
  uint64_t unreported = 0;
  uint64_t dropped = 0;
};

// One line: "rid = [..], trackId = [..], syncTime = [..], ..., data size = [..]".
std::ostream& operator<<(std::ostream& out, const Fragment& fragment);

// 1/10000 s to whole seconds (rounded down) and to seconds: timeToSeconds and
// timeToSecondsFloat of transport/resource/time_units.h.

}  // namespace resource
