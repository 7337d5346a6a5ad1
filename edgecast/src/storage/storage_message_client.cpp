/*
 * Turns the byte stream of a TCP connection into lines and hands each one, once it parses, to the
 * current handler as a message. Chunks of any size collect in buffer_, which only the receive
 * thread touches, while mutex_ guards the handler against replacement during a call. Lines that
 * come before a handler is set are parsed and dropped.
 */
#include "edgecast/src/storage/storage_message_client.h"

#include <algorithm>

#include "common/logger.h"

namespace edgecast::storage {

StorageMessageClient::StorageMessageClient(const std::string& host, unsigned short port,
                                           std::chrono::milliseconds connectTimeout)
    : socket_(std::make_unique<TCPSocket>()) {
  socket_->onSocketClosed = [](TCPSocket*) {};
  socket_->onMessageReceived = [this](TCPSocket*, std::vector<unsigned char>&& chunk) {
    onChunk(chunk.data(), chunk.size());
  };
  socket_->SetConnectTimeout(connectTimeout);
  socket_->ConnectNumeric(host, port, [] {});
}

StorageMessageClient::~StorageMessageClient() {
  // The socket first: its receive thread finishes a running handler call and ends.
  socket_.reset();
}

void StorageMessageClient::setHandler(Handler handler) {
  std::unique_ptr<Handler> previous;
  std::lock_guard<std::mutex> lock(mutex_);
  previous = std::move(handler_);
  if (handler) handler_ = std::make_unique<Handler>(std::move(handler));
  // `previous` is destroyed here, still under the mutex: never while it runs.
  previous.reset();
}

bool StorageMessageClient::connected() const { return socket_ && !socket_->IsClosed(); }

void StorageMessageClient::onChunk(const unsigned char* data, size_t size) {
  // A line may be split over chunks: "ab" then "c\nd" hands over "abc" and keeps "d" for the next
  // chunk. Empty lines are skipped.
  buffer_.insert(buffer_.end(), data, data + size);
  size_t start = 0;
  while (true) {
    auto newline = std::find(buffer_.begin() + static_cast<std::ptrdiff_t>(start), buffer_.end(), '\n');
    if (newline == buffer_.end()) break;
    const size_t end = static_cast<size_t>(newline - buffer_.begin());
    if (discarding_) {
      discarding_ = false;  // the rest of a dropped line
    } else if (end > start) {
      handleLine(std::string_view(buffer_.data() + start, end - start));
    }
    start = end + 1;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
  // Only the unfinished line is measured here, since complete ones were erased above. Its
  // remainder, up to the next line feed, is skipped by discarding_.
  if (buffer_.size() > kMaxLine) {
    // The storage server writes short lines: this is not one of its lines.
    if (!overflowLogged_) LOG_ERROR << "Notification line longer than " << kMaxLine << " bytes dropped";
    overflowLogged_ = true;
    discarding_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
}

void StorageMessageClient::handleLine(std::string_view line) {
  try {
    api::ReadResult<api::Message> message = api::readMessageLine(line);
    if (!message) throw std::runtime_error(message.error);
    std::lock_guard<std::mutex> lock(mutex_);
    // An exception from the handler also ends in the catch below, so one bad message never stops
    // the lines after it.
    if (handler_) (*handler_)(*message.value);
  } catch (const std::exception&) {
    LOG_ERROR << "Error parsing message: \"" << line << "\"";
  }
}

}  // namespace edgecast::storage
