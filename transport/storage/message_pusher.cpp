#include "transport/storage/message_pusher.h"

#include "common/logger.h"
#include "transport/socket/tcp_socket.h"

namespace storage {

MessagePusher::MessagePusher(const std::string& host, int port) : MessagePusher(host, port, Options()) {}

MessagePusher::MessagePusher(const std::string& host, int port, Options options)
    : host(host), port(port), options(options) {
  run();
}

MessagePusher::~MessagePusher() {
  stop();
  std::lock_guard<std::mutex> lock(runMutex);
  if (thread && thread->joinable()) thread->join();
  thread.reset();
}

void MessagePusher::run() {
  std::lock_guard<std::mutex> lock(runMutex);
  if (running.load()) return;
  // A stopped sender thread ends within one wait; let it finish before starting anew.
  if (thread && thread->joinable()) thread->join();
  running = true;
  connecting = true;
  thread = std::make_unique<std::thread>(&MessagePusher::senderMain_, this);
}

void MessagePusher::stop() {
  running = false;
  {
    // Cut a connect or a send in progress short; the sender thread then sees running cleared.
    std::lock_guard<std::mutex> lock(socketMutex);
    if (socket) socket->Close();
  }
  {
    std::lock_guard<std::mutex> lock(stopMutex);
  }
  stopCondition.notify_all();
  {
    std::lock_guard<std::mutex> lock(mutex);
  }
  condition.notify_all();
}

void MessagePusher::setConnectedCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex);
  connectedCallback = std::make_unique<std::function<void()>>(std::move(callback));
}

void MessagePusher::push(const std::vector<uint8_t>& frame) {
  if (frame.empty()) return;
  enqueue_(std::vector<uint8_t>(frame));
}

void MessagePusher::push(std::vector<uint8_t>&& frame) {
  if (frame.empty()) return;
  enqueue_(std::move(frame));
}

void MessagePusher::enqueue_(std::vector<uint8_t>&& frame) {
  size_t overflowLength = 0;
  size_t droppedNow = 0;
  uint64_t droppedInAll = 0;
  std::list<std::vector<uint8_t>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    while (!queue.empty() && (queue.size() >= options.maxFrames || bytes + frame.size() > options.maxBytes)) {
      if (overflowLength == 0) overflowLength = queue.size();
      bytes -= queue.front().size();
      dropped.splice(dropped.end(), queue, queue.begin());
    }
    droppedNow = dropped.size();
    droppedTotal += droppedNow;
    droppedInAll = droppedTotal;
    bytes += frame.size();
    queue.push_back(std::move(frame));
  }
  condition.notify_one();
  if (overflowLength > 0) {
    LOG_WARN << "TCP pusher queue overflow (" << overflowLength << ")! Dropped " << droppedNow
             << " oldest frame(s) for " << host << ":" << port << ", " << droppedInAll << " in all";
    if (options.dropped) options.dropped(dropped);
  }
}

void MessagePusher::pushFront(std::vector<std::vector<uint8_t>> frames) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if (it->empty()) continue;
      bytes += it->size();
      queue.push_front(std::move(*it));
    }
  }
  condition.notify_one();
}

bool MessagePusher::waitSent(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex);
  sentCondition.wait_for(lock, limit, [this] {
    return (queue.empty() && !sending) || (!connected.load() && !connecting.load());
  });
  return queue.empty() && !sending;
}

uint64_t MessagePusher::droppedFrames() const {
  std::lock_guard<std::mutex> lock(mutex);
  return droppedTotal;
}

bool MessagePusher::popFrame(std::vector<uint8_t>& out, unsigned milliseconds) {
  std::unique_lock<std::mutex> lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // The wait also ends when the pusher stops, so the sender thread leaves at once.
  condition.wait_until(lock, deadline, [this] { return !queue.empty() || !running.load(); });
  if (queue.empty()) return false;
  out = std::move(queue.front());
  queue.pop_front();
  bytes -= out.size();
  return true;
}

bool MessagePusher::nextFrameToSend_(std::vector<uint8_t>& out) {
  std::unique_lock<std::mutex> lock(mutex);
  // Woken by a push, by stop() and by the loss of the connection (its close callback), each
  // of which changes what the predicate reads before it notifies under this mutex.
  condition.wait(lock, [this] { return !queue.empty() || !running.load() || !connected.load(); });
  if (queue.empty()) return false;
  out = std::move(queue.front());
  queue.pop_front();
  bytes -= out.size();
  sending = true;
  return true;
}

void MessagePusher::sendDone_(std::vector<uint8_t>* unsent) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (unsent) {
      bytes += unsent->size();
      queue.push_front(std::move(*unsent));
    }
    sending = false;
  }
  sentCondition.notify_all();
}

void MessagePusher::clear() {
  std::list<std::vector<uint8_t>> gone;
  std::lock_guard<std::mutex> lock(mutex);
  gone.swap(queue);
  bytes = 0;
}

size_t MessagePusher::dropQueued(const std::function<bool(const std::vector<uint8_t>& frame)>& drop) {
  std::list<std::vector<uint8_t>> gone;
  size_t goneBytes = 0;
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = queue.begin(); it != queue.end();) {
    const auto next = std::next(it);
    if (drop(*it)) {
      goneBytes += it->size();
      gone.splice(gone.end(), queue, it);
    }
    it = next;
  }
  bytes -= goneBytes;
  return goneBytes;
}

