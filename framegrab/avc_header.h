#pragma once
// Turns the samples of an H.264 track, stored as length-prefixed NAL units, into the
// Annex-B byte stream a decoder reads, with the parameter sets of the track's
// configuration record ("avcC" payload) in front of the first NAL unit.
//
//   AVCHeader header(record, recordSize);
//   std::vector<unsigned char> annexB;
//   if (header.appendHeader(annexB, sample, sampleSize)) decode(annexB);

#include <cstdint>
#include <vector>

namespace framegrab {

class AVCHeader {
 public:
  // Reads an H.264 decoder configuration record. A record that is too short, of another
  // version, or whose parameter sets run past its end leaves the object not valid.
  AVCHeader(const unsigned char* record, unsigned long size);
  virtual bool appendHeader(std::vector<unsigned char>& out, const unsigned char* sample, unsigned long size);

  // Writes the header (when given) at out + outPosition, then a start code (4 bytes at
  // position 0, 3 bytes elsewhere) and the NAL unit. out must have room for all of it.
  void convert(const unsigned char* nal, int nalSize, const unsigned char* header, unsigned headerSize,
               unsigned char* out, int outPosition) const;

  bool valid() const { return valid_; }
  uint8_t nalLengthSize() const { return nalLengthSize_; }
  // The parameter sets, each after 00 00 00 01 (without the trailing padding).
  const unsigned char* header() const { return header_.data(); }
  uint32_t headerLength() const { return headerLength_; }

 private:
  uint8_t nalLengthSize_ = 4;
  bool headerPending_ = true;
  std::vector<unsigned char> header_;  // parameter sets, then 32 zero bytes of padding
  uint32_t headerLength_ = 0;
  bool valid_ = false;
};

}  // namespace framegrab
