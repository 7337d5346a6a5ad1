/*
 * Parses JSON text into a property tree, checking the nesting before the recursive reader sees any
 * of it.
 */
#include "common/json_tree.h"

#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "common/json_depth.h"

namespace common {

boost::property_tree::ptree readJsonTree(std::string_view text) {
  if (!jsonDepthWithin(text)) throw JsonTooDeep();
  boost::property_tree::ptree tree;
  std::istringstream in{std::string(text)};
  boost::property_tree::read_json(in, tree);
  return tree;
}

}  // namespace common
