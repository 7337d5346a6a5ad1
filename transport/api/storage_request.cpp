/*
 * Writes the request bodies as compact JSON and reads them back leniently. Both readers parse the
 * text first and give an error if that fails; after that they yield a request whatever its members
 * hold. Single numbers and flags go through readField, which turns a failed conversion into a note
 * and keeps the default. The writers leave out optional members whose absence the reader takes as
 * the default.
 */
#include "transport/api/storage_request.h"

#include <boost/lexical_cast.hpp>

#include "transport/api/json_text.h"
#include "transport/api/number_text.h"

namespace api {

namespace {

namespace pt = boost::property_tree;

// Converts the text of `key` (or `fallback` when absent); on failure notes `message` and
// leaves `field` alone.
template <typename T>
void readField(const pt::ptree& tree, const char* key, const char* fallback, T& field, const char* message,
               std::vector<std::string>& notes) {
  // The conversion throws before the assignment, so a failure leaves the field as it was. An
  // absent key converts the fallback and so adds no note.
  try {
    field = lexicalNumber<T>(tree.get<std::string>(key, fallback));
  } catch (const boost::bad_lexical_cast&) {
    notes.emplace_back(message);
  }
}

}  // namespace

std::string writeMediaInfoRequest(const MediaInfoRequest& request) {
  std::string out = "{";
  json::appendMember(out, "resource_id", request.resource_id);
  out += ',';
  json::appendMember(out, "time", request.time);
  out += "}\n";
  return out;
}

std::string writeStorageRequest(const StorageRequest& request) {
  std::string out = "{";
  json::appendMember(out, "resource_id", request.resource_id);
  out += ',';
  if (request.track_ids.empty()) {
    json::appendMember(out, "track_id", request.track_id);
  } else {
    json::appendKey(out, "track_ids");
    out += '[';
    for (uint16_t id : request.track_ids) {
      // Ids are written in quotes, so the text ends in "[" only before the first one.
      if (out.back() != '[') out += ',';
      json::appendQuoted(out, id);
    }
    out += ']';
  }
  out += ',';
  json::appendMember(out, "time", request.time);
  out += ',';
  // Written even when false, since the reader takes an absent member as true.
  json::appendMember(out, "has_init", request.has_init ? "1" : "0");
  if (request.duration != 0) {
    out += ',';
    json::appendMember(out, "duration", request.duration);
  }
  if (request.round_count != 0) {
    out += ',';
    json::appendMember(out, "round_count", request.round_count);
  }
  if (request.round_sequence) {
    out += ',';
    json::appendMember(out, "round_sequence", "1");
  }
  out += "}\n";
  return out;
}

ReadResult<MediaInfoRequest> readMediaInfoRequest(std::string_view body) {
  ReadResult<MediaInfoRequest> result;
  auto tree = parseJsonText(body, result.error);
  if (!tree) return result;
  MediaInfoRequest& request = result.value.emplace();
  request.resource_id = tree->get<std::string>("resource_id", "");
  readField(*tree, "time", "0", request.time, "can`t read time\n", result.notes);
  return result;
}

ReadResult<StorageRequest> readStorageRequest(std::string_view body) {
  ReadResult<StorageRequest> result;
  auto tree = parseJsonText(body, result.error);
  if (!tree) return result;
  StorageRequest& request = result.value.emplace();
  std::vector<std::string>& notes = result.notes;
  request.resource_id = tree->get<std::string>("resource_id", "");
  // For bool the limit in lexicalNumber is 1, so "0" and "1" convert, while "2" or "true" adds the
  // note and leaves the default true.
  readField(*tree, "has_init", "1", request.has_init, "can`t read init\n", notes);
  if (auto ids = tree->get_child_optional("track_ids")) {
    try {
      for (const auto& [key, element] : *ids) request.track_ids.insert(lexicalNumber<uint16_t>(element.data()));
    } catch (const boost::bad_lexical_cast&) {
      // With ["1","x"] the 1 is already in the set when "x" throws; clearing keeps a partial list
      // from being used.
      request.track_ids.clear();
    }
  }
  if (request.track_ids.empty()) readField(*tree, "track_id", "0", request.track_id, "can`t read track_id\n", notes);
  readField(*tree, "round_sequence", "0", request.round_sequence, "can`t read round_sequence\n", notes);
  // Read through 16 bits to bound the count: "70000" adds the note and gives 0, though the field
  // itself could hold it.
  uint16_t count = 0;
  readField(*tree, "round_count", "0", count, "can`t read round_count\n", notes);
  request.round_count = count;
  readField(*tree, "time", "0", request.time, "can`t read time\n", notes);
  readField(*tree, "duration", "0", request.duration, "can`t read duration\n", notes);
  return result;
}

}  // namespace api
