#pragma once
// A local file as an input. Reading at the end of the file returns 0; data appended
// later is returned by the next reads, so a growing file is followed.

#include "feedtap/src/datastream/vexa_data_stream.h"

namespace feedtap::datastream {

class VexaFileDataStream : public VexaDataStream {
 public:
  // A url beginning with "file://" (and longer than that prefix) names the path after it.
  VexaFileDataStream(int mode, const std::string& url);
  ~VexaFileDataStream() override;

  void open() override;
  void shutdown() override;
  int64_t read(uint8_t* buffer, size_t capacity) override;
  int64_t write(const uint8_t* data, size_t size) override;
  int64_t getSize() override;
  bool isSupportSeekType(int seekType) override;
  int64_t seek(int seekType, int64_t offset) override;

 private:
};

}  // namespace feedtap::datastream
