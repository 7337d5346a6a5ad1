#include "transport/api/read_result.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "common/json_depth.h"

namespace api {

std::optional<boost::property_tree::ptree> parseJsonText(std::string_view text, std::string& error) {
  // The reader recurses per nesting level: deep text is refused before it gets there.
  if (!common::jsonDepthWithin(text)) {
    error = "JSON nested too deeply";
    return std::nullopt;
  }
  boost::property_tree::ptree tree;
  try {
    std::istringstream in{std::string(text)};
    boost::property_tree::read_json(in, tree);
  } catch (const boost::property_tree::json_parser_error& e) {
    error = e.what();
    return std::nullopt;
  }
  return tree;
}

}  // namespace api
