/*
 * Keeps init segments, fragments and index records as plain files on a POSIX file system and
 * measures how full that file system is. itemDirectory turns a resource id and sync time into a
 * directory, or into an empty string that makes the calling operation give up. From there appends
 * and fragment reads share the handles in openFiles, while init writes, size checks and index head
 * reads go to the file system directly. Failures recognised as lack of space are also passed to
 * reportSpaceShortage, besides failing the call.
 */
#include "chunkvault/src/storage/file_data_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>

#include "common/logger.h"
#include "chunkvault/src/storage/safe_name.h"

namespace fs = std::filesystem;

namespace chunkvault::storage {

namespace {

// Write failures that freeing old content can cure.
bool lackOfSpace(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// One write may take only part of the buffer, so the loop goes on from where the last call
// stopped: of 100 bytes with 60 taken, the next call gets the remaining 40. Empty input succeeds
// without a write.
bool writeAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Flushing a file does not make its directory entry durable; that takes an fsync of the directory.
// Nothing is reported on failure, as the rename has already taken effect by then.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// An empty path returns before the cache is made, so openFiles stays null and the append and
// fragment read methods have to test for it.
FileDataModel::FileDataModel(const std::string& id, const std::string& path, int32_t fillPercent, uint64_t fdLimit)
    : DataModel(id), directory(path) {
  // A lone "/" is kept, since stripping it would turn the root directory into an empty path.
  if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  if (directory.empty()) {
    LOG_ERROR << "Storage directory is empty";
    return;
  }
  // 95 becomes 0.95, and 0 becomes exactly 0, the value isOverCapacity tests to skip its check.
  // Outside 0 to 100 the member keeps its default.
  if (fillPercent >= 0 && fillPercent <= 100) maxFillFraction = fillPercent / 100.0;
  const uint32_t low = static_cast<uint32_t>(fdLimit);
  openFileLimit = (low >= 1 && low <= 99999) ? low : kDefaultFdLimit;
  LOG_DEBUG << "Creating file data model " << id << " with directory: " << directory
            << ", max fill: " << maxFillFraction << ", fd limit: " << openFileLimit;
  openFiles = std::make_unique<OpenFileCache>(openFileLimit);
}

FileDataModel::~FileDataModel() = default;

// Sync time 0 gives "1970-01-01-00-00-00". An empty result means the time cannot be stored, and
// itemDirectory refuses it.
std::string FileDataModel::timeName(uint64_t syncTime) {
  // time_t is signed, so a larger value would not survive the cast below.
  if (syncTime > static_cast<uint64_t>(std::numeric_limits<time_t>::max())) return {};
  time_t t = static_cast<time_t>(syncTime);
  struct tm tm;
  if (::gmtime_r(&t, &tm) == nullptr) return {};
  // Room for 19 characters and the terminator. A five-digit year does not fit, strftime then
  // returns 0 and the time is refused.
  char buf[20];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d-%H-%M-%S", &tm);
  if (n != 19) return {};
  return std::string(buf, n);
}

// With directory "/data", rid "cam1", sync time 0 and suffix ".init" the result is
// "/data/cam1/1970-01-01-00-00-00.init/". The closing "/" matters, because callers append the file
// name directly.
std::string FileDataModel::itemDirectory(const std::string& rid, uint64_t syncTime, const char* suffix) const {
  if (directory.empty()) return {};
  // Must come before the id enters a path: a component such as ".." would lead out of the storage
  // directory.
  if (!isSafeName(rid)) {
    LOG_WARN << "Refused unsafe resource id [" << printableName(rid) << "] in data model " << name();
    return {};
  }
  std::string t = timeName(syncTime);
  if (t.empty()) {
    LOG_WARN << "Refused sync time " << syncTime << " without a time name for resource " << rid;
    return {};
  }
  return directory + "/" + rid + "/" + t + suffix + "/";
}

std::string FileDataModel::whyNotGood() const {
  if (directory.empty()) return "no storage directory";
  std::error_code ec;
  if (fs::is_directory(directory, ec)) return {};
  if (!fs::exists(directory, ec)) return "directory " + directory + " does not exist";
  return directory + " is not a directory";
}

// Asks the file system on each call and remembers nothing, so a directory that disappears or comes
// back later is noticed.
bool FileDataModel::isGood() const {
  if (directory.empty()) return false;
  std::error_code ec;
  return fs::is_directory(directory, ec);
}

// Fill is taken from f_bavail, the blocks open to unprivileged processes, so blocks reserved for
// root count as used. With 1000 blocks and 40 available the fill is 0.96, which is over a limit of
// 0.95. When statvfs fails the answer is false.
bool FileDataModel::isOverCapacity() const {
  if (maxFillFraction == 0 || directory.empty()) return false;
  struct statvfs st;
  if (::statvfs(directory.c_str(), &st) != 0 || st.f_blocks == 0) return false;
  const uint64_t capacity = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  const uint64_t freeBytes = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  const uint64_t available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  const double fill = 1.0 - static_cast<double>(available) / static_cast<double>(capacity);
  LOG_DEBUG << "Free on " << name() << ": " << freeBytes << "/" << available << " of: " << capacity << " => "
            << fill;
  return fill > maxFillFraction;
}

// Reserved blocks count as used here too, which keeps the figures in line with isOverCapacity.
// Both outputs stay untouched on failure.
bool FileDataModel::getSpace(uint64_t& total, uint64_t& used) const {
  if (directory.empty()) return false;
  struct statvfs st;
  if (::statvfs(directory.c_str(), &st) != 0) return false;
  total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  used = total - static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return true;
}

// Creates missing parents as well, so the first write for a new resource also makes the resource's
// own directory.
bool FileDataModel::prepareDirectory(const std::string& dir) const {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::path p(dir);
  if (!p.has_filename()) p = p.parent_path();  // std::filesystem trips over the trailing "/"
  fs::create_directories(p, ec);
  if (ec) {
    LOG_ERROR << "Filesystem error on directory check: " << ec.message() << " for " << p.string();
    // Only in these categories is the value an errno number that lackOfSpace can compare.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
      if (lackOfSpace(ec.value())) reportSpaceShortage();
    }
    return false;
  }
  // Another thread may have made it first; either way it must be a directory now.
  return fs::is_directory(p, ec);
}

// Replaces the track's init segment as a whole, in a fixed order: write the temporary file, flush
// it, rename it, flush the directory. An earlier failure leaves the old segment in place.
bool FileDataModel::writeInit(const std::string& rid, uint64_t syncTime, uint32_t trackId, const Bytes& bytes) {
  const std::string initDir = itemDirectory(rid, syncTime, ".init");
  if (initDir.empty()) return false;
  if (!prepareDirectory(initDir)) {
    LOG_ERROR << "Can't create/use stream directory: " << initDir;
    return false;
  }
  const std::string file = initDir + std::to_string(trackId) + ".init";
  // Written beside the old one and renamed over it, so a crash or a full disk never leaves
  // a stream without its last good init segment.
  const std::string temp = file + ".tmp";
  // O_TRUNC clears what an interrupted earlier attempt may have left under the temporary name.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (lackOfSpace(errno)) reportSpaceShortage();
    LOG_DEBUG << "Failed to open fd for " << temp << "(" << std::strerror(errno) << ")";
    LOG_ERROR << "Error writing to init stream file: " << file;
    return false;
  }
  // The data must be on disk before the rename, or a crash could leave the final name pointing at
  // incomplete content.
  bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write; the other order would leak the
  // descriptor.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) {
    if (lackOfSpace(errno)) reportSpaceShortage();
    LOG_ERROR << "Error writing to init stream file: " << file << " (" << std::strerror(errno) << ")";
    ::unlink(temp.c_str());
    return false;
  }
  syncDirectory(initDir);
  return true;
}

