// The library's one exported entry: a one-sample H.264 MP4 in, a JPEG out.

#include <climits>
#include <cstdlib>
#include <memory>

#include "framegrab/bitmap_mp4_decoder.h"
#include "framegrab/jpeg_encoder.h"

extern "C" __attribute__((visibility("default"))) unsigned char* convert(const unsigned char* mp4, int* size) {
  if (mp4 == nullptr || size == nullptr || *size <= 0) return nullptr;
  // Nothing may cross the C boundary: a failure of any kind is a null result.
  try {
    framegrab::BitmapMp4Decoder decoder;
    std::unique_ptr<framegrab::Bitmap> bitmap = decoder.decodeBuffer(mp4, static_cast<unsigned long>(*size));
    if (!bitmap) return nullptr;
    unsigned long jpegSize = 0;
    unsigned char* jpeg = framegrab::encodeJpeg(*bitmap, jpegSize);
    if (jpeg == nullptr) return nullptr;
    if (jpegSize > static_cast<unsigned long>(INT_MAX)) {
      std::free(jpeg);
      return nullptr;
    }
    *size = static_cast<int>(jpegSize);
    return jpeg;
  } catch (...) {
    return nullptr;
  }
}
