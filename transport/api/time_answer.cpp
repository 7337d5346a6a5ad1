/*
 * Writes index entries as compact JSON and reads them back. Both writers build on
 * appendEntryArray, which puts the entries out through appendTimeEntry; both readers look up one
 * top-level member and hand its arrays to readEntries, which converts each object with readEntry.
 * The first entry that fails ends the reading: the entries gathered so far are dropped, and the
 * result holds an error and one message. An empty list travels as "" and reads as no entries.
 */
#include "transport/api/time_answer.h"

#include <boost/lexical_cast.hpp>

#include "transport/api/json_text.h"
#include "transport/api/number_text.h"

namespace api {

namespace {

namespace pt = boost::property_tree;

// The members a reader converts, in reading order, with the message of each.
template <typename T>
bool readNumber(const pt::ptree& object, const char* key, T& field) {
  // An absent member gives the empty text, which does not convert, so it fails like a malformed
  // one.
  try {
    field = boost::lexical_cast<T>(object.get<std::string>(key, ""));
    return true;
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
}

// One entry object; on failure the message to log.
std::optional<std::string> readEntry(const pt::ptree& object, TimeEntry& entry) {
  entry.resourceId = object.get<std::string>("resource_id", "");
  if (!readNumber(object, "syncTime", entry.syncTime)) return "addEntries[error] : can`t read time\n";
  if (!readNumber(object, "fragmentTime", entry.fragmentTime)) return "addEntries[error] : can`t read time\n";
  if (!readNumber(object, "duration", entry.duration)) return "addEntries[error] : can`t read duration\n";
  if (!readNumber(object, "avgBitrate", entry.avgBitrate)) return "addEntries[error] : can`t read duration\n";
  if (!readNumber(object, "peakBitrate", entry.peakBitrate)) return "addEntries[error] : can`t read duration\n";
  if (!readNumber(object, "track_id", entry.trackId)) return "addEntries[error] : can`t read track_id\n";
  if (!readNumber(object, "sequence", entry.sequence)) return "addEntries[error] : can`t read sequence\n";
  if (!readNumber(object, "offset", entry.offset)) return "addEntries[error] : can`t read offset\n";
  // Goes through a local so that the optional is set only after the conversion worked.
  uint64_t initTime = 0;
  if (!readNumber(object, "initTime", initTime)) return "addEntries[error] : can`t read initTime\n";
  entry.initTime = initTime;
  if (!readNumber(object, "dataSize", entry.dataSize)) entry.dataSize = 0;
  return std::nullopt;
}

// Appends the entries of one array node; false (with the result made an error) on the
// first entry that does not read.
template <typename T>
bool readEntries(const pt::ptree& array, std::vector<TimeEntry>& into, ReadResult<T>& result) {
  // A node written as "" has no children, so the loop adds nothing and the read succeeds.
  for (const auto& [key, object] : array) {
    TimeEntry entry;
    if (auto message = readEntry(object, entry)) {
      result.error = "an entry does not read";
      result.notes.push_back(std::move(*message));
      // `into` lives inside result.value, so this destroys it; nothing may use `into` afterwards,
      // hence the immediate return.
      result.value.reset();
      return false;
    }
    into.push_back(std::move(entry));
  }
  return true;
}

void appendEntryArray(std::string& out, const std::vector<TimeEntry>& entries) {
  if (entries.empty()) {
    out += "\"\"";
    return;
  }
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ',';
    appendTimeEntry(out, entries[i]);
  }
  out += ']';
}

}  // namespace

void appendTimeEntry(std::string& out, const TimeEntry& entry) {
  out += '{';
  if (!entry.resourceId.empty()) {
    json::appendMember(out, "resource_id", entry.resourceId);
    out += ',';
  }
  json::appendMember(out, "offset", entry.offset);
  out += ',';
  json::appendMember(out, "dataSize", entry.dataSize);
  out += ',';
  json::appendMember(out, "syncTime", entry.syncTime);
  out += ',';
  json::appendMember(out, "fragmentTime", entry.fragmentTime);
  out += ',';
  json::appendMember(out, "duration", entry.duration);
  out += ',';
  json::appendMember(out, "sequence", entry.sequence);
  out += ',';
  json::appendMember(out, "avgBitrate", entry.avgBitrate);
  out += ',';
  json::appendMember(out, "peakBitrate", entry.peakBitrate);
  out += ',';
  json::appendMember(out, "track_id", entry.trackId);
  // readEntry requires this member, so an entry meant for the readers here needs initTime set.
  if (entry.initTime) {
    out += ',';
    json::appendMember(out, "initTime", *entry.initTime);
  }
  out += '}';
}

std::string writeEntryAnswer(const std::vector<TimeEntry>& entries) {
  std::string out;
  // Estimates 200 bytes per entry to avoid regrowth, 2032 in all for ten entries; longer text
  // still fits, at the cost of a reallocation.
  out.reserve(32 + entries.size() * 200);
  out += "{\"entry\":";
  appendEntryArray(out, entries);
  out += "}\n";
  return out;
}

std::string writeTracksAnswer(const TracksEntries& tracks) {
  size_t count = 0;
  for (const auto& [track, entries] : tracks) count += entries.size();
  std::string out;
  out.reserve(32 + tracks.size() * 16 + count * 200);
  out += "{\"tracks\":";
  if (tracks.empty()) {
    out += "\"\"";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [track, entries] : tracks) {
      if (!first) out += ',';
      first = false;
      json::appendKey(out, std::to_string(track));
      appendEntryArray(out, entries);
    }
    out += '}';
  }
  out += "}\n";
  return out;
}

ReadResult<TracksEntries> readTracksAnswer(std::string_view body) {
  ReadResult<TracksEntries> result;
  auto tree = parseJsonText(body, result.error);
  if (!tree) return result;
  auto tracks = tree->get_child_optional("tracks");
  if (!tracks) {
    result.error = "no member \"tracks\"";
    return result;
  }
  TracksEntries& map = result.value.emplace();
  for (const auto& [name, array] : *tracks) {
    uint16_t track = 0;
    try {
      // Names count by value: "1" and "+1" reach the same track, while "70000" is out of range and
      // fails the whole answer.
      track = lexicalNumber<uint16_t>(name);
    } catch (const boost::bad_lexical_cast&) {
      result.value.reset();
      result.error = "track name \"" + name + "\" is not a track number";
      return result;
    }
    // Skipped before map[track] runs, since that lookup would create the track with an empty list.
    if (array.empty()) continue;
    // A failure has reset result.value, which leaves `map` dangling; only `result` may be used
    // from there.
    if (!readEntries(array, map[track], result)) return result;
  }
  return result;
}

ReadResult<std::vector<TimeEntry>> readEntryAnswer(std::string_view body) {
  ReadResult<std::vector<TimeEntry>> result;
  auto tree = parseJsonText(body, result.error);
  if (!tree) return result;
  auto entries = tree->get_child_optional("entry");
  if (!entries) {
    result.error = "no member \"entry\"";
    return result;
  }
  // The return value adds nothing here: on failure readEntries has already emptied the value and
  // filled error and notes.
  readEntries(*entries, result.value.emplace(), result);
  return result;
}

}  // namespace api
