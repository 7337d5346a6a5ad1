#pragma once
// Loads the preview decoder library at run time and turns a one-sample H.264 MP4 into a
// JPEG with it. The library is opened once per process, the first time a converter is made
// and the load succeeds, and is never closed; until then every new converter tries again.
//
//   transcode::PreviewConverter converter;
//   std::vector<char> jpeg = converter.convert(previewMp4);  // empty: not loaded or failed

#include <vector>

namespace edgecast::transcode {

inline constexpr const char* kPreviewLibrary = "libframegrab.so";

class PreviewConverter {
 public:
  // library: the file name handed to dlopen (the dynamic loader's search path applies).
  explicit PreviewConverter(const char* library = kPreviewLibrary);
  ~PreviewConverter() = default;

  bool loaded() const { return loaded_; }
  std::vector<char> convert(const std::vector<char>& mp4) const;

 private:
  bool loaded_ = false;
};

}  // namespace edgecast::transcode
