#pragma once
// The reading side of one configured source: a thread that makes the input for the
// source URL, opens it (retrying every 5 s), reads it into a fixed buffer, brings the
// data into step with the 188-byte transport-stream packets and hands whole packets to
// the callback. Everything the callback does runs on this thread. A unicast UDP port that
// another receiver holds is not shared: it is tried again every 5 s like any failed open,
// with one Error for the whole run of refusals and an Info once the port is taken.
//
// Destroying the reader asks its thread to stop (which ends any pause at once), shuts the
// input down (waking a blocked read) and joins the thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "feedtap/src/datastream/vexa_data_stream.h"

#include "ts/packet.h"

namespace feedtap::datastream {

// The input for a URL: "udp://" a UDP input, "http://" an HTTP input, "file://" or a
// plain path naming an existing regular file a file input; none for anything else.
// Raises VexaMediaInvalidParameterException for a UDP URL that does not parse.
std::unique_ptr<VexaDataStream> makeInput(const std::string& url);

class DataStream {
 public:
  using Callback = std::function<void(const uint8_t*, size_t)>;

  static constexpr size_t kBufferSize = 100 * ts::kPacketSize;
  static constexpr std::chrono::milliseconds kOpenRetryPause{5000};
  static constexpr std::chrono::milliseconds kReadErrorPause{1000};
  static constexpr std::chrono::milliseconds kEndOfDataPause{50};

  DataStream(const std::string& url, const Callback& callback);
  ~DataStream();
  DataStream(const DataStream&) = delete;
  DataStream& operator=(const DataStream&) = delete;

  // The URL given at construction (a redirect followed by an HTTP input does not change it).
  std::string getUrl() const { return url; }

  // The first offset k where 0x47 stands at k and at every k + 188 and k + 376 that lies
  // inside count; count when there is none.
  static size_t findSync(const uint8_t* data, size_t count);
  // Brings count bytes of buffer into packet step: drops what comes before the first
  // sync byte, moves the last incomplete packet into carry and returns the number of
  // bytes of whole packets now at the start of buffer; -1 when there is no sync byte
  // (everything dropped).
  static int64_t alignPackets(uint8_t* buffer, size_t count, std::vector<uint8_t>& carry);

 private:
  void run(std::stop_token token);
  // Waits the given time unless a stop comes first; false once stopped.
  bool pause(std::chrono::milliseconds duration);
  void replaceInput();
  void readPass();

  std::stop_token stop;  // the reader thread's, set when it starts; read only on that thread
  const std::string url;
  bool opened = false;
  // The end of the data was reached once since the input opened (logged once per input).
  bool endReported = false;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> carry;
  Callback callback;
  std::unique_ptr<VexaDataStream> input;
  // Guards replacing the input against a shutdown of it from the destroying thread.
  std::mutex inputMutex;
  std::jthread thread;
};

}  // namespace feedtap::datastream
