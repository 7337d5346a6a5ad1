/*
 * Steps over the first two top-level boxes, whatever their types, and reports the rest of the data
 * as the media part.
 */
#include "mp4/segment_parts.h"

#include <string>

#include "mp4/box_reader.h"

namespace mp4 {

Result<SegmentParts> splitInitAndMedia(std::span<const uint8_t> data) {
  BoxReader top(data);
  for (int i = 0; i < 2; ++i) {
    auto box = top.next();
    if (!box) {
      // Without a reader error the data simply ran out of boxes.
      if (top.error()) return top.error();
      return makeError(ErrorCode::Truncated, "segment: " + std::to_string(i) + " of the 2 init boxes before the end");
    }
    if (box->toEnd) return makeError(ErrorCode::Corrupt, "segment: init box sized to the end of the data");
    if (i == 1) {
      // Boxes of 24 and 700 bytes give 724, the media offset.
      const uint64_t end = box->offset + box->size();
      if (end >= data.size()) return makeError(ErrorCode::Truncated, "segment: nothing behind the init boxes");
      return SegmentParts{end, data.size() - end};
    }
  }
  return makeError(ErrorCode::Corrupt, "segment: unreachable");
}

}  // namespace mp4
