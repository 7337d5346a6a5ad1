#pragma once
// What request processing hands back to the HTTP front for one player request.

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace edgecast::server {

enum RequestProcessResult : int {
  Processed = 0,        // answer built for this request
  ProcessedShared = 1,  // answer of a playlist build this request joined
  Cached = 2,           // answer taken from a cache
  NotFound = 3,
  BadRequest = 4,
  InternalError = 5,
  StorageError = 6,
};

// A body that lives elsewhere (a built segment kept in its record): the bytes, and the
// owner that keeps them alive for as long as it is held. `fd`, when not -1, is a file that
// holds the same bytes from offset 0, open while the keeper is held: the front sends from it.
struct SharedBody {
  std::shared_ptr<const void> keeper;
  std::string_view bytes;
  int fd = -1;
};

// Called exactly once per request, on the calling thread or later from a worker-pool
// thread, in one of two forms:
//   callback(code, stream)  the stream holds the whole body, else the error text (may be
//                           empty); the front moves the text out of the stream, so a
//                           callee must not read it afterwards;
//   callback(code, shared)  a body kept elsewhere; a receiver that takes shared bodies
//                           writes it without a copy, any other one gets it as a stream.
//
//   ResultCallback plain = [](RequestProcessResult code, std::stringstream& body) { ... };
//   ResultCallback both(writer);  // a writer callable in both forms takes both
class ResultCallback {
 public:
  ResultCallback() = default;
  ResultCallback(std::nullptr_t) {}
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ResultCallback> &&
                                        std::is_invocable_v<F&, RequestProcessResult, std::stringstream&>>>
  ResultCallback(F f) : receiver_(std::make_shared<const Holder<F>>(std::move(f))) {}

  void operator()(RequestProcessResult code, std::stringstream& body) const { receiver_->text(code, body); }
  void operator()(RequestProcessResult code, const SharedBody& body) const { receiver_->shared(code, body); }
  explicit operator bool() const { return static_cast<bool>(receiver_); }

 private:
  // One allocation per callback, shared by its copies.
  struct Receiver {
    virtual ~Receiver() = default;
    virtual void text(RequestProcessResult code, std::stringstream& body) const = 0;
    virtual void shared(RequestProcessResult code, const SharedBody& body) const = 0;
  };

  template <typename F>
  struct Holder final : Receiver {
    explicit Holder(F f) : f(std::move(f)) {}
    void text(RequestProcessResult code, std::stringstream& body) const override { f(code, body); }
    void shared(RequestProcessResult code, const SharedBody& body) const override {
      if constexpr (std::is_invocable_v<F&, RequestProcessResult, const SharedBody&> &&
                    !std::is_convertible_v<const SharedBody&, std::stringstream&>) {
        f(code, body);
      } else {
        std::stringstream copy(std::string(body.bytes));
        f(code, copy);
      }
    }
    mutable F f;
  };

  std::shared_ptr<const Receiver> receiver_;
};


}  // namespace edgecast::server
