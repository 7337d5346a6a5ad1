#pragma once
// The notification line a storage server writes for every filed media fragment, and the
// reading of notification lines on the streaming server.
//
//   {"type":"new_entry","duration":"20000","fragmentTime":"...","rid":"cam1",
//    "sequence":"7","syncTime":"...","trackId":"0"}\n
//
//   std::string line = api::writeNewEntryLine(entry);
//   auto message = api::readMessageLine(lineWithoutLineFeed);   // key -> text
//   std::optional<api::NewEntry> e = api::readNewEntry(*message.value);

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "transport/api/read_result.h"

namespace api {

struct NewEntry {
  std::string rid;
  uint16_t trackId = 0;
  uint64_t syncTime = 0;      // 1/10000 s
  uint64_t fragmentTime = 0;  // 1/10000 s
  uint64_t duration = 0;      // 1/10000 s
  uint32_t sequence = 0;      // never 0 on the wire

  bool operator==(const NewEntry&) const = default;
};

using Message = std::map<std::string, std::string>;

// One line: "type" first, then the other members in byte order of their keys, every value
// a string, compact, ending in "\n".
std::string writeNewEntryLine(const NewEntry& entry);

// One line (without its line feed; a trailing "\r" is white space) as a map from each
// top-level key to its text; a member that is an object or an array gives the empty text,
// a repeated key keeps the last value. An error when the line is not JSON.
ReadResult<Message> readMessageLine(std::string_view line);

// A "new_entry" message: "type" must be "new_entry", "rid" not empty and "sequence" a
// decimal number above 0 (read as a 32-bit signed number, digits up to the first other
// character); otherwise nothing. The other members are read when they are numbers and
// are 0 otherwise.
std::optional<NewEntry> readNewEntry(const Message& message);

}  // namespace api
