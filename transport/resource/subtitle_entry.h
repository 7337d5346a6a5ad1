#pragma once
// The text a storage server keeps for a subtitle fragment: a list of entries, each
//   "#SUBTITLES|" <start, 15 digits> "|" <duration> "\n" <text> "\n"
// with start (storage time) and duration in 1/10000 s. The streaming server turns a
// fragment of such entries into a WebVTT segment.
//
//   std::string payload = resource::subtitleEntry(syncTime, 10000, "Hello");

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace resource {

inline std::string subtitleEntry(uint64_t start, uint64_t duration, std::string_view text) {
  char head[64];
  std::snprintf(head, sizeof head, "#SUBTITLES|%015" PRIu64 "|%" PRIu64 "\n", start, duration);
  std::string out(head);
  out.append(text);
  out.push_back('\n');
  return out;
}

}  // namespace resource
