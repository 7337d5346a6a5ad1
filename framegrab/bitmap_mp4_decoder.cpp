/*
 * Decodes the first sample of an MP4 held in memory into an RGBA picture. decodeBuffer runs
 * parseMp4Simple, which finds boxes by scanning for their type codes instead of walking the box
 * tree, and so locates the configuration record and the first sample's offset and size. vcDecode
 * turns these into a start-code stream, feeds it to OpenH264 and converts the planes. begin_ and
 * end_ bound the searches and are set only while a buffer is parsed; decoder_ exists only from
 * openh264Init to openh264deinit.
 */
#include "framegrab/bitmap_mp4_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framegrab/avc_header.h"

namespace framegrab {
namespace {

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

unsigned char clampByte(int v) { return static_cast<unsigned char>(std::clamp(v, 0, 255)); }

}  // namespace

// Fixed-point conversion with six fractional bits, removed by the final shift. Black (Y 16, both
// chroma 128) gives yv 1191, each channel sums to 31, and 31 >> 6 is 0. White (Y 235) gives yv
// 17506, each sum is 16346, and the result is 255. The largest product, 255 * 4882229, still fits
// an int.
void convertYuv420ToRgba(const unsigned char* y, const unsigned char* u, const unsigned char* v, int lumaStride,
                         int chromaStride, int width, int height, unsigned char* out) {
  for (int row = 0; row < height; ++row) {
    const unsigned char* yRow = y + static_cast<ptrdiff_t>(row) * lumaStride;
    // One chroma sample serves a block of two by two pixels, so rows 0 and 1 share chroma row 0.
    // With an odd width or height the last column or row still reads a sample of its own.
    const unsigned char* uRow = u + static_cast<ptrdiff_t>(row / 2) * chromaStride;
    const unsigned char* vRow = v + static_cast<ptrdiff_t>(row / 2) * chromaStride;
    unsigned char* o = out + static_cast<size_t>(row) * static_cast<size_t>(width) * 4;
    for (int x = 0; x < width; ++x) {
      const int yv = (int{yRow[x]} * 4882229) >> 16;
      const int cb = uRow[x / 2];
      const int cr = vRow[x / 2];
      // Arithmetic shifts: negative values round towards minus infinity, then clamp to 0.
      o[0] = clampByte((yv + 102 * cr - 14216) >> 6);
      o[1] = clampByte((yv - 25 * cb - 52 * cr + 8696) >> 6);
      o[2] = clampByte((yv + 128 * cb - 17544) >> 6);
      o[3] = 255;
      o += 4;
    }
  }
}

BitmapMp4Decoder::BitmapMp4Decoder() = default;

std::unique_ptr<Bitmap> BitmapMp4Decoder::decodeBuffer(const unsigned char* mp4, unsigned long length) {
  std::unique_ptr<Bitmap> out;
  if (!parseMp4Simple(mp4, length, out)) return nullptr;
  return out;
}

// Here box points at the size field, unlike in findBox, where the scan looks at type codes. size
// is the payload length as the box states it, not cut to the buffer, and is written only on
// success.
bool BitmapMp4Decoder::checkBox(const char* code, const unsigned char* box, unsigned& size) const {
  if (box == nullptr) return false;
  if (end_ != nullptr && (box < begin_ || end_ - box < 8)) return false;
  if (std::memcmp(box + 4, code, 4) != 0) return false;
  const uint32_t boxSize = be32(box);
  if (boxSize < 8) return false;
  size = boxSize - 8;
  return true;
}

// Tries count successive byte positions as the place of a type code and returns the payload of the
// first match. The first match decides: if its size is corrupt the search ends and does not go on
// to a later one.
const unsigned char* BitmapMp4Decoder::findBox(const char* code, const unsigned char* start, unsigned long count,
                                               unsigned& size) const {
  if (start == nullptr || begin_ == nullptr) return nullptr;
  for (unsigned long i = 0; i < count; ++i) {
    const unsigned char* type = start + i;
    // The type code and the size field before it must lie inside the buffer.
    if (type - begin_ < 4 || end_ - type < 4) return nullptr;
    if (std::memcmp(type, code, 4) != 0) continue;
    const uint32_t boxSize = be32(type - 4);
    if (boxSize < 8) return nullptr;  // a size smaller than its own header is corrupt
    const unsigned char* payload = type + 4;
    const uint64_t available = static_cast<uint64_t>(end_ - payload);
    // A box that claims more than the buffer holds is cut to what is there: a stated size of 32
    // with 10 bytes left gives 10, not 24. Callers can therefore add size to the payload pointer
    // and stay inside the buffer.
    size = static_cast<unsigned>(std::min<uint64_t>(boxSize - 8, available));
    return payload;
  }
  return nullptr;
}

bool BitmapMp4Decoder::parseStco(const unsigned char* payload, unsigned long length, unsigned& offset) const {
  // Bytes 0-3 version and flags, 4-7 entry count, 8-11 first entry. The box's stated size
  // does not limit the read, the buffer does.
  const unsigned long available = end_ != nullptr ? static_cast<unsigned long>(end_ - payload) : length;
  if (available < 12) return false;
  if (be32(payload + 4) == 0) return false;
  offset = be32(payload + 8);
  return true;
}

bool BitmapMp4Decoder::parseStsz(const unsigned char* payload, unsigned long length, unsigned& size) const {
  // Bytes 0-3 version and flags, 4-7 sample size, 8-11 sample count, 12-15 first entry.
  const unsigned long available = end_ != nullptr ? static_cast<unsigned long>(end_ - payload) : length;
  if (available < 8) return false;
  const uint32_t fixed = be32(payload + 4);
  // A nonzero value is the size of every sample, and no table follows; zero means each sample has
  // its own entry, of which the first is taken.
  if (fixed != 0) {
    size = fixed;
    return true;
  }
  if (available < 16 || be32(payload + 8) == 0) return false;
  size = be32(payload + 12);
  return true;
}

bool BitmapMp4Decoder::parseMp4Simple(const unsigned char* mp4, unsigned long length, std::unique_ptr<Bitmap>& out) {
  if (mp4 == nullptr || length < 8) return false;
  length = std::min<unsigned long>(length, 0xFFFFFFFFul);
  begin_ = mp4;
  end_ = mp4 + length;
  // Clears the bounds on every return path, so no pointer into the caller's buffer outlives the
  // call.
  struct Reset {
    BitmapMp4Decoder* self;
    ~Reset() { self->begin_ = self->end_ = nullptr; }
  } reset{this};

  if (std::memcmp(mp4 + 4, "ftyp", 4) != 0) return false;

  // Searches every type position from `from` whose four bytes end by `rangeEnd`.
  auto search = [&](const char* code, const unsigned char* from, const unsigned char* rangeEnd, unsigned& size) {
    // The cast gives both returns the same type, which the lambda's deduced return type requires.
    if (from >= rangeEnd || rangeEnd - from < 4) return static_cast<const unsigned char*>(nullptr);
    // A range of n bytes has n - 3 places for a four-byte code: 10 bytes give 7.
    return findBox(code, from, static_cast<unsigned long>(rangeEnd - from - 3), size);
  };

  unsigned moovSize = 0;
  const unsigned char* moov = search("moov", mp4 + 4, end_, moovSize);
  if (moov == nullptr || moovSize == 0) return false;
  const unsigned char* moovEnd = moov + moovSize;

  const unsigned char* record = nullptr;
  unsigned recordSize = 0;
  unsigned entrySize = 0;
  const unsigned char* entry = search("avc1", moov + 4, moovEnd, entrySize);
  if (entry != nullptr) {
    if (entrySize == 0) return false;
    // Scanning byte by byte passes over the sample entry's fixed fields without needing their
    // length.
    record = search("avcC", entry + 4, entry + entrySize, recordSize);
    if (record == nullptr) return false;  // no second try with "hvc1"
  } else {
    entry = search("hvc1", moov + 4, moovEnd, entrySize);
    if (entry == nullptr || entrySize == 0) return false;
    record = search("hvcC", entry + 4, entry + entrySize, recordSize);
    if (record == nullptr) return false;
  }

  unsigned stcoSize = 0;
  const unsigned char* stco = search("stco", moov + 4, moovEnd, stcoSize);
  unsigned offset = 0;
  if (stco == nullptr || !parseStco(stco, stcoSize, offset)) return false;

  unsigned stszSize = 0;
  const unsigned char* stsz = search("stsz", moov + 4, moovEnd, stszSize);
  unsigned sampleSize = 0;
  if (stsz == nullptr || !parseStsz(stsz, stszSize, sampleSize)) return false;

  // Added in 64 bits, since a 32-bit sum could wrap: 0xFFFFFFF0 + 0x20 would become 0x10 and pass.
  if (uint64_t{offset} + sampleSize > length) return false;
  return vcDecode(false, mp4 + offset, sampleSize, record, recordSize, out);
}

// On failure decoder_ is null again, so openh264deinit has nothing to release. The log level is
// set before Initialize so that it already applies there.
bool BitmapMp4Decoder::openh264Init() {
  if (WelsCreateDecoder(&decoder_) != 0 || decoder_ == nullptr) {
    decoder_ = nullptr;
    return false;
  }
  int quiet = WELS_LOG_QUIET;
  decoder_->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  std::memset(&decodingParam_, 0, sizeof(decodingParam_));
  if (decoder_->Initialize(&decodingParam_) != 0) {
    WelsDestroyDecoder(decoder_);
    decoder_ = nullptr;
    return false;
  }
  std::memset(&bufferInfo_, 0, sizeof(bufferInfo_));
  planes_[0] = planes_[1] = planes_[2] = nullptr;
  return true;
}

void BitmapMp4Decoder::openh264deinit() {
  if (decoder_ == nullptr) return;
  decoder_->Uninitialize();
  WelsDestroyDecoder(decoder_);
  decoder_ = nullptr;
}

bool BitmapMp4Decoder::vcDecode(bool /*unused*/, const unsigned char* sample, unsigned long sampleSize,
                                const unsigned char* record, unsigned long recordSize, std::unique_ptr<Bitmap>& out) {
  AVCHeader header(record, recordSize);
  std::vector<unsigned char> annexB;
  header.appendHeader(annexB, sample, sampleSize);  // whatever was appended is decoded

  if (!openh264Init()) return false;
  // The planes belong to the decoder, so it must live until they are converted; this guard
  // releases it on return, after the pixels have been copied into the bitmap.
  struct Release {
    BitmapMp4Decoder* self;
    ~Release() { self->openh264deinit(); }
  } release{this};
  SBufferInfo info;
  std::memset(&info, 0, sizeof(info));
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  const DECODING_STATE state =
      decoder_->DecodeFrameNoDelay(annexB.data(), static_cast<int>(annexB.size()), planes, &info);
  if (state != dsErrorFree) {
    std::printf("H264 decoding failed. Error code: %d.\n", static_cast<int>(state));
    std::fflush(stdout);
    return false;
  }
  const int width = info.UsrData.sSystemBuffer.iWidth;
  const int height = info.UsrData.sSystemBuffer.iHeight;
  // info was zeroed before the call, so a decoder that reports no error but gives no picture ends
  // here with a size of 0.
  if (width <= 0 || height <= 0) return false;
  auto bitmap = std::make_unique<Bitmap>();
  bitmap->width = static_cast<uint64_t>(width);
  bitmap->height = static_cast<uint64_t>(height);
  bitmap->pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  if (planes[0] != nullptr && planes[1] != nullptr && planes[2] != nullptr) {
    // Decoder rows can be wider than the picture, hence the strides; both chroma planes share the
    // second one.
    convertYuv420ToRgba(planes[0], planes[1], planes[2], info.UsrData.sSystemBuffer.iStride[0],
                        info.UsrData.sSystemBuffer.iStride[1], width, height, bitmap->pixels.data());
  }
  out = std::move(bitmap);
  return true;
}

}  // namespace framegrab