size_t MessagePusher::queuedFrames() const {
  std::lock_guard<std::mutex> lock(mutex);
  return queue.size();
}

size_t MessagePusher::queuedBytes() const {
  std::lock_guard<std::mutex> lock(mutex);
  return bytes;
}

void MessagePusher::senderMain_() {
  connected = false;
  attemptConnect_();
  while (running.load()) {
    if (!connected.load()) {
      requeueUnacknowledged_();
      dropSocket_();
      waitBeforeReconnect_();
      if (!running.load()) break;
      LOG_WARN << "Trying to reconnect TCP server";
      attemptConnect_();
      continue;
    }
    std::vector<uint8_t> frame;
    if (!nextFrameToSend_(frame)) continue;
    const auto length = static_cast<ssize_t>(frame.size());
    if (socket->Send(reinterpret_cast<const char*>(frame.data()), frame.size()) != length) {
      // Not sent whole: the connection is of no further use. The frame goes out again,
      // whole and first, on the next connection; the receive thread logs the close.
      sendDone_(&frame);
      requeueUnacknowledged_();  // sent before it: they go ahead of it
      socket->Close();
      connected = false;
      sentCondition.notify_all();
    } else {
      sendDone_(nullptr);
      keepUntilAcknowledged_(std::move(frame));
    }
  }
  // Stopped: the peer is not known to be gone, so what it has not acknowledged yet is
  // left to the connection.
  unacknowledged.clear();
  dropSocket_();
}

void MessagePusher::keepUntilAcknowledged_(std::vector<uint8_t>&& frame) {
  // Without the count a frame handed to the system counts as delivered.
  if (!acknowledgedAtConnect) return;
  connectionBytes += frame.size();
  unacknowledged.push_back({std::move(frame), connectionBytes});
  forgetAcknowledged_();
}

void MessagePusher::forgetAcknowledged_() {
  if (unacknowledged.empty()) return;
  const std::optional<uint64_t> now = socket && acknowledgedAtConnect ? socket->BytesAcknowledged() : std::nullopt;
  if (!now) {
    unacknowledged.clear();
    return;
  }
  // A FIN of ours counts one more, after every byte sent: never a frame's last byte.
  const uint64_t acknowledged = *now - *acknowledgedAtConnect;
  while (!unacknowledged.empty() && unacknowledged.front().end <= acknowledged) unacknowledged.pop_front();
}

void MessagePusher::requeueUnacknowledged_() {
  if (!running.load()) unacknowledged.clear();
  forgetAcknowledged_();
  if (unacknowledged.empty()) return;
  const size_t count = unacknowledged.size();
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = unacknowledged.rbegin(); it != unacknowledged.rend(); ++it) {
      bytes += it->frame.size();
      queue.push_front(std::move(it->frame));
    }
  }
  unacknowledged.clear();
  LOG_INFO << "Sending again " << count << " frame(s) that " << host << ":" << port
           << " did not acknowledge before the connection was lost";
}

void MessagePusher::attemptConnect_() {
  connecting = true;
  connect_();
  {
    std::lock_guard<std::mutex> lock(mutex);
    connecting = false;
  }
  sentCondition.notify_all();
}

void MessagePusher::connect_() {
  dropSocket_();
  auto fresh = std::make_unique<TCPSocket>();
  fresh->SetConnectTimeout(options.connectTimeout);
  fresh->SetKeepAlive(true, options.keepAliveIdleSeconds, options.keepAliveIntervalSeconds, options.keepAliveProbes);
  fresh->onSocketClosed = [this](TCPSocket*) {
    // The pusher's own stop closes the connection too: only a close while running is news.
    if (running.load()) {
      LOG_WARN << "TCP Connection closed";
    } else {
      LOG_DEBUG << "TCP Connection closed";
    }
    connected = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
    }
    condition.notify_all();
    sentCondition.notify_all();
  };
  TCPSocket* current = fresh.get();
  {
    std::lock_guard<std::mutex> lock(socketMutex);
    socket = std::move(fresh);
  }
  if (!running.load()) return;
  current->Connect(host, static_cast<unsigned short>(port), [this, current] {
    LOG_INFO << "Successfully connected to TCP server";
    // Nothing is kept from the connection before: each loss sends it again or drops it.
    connectionBytes = 0;
    acknowledgedAtConnect = current->BytesAcknowledged();
    std::function<void()> callback;
    {
      std::lock_guard<std::mutex> lock(callbackMutex);
      if (connectedCallback) callback = *connectedCallback;
    }
    if (callback) callback();
    if (!options.greeting.empty()) pushFront(options.greeting);
    connected = true;
  });
}

void MessagePusher::dropSocket_() {
  std::unique_ptr<TCPSocket> gone;
  {
    std::lock_guard<std::mutex> lock(socketMutex);
    gone = std::move(socket);
  }
  // Deleting waits for the receive thread, whose close callback may still be running.
}

void MessagePusher::waitBeforeReconnect_() {
  std::unique_lock<std::mutex> lock(stopMutex);
  stopCondition.wait_for(lock, options.reconnectDelay, [this] { return !running.load(); });
}

}  // namespace storage
