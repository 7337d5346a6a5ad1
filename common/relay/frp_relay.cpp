/*
 * Runs a tunnel client as a child process and passes its standard output to a log function. The
 * constructor checks the host texts and starts a thread on run(), which writes a temporary
 * configuration, forks through spawnClient(), reads in relayOutput() until the output ends or a
 * stop is seen, then reaps the child and removes the file. The destructor meets that thread under
 * pidMutex, where it clears running and kills the child before joining. Two pipes link parent and
 * child: one carries output, the other reports a failed exec.
 */
#include "common/relay/frp_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/algorithm/string/trim.hpp>

#include "common/logger.h"

namespace relay {

namespace {

constexpr size_t kPieceSize = 511;
// Bounds how long relayOutput() waits on a quiet pipe before it looks at running again.
constexpr int kPollMilliseconds = 200;

std::mutex programMutex;
std::string program = FrpRelay::kDefaultClientProgram;

// write() may take only part of the text, so the loop resumes at done; on false, part of it may
// already be in the file.
bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string trimRelayText(const std::string& text) { return boost::algorithm::trim_copy(text); }

bool isValidRelayHost(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void FrpRelay::setClientProgram(std::string path) {
  std::lock_guard<std::mutex> lock(programMutex);
  program = std::move(path);
}

std::string FrpRelay::clientProgram() {
  std::lock_guard<std::mutex> lock(programMutex);
  return program;
}

FrpRelay::FrpRelay(std::string serverAddr, int serverPort, std::string unusedText, std::string unusedWord,
                   std::string name, std::string localIp, int32_t localPort, LogFunction log)
    : serverAddr(trimRelayText(serverAddr)),
      serverPort(serverPort),
      unusedText(std::move(unusedText)),
      unusedWord(std::move(unusedWord)),
      name(trimRelayText(name)),
      localIp(std::move(localIp)),
      localPort(localPort),
      log(std::move(log)) {
  // Calling an empty std::function would throw on the relay thread. The parameter of the same name
  // was moved from, hence this->.
  if (!this->log) this->log = [](const std::string&) {};
  // The texts go into the TOML file unescaped and into the file name: only host names.
  if (!isValidRelayHost(this->serverAddr) || !isValidRelayHost(this->name) || !isValidRelayHost(this->localIp)) {
    LOG_ERROR << "Relay address is not a valid host name, relay not started";
    running = false;
    return;
  }
  thread = std::thread([this] { run(); });
}

FrpRelay::~FrpRelay() {
  {
    std::lock_guard<std::mutex> lock(pidMutex);
    running = false;
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  // Joined outside the lock: run() takes pidMutex again to reset pid, so holding it here would
  // deadlock.
  if (thread.joinable()) thread.join();
}

std::string FrpRelay::configurationText() const {
  std::string text;
  text += "serverAddr = \"" + serverAddr + "\"\n";
  text += "serverPort = " + std::to_string(serverPort) + "\n";
  text += "loginFailExit = true\n";
  text += "log.disablePrintColor = true\n";
  text += "\n";
  text += "[[proxies]]\n";
  text += "name = \"" + name + "\"\n";
  text += "type = \"http\"\n";
  text += "localIP = \"" + localIp + "\"\n";
  text += "localPort = " + std::to_string(localPort) + "\n";
  text += "customDomains = [\"" + name + "\"]\n";
  return text;
}

// Called with pidMutex held. The parent gets fork's result; a failed exec is reported only through
// errorFd.
pid_t FrpRelay::spawnClient(const std::string& programPath, const std::string& path, int outFd, int errorFd) {
  // Built before the fork, because allocating in the child of a threaded process could hang on a
  // lock another thread held.
  std::vector<std::string> args = {programPath, "-c", path};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();

  pid_t child = ::fork();
  if (child != 0) return child;

  // In the child: only async-signal-safe calls from here on.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the client dies with the service
  // If the parent ended before prctl took effect, no death signal would come; a changed parent id
  // reveals that.
  if (::getppid() != parent) ::_exit(127);
  ::signal(SIGPIPE, SIG_DFL);
  // dup2 clears close-on-exec on its copy but does nothing when both numbers are equal, so here
  // the flag is cleared directly.
  if (outFd == STDOUT_FILENO) {
    ::fcntl(STDOUT_FILENO, F_SETFD, 0);
  } else if (::dup2(outFd, STDOUT_FILENO) < 0) {
    ::_exit(127);
  }
  // Keep the error pipe (close-on-exec) at descriptor 3 and close everything above it:
  // the client inherits no listening socket or log file of the service.
  if (errorFd != 3 && ::dup3(errorFd, 3, O_CLOEXEC) < 0) ::_exit(127);
  ::close_range(4, ~0U, 0);
  ::execv(argv[0], argv.data());
  // Reached only when execv failed; a successful exec closes descriptor 3 without writing.
  int error = errno;
  (void)!::write(3, &error, sizeof(error));
  ::_exit(127);
}

// Keeps an unfinished line in pending across reads: after "ab\ncd", "ab\n" is logged at once and
// "cd" waits for more bytes or the end.
void FrpRelay::relayOutput(int fd) {
  std::string pending;
  char buffer[4096];
  auto emit = [&](bool atEnd) {
    while (!pending.empty()) {
      size_t lineEnd = pending.find('\n');
      size_t length;
      // The limit includes the newline: one at index 510 gives a single piece of 511 bytes, one at
      // index 511 gives 511 bytes and then the newline alone.
      if (lineEnd != std::string::npos && lineEnd < kPieceSize) {
        length = lineEnd + 1;
      } else if (pending.size() >= kPieceSize) {
        length = kPieceSize;
      } else if (atEnd) {
        length = pending.size();
      } else {
        return;
      }
      log(pending.substr(0, length));
      pending.erase(0, length);
    }
  };
  while (true) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kPollMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      if (!running) break;  // stopped: the client was killed, don't wait for its descendants
      continue;
    }
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    emit(false);
  }
  emit(true);
}

void FrpRelay::run() {
  log("Starting relay for " + name);

  std::string path = "/tmp/frp_relay_" + name + "_XXXXXX.toml";
  // The 5 is the length of ".toml", which mkostemps skips to find the X's; it writes the chosen
  // name back into path.
  int file = ::mkostemps(path.data(), 5, O_CLOEXEC);  // mode 0600, a new file that nobody else chose
  if (file < 0) {
    log("Can't create relay configuration file: " + std::string(std::strerror(errno)));
    return;
  }
  bool written = writeAll(file, configurationText());
  ::close(file);
  if (!written) {
    log("Can't write relay configuration file " + path);
    ::unlink(path.c_str());
    return;
  }

  std::string programPath = clientProgram();
  int out[2];
  int error[2];
  // Close-on-exec from creation, so a program started by another thread can't hold the write ends
  // open and delay end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    log("Failed to execute command: " + programPath + " -c " + path);
    ::unlink(path.c_str());
    return;
  }
  if (::pipe2(error, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    log("Failed to execute command: " + programPath + " -c " + path);
    ::unlink(path.c_str());
    return;
  }

  pid_t child;
  {
    std::lock_guard<std::mutex> lock(pidMutex);
    // A stop that took the lock first leaves child at -1, and no client is forked.
    child = running ? spawnClient(programPath, path, out[1], error[1]) : -1;
    if (child > 0) pid = child;
  }
  ::close(out[1]);
  ::close(error[1]);

  int execError = 0;
  bool started = child > 0;
  if (started) {
    ssize_t n;
    do {
      // Blocks until the exec is settled: an errno arrives, or end of file. It would never end if
      // the parent still held error[1].
      n = ::read(error[0], &execError, sizeof(execError));
    } while (n < 0 && errno == EINTR);
    started = n == 0;  // the pipe closed on a successful exec
  }
  ::close(error[0]);

  if (started) {
    relayOutput(out[0]);
  } else if (running) {
    log("Failed to execute command: " + programPath + " -c " + path);
  }
  ::close(out[0]);

  // Tests child rather than started: a child whose exec failed has exited but must still be
  // reaped.
  if (child > 0) {
    // Wait without reaping, forget the pid, then reap: the process id can't be given to
    // another process while a stop may still signal it.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> lock(pidMutex);
      pid = -1;
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::unlink(path.c_str());
}

std::unique_ptr<FrpRelay> startRelay(const std::string& relayText, int32_t httpPort, LogFunction log) {
  std::string host = trimRelayText(relayText);
  if (host.empty()) return nullptr;
  // The one host text is both the server to log in to and the proxy's name and domain.
  auto relay = std::make_unique<FrpRelay>(host, FrpRelay::kServerPort, host, "relay", host, "127.0.0.1", httpPort,
                                          std::move(log));
  if (!relay->started()) return nullptr;
  return relay;
}

}  // namespace relay
