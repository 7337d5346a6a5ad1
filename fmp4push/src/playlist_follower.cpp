#include "fmp4push/src/playlist_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

namespace fmp4push {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

PlaylistListing parsePlaylist(std::string_view text, size_t newest) {
  PlaylistListing listing;
  // The newest segment lines seen, as views into the text: a ring of at most `newest`,
  // `oldest` its first once it is full.
  std::vector<std::string_view> ring;
  std::vector<bool> ringDiscontinuity;
  size_t oldest = 0;
  bool discontinuity = false;  // one comes before the next segment
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (line.front() != '#') {
      ++listing.listed;
      if (newest == 0) {
      } else if (ring.size() < newest) {
        ring.push_back(line);
        ringDiscontinuity.push_back(discontinuity);
      } else {
        ring[oldest] = line;
        ringDiscontinuity[oldest] = discontinuity;
        oldest = (oldest + 1) % newest;
      }
      discontinuity = false;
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
    } else if (line == "#EXT-X-DISCONTINUITY") {
      discontinuity = true;
    } else if (line == "#EXT-X-ENDLIST") {
      listing.ended = true;
    }
  }
  listing.segments.reserve(ring.size());
  listing.discontinuity.reserve(ring.size());
  for (size_t i = 0; i < ring.size(); ++i) {
    const size_t at = (oldest + i) % ring.size();
    listing.segments.emplace_back(ring[at]);
    listing.discontinuity.push_back(ringDiscontinuity[at]);
  }
  return listing;
}

