#pragma once
// The answer to one request, held by std::shared_ptr.
//
// A handler may keep the response and answer it later from any thread; it is answered
// at most once (later writes return false). The layer adds Content-Length itself,
// never sends a chunked answer and adds no "Server" header. With the head-only flag
// (set automatically for HEAD requests) the status line and every header go out,
// Content-Length included with the size of the full body, but no body bytes.
//
// The response records its creation time; the release hook runs exactly once, when
// the last holder lets go, with (creation time, release time), whether or not an
// answer was written. When the layer sends the answer it holds the response until the
// bytes have left, so the release time includes the socket write. A response released
// without an answer closes its connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/headers.h"

namespace web {

class Response;

// One piece of an answer body: bytes in memory, or a stretch of an open file that the
// server sends without reading it in (sendfile). The file descriptor must stay open while
// the response's keeper is held.
struct BodyPart {
  std::string_view bytes;
  int fd = -1;  // >= 0: a file stretch of `size` bytes from `offset`
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  static BodyPart memory(std::string_view bytes) { return BodyPart{bytes, -1, 0, bytes.size()}; }
  static BodyPart file(int fd, std::uint64_t offset, std::uint64_t size) { return BodyPart{{}, fd, offset, size}; }
  bool isFile() const noexcept { return fd >= 0; }
};

namespace detail {
// Where a response delivers its answer; the server implements it per connection.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void deliver(std::shared_ptr<Response> response) = 0;
  virtual void abandon() = 0;
};
class ServerSession;
}  // namespace detail

// Answer header fields checked and laid out once, for fields that go out with many answers
// (a service's standard fields): an answer written with the block copies it whole. The
// fields are those an answer written with the same Headers would send.
class HeaderBlock {
 public:
  explicit HeaderBlock(const Headers& headers);

  // "Name: value\r\n" of each field that goes out.
  const std::string& text() const noexcept { return text_; }
  bool connectionSet() const noexcept { return connectionSet_; }
  bool closes() const noexcept { return closes_; }

 private:
  std::string text_;
  bool connectionSet_ = false;
  bool closes_ = false;
};

class Response : public std::enable_shared_from_this<Response> {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;
  using ReleaseHook = std::function<void(TimePoint start, TimePoint end)>;

  // A response not bound to a connection: writes are only recorded. For handler tests.
  static std::shared_ptr<Response> detached(bool headOnly = false);

  Response(std::shared_ptr<detail::Channel> channel, bool headOnly, bool keepAlive,
           unsigned requestVersion);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Answers with a status, a body and header fields. Returns false (and does nothing)
  // when the response was already answered.
  bool write(int status, std::string body = {}, const Headers& headers = {});
  bool write(int status, std::string body, const HeaderBlock& headers);
  // Answers with a body that is not copied: `body` must stay valid while `keeper` is
  // held (the layer holds it until the bytes were sent).
  bool writeView(int status, const Headers& headers, std::string_view body,
                 std::shared_ptr<const void> keeper);
  // Same with a body made of several pieces sent back to back (scatter/gather).
  bool writePieces(int status, const Headers& headers, std::vector<std::string_view> pieces,
                   std::shared_ptr<const void> keeper);
  // Same with pieces that may be stretches of open files.
  bool writeParts(int status, const Headers& headers, std::vector<BodyPart> parts,
                  std::shared_ptr<const void> keeper);
  bool writeParts(int status, const HeaderBlock& headers, std::vector<BodyPart> parts,
                  std::shared_ptr<const void> keeper);

  void setHeadOnly(bool headOnly) noexcept { headOnly_ = headOnly; }
  bool headOnly() const noexcept { return headOnly_; }
  // Closes the connection after this answer (also set by a "Connection: close" header).
  void setKeepAlive(bool keepAlive) noexcept { keepAlive_ = keepAlive; }
  bool keepAlive() const noexcept { return keepAlive_; }

  // Installs (replaces) the release hook.
  void setReleaseHook(ReleaseHook hook);
  TimePoint startTime() const noexcept { return start_; }

  bool answered() const noexcept { return answered_.load(); }
  // The status written, 0 before an answer.
  int status() const noexcept { return ready_.load() ? status_ : 0; }
  // Bytes of status line, headers and (unless head-only) body; known right after the
  // write call, 0 before.
  std::size_t bytesWritten() const noexcept { return ready_.load() ? bytes_ : 0; }
  // The answer's header fields as sent, Content-Length included (read back from the
  // header block).
  Headers headers() const;
  // The full answer body (also for a head-only answer, whose body is not sent); file
  // stretches are read from their files.
  std::string body() const;

 private:
  friend class detail::ServerSession;

  // Fills the status line and header block.
  void answer(int status, const Headers& headers, std::size_t bodySize);
  void answer(int status, const HeaderBlock& headers, std::size_t bodySize);
  void startHead(int status, std::size_t fieldsSize);
  void finishHead(bool connectionSet, bool closes, std::size_t bodySize);
  template <typename Fields>
  bool writeOwned(int status, std::string body, const Fields& headers);
  template <typename Fields>
  bool writeInParts(int status, const Fields& headers, std::vector<BodyPart> parts,
                    std::shared_ptr<const void> keeper);
  // Marks the response answered without sending anything; false when it already was.
  bool cancel() noexcept;

  std::shared_ptr<detail::Channel> channel_;
  TimePoint start_;
  bool headOnly_;
  bool keepAlive_;
  unsigned requestVersion_;
  std::atomic<bool> answered_{false};
  std::atomic<bool> ready_{false};  // the answer fields below are complete
  std::mutex hookMutex_;
  ReleaseHook hook_;

  // The answer, filled once by write*.
  int status_ = 0;
  std::size_t bytes_ = 0;
  std::string head_;  // status line and header block, sent as is
  std::string ownedBody_;
  std::vector<BodyPart> parts_;
  std::shared_ptr<const void> keeper_;
};

using ResponsePtr = std::shared_ptr<Response>;

// The standard reason phrase of a status code ("Not Found"), "Unknown" otherwise.
std::string_view reasonPhrase(int status) noexcept;

}  // namespace web
