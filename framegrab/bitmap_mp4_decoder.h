#pragma once
// Decodes the one picture of a small MP4 made for previews (one H.264 video track, one
// sample) into a Bitmap of R, G, B, A pixels.
//
// It does not walk the box tree: it searches the bytes for the few four-character codes it
// needs ("ftyp" at offset 4, "moov", "avc1" with "avcC" or "hvc1" with "hvcC", "stco",
// "stsz"), takes the first sample of the first chunk, rewrites it to Annex-B with the
// parameter sets in front and decodes it with openh264. Every read stays inside the input.
//
//   BitmapMp4Decoder decoder;
//   std::unique_ptr<Bitmap> picture = decoder.decodeBuffer(mp4, mp4Size);  // null on failure

#include <wels/codec_api.h>

#include <cstdint>
#include <memory>

#include "framegrab/bitmap.h"

namespace framegrab {

// YUV 4:2:0 (video range, BT.601) to R, G, B, A; two luma rows and columns share one chroma
// sample. out holds width * height * 4 bytes.
void convertYuv420ToRgba(const unsigned char* y, const unsigned char* u, const unsigned char* v, int lumaStride,
                         int chromaStride, int width, int height, unsigned char* out);

class BitmapMp4Decoder {
 public:
  BitmapMp4Decoder();
  virtual std::unique_ptr<Bitmap> decodeBuffer(const unsigned char* mp4, unsigned long length);

  bool parseMp4Simple(const unsigned char* mp4, unsigned long length, std::unique_ptr<Bitmap>& out);
  bool vcDecode(bool unused, const unsigned char* sample, unsigned long sampleSize, const unsigned char* record,
                unsigned long recordSize, std::unique_ptr<Bitmap>& out);

  // Steps of the scan, each bounded by the buffer handed to parseMp4Simple (or, when
  // called alone, by the range they are given).
  bool checkBox(const char* code, const unsigned char* box, unsigned& size) const;
  const unsigned char* findBox(const char* code, const unsigned char* start, unsigned long count,
                               unsigned& size) const;
  bool parseStco(const unsigned char* payload, unsigned long length, unsigned& offset) const;
  bool parseStsz(const unsigned char* payload, unsigned long length, unsigned& size) const;
  bool openh264Init();
  void openh264deinit();

 private:
  ISVCDecoder* decoder_ = nullptr;
  SBufferInfo bufferInfo_{};
  SDecodingParam decodingParam_{};
  unsigned char* planes_[3] = {nullptr, nullptr, nullptr};
  // The buffer being scanned; searches never leave it.
  const unsigned char* begin_ = nullptr;
  const unsigned char* end_ = nullptr;
};

}  // namespace framegrab
