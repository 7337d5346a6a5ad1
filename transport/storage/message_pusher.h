#pragma once
// A TCP client that sends queued byte frames whole, in order, on its own sender thread,
// connecting at once and reconnecting after a pause whenever the connection is lost. It
// knows nothing of the frames' content.
//
// The queue is bounded by a frame count and a byte count; a push over either bound drops
// the oldest frames. Frames queued while there is no connection go out first on the next
// one; a frame that could not be sent whole is sent again, whole, on the next connection.
// So is every frame that the system took but the peer's TCP never acknowledged before the
// connection was lost: a frame sent just after the peer had closed or died (before the loss
// was noticed here) would otherwise be lost without a trace. Bytes the peer acknowledged
// count as delivered.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TCPSocket;

namespace storage {

class MessagePusher {
 public:
  struct Options {
    std::chrono::milliseconds reconnectDelay{3000};
    std::chrono::milliseconds connectTimeout{3000};
    // A push that finds this many frames queued drops the oldest first.
    size_t maxFrames = 501;
    // A push that would take the queued bytes above this drops the oldest frames first.
    size_t maxBytes = size_t{512} * 1024 * 1024;
    // Keep-alive probes on the connection: idle time, interval, count.
    int keepAliveIdleSeconds = 30;
    int keepAliveIntervalSeconds = 10;
    int keepAliveProbes = 3;
    // Told, on the pushing thread and without the queue's lock, which frames a push dropped
    // at the bounds (oldest first), so that an owner who knows their content can say what
    // was lost.
    std::function<void(const std::list<std::vector<uint8_t>>& dropped)> dropped;
    // Frames that go first on every new connection, ahead of everything queued (the init
    // frames of a resource's tracks); set here, they lead the first connection too.
    std::vector<std::vector<uint8_t>> greeting;
  };

  // Stores the peer and starts the sender thread.
  MessagePusher(const std::string& host, int port);
  MessagePusher(const std::string& host, int port, Options options);
  // Stops and joins the sender thread promptly: a wait, a connect or a send in progress is
  // cut short. Frames still queued are dropped.
  ~MessagePusher();

  MessagePusher(const MessagePusher&) = delete;
  MessagePusher& operator=(const MessagePusher&) = delete;

  // Starts the sender thread unless it runs.
  void run();
  // Asks the sender thread to end, cutting a connect or send in progress short (without
  // waiting for the thread). Queued frames stay; run() sends them on a new connection.
  void stop();

  // Called on the sender thread after each successful connect, before the pusher counts as
  // connected and before any frame goes out on the new connection.
  void setConnectedCallback(std::function<void()> callback);

  // Queues a copy of the frame (or the frame itself); an empty frame is ignored. Never
  // blocks on the network.
  void push(const std::vector<uint8_t>& frame);
  void push(std::vector<uint8_t>&& frame);

  // Waits up to `milliseconds` for a frame; moves the oldest into out and returns true, or
  // returns false with out unchanged.
  bool popFrame(std::vector<uint8_t>& out, unsigned milliseconds);

  // Puts frames ahead of everything queued, in the given order (never dropping any): what
  // must go first on a new connection.
  void pushFront(std::vector<std::vector<uint8_t>> frames);

  // Waits until every queued frame is sent, at most `limit`, giving up early when there is
  // no connection to send on: the connection was lost, or a connect failed and the next
  // waits for its pause. A connect in progress (the first one after run()) is waited for.
  // True when nothing is left to send.
  bool waitSent(std::chrono::milliseconds limit);

  // Drops every queued frame.
  void clear();
  // Drops the queued frames, oldest first, for which `drop` is true (never the frame being
  // sent, nor those sent and not yet acknowledged); returns their byte count. `drop` runs
  // under the queue's lock: it must not call the pusher.
  size_t dropQueued(const std::function<bool(const std::vector<uint8_t>& frame)>& drop);

  bool isConnected() const { return connected.load(); }
  size_t queuedFrames() const;
  size_t queuedBytes() const;
  // Frames dropped by the queue bounds since the start.
  uint64_t droppedFrames() const;
  const std::string& getHost() const { return host; }
  int getPort() const { return port; }

 private:
  void senderMain_();
  void connect_();
  // connect_ with `connecting` set around it; waitSent learns how it ended.
  void attemptConnect_();
  void dropSocket_();
  void waitBeforeReconnect_();
  void enqueue_(std::vector<uint8_t>&& frame);
  // The sender thread's wait for the next frame; false when it ended without one (stop, or
  // the connection was lost).
  bool nextFrameToSend_(std::vector<uint8_t>& out);
  // The frame taken for sending is out; an unsent one goes back to the front.
  void sendDone_(std::vector<uint8_t>* unsent);
  // After a whole send: keeps the frame until the peer acknowledges it.
  void keepUntilAcknowledged_(std::vector<uint8_t>&& frame);
  // Forgets the kept frames that the peer has acknowledged.
  void forgetAcknowledged_();
  // The connection is lost: the kept frames the peer never acknowledged go back to the
  // front of the queue, in their order.
  void requeueUnacknowledged_();

  std::list<std::vector<uint8_t>> queue;
  size_t bytes = 0;
  bool sending = false;  // a frame taken off the queue is being sent
  uint64_t droppedTotal = 0;
  mutable std::mutex mutex;
  std::condition_variable condition;
  std::condition_variable sentCondition;  // a send ended, or the connection was lost

  const std::string host;
  const int port;
  const Options options;

  std::atomic<bool> running{false};
  std::atomic<bool> connected{false};
  // The sender thread is about to connect or connecting; set by run() before the thread
  // starts, so that a wait for the frames of a new pusher waits for its first connect.
  std::atomic<bool> connecting{false};
  std::mutex runMutex;  // guards thread
  std::unique_ptr<std::thread> thread;

  std::mutex callbackMutex;
  std::unique_ptr<std::function<void()>> connectedCallback;

  // The sender thread's connection; replaced and deleted only on that thread, closed from
  // the destructor to cut a connect or send short.
  std::mutex socketMutex;
  std::unique_ptr<TCPSocket> socket;

  // Frames sent whole on the current connection that the peer had not acknowledged when
  // last asked, oldest first, each with the connection's byte count at its end; and the
  // acknowledged count when the connection was made. The sender thread's own.
  struct Unacknowledged {
    std::vector<uint8_t> frame;
    uint64_t end;
  };
  std::deque<Unacknowledged> unacknowledged;
  uint64_t connectionBytes = 0;
  std::optional<uint64_t> acknowledgedAtConnect;

  std::mutex stopMutex;
  std::condition_variable stopCondition;
};

}  // namespace storage
