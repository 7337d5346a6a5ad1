/*
 * Queues lines of JSON and writes them to the connected sockets from a single thread. send() and
 * sendLine() feed the queue while the server runs; broadcastMain_ pops one line at a time and
 * hands it to broadcast(). The accepting callback, the sending thread and clientCount() share the
 * client list under clientsMutex_. A closed client stays in that list until the next connection
 * arrives or the server is destroyed.
 */
#include "chunkvault/src/storage/message_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/concurrency/named_thread.h"
#include "common/logger.h"
#include "chunkvault/src/storage/socket_log.h"

namespace chunkvault::storage {

MessageServer::MessageServer(std::chrono::milliseconds sendTimeout) : sendTimeout_(sendTimeout) {}

MessageServer::~MessageServer() {
  stop();
  std::list<std::unique_ptr<TCPSocket>> clients;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clients.swap(clients_);
  }
  clients.clear();
}

bool MessageServer::start(int port, size_t maxConnections) {
  // started_ is not reset by stop(), so a stopped server can't be started again: a second call
  // only tells whether it still runs. After a failed bind or listen the flag is still false and
  // start() may be tried again.
  if (started_) return running_.load();
  server_.onNewConnection = [this](std::unique_ptr<TCPSocket> socket) { onNewConnection(std::move(socket)); };
  server_.SetConnectionLimit(maxConnections);
  if (!server_.Bind(port, logSocketErrors("Notification port " + std::to_string(port), true)) ||
      !server_.Listen(logSocketErrors("Notification port"))) {
    server_.Close();
    return false;
  }
  running_ = true;
  started_ = true;
  thread_ = concurrency::startNamedThread("message_server",
                                          [this](std::stop_token stop) { broadcastMain_(stop); });
  return true;
}

void MessageServer::stop() {
  // The exchange lets one caller do the shutdown, so the destructor may call stop() after an
  // explicit one. The thread is joined before the listening socket closes; a broadcast in progress
  // runs to its end first.
  if (running_.exchange(false)) {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    server_.Close();
  }
  queue_.clear();
}

std::string MessageServer::formatLine(const std::string& type,
                                      const std::map<std::string, std::string>& fields) {
  boost::property_tree::ptree tree;
  tree.put("type", type);
  // push_back takes the key as it is, while put() would read a dot in it as a path into nested
  // objects.
  for (const auto& [key, value] : fields) tree.push_back({key, boost::property_tree::ptree(value)});
  std::ostringstream out;
  // The false turns pretty printing off, so the object stays on one line; line breaks inside
  // values are escaped.
  boost::property_tree::write_json(out, tree, false);
  return out.str();
}

void MessageServer::send(const std::string& type, const std::map<std::string, std::string>& fields) {
  if (!running_.load()) return;
  queue_.push(formatLine(type, fields));
}

void MessageServer::sendLine(std::string line) {
  if (!running_.load()) return;
  queue_.push(std::move(line));
}

void MessageServer::sendRaw(const std::string& text) {
  std::string copy = text;
  queue_.push(std::move(copy));
}

size_t MessageServer::clientCount() const {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  size_t n = 0;
  for (const auto& c : clients_) n += c->IsClosed() ? 0 : 1;
  return n;
}

void MessageServer::onNewConnection(std::unique_ptr<TCPSocket> socket) {
  LOG_DEBUG << "New message client: " << socket->RemoteAddress() << ":" << socket->RemotePort();
  // A write that can't go out within the time-out fails, and the client is dropped.
  timeval tv{};
  // Split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us. With
  // both parts zero the socket would have no time-out at all.
  tv.tv_sec = static_cast<time_t>(sendTimeout_.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((sendTimeout_.count() % 1000) * 1000);
  ::setsockopt(socket->Descriptor(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  socket->onMessageReceived = [](TCPSocket*, std::vector<unsigned char>&&) {};
  socket->onSocketClosed = [](TCPSocket* s) {
    LOG_DEBUG << "Closed message client: " << s->RemoteAddress() << ":" << s->RemotePort();
  };
  std::list<std::unique_ptr<TCPSocket>> gone;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->IsClosed()) {
        gone.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    clients_.push_back(std::move(socket));
  }
  // Deleting a socket waits for its receive thread; do it outside the lock.
  gone.clear();
}

void MessageServer::broadcast(const std::string& line) {
  // Held for the whole round, so the list can't change under the loop and a client that connects
  // meanwhile begins with the next line.
  std::lock_guard<std::mutex> lock(clientsMutex_);
  for (auto& client : clients_) {
    if (client->IsClosed()) continue;
    if (client->Send(line.data(), line.size()) < 0) {
      // A part of the line may be out: the client can't be given another one.
      LOG_WARN << "Dropped message client " << client->RemoteAddress() << ":" << client->RemotePort()
               << ": it does not read";
      client->Close();
    }
  }
}

void MessageServer::broadcastMain_(std::stop_token stop) {
  std::string line;
  // A stop drops what is still queued rather than writing it out first.
  while (!stop.stop_requested() && queue_.pop(line, stop)) broadcast(line);
}

}  // namespace chunkvault::storage
