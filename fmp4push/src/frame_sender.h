#pragma once
// Sends push frames to one storage server over a blocking TCP connection, the way an
// ingest does: the init frames of the resource's tracks first on every new connection,
// then media frames in order. A lost connection is made again (once a second) and the
// frame that could not go out whole is sent again, whole, after the init frames.
//
//   fmp4push::FrameSender sender("127.0.0.1", 7000, stop);
//   sender.setInitFrames({videoInit, audioInit});
//   if (!sender.send(frame)) ...;   // false only once `stop` is set

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace fmp4push {

class FrameSender {
 public:
  FrameSender(std::string host, int port, const std::atomic<int>& stop);
  ~FrameSender();
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  void setInitFrames(std::vector<std::vector<uint8_t>> frames) { initFrames = std::move(frames); }
  bool send(const std::vector<uint8_t>& frame);
  // The connections made so far.
  int connections() const { return connectionCount; }

 private:
  bool connect();
  bool sendAll(const std::vector<uint8_t>& bytes);
  void drop();

  std::string host;
  int port;
  const std::atomic<int>& stop;
  std::vector<std::vector<uint8_t>> initFrames;
  int fd = -1;
  int connectionCount = 0;
  std::atomic<bool> cancelled{false};
};

}  // namespace fmp4push
