#include "fmp4push/src/playlist_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
  std::vector<uint8_t> bytes;
  std::error_code ec;
  if (!std::filesystem::exists(playlist, ec)) return {};  // not written yet
  if (!readRegularFile(playlist, bytes, kMaxFileBytes).empty()) return {};
  return next(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

PlaylistFollower::Step PlaylistFollower::next(std::string_view text) {
  Step step;
  const PlaylistListing listing = parsePlaylist(text);
  const std::filesystem::path dir = playlist.parent_path();
  step.targetDuration = listing.targetDuration;
  // The encoder started over: its numbers went back, or it lists less than was handed out.
  const uint64_t end = listing.mediaSequence + listing.segments.size();
  if (started && (listing.mediaSequence < mediaSequence || end < nextSequence)) {
    step.restarted = true;
    step.previous = nextSequence;
    nextSequence = listing.mediaSequence;
    mediaSequence = listing.mediaSequence;
    initSeen = false;
  }
  if (!initSeen && !listing.init.empty()) {
    initSeen = true;
    step.init = dir / listing.init;
    step.initName = listing.init;
  }
  // Segments before the init is known cannot be read; they wait for the next poll.
  if (!initSeen) return step;
  mediaSequence = listing.mediaSequence;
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
    step.segments.push_back({sequence, dir / listing.segments[i], listing.segments[i]});
    nextSequence = sequence + 1;
  }
  step.ended = listing.ended;
  return step;
}

}  // namespace fmp4push
