/*
 * Saves the state of a run as a few lines of text and reads it back. formatRunState builds the
 * text and writeRunState puts it in place through a temporary file; readRunState loads it with a
 * size limit and passes it to parseRunState, which takes the text whole or not at all. Writer and
 * parser must agree on the order of the fields, since a track line holds bare values without
 * labels. Origins are written as decimal seconds but converted in integers, so no floating point
 * rounding creeps in.
 */
#include "fmp4push/src/run_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fmp4push {

namespace {

constexpr std::string_view kHeader = "fmp4push run state 1";

}  // namespace

// Adding kTicksPerSecond to the remainder keeps its leading zeros: 120050 ticks leave 50, 10050
// loses its "1", and the text is "12.0050". Whole seconds get no dot.
std::string originText(uint64_t origin) {
  std::string text = std::to_string(origin / kTicksPerSecond);
  if (const uint64_t part = origin % kTicksPerSecond; part != 0) {
    const std::string digits = std::to_string(kTicksPerSecond + part);  // "1" and four digits
    text += "." + digits.substr(1);
  }
  return text;
}

std::optional<uint64_t> parseOrigin(std::string_view text) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view part = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // At most 15 digits of seconds keep the result below 10^19 ticks, which a uint64_t still holds.
  // A dot must be followed by one to four digits.
  if (whole.empty() || whole.size() > 15 || (dot != std::string_view::npos && (part.empty() || part.size() > 4)))
    return std::nullopt;
  uint64_t seconds = 0, ticks = 0;
  for (const char c : whole) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    seconds = seconds * 10 + static_cast<uint64_t>(c - '0');
  }
  // Missing decimals count as zeros, so "12.5" adds 5000 ticks, not 5.
  for (size_t i = 0; i < 4; ++i) {
    if (i < part.size() && !std::isdigit(static_cast<unsigned char>(part[i]))) return std::nullopt;
    ticks = ticks * 10 + (i < part.size() ? static_cast<uint64_t>(part[i] - '0') : 0);
  }
  return seconds * kTicksPerSecond + ticks;
}

std::string formatRunState(const RunState& state) {
  std::ostringstream out;
  out << kHeader << "\n";
  out << "given " << (state.given ? std::to_string(*state.given) : std::string("-")) << "\n";
  out << "origin " << originText(state.keeper.origin) << " sessions " << state.keeper.sessions << "\n";
  for (const OriginKeeper::TrackState& k : state.keeper.tracks) {
    uint64_t wraps = 0, initTime = 0;
    // The two track lists are joined by id, not by position; a keeper track without a partner is
    // written with zeros.
    for (const RunState::Track& t : state.tracks)
      if (t.id == k.id) {
        wraps = t.wraps;
        initTime = t.initTime;
      }
    out << "track " << k.id << " " << originText(k.origin) << " " << (k.current ? 1 : 0) << " " << k.last.start << " "
        << k.last.duration << " " << k.lastStart << " " << k.lastEnd << " " << wraps << " " << initTime << "\n";
  }
  return out.str();
}

std::optional<RunState> parseRunState(std::string_view text, std::string& error) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != kHeader) {
    error = "not a state of this program (its first line is not \"" + std::string(kHeader) + "\")";
    return std::nullopt;
  }
  RunState state;
  bool origin = false;
  int number = 1;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream words(line);
    std::string key;
    words >> key;
    bool ok = true;
    if (key == "given") {
      std::string value;
      ok = static_cast<bool>(words >> value);
      if (ok && value != "-") {
        try {
          size_t used = 0;
          state.given = std::stoull(value, &used);
          // stoull stops at the first character it cannot use, so "12x" is caught by comparing the
          // lengths.
          ok = used == value.size();
        } catch (const std::exception&) {
          ok = false;
        }
      }
    } else if (key == "origin") {
      std::string value, sessions;
      ok = static_cast<bool>(words >> value >> sessions >> state.keeper.sessions) && sessions == "sessions";
      const auto at = parseOrigin(value);
      ok = ok && at;
      if (ok) state.keeper.origin = *at;
      origin = ok;
    } else if (key == "track") {
      OriginKeeper::TrackState k;
      RunState::Track t;
      unsigned id = 0, current = 0;
      std::string value;
      // The id is checked against 255 before it is narrowed below.
      ok = static_cast<bool>(words >> id >> value >> current >> k.last.start >> k.last.duration >> k.lastStart >>
                             k.lastEnd >> t.wraps >> t.initTime) &&
           id <= 255 && current <= 1;
      const auto at = parseOrigin(value);
      ok = ok && at;
      if (ok) k.origin = *at;
      k.id = t.id = static_cast<uint16_t>(id);
      k.current = current == 1;
      if (ok) {
        state.keeper.tracks.push_back(k);
        state.tracks.push_back(t);
      }
    } else {
      // A blank line passes; an unknown key fails the whole text.
      ok = key.empty();
    }
    std::string extra;
    // Words left over after the expected fields also make the line invalid.
    if (ok && (words >> extra)) ok = false;
    if (!ok) {
      error = "line " + std::to_string(number) + " does not read as one of its lines";
      return std::nullopt;
    }
  }
  if (!origin) {
    error = "it has no origin line";
    return std::nullopt;
  }
  return state;
}

// The new text goes to a ".new" file beside the target, and rename then replaces the target in one
// step, so a reader finds the old state or the new one, not half of it. On failure the temporary
// file is removed and the old state stays.
bool writeRunState(const std::filesystem::path& path, const RunState& state, std::string& error) {
  const std::string text = formatRunState(state);
  const std::filesystem::path temporary = path.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // close can report a late write error, so the rename happens only after it succeeds.
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// A missing file returns nothing with `error` empty, which lets a caller tell it from a state that
// cannot be read.
std::optional<RunState> readRunState(const std::filesystem::path& path, std::string& error) {
  error.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno != ENOENT) error = std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  // A state is a few lines; anything much longer is not one.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    // The last read usually fails for being short, yet its bytes count: 10000 bytes arrive as
    // 4096, 4096 and 1808.
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > (size_t{1} << 20)) {
      error = "it is far longer than a state";
      return std::nullopt;
    }
  }
  return parseRunState(text, error);
}

std::filesystem::path defaultRunStatePath(const std::filesystem::path& playlist, const std::string& resource,
                                          const std::string& host, int port) {
  std::string storage;
  // Other characters become '_', so host "::1" gives "__1" in the file name.
  for (char c : host) storage += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
  return playlist.parent_path() / (".fmp4push-" + resource + "-" + storage + "-" + std::to_string(port) + ".state");
}

}  // namespace fmp4push
