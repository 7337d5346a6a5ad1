#include "feedtap/src/datastream/data_stream.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstring>

#include "common/concurrency/named_thread.h"
#include "common/logger.h"
#include "feedtap/src/datastream/vexa_file_data_stream.h"
#include "feedtap/src/datastream/vexa_http_data_stream.h"
#include "feedtap/src/datastream/vexa_udp_data_stream.h"

namespace feedtap::datastream {

namespace {
bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The port a UDP input binds (0 for another input).
unsigned udpPortOf(const VexaDataStream& input) {
  const auto* udp = dynamic_cast<const VexaUdpDataStream*>(&input);
  return udp != nullptr ? ntohs(udp->getAddress().sin_port) : 0u;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::unique_ptr<VexaDataStream> makeInput(const std::string& url) {
  if (startsWith(url, "udp://")) {
    return std::make_unique<VexaUdpDataStream>(VexaDataStream::ReadMode, url);
  }
  if (startsWith(url, "http://")) return std::make_unique<VexaHttpDataStream>(url);
  if (startsWith(url, "file://")) {
    if (isRegularFile(url.substr(7))) {
      return std::make_unique<VexaFileDataStream>(VexaDataStream::ReadMode, url);
    }
    return nullptr;
  }
  if (url.find("://") != std::string::npos) return nullptr;
  if (isRegularFile(url)) return std::make_unique<VexaFileDataStream>(VexaDataStream::ReadMode, url);
  return nullptr;
}

DataStream::DataStream(const std::string& url, const Callback& callback)
    : url(url), callback(callback) {
  thread = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

DataStream::~DataStream() {
  thread.request_stop();
  {
    std::lock_guard<std::mutex> lock(inputMutex);
    if (input) input->shutdown();
  }
  thread.join();
  // Closed only once the reader has left, so no read can meet a reused descriptor.
  std::lock_guard<std::mutex> lock(inputMutex);
  if (input) input->close();
  input.reset();
}

bool DataStream::pause(std::chrono::milliseconds duration) {
  return !concurrency::waitForStop(stop, duration);
}

size_t DataStream::findSync(const uint8_t* data, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    if (data[k] != ts::kSyncByte) continue;
    bool repeats = true;
    for (size_t next = k + ts::kPacketSize; next < count && next <= k + 2 * ts::kPacketSize;
         next += ts::kPacketSize) {
      if (data[next] != ts::kSyncByte) {
        repeats = false;
        break;
      }
    }
    if (repeats) return k;
  }
  return count;
}

int64_t DataStream::alignPackets(uint8_t* data, size_t count, std::vector<uint8_t>& carry) {
  carry.clear();
  const size_t start = findSync(data, count);
  if (start == count) return -1;
  if (start > 0) {
    std::memmove(data, data + start, count - start);
    count -= start;
  }
  const size_t rest = count % ts::kPacketSize;
  carry.assign(data + count - rest, data + count);
  return static_cast<int64_t>(count - rest);
}

void DataStream::replaceInput() {
  std::unique_ptr<VexaDataStream> old;
  std::lock_guard<std::mutex> lock(inputMutex);
  if (stop.stop_requested()) return;
  old = std::move(input);
  opened = false;
  carry.clear();
  try {
    input = makeInput(url);
  } catch (const std::exception& e) {
    LOG_ERROR << "Failed making input for " << url << ": " << e.what();
  }
}

void DataStream::readPass() {
  // The incomplete packet of the last pass goes first.
  size_t count = carry.size();
  if (count > 0) std::memcpy(buffer.data(), carry.data(), count);
  carry.clear();
  const int64_t n = input->read(buffer.data() + count, kBufferSize - count);
  if (n <= 0) {
    // Nothing new (the end of a file so far): keep the carried bytes and wait a little
    // before looking again.
    carry.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    if (!endReported) {
      LOG_DEBUG << "Reached the end of the data so far: " << url;
      endReported = true;
    }
    pause(kEndOfDataPause);
    return;
  }
  count += static_cast<size_t>(n);
  const int64_t whole = alignPackets(buffer.data(), count, carry);
  if (whole < 0) {
    LOG_ERROR << "No sync byte found in readed data from " << url;
    return;
  }
  if (callback) callback(buffer.data(), static_cast<size_t>(whole));
}

void DataStream::run(std::stop_token token) {
  stop = std::move(token);
  bool missingReported = false;
  {
    std::lock_guard<std::mutex> lock(inputMutex);
    try {
      input = makeInput(url);
    } catch (const std::exception& e) {
      LOG_ERROR << "Failed making input for " << url << ": " << e.what();
      missingReported = true;
    }
  }
  // Refusals of a unicast UDP port that another receiver holds since the last open.
  uint64_t portRefusals = 0;
  while (!stop.stop_requested()) {
    if (!input) {
      // No input for this URL (unknown scheme, missing file, bad UDP URL): look again
      // now and then, in case the file appears.
      if (!missingReported) LOG_ERROR << "No input for source: " << url;
      missingReported = true;
      if (!pause(kOpenRetryPause)) break;
      replaceInput();
      continue;
    }
    missingReported = false;
    if (!opened) {
      if (portRefusals == 0) {
        LOG_INFO << "Opening stream: " << url;
      } else {
        LOG_DEBUG << "Trying the taken UDP port again: " << url;
      }
      try {
        input->open();
        // A stop that came while opening found nothing open to shut down.
        if (stop.stop_requested()) break;
        opened = true;
        endReported = false;
        buffer.assign(kBufferSize, 0);
        if (portRefusals > 0) {
          LOG_INFO << "UDP port " << udpPortOf(*input) << " is free again, taken after " << portRefusals
                   << (portRefusals == 1 ? " refusal: " : " refusals: ") << url;
          portRefusals = 0;
        }
        LOG_INFO << "Stream opened: " << url;
      } catch (const VexaDataStreamPortTakenException& e) {
        // Another program (or another source of this one) receives on the port. It is not
        // shared (that would split the datagrams between the two): the port is tried again
        // every 5 s, as any failed open, until its holder lets it go (a program that is
        // still exiting, a source that is being removed). One Error says so.
        if (portRefusals++ == 0) {
          LOG_ERROR << "Failed opening stream: " << url << ": " << e.what() << "; trying again every "
                    << kOpenRetryPause.count() / 1000 << " s until it is free";
        }
        pause(kOpenRetryPause);
        continue;
      } catch (const std::exception& e) {
        LOG_ERROR << "Failed opening stream: " << url << ": " << e.what();
        pause(kOpenRetryPause);
        continue;
      }
    }
    try {
      readPass();
    } catch (const std::exception& e) {
      // The stop shuts the input down, which ends the read in progress: no error then.
      if (stop.stop_requested()) {
        LOG_DEBUG << "Stopped reading from " << url << ": " << e.what();
        break;
      }
      LOG_ERROR << "Error reading from " << url << ": " << e.what();
      replaceInput();
      pause(kReadErrorPause);
    }
  }
}

}  // namespace feedtap::datastream
