#pragma once
// Baseline JPEG at quality 100 from a Bitmap, with libjpeg's default settings.

#include <cstddef>

#include "framegrab/bitmap.h"

namespace framegrab {

// Returns a buffer allocated with malloc (the caller frees it) and sets size, or returns a
// null pointer when libjpeg reports an error; never ends the process.
unsigned char* encodeJpeg(const Bitmap& bitmap, unsigned long& size);

}  // namespace framegrab
