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
// counted, never handed out late. An encoder that starts over rewrites the playlist from
// its first number again (ffmpeg's hls muxer without "append_list": media sequence 0 and
// fewer segments than were seen): a playlist whose media sequence goes back, or whose last
// segment lies before the last one handed out, is a restart, and its init and every segment
// it lists are handed out at once.
//
// The names a playlist lists are read with readListedFile(): only regular files under the
// playlist's directory, bounded in size.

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
    std::string name;  // as the playlist lists it
  };
  struct Step {
    std::filesystem::path init;     // set on the first poll that sees it, and on a restart
    std::string initName;           // as the playlist lists it
    std::vector<Segment> segments;  // newly listed, in order
    // The encoder started over: the segments are those of its new run; `previous` is the
    // media sequence of the next segment expected before.
    bool restarted = false;
    uint64_t previous = 0;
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
  std::filesystem::path directory() const { return playlist.parent_path(); }

 private:
  std::filesystem::path playlist;
  bool initSeen = false;
  bool started = false;
  uint64_t mediaSequence = 0;  // the playlist's at the last poll
  uint64_t nextSequence = 0;   // the media sequence of the next segment to hand out
};

// The most a playlist, an init or a segment may hold (a push frame's payload limit).
constexpr size_t kMaxFileBytes = size_t{100} << 20;

// Reads `name` as a playlist lists it, under `dir` (the playlist's directory), into `out`:
// only a relative name without ".." that stays under `dir` (symbolic links resolved), names a
// regular file, and holds at most `limit` bytes. Returns what was wrong, empty when read. A
// FIFO or a device is never opened for reading, so nothing blocks.
std::string readListedFile(const std::filesystem::path& dir, const std::string& name, std::vector<uint8_t>& out,
                           size_t limit = kMaxFileBytes);
// Reads the regular file at `path` (any directory) the same way, bounded by `limit`.
std::string readRegularFile(const std::filesystem::path& path, std::vector<uint8_t>& out,
                            size_t limit = kMaxFileBytes);

}  // namespace fmp4push
