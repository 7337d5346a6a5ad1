/*
 * Rewrites length-prefixed H.264 samples as a start-code stream. The constructor parses the
 * configuration record once and keeps its parameter sets, each already behind a start code.
 * appendHeader then walks a sample, swaps each length for a start code and puts the stored sets
 * before the first NAL unit it writes. It does so once per object, so a stream that needs the sets
 * again needs a new object.
 */
#include "framegrab/avc_header.h"

#include <cstring>

namespace framegrab {
namespace {

constexpr unsigned char kStartCode4[] = {0, 0, 0, 1};
constexpr unsigned char kStartCode3[] = {0, 0, 1};
constexpr size_t kPadding = 32;
constexpr unsigned kMaxParameterSetLength = 32768;

}  // namespace

AVCHeader::AVCHeader(const unsigned char* record, unsigned long size) {
  if (record == nullptr || size < 6 || record[0] != 1) return;
  nalLengthSize_ = static_cast<uint8_t>((record[4] & 3) + 1);

  unsigned long pos = 6;
  size_t sets = 0;
  // Reads `count` parameter sets starting at pos; false when one is malformed.
  auto readSets = [&](unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      if (pos + 2 > size) return false;
      unsigned length = (unsigned{record[pos]} << 8) | record[pos + 1];
      pos += 2;
      // pos is at most size here, so the subtraction cannot wrap.
      if (length >= kMaxParameterSetLength || length > size - pos) return false;
      header_.insert(header_.end(), kStartCode4, kStartCode4 + 4);
      header_.insert(header_.end(), record + pos, record + pos + length);
      pos += length;
      ++sets;
    }
    return true;
  };

  // The low five bits hold the count: 0xE1 means one sequence parameter set.
  bool ok = readSets(record[5] & 0x1F);
  if (ok) {
    if (pos < size) {
      unsigned pictureSets = record[pos++];
      ok = readSets(pictureSets);
    } else {
      ok = false;
    }
  }
  if (!ok) {
    header_.clear();
    return;
  }
  // Taken before the padding goes on, so appendHeader copies the sets without the zeros.
  headerLength_ = static_cast<uint32_t>(header_.size());
  header_.resize(header_.size() + kPadding, 0);
  valid_ = sets > 0;
}

bool AVCHeader::appendHeader(std::vector<unsigned char>& out, const unsigned char* sample, unsigned long size) {
  if (!valid_) return false;
  unsigned long consumed = 0;
  while (true) {
    if (nalLengthSize_ > size - consumed) return false;
    const unsigned char* prefix = sample + consumed;
    uint32_t raw = 0;
    for (unsigned i = 0; i < nalLengthSize_; ++i) raw = (raw << 8) | prefix[i];
    const auto length = static_cast<int32_t>(raw);
    // A four-byte length with its top bit set turns negative and is refused like zero. NAL units
    // converted before it stay in out.
    if (length <= 0) return false;
    if (static_cast<unsigned long>(length) > size - consumed - nalLengthSize_) return false;

    bool longStartCode = out.empty();
    if (headerPending_) {
      out.insert(out.end(), header_.begin(), header_.begin() + headerLength_);
      headerPending_ = false;
      longStartCode = true;
    }
    if (longStartCode) {
      out.insert(out.end(), kStartCode4, kStartCode4 + 4);
    } else {
      out.insert(out.end(), kStartCode3, kStartCode3 + 3);
    }
    const unsigned char* nal = prefix + nalLengthSize_;
    out.insert(out.end(), nal, nal + length);
    consumed += nalLengthSize_ + static_cast<unsigned long>(length);
    if (consumed >= size) return true;
  }
}

void AVCHeader::convert(const unsigned char* nal, int nalSize, const unsigned char* header, unsigned headerSize,
                        unsigned char* out, int outPosition) const {
  unsigned char* p = out + outPosition;
  if (header != nullptr && headerSize > 0) {
    std::memcpy(p, header, headerSize);
    p += headerSize;
  }
  // The choice follows outPosition, not p: a header written at position 0 is still followed by the
  // four-byte code.
  if (outPosition == 0) {
    std::memcpy(p, kStartCode4, 4);
    p += 4;
  } else {
    std::memcpy(p, kStartCode3, 3);
    p += 3;
  }
  if (nalSize > 0) std::memcpy(p, nal, static_cast<size_t>(nalSize));
}

}  // namespace framegrab
