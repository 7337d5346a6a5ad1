#include "edgecast/src/transcode/framegrab.h"

#include <dlfcn.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "common/logger.h"

namespace edgecast::transcode {
namespace {

using ConvertFunction = unsigned char* (*)(const unsigned char*, int*);

// Process-wide, never released: the library stays loaded until the process ends.
std::mutex loadMutex;
void* libraryHandle = nullptr;
ConvertFunction convertFunction = nullptr;

std::string loaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "";
}

}  // namespace

PreviewConverter::PreviewConverter(const char* library) {
  std::lock_guard<std::mutex> lock(loadMutex);
  if (convertFunction != nullptr) {
    loaded_ = true;
    return;
  }
  if (libraryHandle == nullptr) {
    libraryHandle = dlopen(library, RTLD_LAZY);
    if (libraryHandle == nullptr) {
      LOG_ERROR << "Cannot open libframegrab: " << loaderError();
      return;
    }
  }
  void* symbol = dlsym(libraryHandle, "convert");
  if (symbol == nullptr) {
    LOG_ERROR << "Cannot load convert function from libframegrab: " << loaderError();
    // A library without the entry is of no use; let a later converter open another one.
    dlclose(libraryHandle);
    libraryHandle = nullptr;
    return;
  }
  convertFunction = reinterpret_cast<ConvertFunction>(symbol);
  LOG_DEBUG << "libframegrab loaded";
  loaded_ = true;
}

std::vector<char> PreviewConverter::convert(const std::vector<char>& mp4) const {
  if (!loaded_ || mp4.empty() || mp4.size() > static_cast<size_t>(INT_MAX)) return {};
  int size = static_cast<int>(mp4.size());
  unsigned char* jpeg = convertFunction(reinterpret_cast<const unsigned char*>(mp4.data()), &size);
  if (jpeg == nullptr) return {};
  std::vector<char> out(jpeg, jpeg + static_cast<uint32_t>(size));
  std::free(jpeg);  // allocated by the library with the process's malloc
  return out;
}

}  // namespace edgecast::transcode