// Shared by readFragment and fragmentFile, so both apply the same bounds check before touching any
// data.
std::shared_ptr<SharedFile> FileDataModel::fragmentStretch(const std::string& rid, uint64_t syncTime,
                                                           uint32_t trackId, uint64_t offset, uint32_t size) {
  const std::string dir = itemDirectory(rid, syncTime, "");
  if (dir.empty() || !openFiles) return nullptr;
  const std::string file = dir + std::to_string(trackId) + ".fmp4";
  auto handle = openFiles->getForRead(file);
  if (!handle) {
    LOG_ERROR << "Error reading fragment from entry file: " << file;
    return nullptr;
  }
  const int64_t fileSize = handle->size();
  // The size is compared with what remains after offset, because offset + size could overflow;
  // testing offset first keeps the subtraction from wrapping. In a file of 1000 bytes, 100 bytes
  // from 900 pass and 101 do not.
  if (fileSize < 0 || offset > static_cast<uint64_t>(fileSize) || size > static_cast<uint64_t>(fileSize) - offset) {
    LOG_WARN << "Fragment ( " << offset << " + " << size << ") lies past the end (" << fileSize
             << ") of entry: " << file;
    return nullptr;
  }
  return handle;
}

bool FileDataModel::readFragment(const std::string& rid, uint64_t syncTime, uint32_t trackId, uint64_t offset,
                                 uint32_t size, Bytes& out) {
  auto handle = fragmentStretch(rid, syncTime, trackId, offset, size);
  if (!handle) return false;
  // Filled apart from out, which is swapped in only after a complete read, so a failed call leaves
  // the caller's buffer as it was.
  Bytes buffer(size);
  const uint64_t n = handle->read(offset, buffer);
  if (n < size) {
    LOG_WARN << "Not all fragment data was read ( " << n << " < " << size << ") from entry: " << handle->path();
    return false;
  }
  out.swap(buffer);
  return true;
}

