#pragma once
// The input side of the ingest: one source of transport-stream bytes (a file, an
// HTTP/1.0 URL or a UDP socket). Inputs never log; every failure is raised as a
// VexaMediaException subclass.
//
// One thread opens and reads an input; another thread may call shutdown() and close()
// at any time to make a blocked read return (with VexaMediaInterruptedException).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "feedtap/src/datastream/vexa_media_exception.h"

namespace feedtap::datastream {

class VexaDataStream {
 public:
  enum Mode : int { ReadMode = 0, WriteMode = 1 };
  // Seek origins, as for lseek: from the start, the current position, the end.
  enum SeekType : int { SeekSet = 0, SeekCur = 1, SeekEnd = 2 };

  explicit VexaDataStream(int mode, std::string url) : mode(mode), url(std::move(url)) {}
  virtual ~VexaDataStream() = default;
  VexaDataStream(const VexaDataStream&) = delete;
  VexaDataStream& operator=(const VexaDataStream&) = delete;

  // Connects or opens the source.
  virtual void open() = 0;
  // Makes a blocked read return and every later read or write fail.
  virtual void shutdown() = 0;
  // Reads up to capacity bytes; 0 means nothing this time (end of a file so far).
  virtual int64_t read(uint8_t* buffer, size_t capacity) = 0;
  virtual int64_t write(const uint8_t* data, size_t size) = 0;
  // Size of the source in bytes, 0 for sources without a size.
  virtual int64_t getSize() = 0;
  virtual bool isSupportSeekType(int seekType) = 0;
  virtual int64_t seek(int seekType, int64_t offset) = 0;
  // Releases the source.
  virtual void close() {}

  int getMode() const { return mode; }
  // The source; an HTTP input replaces it when it follows a redirect.
  std::string getUrl() const { return url; }
  bool isOpened() const { return descriptor.load() >= 0; }
  bool isShut() const { return shut.load(); }

 protected:
  // Raises VexaDataStreamNotOpenedException unless the input is open and not shut down.
  void checkUsable(const char* operation);
  // The result of one read or write on the descriptor: a shutdown or close during the
  // call raises VexaMediaInterruptedException, an error VexaDataStreamErrorException.
  int64_t checkedRead(ssize_t n);
  int64_t checkedWrite(ssize_t n);

  const int mode;
  std::string url;
  // Open file or socket; -1 when not open (descriptor 0 is a valid one).
  std::atomic<int> descriptor{-1};
  // Set by shutdown; never cleared (a new input object is made to read again).
  std::atomic<bool> shut{false};
};

}  // namespace feedtap::datastream
