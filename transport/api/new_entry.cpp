/*
 * Turns an entry into one line of JSON and back. Reading takes two steps: the line is first
 * flattened into a key-to-text message of any type, then that message is checked and converted, so
 * a caller can look at other types in between.
 */
#include "transport/api/new_entry.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "transport/api/json_text.h"

namespace api {

namespace {

// Digits up to the first other character, as strtoull reads them; 0 for no number.
uint64_t leadingNumber(const Message& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end()) return 0;
  return std::strtoull(it->second.c_str(), nullptr, 10);
}

}  // namespace

std::string writeNewEntryLine(const NewEntry& entry) {
  std::string out;
  out.reserve(160 + entry.rid.size());
  out += '{';
  json::appendMember(out, "type", "new_entry");
  out += ',';
  json::appendMember(out, "duration", entry.duration);
  out += ',';
  json::appendMember(out, "fragmentTime", entry.fragmentTime);
  out += ',';
  json::appendMember(out, "rid", entry.rid);
  out += ',';
  json::appendMember(out, "sequence", entry.sequence);
  out += ',';
  json::appendMember(out, "syncTime", entry.syncTime);
  out += ',';
  json::appendMember(out, "trackId", entry.trackId);
  out += "}\n";
  return out;
}

ReadResult<Message> readMessageLine(std::string_view line) {
  ReadResult<Message> result;
  auto tree = parseJsonText(line, result.error);
  if (!tree) return result;
  Message& message = result.value.emplace();
  // A nested object or array is kept as empty text under its key, and a repeated key keeps its
  // last value.
  for (const auto& [key, value] : *tree) message[key] = value.empty() ? value.data() : std::string();
  return result;
}

std::optional<NewEntry> readNewEntry(const Message& message) {
  auto type = message.find("type");
  auto rid = message.find("rid");
  auto sequence = message.find("sequence");
  if (type == message.end() || rid == message.end() || sequence == message.end()) return std::nullopt;
  if (type->second != "new_entry" || rid->second.empty()) return std::nullopt;
  // strtol sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // reject a good number.
  errno = 0;
  const long number = std::strtol(sequence->second.c_str(), nullptr, 10);
  // Text without leading digits gives 0 and is refused like "0" or "-3", while "12x" passes as 12.
  if (errno == ERANGE || number <= 0 || number > INT32_MAX) return std::nullopt;
  NewEntry entry;
  entry.rid = rid->second;
  entry.sequence = static_cast<uint32_t>(number);
  // From here on fields are optional: a missing or non-numeric one becomes 0 and does not reject
  // the entry.
  entry.trackId = static_cast<uint16_t>(leadingNumber(message, "trackId"));
  entry.syncTime = leadingNumber(message, "syncTime");
  entry.fragmentTime = leadingNumber(message, "fragmentTime");
  entry.duration = leadingNumber(message, "duration");
  return entry;
}

}  // namespace api