FragmentFile FileDataModel::fragmentFile(const std::string& rid, uint64_t syncTime, uint32_t trackId,
                                         uint64_t offset, uint32_t size) {
  auto handle = fragmentStretch(rid, syncTime, trackId, offset, size);
  if (!handle) return {};
  // Fetched before the handle is moved: braced initialisers run left to right, so handle would
  // already be empty when the second member is set.
  const int fd = handle->descriptor();
  return FragmentFile{std::move(handle), fd, offset, size};
}

// Common end of appendFragment and appendIndex, which must have checked openFiles and the
// directory first. The index flag only selects the log text.
int64_t FileDataModel::append(const std::string& file, const Bytes& bytes, bool index) {
  auto handle = openFiles->getForAppend(file);
  if (!handle) {
    if (lackOfSpace(errno)) reportSpaceShortage();
    LOG_ERROR << (index ? "Error writing to index file: " : "Error writing to fragment entry file: ") << file;
    return -1;
  }
  uint64_t offset = 0;
  const uint64_t n = handle->append(bytes, offset);
  // A short write fails like any other error. Empty input is refused explicitly, since its count
  // of 0 would otherwise match; errno says nothing in that case and is not consulted.
  if (n != bytes.size() || bytes.empty()) {
    if (!bytes.empty() && lackOfSpace(errno)) reportSpaceShortage();
    const std::string reason = bytes.empty() ? std::string() : std::string(" (") + std::strerror(errno) + ")";
    LOG_ERROR << (index ? "Error appending index to: " : "Error appending fragment to: ") << file << reason;
    return -1;
  }
  return static_cast<int64_t>(offset);
}

int64_t FileDataModel::appendFragment(const std::string& rid, uint64_t syncTime, uint32_t trackId,
                                      const Bytes& bytes) {
  const std::string dir = itemDirectory(rid, syncTime, "");
  if (dir.empty() || !openFiles) return -1;
  const std::string file = dir + std::to_string(trackId) + ".fmp4";
  // A file held open already has its directory.
  if (!openFiles->holds(file) && !prepareDirectory(dir)) {
    LOG_ERROR << "Can't create/use fragment directory: " << dir;
    return -1;
  }
  return append(file, bytes, false);
}

