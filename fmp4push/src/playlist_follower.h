#pragma once
// Follows the media playlist that a live HLS muxer (ffmpeg's "-f hls" with fMP4 segments)
// rewrites in a directory, and hands out each segment once it is listed: a listed segment
// is complete, since the muxer rewrites the playlist only after a segment is written.
//
//   fmp4push::PlaylistFollower follower("/tmp/video/index.m3u8");
//   auto step = follower.poll();          // reads the playlist once
//   if (!step.init.empty()) readInit(step.init);
//   for (const auto& segment : step.segments) push(segment.sequence, segment.path);
//
// A sliding playlist ("-hls_list_size 6 -hls_flags delete_segments") is followed by its
// media sequence: segments that left the window before they were seen are skipped and
// counted, never handed out late.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fmp4push {

// What one media playlist text lists.
struct PlaylistListing {
  std::string init;                   // the URI of "#EXT-X-MAP", empty without one
  uint64_t mediaSequence = 0;         // "#EXT-X-MEDIA-SEQUENCE", 0 without one
  uint64_t targetDuration = 0;        // "#EXT-X-TARGETDURATION" (seconds), 0 without one
  std::vector<std::string> segments;  // the segment URIs in order
  bool ended = false;                 // "#EXT-X-ENDLIST"
};

PlaylistListing parsePlaylist(std::string_view text);

class PlaylistFollower {
 public:
  struct Segment {
    uint64_t sequence = 0;  // its media sequence number in the playlist
    std::filesystem::path path;
  };
  struct Step {
    std::filesystem::path init;     // set once: the first poll that sees it
    std::vector<Segment> segments;  // newly listed, in order
    uint64_t skipped = 0;                        // left the window unseen since the last poll
    uint64_t targetDuration = 0;                 // as the playlist says; 0 when it does not
    bool ended = false;
  };

  explicit PlaylistFollower(std::filesystem::path playlist) : playlist(std::move(playlist)) {}

  // Reads the playlist (nothing happens while it does not exist yet).
  Step poll();
  // The same for a playlist text read elsewhere.
  Step next(std::string_view text);

  const std::filesystem::path& path() const { return playlist; }

 private:
  std::filesystem::path playlist;
  bool initSeen = false;
  bool started = false;
  uint64_t nextSequence = 0;  // the media sequence of the next segment to hand out
};

}  // namespace fmp4push
