/*
 * Reads the configuration file for an answer and replaces it with a posted text. A post goes
 * through the size and depth checks, the temporary file, the loader and the rename, and a failure
 * at one of these steps ends it with an error reply. The live file is untouched until the rename
 * swaps it in one step, so get needs no lock: it opens either the old file or the new one.
 */
#include "admin/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "admin/basic_authenticator.h"
#include "common/json_depth.h"
#include "common/logger.h"

namespace admin {

namespace {

// Two posts never share the temporary file.
std::mutex& postMutex() {
  // One mutex serves all ConfigFile objects of the process, whatever their paths.
  static std::mutex mutex;
  return mutex;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  // write may take only part of the text: if it takes 4 of 10 bytes, the next call starts at 4
  // with 6 left. An interrupted call has written nothing and is repeated unchanged.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes text to path with mode 0600 and syncs it. False on any failure.
bool writePrivateFile(const std::string& path, const std::string& text) {
  // O_TRUNC drops what an earlier run may have left, and O_NOFOLLOW makes the open fail when the
  // name is a symbolic link. The mode given here counts only if the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // An older file of that name may have had another mode.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  // The descriptor is closed whatever failed before, and an error from close counts too, since a
  // delayed write error may first show there.
  if (::close(fd) != 0) ok = false;
  return ok;
}

void syncDirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // "/etc/a.json" gives "/etc", "a.json" gives ".", and "/a.json", with its slash at 0, gives "/"
  // instead of an empty name.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Reply errorReply(int status, const std::string& text) {
  LOG_ERROR << text;
  Reply r;
  r.status = status;
  r.body = text + "\n";
  return r;
}

}  // namespace

// 400 "Config syntax incorrect", then the reason on a line of its own. The running
// configuration and the file stay as they are.
Reply ConfigFile::refusedReply(const std::string& reason) const {
  std::string line = reason;
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  LOG_ERROR << "Config syntax incorrect: the posted config was not installed, " << filePath
            << " is unchanged (" << line << ")";
  Reply r;
  r.status = 400;
  r.body = "Config syntax incorrect\n" + line + "\n";
  return r;
}

ConfigFile::ConfigFile(std::string path, Loader loader)
    : filePath(std::move(path)), loader(std::move(loader)) {}

Reply ConfigFile::get() const {
  Reply r;
  std::ifstream in(filePath, std::ios::binary);
  if (!in) {
    r.status = 404;
    r.body = "Config not found\n";
    return r;
  }
  r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  return r;
}

Reply ConfigFile::post(const std::string& body, const std::string& peerAddress,
                       const std::function<void()>& onInstalled) const {
  // Held until the function returns, so the loader and the installed hook run under it; neither
  // may call post again.
  std::lock_guard<std::mutex> lock(postMutex());
  if (body.empty()) return errorReply(400, "Empty config");
  // The loaders' JSON readers recurse per nesting level.
  if (!common::jsonDepthWithin(body)) {
    return refusedReply("JSON nested deeper than " + std::to_string(common::kMaxJsonDepth) + " levels in " + filePath);
  }

  // The temporary file lies in the same directory, so the rename stays within one file system.
  const std::string tmpPath = filePath + ".tmp";
  if (!writePrivateFile(tmpPath, body)) {
    ::unlink(tmpPath.c_str());
    return errorReply(500, "Can't open tmp file for new config.");
  }
  bool accepted = false;
  std::string reason;
  try {
    accepted = loader(body, reason);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary refusal, so the temporary file is still removed below.
    reason = e.what();
    accepted = false;
  }
  if (!accepted) {
    ::unlink(tmpPath.c_str());
    return refusedReply(reason.empty() ? "the configuration does not load (" + filePath + ")" : reason);
  }
  if (::rename(tmpPath.c_str(), filePath.c_str()) != 0) {
    ::unlink(tmpPath.c_str());
    return errorReply(500, "Can't install new config.");
  }
  // The rename changes the directory, which needs its own sync to survive a power loss. A failure
  // here is not reported, as the new file is already in place.
  syncDirectoryOf(filePath);
  LOG_INFO << "Config was updated remotely from IP: " << admin::displayAddress(peerAddress);
  // Called after the rename, so a reload it triggers finds the new text.
  if (onInstalled) onInstalled();
  return get();
}

}  // namespace admin
