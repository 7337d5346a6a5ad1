#pragma once
// Errors as values for the MP4 layer: a code and a message that says where the
// input went wrong ("trun: sample 12 runs past the end of the data").

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mp4 {

enum class ErrorCode {
  None = 0,
  Truncated,   // the data ends inside a box or a field: more bytes may complete it
  Corrupt,     // a size or an offset contradicts its container
  TooDeep,     // boxes nested deeper than the reader accepts
  Unsupported  // a form the reader does not handle
};

struct Error {
  ErrorCode code = ErrorCode::None;
  std::string message;

  explicit operator bool() const { return code != ErrorCode::None; }
};

inline Error makeError(ErrorCode code, std::string message) { return Error{code, std::move(message)}; }

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : state(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error error) : state(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return state.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() { return std::get<0>(state); }
  const T& value() const { return std::get<0>(state); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(state);
  }

 private:
  std::variant<T, Error> state;
};

}  // namespace mp4