FileIdentity fileIdentity(const std::filesystem::path& path) {
  FileIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.modifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  id.changedNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

std::string readRegularFile(const std::filesystem::path& path, std::vector<uint8_t>& out, size_t limit) {
  out.clear();
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::string("cannot open it: ") + std::strerror(errno);
  struct stat st {};
  std::string error;
  if (::fstat(fd, &st) != 0) {
    error = std::string("cannot read it: ") + std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    error = "a directory, not a regular file";
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISFIFO(st.st_mode) ? "a FIFO, not a regular file" : "not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > limit) {
    error = "larger than " + std::to_string(limit) + " bytes";
  } else {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (error.empty()) {
      if (got == out.size()) out.resize(std::min(limit + 1, out.size() + 65536));
      if (got == out.size()) {
        error = "larger than " + std::to_string(limit) + " bytes";
        break;
      }
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = std::string("cannot read it: ") + std::strerror(errno);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  if (!error.empty()) out.clear();
  return error;
}

std::string readListedFile(const std::filesystem::path& dir, const std::string& name, std::vector<uint8_t>& out,
                           size_t limit) {
  out.clear();
  namespace fs = std::filesystem;
  if (name.empty()) return "an empty name";
  if (name.find("://") != std::string::npos) return "a URL, not a file name";
  const fs::path relative(name);
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
    return "an absolute path: only names under the playlist's directory are read";
  for (const auto& part : relative) {
    if (part == "..") return "a path with \"..\": only names under the playlist's directory are read";
  }
  std::error_code ec;
  const fs::path base = fs::canonical(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return "the playlist's directory cannot be resolved: " + ec.message();
  const fs::path target = fs::canonical(base / relative, ec);
  if (ec) return "cannot open it: " + ec.message();
  // A symbolic link that leads out of the directory.
  const auto [baseEnd, targetAt] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (baseEnd != base.end() || targetAt == target.end())
    return "leads out of the playlist's directory (" + target.string() + ")";
  return readRegularFile(target, out, limit);
}

PlaylistFollower::Step PlaylistFollower::poll() {
  const FileIdentity now = fileIdentity(playlist);
  if (!now.exists) return {};  // not written yet, or being replaced
  // The file read last, unwritten since: nothing new. That holds when it was read a while
  // after it was written: a rewrite in place within the file system's clock tick would keep
  // its times, so one read just after it was written is read again.
  const int64_t wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  if (!readAgain && now == read && readAtNs - read.modifiedNs > int64_t{100000000}) return {};
  std::vector<uint8_t> bytes;
  if (!readRegularFile(playlist, bytes, kMaxFileBytes).empty()) return {};
  read = now;
  readAtNs = wallNs;
  readAgain = false;
  return next(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string PlaylistFollower::restartOf(const PlaylistListing& listing, bool& over) const {
  over = true;
  const uint64_t first = listing.firstSequence();
  const uint64_t end = listing.endSequence();
  if (listing.mediaSequence < mediaSequence)
    return "its media sequence went back from " + std::to_string(mediaSequence) + " to " +
           std::to_string(listing.mediaSequence);
  if (end < nextSequence)
    return "it lists up to number " + std::to_string(end) + " where " + std::to_string(nextSequence) +
           " were handed out";
  if (!listing.init.empty() && !initName.empty() && listing.init != initName)
    return "its init is \"" + listing.init + "\" where it was \"" + initName + "\"";
  // A number listed before and now is listed under another name.
  const uint64_t from = std::max(first, tailFirst);
  const uint64_t to = std::min(end, tailFirst + tail.size());
  for (uint64_t n = from; n < to; ++n) {
    const std::string& was = tail[n - tailFirst];
    const std::string& is = listing.segments[n - first];
    if (was != is)
      return "number " + std::to_string(n) + " is \"" + is + "\" where it was \"" + was + "\"";
  }
  // The newest segment handed out is listed under its name, but its file was written again.
  if (handedOut && newest.sequence >= first && newest.sequence < end &&
      listing.segments[newest.sequence - first] == newest.name) {
    const FileIdentity now = fileIdentity(newest.path);
    if (now.exists && newestFile.exists && now != newestFile)
      return "\"" + newest.name + "\" was written again";
  }
  // What follows is new: a run that goes on after the old one's segments.
  over = false;
  if (ended && (!listing.ended || end != listedEnd || listing.mediaSequence != mediaSequence))
    return "it goes on after its #EXT-X-ENDLIST";
  if (nextSequence >= first && nextSequence < end && listing.discontinuity[nextSequence - first])
    return "a discontinuity begins at number " + std::to_string(nextSequence);
  return "";
}

PlaylistFollower::Step PlaylistFollower::next(std::string_view text) {
  Step step;
  const PlaylistListing listing = parsePlaylist(text);
  const std::filesystem::path dir = playlist.parent_path();
  step.targetDuration = listing.targetDuration;
  step.ended = listing.ended;
  const uint64_t first = listing.firstSequence();
  if (started) {
    bool over = false;
    step.why = restartOf(listing, over);
    if (!step.why.empty()) {
      step.restarted = true;
      step.previous = nextSequence;
      initSeen = false;
      // A run that started over lists nothing handed out: all it lists is new. Unless its
      // numbers went back, what it lists again under the numbers handed out may be the same.
      if (over) {
        const bool renumbered = listing.mediaSequence < mediaSequence || listing.endSequence() < nextSequence;
        step.listedAgainBelow = renumbered ? 0 : nextSequence;
        nextSequence = first;
        step.older = first - listing.mediaSequence;
      }
    }
  }
  // What the next listing is told apart from.
  mediaSequence = listing.mediaSequence;
  listedEnd = listing.endSequence();
  ended = listing.ended;
  tailFirst = first;
  tail = listing.segments;
  if (!initSeen && !listing.init.empty()) {
    initSeen = true;
    initName = listing.init;
    step.init = dir / listing.init;
    step.initName = listing.init;
  }
  // Segments before the init is known cannot be read; they wait for the next poll.
  if (!initSeen) return step;
  if (!started) {
    started = true;
    nextSequence = first;
    step.older = first - listing.mediaSequence;
  }
  if (first > nextSequence) {
    step.skipped = first - nextSequence;
    nextSequence = first;
  }
  for (size_t i = 0; i < listing.segments.size(); ++i) {
    const uint64_t sequence = first + i;
    if (sequence < nextSequence) continue;
    // A discontinuity past the first new segment begins a new run: that one is told on the
    // next poll, which reads the playlist again (not one among those listed again).
    if (listing.discontinuity[i] && !step.segments.empty() && sequence >= step.listedAgainBelow) {
      readAgain = true;
      break;
    }
    step.segments.push_back({sequence, dir / listing.segments[i], listing.segments[i]});
    nextSequence = sequence + 1;
  }
  if (!step.segments.empty()) {
    handedOut = true;
    newest = step.segments.back();
    newestFile = fileIdentity(newest.path);
  }
  return step;
}

}  // namespace fmp4push
