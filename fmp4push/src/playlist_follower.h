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
// counted, never handed out late. Only the newest kNewestSegments a playlist lists are read
// (a playlist that keeps every segment of a long run, "-hls_list_size 0", is scanned once per
// change, in one linear pass that keeps nothing of the older lines), so following starts at
// most that far back and each poll costs a bounded amount whatever the playlist's length.
//
// An encoder that starts over is a new run of the same output (a new source session): it is
// told by what the playlist lists, not by how many: the media sequence goes back, fewer
// segments are listed than were handed out, a number handed out is listed under another
// name, the init's name changes, the newest segment handed out is listed again but its file
// was written again since (a new run that writes the same names), the playlist goes on after
// its "#EXT-X-ENDLIST" (ffmpeg writes one when it stops; a new run rewrites the playlist,
// from the start or, with "append_list", after what was listed), or a newly listed segment
// begins a discontinuity. The step that sees it is marked `restarted` and hands out the
// init again and the segments of the new run (all it lists when it started over, only the new
// ones when it goes on after the old). A playlist that has ended is watched for that; it
// never ends the following. What the playlist shows is only a sign: a discontinuity or a file
// written again also comes in a run that goes on, which its decode times tell
// (origin_keeper.h).
//
// The names a playlist lists are read with readListedFile(): only regular files under the
// playlist's directory, bounded in size.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fmp4push {

// The most segments of one playlist that are read (its newest).
constexpr size_t kNewestSegments = 100;

// What one media playlist text lists.
struct PlaylistListing {
  std::string init;                   // the URI of the last "#EXT-X-MAP", empty without one
  uint64_t mediaSequence = 0;         // "#EXT-X-MEDIA-SEQUENCE", 0 without one
  uint64_t targetDuration = 0;        // "#EXT-X-TARGETDURATION" (seconds), 0 without one
  uint64_t listed = 0;                // the segments listed in all
  std::vector<std::string> segments;  // the URIs of the newest of them (all, up to the bound read), in order
  std::vector<bool> discontinuity;    // for each of `segments`: "#EXT-X-DISCONTINUITY" comes before it
  bool ended = false;                 // "#EXT-X-ENDLIST"

  // The media sequence of segments.front(), and the one after the last listed.
  uint64_t firstSequence() const { return mediaSequence + listed - segments.size(); }
  uint64_t endSequence() const { return mediaSequence + listed; }
};

// One pass over the text; keeps the URIs of the newest `newest` segments only.
PlaylistListing parsePlaylist(std::string_view text, size_t newest = kNewestSegments);

// Which file a path names and as it was last written: equal for the same file unwritten since.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity fileIdentity(const std::filesystem::path& path);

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
    // media sequence of the next segment expected before, `why` says how it was told.
    bool restarted = false;
    uint64_t previous = 0;
    std::string why;
    // Segments numbered below it were handed out before under the same numbers and are handed
    // out again (a new run told by another init, a file written again, other names): the
    // caller tells by their contents which are the ones it had. 0 when the numbers went back.
    uint64_t listedAgainBelow = 0;
    uint64_t skipped = 0;         // left the window unseen since the last poll
    uint64_t older = 0;           // listed before the newest read, when following (re)starts
    uint64_t targetDuration = 0;  // as the playlist says; 0 when it does not
    bool ended = false;           // the playlist ends ("#EXT-X-ENDLIST") as read on this step
  };

  explicit PlaylistFollower(std::filesystem::path playlist) : playlist(std::move(playlist)) {}

  // Reads the playlist (nothing happens while it does not exist yet, or while it is the file
  // read before, unwritten since).
  Step poll();
  // The same for a playlist text read elsewhere.
  Step next(std::string_view text);

  const std::filesystem::path& path() const { return playlist; }
  std::filesystem::path directory() const { return playlist.parent_path(); }

 private:
  // Why the listing is a new run of the encoder; empty when it goes on as before. Sets
  // `over` when the new run lists other segments under the numbers handed out (so everything
  // it lists is new).
  std::string restartOf(const PlaylistListing& listing, bool& over) const;

  std::filesystem::path playlist;
  FileIdentity read;         // the playlist file as last read by poll()
  int64_t readAtNs = 0;      // when (wall clock)
  bool readAgain = false;    // the next poll reads it even if unwritten (a step stopped short)
  bool initSeen = false;
  bool started = false;
  bool ended = false;          // the last listing read ended
  std::string initName;        // the init of the run followed
  uint64_t mediaSequence = 0;  // the playlist's at the last poll
  uint64_t listedEnd = 0;      // the sequence after its last segment at the last poll
  uint64_t nextSequence = 0;   // the media sequence of the next segment to hand out
  // The newest segments of the last listing read, from the sequence `tailFirst` on.
  uint64_t tailFirst = 0;
  std::vector<std::string> tail;
  // The newest segment handed out, and its file as it was then.
  bool handedOut = false;
  Segment newest;
  FileIdentity newestFile;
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
