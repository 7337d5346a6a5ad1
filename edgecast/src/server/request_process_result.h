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
  using Text = std::function<void(RequestProcessResult, std::stringstream&)>;
  using Shared = std::function<void(RequestProcessResult, const SharedBody&)>;

  ResultCallback() = default;
  ResultCallback(std::nullptr_t) {}
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ResultCallback> &&
                                        std::is_invocable_v<F&, RequestProcessResult, std::stringstream&>>>
  ResultCallback(F f) {
    if constexpr (std::is_invocable_v<F&, RequestProcessResult, const SharedBody&> &&
                  !std::is_convertible_v<const SharedBody&, std::stringstream&>) {
      auto both = std::make_shared<F>(std::move(f));
      text_ = [both](RequestProcessResult code, std::stringstream& body) { (*both)(code, body); };
      shared_ = [both](RequestProcessResult code, const SharedBody& body) { (*both)(code, body); };
    } else {
      text_ = std::move(f);
    }
  }

  void operator()(RequestProcessResult code, std::stringstream& body) const { text_(code, body); }
  void operator()(RequestProcessResult code, const SharedBody& body) const {
    if (shared_) return shared_(code, body);
    std::stringstream copy(std::string(body.bytes));
    text_(code, copy);
  }
  explicit operator bool() const { return static_cast<bool>(text_); }

 private:
  Text text_;
  Shared shared_;
};

}  // namespace edgecast::server
