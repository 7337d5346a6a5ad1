/*
 * Opens files for appending and positioned reading, and shares one handle per path among callers.
 * The cache looks first in its LRU, then among weak references to handles still held elsewhere,
 * and opens the file only when both miss. Ownership is shared, so eviction alone does not close a
 * descriptor that a caller still uses.
 */
#include "chunkvault/src/storage/open_file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/logger.h"

namespace chunkvault::storage {

std::atomic<uint64_t> SharedFile::total{0};

SharedFile::SharedFile(const std::string& path, bool create) : filePath(path) {
  int flags = O_RDWR | O_APPEND | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Logging may change errno, so it is saved here and put back for the caller.
    int err = errno;
    LOG_DEBUG << "Failed to open fd for " << path << "(" << std::strerror(err) << "), total: " << total.load();
    errno = err;
    return;
  }
  uint64_t now = ++total;
  LOG_DEBUG << "Opened fd: " << fd << " (" << path << "), total: " << now;
}

SharedFile::~SharedFile() {
  if (fd < 0) return;
  uint64_t now = --total;
  LOG_DEBUG << "Closed fd: " << fd << ", total: " << now;
  ::close(fd);
}

uint64_t SharedFile::append(const std::vector<unsigned char>& bytes, uint64_t& offset) {
  if (bytes.empty() || fd < 0) return 0;
  std::lock_guard<std::mutex> lock(mutex);
  struct stat st;
  if (::fstat(fd, &st) != 0) return 0;
  // This size serves twice: as the offset reported and as the length to cut back to. If a file has
  // 1000 bytes and an append of 300 fails after 120, it is truncated to 1000 again and the answer
  // is 0.
  const off_t before = st.st_size;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it.
      int err = n < 0 ? errno : EIO;
      // Leave no partial fragment or record behind: later appends and readers would
      // take it for data.
      while (::ftruncate(fd, before) != 0 && errno == EINTR) {
      }
      errno = err;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  // Every write of this handle went to the end under the lock, so the bytes begin where the
  // file ended before them.
  offset = static_cast<uint64_t>(before);
  return bytes.size();
}

// pread leaves the file position alone, so reads take no lock. The buffer is not shrunk at the end
// of the file: 100 bytes asked at offset 80 of a 150-byte file answer 70, and the last 30 bytes of
// the buffer stay as they were.
uint64_t SharedFile::read(uint64_t offset, std::vector<unsigned char>& buffer) {
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

int64_t SharedFile::size() const {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

bool SharedFile::isUnlinked() const {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

OpenFileCache::OpenFileCache(uint64_t capacity) : capacity(capacity), files(capacity) {}

std::shared_ptr<SharedFile> OpenFileCache::getForRead(const std::string& path) { return getOrOpen(path, false); }

std::shared_ptr<SharedFile> OpenFileCache::getForAppend(const std::string& path) { return getOrOpen(path, true); }

std::shared_ptr<SharedFile> OpenFileCache::getOrOpen(const std::string& path, bool forAppend) {
  // Covers lookup and opening together; otherwise two callers missing the same path could each
  // open it.
  std::lock_guard<std::mutex> lock(openMutex);
  std::shared_ptr<SharedFile> file;
  const bool hit = forAppend ? files.get(path, file) : files.peek(path, file);
  if (hit) {
    // A handle on a file that was removed behind the cache's back would swallow appends.
    if (!file->isUnlinked()) return file;
    files.erase(path);
    handedOut.erase(path);
    file.reset();
  }
  auto held = handedOut.find(path);
  if (held != handedOut.end()) {
    file = held->second.lock();
    if (file && file->isUnlinked()) file.reset();
    if (!file) handedOut.erase(held);
  }
  if (!file) {
    file = std::make_shared<SharedFile>(path, forAppend);
    // A failed open is stored nowhere, so the next call tries again.
    if (!file->isOpen()) return nullptr;
    // Expired references are swept only from this size on, which spares a scan at each open: with
    // a capacity of 100, from 264 entries. Handles still in use stay.
    if (handedOut.size() >= 2 * capacity + 64) {
      for (auto it = handedOut.begin(); it != handedOut.end();) {
        it = it->second.expired() ? handedOut.erase(it) : std::next(it);
      }
    }
    handedOut[path] = file;
  }
  // A handle found through handedOut also returns to the cache here.
  files.put(path, file);
  LOG_DEBUG << "LRU size[" << static_cast<const void*>(this) << "]: " << files.size();
  return file;
}

void OpenFileCache::drop(const std::string& path) {
  std::lock_guard<std::mutex> lock(openMutex);
  files.erase(path);
  // Without this, a handle some caller still holds would be given out again for the path.
  handedOut.erase(path);
}

}  // namespace chunkvault::storage
