#include "framegrab/jpeg_encoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace framegrab {
namespace {

// libjpeg's standard error exit ends the process; this one jumps back to encodeJpeg.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void errorExit(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  std::longjmp(manager->jump, 1);
}

void silentMessage(j_common_ptr /*info*/) {}

}  // namespace

// Only trivially destructible objects live in this function: longjmp skips no destructor.
unsigned char* encodeJpeg(const Bitmap& bitmap, unsigned long& size) {
  jpeg_compress_struct compressor;
  ErrorManager errors;
  unsigned char* volatile output = nullptr;
  unsigned long outputSize = 0;

  compressor.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = errorExit;
  errors.base.output_message = silentMessage;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&compressor);
    std::free(output);
    return nullptr;
  }
  jpeg_create_compress(&compressor);
  unsigned char* destination = nullptr;
  jpeg_mem_dest(&compressor, &destination, &outputSize);
  output = destination;

  compressor.image_width = static_cast<JDIMENSION>(bitmap.width);
  compressor.image_height = static_cast<JDIMENSION>(bitmap.height);
  compressor.input_components = 4;
  compressor.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&compressor);
  jpeg_set_quality(&compressor, 100, TRUE);
  jpeg_start_compress(&compressor, TRUE);

  const size_t rowBytes = static_cast<size_t>(bitmap.width) * 4;
  while (compressor.next_scanline < compressor.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bitmap.pixels.data() + compressor.next_scanline * rowBytes);
    jpeg_write_scanlines(&compressor, &row, 1);
    output = destination;  // the buffer may have moved as it grew
  }
  jpeg_finish_compress(&compressor);
  output = destination;
  jpeg_destroy_compress(&compressor);
  size = outputSize;
  return output;
}

}  // namespace framegrab
