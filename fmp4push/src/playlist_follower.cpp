#include "fmp4push/src/playlist_follower.h"

#include <charconv>
#include <fstream>
#include <iterator>

namespace fmp4push {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

PlaylistListing parsePlaylist(std::string_view text) {
  PlaylistListing listing;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (line.front() != '#') {
      listing.segments.emplace_back(line);
    } else if (startsWith(line, "#EXT-X-MAP:")) {
      const size_t uri = line.find("URI=\"");
      if (uri == std::string_view::npos) continue;
      const size_t close = line.find('"', uri + 5);
      if (close != std::string_view::npos) listing.init = std::string(line.substr(uri + 5, close - uri - 5));
    } else if (startsWith(line, "#EXT-X-MEDIA-SEQUENCE:")) {
      const std::string_view number = line.substr(22);
      uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec == std::errc() && ptr == number.data() + number.size()) listing.mediaSequence = value;
    } else if (startsWith(line, "#EXT-X-TARGETDURATION:")) {
      const std::string_view number = line.substr(22);
      uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec == std::errc() && ptr == number.data() + number.size()) listing.targetDuration = value;
    } else if (line == "#EXT-X-ENDLIST") {
      listing.ended = true;
    }
  }
  return listing;
}

PlaylistFollower::Step PlaylistFollower::poll() {
  std::ifstream in(playlist, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return next(text);
}

PlaylistFollower::Step PlaylistFollower::next(std::string_view text) {
  Step step;
  const PlaylistListing listing = parsePlaylist(text);
  const std::filesystem::path dir = playlist.parent_path();
  step.targetDuration = listing.targetDuration;
  if (!initSeen && !listing.init.empty()) {
    initSeen = true;
    step.init = dir / listing.init;
  }
  // Segments before the init is known cannot be read; they wait for the next poll.
  if (!initSeen) return step;
  if (!started) {
    started = true;
    nextSequence = listing.mediaSequence;
  }
  if (listing.mediaSequence > nextSequence) {
    step.skipped = listing.mediaSequence - nextSequence;
    nextSequence = listing.mediaSequence;
  }
  for (size_t i = 0; i < listing.segments.size(); ++i) {
    const uint64_t sequence = listing.mediaSequence + i;
    if (sequence < nextSequence) continue;
    step.segments.push_back({sequence, dir / listing.segments[i]});
    nextSequence = sequence + 1;
  }
  step.ended = listing.ended;
  return step;
}

}  // namespace fmp4push
