/*
 * Walks a storage directory tree and turns its names and files into resource names, sync times and
 * bytes per track. Init and index scans share loadTrackFiles and differ in directory name, suffix
 * and log words. Times pass through one format both ways: timeName writes it to find a directory,
 * syncTimeFromName reads it from one. A rid is checked with isSafeName before it becomes part of a
 * path. The walks use error codes instead of exceptions, and the calls share no changing state.
 */
#include "chunkvault/src/storage/directory_scan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "common/logger.h"
#include "chunkvault/src/storage/safe_name.h"

namespace chunkvault::storage {

namespace fs = std::filesystem;

namespace {

const char* kTimeFormat = "%Y-%m-%d-%H-%M-%S";

std::string timeName(uint64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  // Room for 19 characters and the terminator, as in "1970-01-01-00-00-00". A five-digit year does
  // not fit: strftime then returns 0 and the name comes out empty, which callers detect by its
  // length.
  char buffer[20];
  size_t n = strftime(buffer, sizeof(buffer), kTimeFormat, &tm);
  return std::string(buffer, n);
}

// Empty parts are kept: "1.init" gives two parts, "1..init" three, and an empty name one empty
// part. The caller's test for exactly two parts relies on this.
std::vector<std::string> splitDots(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool readWholeFile(const std::string& path, Bytes& out) {
  FILE* file = std::fopen(path.c_str(), "re");  // close-on-exec
  if (file == nullptr) {
    LOG_DEBUG << "Failed to open fd for " << path << "(" << std::strerror(errno) << ")";
    return false;
  }
  // The size comes from seeking to the end; the second seek goes back to the start for the read.
  bool ok = std::fseek(file, 0, SEEK_END) == 0;
  long size = ok ? std::ftell(file) : -1;
  ok = ok && size >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
  Bytes bytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(size));
    // An empty file counts as read, without calling fread on a data pointer that may be null.
    ok = bytes.empty() || std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
  }
  std::fclose(file);
  // Assigned only after a complete read, so out keeps its old content on failure.
  if (ok) out = std::move(bytes);
  return ok;
}

// The files of one init or entry directory whose suffix is `suffix`, by track id.
// `kind` selects the words of the log lines.
struct DirWords {
  const char* unexpectedDirectory;
  const char* naming;
  const char* otherFile;
  const char* trackId;
  const char* readFailed;
  const char* fsError;
  const char* silentSuffix;  // a suffix passed over without a word, or nullptr
};

TrackBytes loadTrackFiles(const std::string& dir, const std::string& suffix, const DirWords& words) {
  TrackBytes answer;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A failed open or increment sets ec and ends the loop, and the error is logged after it. Plain
  // ++ could throw instead.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // Kept apart from ec, so that a failed status query on one entry does not end the whole walk.
    std::error_code statusError;
    if (entry.is_directory(statusError)) {
      LOG_WARN << words.unexpectedDirectory << dir;
      continue;
    }
    const std::string name = entry.path().filename().string();
    std::vector<std::string> parts = splitDots(name);
    if (parts.size() != 2) {
      LOG_WARN << words.naming << name << " in " << dir;
      continue;
    }
    // The index scan names "fmp4" here because the fragment data lies beside the index files.
    if (words.silentSuffix != nullptr && parts[1] == words.silentSuffix) continue;
    if (parts[1] != suffix) {
      LOG_WARN << words.otherFile << name << " in " << dir;
      continue;
    }
    std::optional<uint32_t> track = trackIdFromText(parts[0]);
    if (!track) {
      LOG_WARN << words.trackId << name << " in " << dir;
      continue;
    }
    Bytes bytes;
    // An unreadable file is left out of the answer, while an empty one gets an entry with no
    // bytes.
    if (!readWholeFile(entry.path().string(), bytes)) {
      LOG_WARN << words.readFailed << entry.path().string();
      continue;
    }
    // Names such as "7.init" and "07.init" give the same track id; the one visited later replaces
    // the other, and the order of a directory walk is unspecified.
    answer[*track] = std::move(bytes);
  }
  if (ec) LOG_ERROR << words.fsError << ec.message() << " for " << dir;
  return answer;
}

}  // namespace

