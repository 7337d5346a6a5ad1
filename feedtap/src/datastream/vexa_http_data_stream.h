#pragma once
// An HTTP/1.0 URL as an input: one GET, the reply headers read byte by byte, then the
// body is the stream. Redirects (301, 302 with an absolute "Location: ") are followed
// up to kMaxRedirects times; the input keeps the last URL for good.
//
// Connecting and waiting for the reply headers are limited in time and give up as soon
// as the input is shut down, so a server that never answers cannot hold up a stop.
// Body reads fail after kReadTimeoutMs without data.

#include <mutex>

#include "feedtap/src/datastream/vexa_data_stream.h"

namespace feedtap::datastream {

class VexaHttpDataStream : public VexaDataStream {
 public:
  static constexpr int kMaxRedirects = 5;
  static constexpr int kConnectTimeoutMs = 10000;
  static constexpr int kHeaderTimeoutMs = 10000;
  static constexpr int kReadTimeoutMs = 10000;
  static constexpr size_t kMaxHeaderBytes = 65536;

  explicit VexaHttpDataStream(const std::string& url);
  ~VexaHttpDataStream() override;

  void open() override;
  void shutdown() override;
  int64_t read(uint8_t* buffer, size_t capacity) override;
  int64_t write(const uint8_t* data, size_t size) override;
  int64_t getSize() override { return 0; }
  bool isSupportSeekType(int) override { return false; }
  int64_t seek(int seekType, int64_t offset) override;

 private:
  enum class Reply { Accepted, Redirected };

  // One request on the current url; Redirected when the url was replaced.
  Reply openOnce();
  int connectTo(const std::string& host, int port);
  void sendRequest(int fd, const std::string& host, const std::string& path);
  // One byte of the reply headers; false when the connection ended or failed.
  bool receiveHeaderByte(int fd, char& byte, int64_t deadlineMs);
  void closeDescriptor();
  void failResponse();

  // Guards the descriptor against a close on the reader thread racing a shutdown from
  // another thread; the blocking calls themselves are made outside it.
  std::mutex descriptorMutex;
};

}  // namespace feedtap::datastream
