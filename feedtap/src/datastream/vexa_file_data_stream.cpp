/*
 * Reads, writes and seeks on one file descriptor, which open() stores and the destructor closes;
 * close() is the base's empty one. The data calls go through checkUsable first, so they throw
 * before open() and after shutdown(). Reading, writing, seeking and getSize() share the
 * descriptor's single file position.
 */
#include "feedtap/src/datastream/vexa_file_data_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace feedtap::datastream {

namespace {
constexpr char kFilePrefix[] = "file://";
constexpr size_t kFilePrefixLength = sizeof(kFilePrefix) - 1;

std::string pathOf(const std::string& url) {
  if (url.size() > kFilePrefixLength && url.compare(0, kFilePrefixLength, kFilePrefix) == 0) {
    return url.substr(kFilePrefixLength);
  }
  return url;
}
}  // namespace

VexaFileDataStream::VexaFileDataStream(int mode, const std::string& url)
    : VexaDataStream(mode, pathOf(url)) {}

VexaFileDataStream::~VexaFileDataStream() {
  int fd = descriptor.exchange(-1);
  if (fd >= 0) {
    if (!shut.exchange(true)) ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

void VexaFileDataStream::open() {
  if (descriptor.load() >= 0) {
    throw VexaDataStreamAlreadyOpenedException("Datastream already opened (%s)", url.c_str());
  }
  int fd = -1;
  if (mode == ReadMode) {
    fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
  } else if (mode == WriteMode) {
    // Opening for writing empties a file that already exists.
    fd = ::open(url.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } else {
    // No system call has failed for an unknown mode, so errno is set by hand for the message
    // below.
    errno = EINVAL;
  }
  if (fd < 0) {
    throw VexaDataStreamErrorException("Open file error: %s (URL: %s)", std::strerror(errno),
                                       url.c_str());
  }
  descriptor.store(fd);
}

void VexaFileDataStream::shutdown() {
  int fd = descriptor.load();
  // Before open() there is no descriptor and the flag stays false, so a caller that stops during
  // open() has to check its own stop afterwards, as DataStream::run does.
  if (fd >= 0 && !shut.exchange(true)) {
    // Has no effect on a plain file; kept so that a pipe or socket path wakes up too.
    ::shutdown(fd, SHUT_RDWR);
  }
}

int64_t VexaFileDataStream::read(uint8_t* buffer, size_t capacity) {
  checkUsable("read");
  ssize_t n = ::read(descriptor.load(), buffer, capacity);
  return checkedRead(n);
}

int64_t VexaFileDataStream::write(const uint8_t* data, size_t size) {
  checkUsable("write");
  ssize_t n = ::write(descriptor.load(), data, size);
  return checkedWrite(n);
}

// Finds the size by moving to the end and back: at position 376 of a 1000-byte file it notes 376,
// reads 1000 at the end, then returns to 376. A read on another thread in between would start from
// the wrong place.
int64_t VexaFileDataStream::getSize() {
  checkUsable("getSize");
  int fd = descriptor.load();
  off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0 || ::lseek(fd, 0, SEEK_END) < 0) {
    throw VexaDataStreamErrorException("Seek error 1: %s (URL: %s)", std::strerror(errno),
                                       url.c_str());
  }
  off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) {
    throw VexaDataStreamErrorException("Seek error 2: %s (URL: %s)", std::strerror(errno),
                                       url.c_str());
  }
  if (::lseek(fd, position, SEEK_SET) < 0) {
    throw VexaDataStreamErrorException("Seek error 3: %s (URL: %s)", std::strerror(errno),
                                       url.c_str());
  }
  return end;
}

bool VexaFileDataStream::isSupportSeekType(int seekType) {
  checkUsable("isSupportSeekType");
  return seekType == SeekSet || seekType == SeekCur || seekType == SeekEnd;
}

int64_t VexaFileDataStream::seek(int seekType, int64_t offset) {
  checkUsable("seek");
  if (seekType < SeekSet || seekType > SeekEnd) {
    throw VexaDataStreamErrorException("Seek type %d not supported: %s (URL: %s)", seekType,
                                       std::strerror(EINVAL), url.c_str());
  }
  // Indexed by SeekType, so the order must follow its values 0, 1, 2; the range check above keeps
  // the index inside the table.
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  off_t position = ::lseek(descriptor.load(), offset, kWhence[seekType]);
  if (position < 0) {
    throw VexaDataStreamErrorException("Seek error: %s (URL: %s)", std::strerror(errno),
                                       url.c_str());
  }
  // The new position from the start of the file: SeekEnd with -188 on 1880 bytes returns 1692.
  return position;
}

}  // namespace feedtap::datastream