uint64_t syncTimeFromName(const std::string& name) {
  struct tm tm {};
  strptime(name.c_str(), kTimeFormat, &tm);
  tm.tm_isdst = 0;
  // timegm, not mktime: directory names are UTC whatever the host's zone.
  time_t t = timegm(&tm);
  // -1 is timegm's error value and also the second before the epoch. Both become 0, as does the
  // epoch itself, so 0 can stand for "no time".
  if (t == static_cast<time_t>(-1) || t <= 0) return 0;
  return static_cast<uint64_t>(t);
}

std::optional<uint32_t> trackIdFromText(const std::string& text) {
  try {
    // The whole text has to be a number: "12a", an empty text and "4294967296" throw and give
    // nullopt, while "-1" gives 4294967295.
    return boost::lexical_cast<uint32_t>(text);
  } catch (const boost::bad_lexical_cast&) {
    return std::nullopt;
  }
}

std::set<std::string> scanResourceNames(const std::string& directory) {
  std::set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statusError;
    const std::string name = it->path().filename().string();
    if (it->is_directory(statusError)) {
      names.insert(name);
    } else {
      LOG_WARN << "Unexpected file in storage directory: " << name;
    }
  }
  if (ec) LOG_ERROR << "Filesystem error on sel res names: " << ec.message();
  return names;
}

SyncTimeSets scanResourceEntries(const std::string& directory, const std::string& rid) {
  SyncTimeSets sets;
  // Checked before the path is put together, so a refused rid gives empty sets without touching
  // the file system.
  if (!isSafeName(rid)) return sets;
  const std::string dir = directory + "/" + rid + "/";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statusError;
    if (!it->is_directory(statusError)) {
      LOG_WARN << "Unexpected file in data directory: " << dir;
      continue;
    }
    const std::string name = it->path().filename().string();
    if (name.find(".init") != std::string::npos) {
      // Cuts the five characters of ".init": "2024-01-02-03-04-05.init" leaves the 19 characters
      // of the time.
      const std::string base = name.size() > 5 ? name.substr(0, name.size() - 5) : std::string();
      uint64_t t = syncTimeFromName(base);
      if (t == 0) LOG_WARN << "Incorrect sync time init file: " << base << " for resource: " << rid;
      sets.first.insert(t);
    } else {
      uint64_t t = syncTimeFromName(name);
      if (t == 0) LOG_WARN << "Incorrect sync time entry file: " << name << " for resource: " << rid;
      sets.second.insert(t);
    }
  }
  if (ec) LOG_ERROR << "Filesystem error on select res entries: " << ec.message() << " for " << dir;
  return sets;
}

TrackBytes scanInitFragments(const std::string& directory, const std::string& rid, uint64_t syncTime) {
  if (!isSafeName(rid)) return {};
  static const DirWords words{"Unexpected directory in init directory: ",
                              "Unexpected file naming in init directory: ",
                              "Unexpected file in init directory: ",
                              "Unexpected track id for init file: ",
                              "Could not read init file: ",
                              "Filesystem error on load init frags: ",
                              nullptr};
  const std::string name = timeName(syncTime);
  // An empty name would otherwise lead to a directory called just ".init".
  if (name.size() != 19) return {};
  return loadTrackFiles(directory + "/" + rid + "/" + name + ".init/", "init", words);
}

TrackBytes scanStreamIndexes(const std::string& directory, const std::string& rid, uint64_t syncTime) {
  if (!isSafeName(rid)) return {};
  static const DirWords words{"Unexpected directory in fragment directory: ",
                              "Unexpected file naming in fragment directory: ",
                              "Unexpected file in fragment directory: ",
                              "Unexpected track id for index file: ",
                              "Could not read index file: ",
                              "Filesystem error on load stream indexes: ",
                              "fmp4"};
  const std::string name = timeName(syncTime);
  // With an empty name the path would be the resource's own directory, and its contents would be
  // taken for track files.
  if (name.size() != 19) return {};
  return loadTrackFiles(directory + "/" + rid + "/" + name + "/", "index", words);
}

}  // namespace chunkvault::storage
