#pragma once
// What the readers of the storage API give back: the record, or why there is none, and the
// values that were set aside on the way (each kept its default) with the message a service
// logs for each. The readers themselves never log.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace api {

template <typename T>
struct ReadResult {
  std::optional<T> value;
  // Why `value` is empty.
  std::string error;
  // One message per value that did not convert, in reading order; each ends in "\n".
  std::vector<std::string> notes;

  explicit operator bool() const { return value.has_value(); }
};

// The JSON text as a property tree (every value as text); empty with the parser's message
// in `error` when the text is not JSON.
std::optional<boost::property_tree::ptree> parseJsonText(std::string_view text, std::string& error);

}  // namespace api