int64_t FileDataModel::appendIndex(const std::string& rid, uint64_t syncTime, uint32_t trackId, const Bytes& bytes) {
  const std::string dir = itemDirectory(rid, syncTime, "");
  if (dir.empty() || !openFiles) return -1;
  const std::string file = dir + std::to_string(trackId) + ".index";
  // A file held open already has its directory.
  if (!openFiles->holds(file) && !prepareDirectory(dir)) {
    LOG_ERROR << "Can't create/use fragment index directory: " << dir;
    return -1;
  }
  return append(file, bytes, true);
}

// A directory that is already gone counts as success, so removal can be repeated. An error while
// checking is told apart by ec and fails the call.
bool FileDataModel::removeInits(const std::string& rid, uint64_t syncTime) {
  const std::string initDir = itemDirectory(rid, syncTime, ".init");
  if (initDir.empty()) return false;
  std::error_code ec;
  if (!fs::exists(initDir, ec) && !ec) return true;
  if (!ec) fs::remove_all(initDir, ec);
  if (ec) {
    LOG_ERROR << "Filesystem error on remove inits: " << ec.message() << " for " << initDir;
    return false;
  }
  return true;
}

// Cached handles are dropped before the files are deleted. On POSIX an open file outlives its
// name, so a handle left in the cache would let later appends go to a file that no path reaches.
bool FileDataModel::removeFragments(const std::string& rid, uint64_t syncTime) {
  const std::string dir = itemDirectory(rid, syncTime, "");
  if (dir.empty()) return false;
  std::error_code ec;
  if (!fs::exists(dir, ec) && !ec) return true;
  if (openFiles && !ec) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // The path is rebuilt as dir plus file name, the same string the append methods use as cache
      // key. The type query has its own error code so that its failure does not end the loop.
      std::error_code typeError;
      if (!it->is_directory(typeError)) openFiles->drop(dir + it->path().filename().string());
    }
  }
  if (!ec) fs::remove_all(dir, ec);
  if (ec) {
    LOG_ERROR << "Filesystem error on remove fragments: " << ec.message() << " for " << dir;
    return false;
  }
  return true;
}

int64_t FileDataModel::fragmentStoreSize(const std::string& rid, uint64_t syncTime, uint32_t trackId) const {
  const std::string dir = itemDirectory(rid, syncTime, "");
  if (dir.empty()) return -1;
  struct stat st;
  const std::string file = dir + std::to_string(trackId) + ".fmp4";
  // A track without a file has size 0; other stat errors give -1, so a caller can tell "nothing
  // stored" from "unknown".
  if (::stat(file.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  return st.st_size;
}

// Three answers: true for an index file with content, false for a missing or empty one, and no
// value when the state could not be determined.
std::optional<bool> FileDataModel::holdsIndexOf(const std::string& rid, uint64_t syncTime,
                                               uint32_t trackId) const {
  const std::string dir = itemDirectory(rid, syncTime, "");
  if (dir.empty()) return std::nullopt;
  struct stat st;
  const std::string file = dir + std::to_string(trackId) + ".index";
  if (::stat(file.c_str(), &st) != 0) return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
  return st.st_size > 0;
}

// Returns up to maxBytes from the start of the index: the whole file when it is shorter, and empty
// bytes when there is none. No value means a refused name or a failed open or read.
std::optional<Bytes> FileDataModel::readIndexHead(const std::string& rid, uint64_t syncTime, uint32_t trackId,
                                                  size_t maxBytes) const {
  const std::string dir = itemDirectory(rid, syncTime, "");
  if (dir.empty()) return std::nullopt;
  const std::string file = dir + std::to_string(trackId) + ".index";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::optional<Bytes>(Bytes()) : std::nullopt;
  Bytes head(maxBytes);
  size_t got = 0;
  bool failed = false;
  while (got < maxBytes) {
    const ssize_t n = ::pread(fd, head.data() + got, maxBytes - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    // 0 is the end of the file and a normal stop; only a negative count sets failed.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  head.resize(got);
  return head;
}

}  // namespace chunkvault::storage
