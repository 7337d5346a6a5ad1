/*
 * Writes the answer straight into a string and reads it back through a property tree. The reader
 * treats only create_time as essential: without it there is no value, while problems with the
 * other members leave defaults or unset fields.
 */
#include "transport/api/mediainfo_answer.h"

#include <boost/lexical_cast.hpp>

#include "transport/api/json_text.h"

namespace api {

std::string writeMediaInfoAnswer(uint64_t createTime, std::string_view resourceId,
                                 std::optional<uint64_t> startTime, const std::vector<MediaInfoStreamRef>& streams) {
  std::string out = "{";
  json::appendMember(out, "create_time", createTime);
  out += ',';
  json::appendMember(out, "resource_id", resourceId);
  // Both members are written or neither: a start time without streams is dropped, and so are
  // streams without a start time.
  if (startTime && !streams.empty()) {
    out += ',';
    json::appendMember(out, "start_time", *startTime);
    out += ",\"streams\":[";
    for (size_t i = 0; i < streams.size(); ++i) {
      if (i != 0) out += ',';
      out += '{';
      json::appendMember(out, "id", streams[i].id);
      out += ',';
      json::appendKey(out, "mediainfo");
      if (streams[i].mediainfo) {
        json::appendTree(out, *streams[i].mediainfo);
      } else {
        out += "\"\"";
      }
      out += '}';
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

ReadResult<MediaInfoAnswer> readMediaInfoAnswer(std::string_view body) {
  ReadResult<MediaInfoAnswer> result;
  if (body.empty()) {
    result.error = "empty answer";
    return result;
  }
  auto tree = parseJsonText(body, result.error);
  if (!tree) return result;
  MediaInfoAnswer answer;
  try {
    // A missing member becomes empty text, which lexical_cast rejects, so absent and malformed
    // values take the same error path.
    answer.createTime = boost::lexical_cast<uint64_t>(tree->get<std::string>("create_time", ""));
  } catch (const boost::bad_lexical_cast&) {
    result.error = "no readable \"create_time\"";
    result.notes.emplace_back("Config[error] : can`t read start_time\n");
    return result;
  }
  answer.resourceId = tree->get<std::string>("resource_id", "");
  try {
    // An unreadable number throws before the assignment, so startTime stays unset and reading goes
    // on.
    if (auto start = tree->get_optional<std::string>("start_time")) answer.startTime = boost::lexical_cast<uint64_t>(*start);
  } catch (const boost::bad_lexical_cast&) {
  }
  if (auto streams = tree->get_child_optional("streams")) {
    auto& list = answer.streams.emplace();
    list.reserve(streams->size());
    // Swapping takes each subtree out of the parsed tree without copying it, leaving an empty node
    // behind.
    for (auto& [key, element] : *streams) list.emplace_back().swap(element);
  }
  result.value = std::move(answer);
  return result;
}

}  // namespace api
