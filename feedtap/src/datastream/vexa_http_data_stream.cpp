/*
 * Turns an http URL into a socket that stands at the first byte of the body. open() repeats
 * openOnce(), which parses the URL, connects, sends the GET and feeds the reply to HttpReplyHeader
 * until that reports an end state; a redirect replaces url and starts another round. read() then
 * takes the body straight from the socket. The reader and a thread calling shutdown() share the
 * descriptor, changed under descriptorMutex, and the shut flag, which the header wait polls.
 */
#include "feedtap/src/datastream/vexa_http_data_stream.h"

#include "feedtap/src/datastream/http_reply_header.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <regex>

#include "transport/socket/connect.h"

namespace feedtap::datastream {

namespace {

const std::regex& httpUrlPattern() {
  static const std::regex pattern("^(?:([a-z]+)://)?([^:/?#]+)(?::(\\d+))?(.*)",
                                  std::regex::ECMAScript);
  return pattern;
}

// A steady clock, so setting the system time cannot stretch or cut a deadline.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The longest one poll waits before receiveHeaderByte() looks at the shut flag again.
constexpr int kPollStepMs = 100;

}  // namespace

VexaHttpDataStream::VexaHttpDataStream(const std::string& url) : VexaDataStream(ReadMode, url) {}

VexaHttpDataStream::~VexaHttpDataStream() {
  std::lock_guard<std::mutex> lock(descriptorMutex);
  int fd = descriptor.exchange(-1);
  if (fd >= 0) {
    if (!shut.exchange(true)) ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  shut.store(true);
}

void VexaHttpDataStream::open() {
  for (int redirects = 0;; ++redirects) {
    if (openOnce() == Reply::Accepted) return;
    // Five redirects are followed; a sixth redirect reply throws, so openOnce() runs at most six
    // times.
    if (redirects >= kMaxRedirects) {
      throw VexaDataStreamErrorException("Too many redirects (URL: %s)", url.c_str());
    }
  }
}

// Taking and closing the descriptor under one lock keeps shutdown() from acting on a number that
// the system has already given to another file. The shut flag is left alone, so the next round can
// connect again.
void VexaHttpDataStream::closeDescriptor() {
  std::lock_guard<std::mutex> lock(descriptorMutex);
  int fd = descriptor.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Does not return: it closes the socket, then lets the shut flag decide between an interruption
// and an error. Callers rely on this and have no code for going on after it.
void VexaHttpDataStream::failResponse() {
  closeDescriptor();
  if (shut.load()) throw VexaMediaInterruptedException("Read interrupted (%s)", url.c_str());
  throw VexaDataStreamErrorException("Failed to process response (URL: %s)", url.c_str());
}

VexaHttpDataStream::Reply VexaHttpDataStream::openOnce() {
  std::smatch match;
  if (!std::regex_match(url, match, httpUrlPattern())) {
    throw VexaDataStreamErrorException("Incorrect HTTP URL: %s", url.c_str());
  }
  if (match[1].str() != "http") {
    throw VexaDataStreamErrorException("Scheme not supported (URL: %s)", url.c_str());
  }
  const std::string host = match[2].str();
  int port = 80;
  if (match[3].matched) {
    // strtol leaves errno alone on success, so an old ERANGE would otherwise refuse a good port.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(match[3].str().c_str(), &end, 10);
    if (errno == ERANGE || value > INT_MAX) {
      throw VexaDataStreamErrorException("Incorrect HTTP URL: %s", url.c_str());
    }
    port = static_cast<int>(value);
  }
  const std::string path = match[4].length() > 0 ? match[4].str() : std::string(1, '/');

  // A connection that cannot be made shows as a reply that cannot be read.
  closeDescriptor();
  int fd = connectTo(host, port);
  if (fd < 0) failResponse();
  sendRequest(fd, host, path);

  // One deadline for the whole header block, so a server sending a byte now and then cannot extend
  // it.
  const int64_t deadline = nowMs() + kHeaderTimeoutMs;
  HttpReplyHeader header(kMaxHeaderBytes);
  for (;;) {
    char byte = 0;
    // Taking single bytes stops exactly after the empty line and leaves the start of the body in
    // the socket for read().
    if (!receiveHeaderByte(fd, byte, deadline)) failResponse();
    switch (header.push(byte)) {
      case HttpReplyHeader::State::NeedMore:
        break;
      case HttpReplyHeader::State::Accepted:
        return Reply::Accepted;  // the body that follows is the stream
      case HttpReplyHeader::State::Redirected:
        // The next openOnce() parses this as a full URL, so the target has to carry its own scheme
        // and host.
        url = header.location();
        closeDescriptor();
        return Reply::Redirected;
      case HttpReplyHeader::State::Refused:
        closeDescriptor();
        throw VexaDataStreamErrorException("Can't open URL: %s", url.c_str());
      case HttpReplyHeader::State::TooLong:
        failResponse();
    }
  }
}

int VexaHttpDataStream::connectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &results) != 0 || results == nullptr) {
    return -1;
  }
  int fd = -1;
  const addrinfo* chosen = nullptr;
  // Takes the first address for which a socket can be made, passing over a family the system does
  // not support.
  for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0) {
      chosen = ai;
      break;
    }
  }
  if (fd < 0) {
    ::freeaddrinfo(results);
    return -1;
  }
  if (chosen->ai_family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  {
    // Published before connecting so that a shutdown from another thread is seen.
    std::lock_guard<std::mutex> lock(descriptorMutex);
    descriptor.store(fd);
  }
  const int err = connectWithin(fd, chosen->ai_addr, chosen->ai_addrlen,
                                std::chrono::milliseconds(kConnectTimeoutMs), shut);
  ::freeaddrinfo(results);
  // The descriptor is already stored, so failResponse() closes it; closing it here as well would
  // close it twice.
  if (err != 0) return -1;
  // Blocking reads, bounded by a receive time-out.
  timeval timeout{kReadTimeoutMs / 1000, (kReadTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return fd;
}

// MSG_NOSIGNAL makes a connection closed by the server a failed send instead of a SIGPIPE, which
// by default ends the process.
void VexaHttpDataStream::sendRequest(int fd, const std::string& host, const std::string& path) {
  std::string requestLine("GET ");
  requestLine.append(path).append(" HTTP/1.0\r\n");
  std::string hostLine("Host: ");
  hostLine.append(host).append("\r\n");
  const std::string parts[] = {
      requestLine, hostLine, "User-Agent: Kelu-Feedtap\r\n", "Accept: */*\r\n", "\r\n",
  };
  // A failed send shows up as a reply that cannot be read.
  for (const auto& part : parts) ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
}

bool VexaHttpDataStream::receiveHeaderByte(int fd, char& byte, int64_t deadlineMs) {
  for (;;) {
    if (shut.load()) return false;
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 1) return true;
    // 0 means the server closed the connection; it is tested first because errno says nothing
    // then.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    int64_t left = deadlineMs - nowMs();
    if (left <= 0) return false;
    // With 30 ms left it waits 30 ms, with 5000 left only 100.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kPollStepMs)));
  }
}

void VexaHttpDataStream::shutdown() {
  std::lock_guard<std::mutex> lock(descriptorMutex);
  // The flag first: a read woken by the shutdown tells an interruption from an error by it.
  bool wasShut = shut.exchange(true);
  // The socket is shut down but not closed, since the reader may be inside recv on it. With no
  // descriptor yet, the flag alone makes the pending open give up.
  int fd = descriptor.load();
  if (fd >= 0 && !wasShut) ::shutdown(fd, SHUT_RDWR);
}

int64_t VexaHttpDataStream::read(uint8_t* buffer, size_t capacity) {
  if (shut.load()) throw VexaMediaInterruptedException("Read interrupted (%s)", url.c_str());
  int fd = descriptor.load();
  if (fd < 0) throw VexaDataStreamErrorException("Not connected (URL: %s)", url.c_str());
  ssize_t n = ::recv(fd, buffer, capacity, 0);
  if (n > 0) return n;
  if (shut.load() || descriptor.load() < 0) {
    throw VexaMediaInterruptedException("Read interrupted (%s)", url.c_str());
  }
  // Unlike a file, the end of the body (0) is an error here, as is a receive time-out: DataStream
  // answers the exception by making a new input, which connects again.
  throw VexaDataStreamErrorException("Read error (URL: %s)", url.c_str());
}

int64_t VexaHttpDataStream::write(const uint8_t*, size_t) {
  throw VexaDataStreamErrorException("Write not supported");
}

int64_t VexaHttpDataStream::seek(int, int64_t) {
  throw VexaMediaUnsupportedException("Seek not supported for HTTP (URL: %s)", url.c_str());
}

}  // namespace feedtap::datastream
