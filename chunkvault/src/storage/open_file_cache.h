#pragma once
// The fragment and index files a file data model keeps open between operations.
//
// SharedFile is one open descriptor (O_APPEND) with its own lock. An append is all or
// nothing: it writes every byte or truncates the file back to its size before the call.
// OpenFileCache keeps at most `capacity` files by path, least recently appended going first;
// a handle evicted while a caller still holds it is handed out again rather than opened a
// second time, so one path always has one lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/cache/lru_cache.h"

namespace chunkvault::storage {

class SharedFile {
 public:
  // Opens path for reading and appending; create makes a missing file (its directory must
  // exist). Check isOpen().
  SharedFile(const std::string& path, bool create);
  virtual ~SharedFile();
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  bool isOpen() const { return fd >= 0; }
  int descriptor() const { return fd; }
  const std::string& path() const { return filePath; }

  // Writes all bytes at the end of the file. Answers bytes.size() and sets offset to where
  // they begin; answers 0 (offset untouched, errno set, file size as before) when nothing
  // or not everything could be written, and for empty bytes.
  uint64_t append(const std::vector<unsigned char>& bytes, uint64_t& offset);
  // Reads up to buffer.size() bytes from offset; answers the count read.
  uint64_t read(uint64_t offset, std::vector<unsigned char>& buffer);
  // Current size in bytes, -1 on error.
  int64_t size() const;
  // True once the file has been removed from its directory.
  bool isUnlinked() const;

  // Open SharedFile objects in the process.
  static uint64_t openTotal() { return total.load(); }

 private:
  const std::string filePath;
  int fd = -1;
  std::mutex mutex;
  static std::atomic<uint64_t> total;
};

class OpenFileCache {
 public:
  explicit OpenFileCache(uint64_t capacity);

  // The file under path, opened when missing from the cache; a read neither creates the file
  // nor makes it more recent. Empty when the file cannot be opened.
  std::shared_ptr<SharedFile> getForRead(const std::string& path);
  // The same, but creates a missing file and makes it the most recently used.
  std::shared_ptr<SharedFile> getForAppend(const std::string& path);
  // Forgets the file; it closes once no caller holds it.
  void drop(const std::string& path);
  uint64_t size() const { return files.size(); }
  // Whether the cache holds the path (no change of order).
  bool holds(const std::string& path) const {
    std::shared_ptr<SharedFile> file;
    return files.peek(path, file);
  }

 private:
  std::shared_ptr<SharedFile> getOrOpen(const std::string& path, bool forAppend);

  const uint64_t capacity;
  cache::LruCache<std::string, std::shared_ptr<SharedFile>> files;
  std::mutex openMutex;
  // Every handle handed out, so an evicted one still in use is reused, not opened twice.
  std::unordered_map<std::string, std::weak_ptr<SharedFile>> handedOut;
};

}  // namespace chunkvault::storage
