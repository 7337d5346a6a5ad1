#pragma once
// JSON text from outside (a peer's answer, a request body, a configuration file) read into a
// Boost property tree, behind the depth guard (common/json_depth.h): the tree reader recurses
// once per nesting level, so deeply nested text is refused before it gets there.
//
//   boost::property_tree::ptree tree = common::readJsonTree(body);  // throws on bad text

#include <stdexcept>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

namespace common {

// Nested deeper than kMaxJsonDepth.
class JsonTooDeep : public std::runtime_error {
 public:
  JsonTooDeep() : std::runtime_error("JSON nested too deeply") {}
};

// Throws JsonTooDeep, or boost::property_tree::json_parser_error when the text is not JSON.
boost::property_tree::ptree readJsonTree(std::string_view text);

}  // namespace common
