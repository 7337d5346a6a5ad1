/*
 * Parses JSON text into a property tree and turns the too-deep and syntax exceptions into an error
 * text with an empty result.
 */
#include "transport/api/read_result.h"

#include <boost/property_tree/json_parser.hpp>

#include "common/json_tree.h"

namespace api {

std::optional<boost::property_tree::ptree> parseJsonText(std::string_view text, std::string& error) {
  try {
    return common::readJsonTree(text);
  } catch (const common::JsonTooDeep& e) {
    error = e.what();
  } catch (const boost::property_tree::json_parser_error& e) {
    error = e.what();
  }
  return std::nullopt;
}

}  // namespace api
