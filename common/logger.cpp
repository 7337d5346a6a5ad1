#include "common/logger.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

std::unique_ptr<Logger>& mainInstance() {
  static std::unique_ptr<Logger> instance;
  return instance;
}
std::unique_ptr<Logger>& accessInstance() {
  static std::unique_ptr<Logger> instance;
  return instance;
}
std::unique_ptr<Logger>& profilerInstance() {
  static std::unique_ptr<Logger> instance;
  return instance;
}

Logger* getOrCreate(std::unique_ptr<Logger>& instance) {
  static std::mutex createMutex;
  std::lock_guard<std::mutex> lock(createMutex);
  if (!instance) instance = std::make_unique<Logger>();
  return instance.get();
}

constexpr char kLevelLetters[] = "TDIWE";

}  // namespace

Logger::Fd::~Fd() {
  if (file != nullptr) std::fclose(file);
}

Logger* Logger::getMainLogger() { return getOrCreate(mainInstance()); }
Logger* Logger::getAccessLogger() { return getOrCreate(accessInstance()); }
Logger* Logger::getProfilerLogger() { return getOrCreate(profilerInstance()); }
void Logger::initMainLogger() { getMainLogger(); }
void Logger::initAccessLogger() { getAccessLogger(); }
void Logger::initProfilerLogger() { getProfilerLogger(); }

void Logger::setMainLogFile(const std::string& path, uint64_t rotationSize) {
  getMainLogger()->openFile(path, rotationSize);
}
void Logger::setAccessLogFile(const std::string& path, uint64_t rotationSize) {
  getAccessLogger()->openFile(path, rotationSize);
}
void Logger::setProfilerLogFile(const std::string& path, uint64_t rotationSize) {
  getProfilerLogger()->openFile(path, rotationSize);
}

std::string Logger::getPath() {
  std::lock_guard<std::mutex> lock(mutex);
  return path;
}

std::shared_ptr<Logger::Fd> Logger::currentFd() {
  std::lock_guard<std::mutex> lock(mutex);
  return fd;
}

void Logger::openFile(const std::string& newPath, uint64_t newRotationSize) {
  std::unique_lock<std::mutex> lock(mutex);
  openFileLocked(newPath, newRotationSize);
}

void Logger::openFileLocked(const std::string& newPath, uint64_t newRotationSize) {
  path = newPath;
  rotationSize = newRotationSize;
  fd.reset();
  if (path.empty()) return;
  std::printf("Opening log file: %s\n", path.c_str());
  std::fflush(stdout);
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f != nullptr) {
    fd = std::make_shared<Fd>(f);
    return;
  }
  // fd is empty now, so this record goes to standard output; writeLine takes the
  // mutex only to read fd, which is why it must not be called with it held.
  // Write the record directly instead.
  char timeText[30];
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm local;
  ::localtime_r(&tv.tv_sec, &local);
  std::strftime(timeText, sizeof(timeText), "%FT%T.000%z", &local);
  char ms[8];
  std::snprintf(ms, sizeof(ms), "%03ld", static_cast<long>(tv.tv_usec / 1000));
  std::memcpy(timeText + 20, ms, 3);
  std::printf("[%c] %s - %s", 'E', timeText, "Can't open log file\n");
  std::fflush(stdout);
}

void Logger::writeLine(LogLevel level, const std::string& text) {
  char timeText[30];
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm local;
  ::localtime_r(&tv.tv_sec, &local);
  std::strftime(timeText, sizeof(timeText), "%FT%T.000%z", &local);
  char ms[8];
  std::snprintf(ms, sizeof(ms), "%03ld", static_cast<long>((tv.tv_usec / 1000) % 1000));
  std::memcpy(timeText + 20, ms, 3);
  char letter = (level >= 0 && level < 5) ? kLevelLetters[level] : 'I';

  auto file = currentFd();
  if (file) {
    std::fprintf(file->file, "[%c] %s - %s", letter, timeText, text.c_str());
    std::fflush(file->file);
    rotateIfNeeded(text.size());
  } else {
    // Standard output is flushed per record so that a crash never loses the last lines.
    std::printf("[%c] %s - %s", letter, timeText, text.c_str());
    std::fflush(stdout);
  }
}

void Logger::writeRaw(const std::string& text) {
  auto file = currentFd();
  if (file) {
    std::fputs(text.c_str(), file->file);
    std::fflush(file->file);
    rotateIfNeeded(text.size());
  } else {
    std::printf("%s", text.c_str());
    std::fflush(stdout);
  }
}

void Logger::rotateIfNeeded(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  if (rotationSize == 0 || !fd) return;
  written += bytes;
  if (written <= rotationSize) return;
  written = 0;
  std::string rotated = path + ".0";
  (void)std::rename(path.c_str(), rotated.c_str());
  openFileLocked(path, rotationSize);
}

int LogStreamImpl::sync() {
  std::string text = str();
  if (level == LogLevel::Raw) {
    logger->writeRaw(text);
  } else {
    logger->writeLine(static_cast<LogLevel>(level), text);
  }
  str(std::string());
  return 0;
}

LoggerStream::LoggerStream(Logger* logger, LogLevel level)
    : std::ostream(nullptr), impl(new LogStreamImpl(level, logger)) {
  rdbuf(impl);
}

LoggerStream::~LoggerStream() {
  rdbuf(nullptr);
  delete impl;
}

std::string sourceLocationPrefix(const char* file, int line) {
  std::string full = file != nullptr ? file : "";
  size_t slash = full.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = full.rfind('.');
  size_t end = (dot != std::string::npos && dot >= start) ? dot : full.size();
  std::ostringstream out;
  out << "[" << full.substr(start, end - start) << ":" << line << "] ";
  return out.str();
}
