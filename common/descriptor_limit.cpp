/*
 * Prepares the process's descriptors at start-up and derives the HTTP connection limit from them.
 * The standard descriptors are filled first, before other files take their numbers. The limit that
 * raiseDescriptorLimit reports is a value httpConnectionLimit can then halve.
 */
#include "common/descriptor_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <fstream>
#include <string>

#include "common/logger.h"

namespace common {

namespace {

std::uint64_t kernelMaximum() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::uint64_t value = 0;
  if (in >> value && value > 0) return value;
  return 1048576;
}

}  // namespace

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means the number is closed; any other outcome leaves the descriptor alone.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open gives the lowest free number, which is fd: the ones below it are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

DescriptorLimit raiseDescriptorLimit() {
  DescriptorLimit result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return result;
  result.before = limit.rlim_cur;
  result.now = limit.rlim_cur;
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) target = static_cast<rlim_t>(kernelMaximum());
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    // On failure the result keeps the soft limit found, with raised still false.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      result.now = target;
      result.raised = true;
    }
  }
  LOG_INFO << "Open descriptor limit: " << result.now
           << (result.raised ? " (raised from " + std::to_string(result.before) + ")" : std::string());
  return result;
}

std::size_t httpConnectionLimit(std::size_t configured, std::uint64_t descriptorLimit) {
  // At least 1, since a configured 0 means no limit. With 1024 descriptors half is 512: configured
  // 0 or 2000 gives 512 and a warning, 300 stays 300 silently.
  const std::size_t half = static_cast<std::size_t>(std::max<std::uint64_t>(descriptorLimit / 2, 1));
  const std::size_t limit = configured == 0 ? half : std::min(configured, half);
  if (limit != configured) LOG_WARN << "HTTP connection limit: " << limit << ", half the open descriptor limit";
  return limit;
}

}  // namespace common
