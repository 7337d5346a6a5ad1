/*
 * Turns the JSON body of a storage API request into a plain record the handlers can read. Each
 * constructor parses the text into a property tree once, then pulls the fields out one at a time.
 * A value that fails to convert costs that field alone, while a body that cannot be parsed ends
 * construction with an exception. The print methods write the resulting record to the debug log.
 */
#include "chunkvault/src/api/storage_request.h"

#include <sstream>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/json_depth.h"
#include "common/logger.h"

namespace chunkvault::api {

namespace {

namespace pt = boost::property_tree;

// Malformed text makes read_json throw the same exception type as the depth check, so a caller has
// one type to catch.
pt::ptree parseBody(const std::string& body) {
  // The reader recurses per nesting level: refuse deep text before it gets there.
  if (!common::jsonDepthWithin(body)) throw pt::json_parser_error("JSON nested too deeply", "", 0);
  pt::ptree tree;
  std::istringstream in(body);
  pt::read_json(in, tree);
  return tree;
}

// Converts the text of `key` (or `fallback` when absent); on failure logs `message` and
// leaves `field` alone.
template <typename T>
void readField(const pt::ptree& tree, const char* key, const char* fallback, T& field, const char* message) {
  try {
    // An absent key converts the fallback text, so it takes the same path as a sent value.
    field = boost::lexical_cast<T>(tree.get<std::string>(key, fallback));
  } catch (const boost::bad_lexical_cast&) {
    LOG_ERROR << message;
  }
}

}  // namespace

MediaInfoRequest::MediaInfoRequest(const std::string& body) {
  LOG_DEBUG << body;
  const pt::ptree tree = parseBody(body);
  resource_id = tree.get<std::string>("resource_id", "");
  readField(tree, "time", "0", time, "can`t read time\n");
}

void MediaInfoRequest::print() const {
  LOG_DEBUG << "MediaInfoRequest : " << "resource_id = " << resource_id << ", time = " << time;
}

StorageRequest::StorageRequest(const std::string& body) {
  const pt::ptree tree = parseBody(body);
  resource_id = tree.get<std::string>("resource_id", "");
  // The cast to bool takes 1 or 0, not the word true: a JSON true is logged and the default stays.
  readField(tree, "has_init", "1", has_init, "can`t read init\n");
  if (auto ids = tree.get_child_optional("track_ids")) {
    try {
      // One bad element drops the whole list: [1, "x"] inserts 1, fails on "x" and is cleared, so
      // track_id is read instead.
      for (const auto& [key, element] : *ids) track_ids.insert(boost::lexical_cast<uint16_t>(element.data()));
    } catch (const boost::bad_lexical_cast&) {
      track_ids.clear();
    }
  }
  if (track_ids.empty()) readField(tree, "track_id", "0", track_id, "can`t read track_id\n");
  readField(tree, "round_sequence", "0", round_sequence, "can`t read round_sequence\n");
  // Read through 16 bits although the field has 32: 70000 does not convert, is logged and leaves
  // 0.
  uint16_t count = 0;
  readField(tree, "round_count", "0", count, "can`t read round_count\n");
  round_count = count;
  readField(tree, "time", "0", time, "can`t read time\n");
  readField(tree, "duration", "0", duration, "can`t read duration\n");
}

void StorageRequest::print(const std::string& tag) const {
  LOG_DEBUG << tag << " : " << "resource_id = " << resource_id << ", has_init = " << (has_init ? 1 : 0)
            << ", round_sequence = " << (round_sequence ? 1 : 0) << ", round_count = " << round_count
            << ", track_id = " << track_id << ", time = " << time << ", duration = " << duration;
}

}  // namespace chunkvault::api
