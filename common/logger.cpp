#include "common/logger.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

namespace {

constexpr char kLevelLetters[] = "TDIWE";
// A batch buffer up to this size is kept for the next batch.
constexpr size_t kSpareCapacity = 1 << 20;
// A batching logger writes at once when this much waits.
constexpr size_t kBatchBytes = 64 * 1024;

char levelLetter(LogLevel level) {
  const int index = static_cast<int>(level);
  return (index >= 0 && index < static_cast<int>(sizeof(kLevelLetters) - 1)) ? kLevelLetters[index]
                                                                              : 'I';
}

// The instances are created on first use and deliberately never destroyed: a thread
// that is still running while the process exits may log at any moment, and every record
// is flushed when it is written, so nothing is lost by leaving the files to the kernel.
// (An access-log line a thread left to the writing thread is written before that thread
// leaves the logger; the services join every thread that writes such lines before they
// end.)
Logger* getOrCreate(std::atomic<Logger*>& instance) {
  Logger* logger = instance.load(std::memory_order_acquire);
  if (logger != nullptr) return logger;
  static std::mutex createMutex;
  std::lock_guard<std::mutex> lock(createMutex);
  logger = instance.load(std::memory_order_relaxed);
  if (logger == nullptr) {
    logger = new Logger();
    instance.store(logger, std::memory_order_release);
  }
  return logger;
}

std::atomic<Logger*> mainInstance{nullptr};
std::atomic<Logger*> accessInstance{nullptr};
std::atomic<Logger*> profilerInstance{nullptr};

std::string currentLogTime() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return formatLogTime(tv);
}

// The local time text of one second, kept per thread: most records fall in the second of
// the one before. A new time zone (tzset) makes a new text.
struct SecondText {
  time_t second = -1;
  long zone = 0;
  char text[30];
  size_t length = 0;
};

// "[L] <time> - <text>", the text byte for byte.
std::string formatRecord(char letter, const std::string& text) {
  std::string record;
  record.reserve(text.size() + 40);
  record += '[';
  record += letter;
  record += "] ";
  record += currentLogTime();
  record += " - ";
  record += text;
  return record;
}

// One call, so records of several threads never interleave (stdio locks the stream).
void writeRecord(std::FILE* file, std::string_view record) {
  std::fwrite(record.data(), 1, record.size(), file);
  std::fflush(file);
}

}  // namespace

std::string formatLogTime(const struct timeval& tv) {
  thread_local SecondText cached;
  if (cached.second != tv.tv_sec || cached.zone != ::timezone) {
    struct tm local;
    time_t seconds = tv.tv_sec;
    ::localtime_r(&seconds, &local);
    cached.length = std::strftime(cached.text, sizeof(cached.text), "%FT%T.000%z", &local);
    cached.second = tv.tv_sec;
    cached.zone = ::timezone;
  }
  std::string text(cached.text, cached.length);
  if (cached.length < 23) return text;
  long ms = static_cast<long>(tv.tv_usec / 1000) % 1000;
  text[20] = static_cast<char>('0' + ms / 100);
  text[21] = static_cast<char>('0' + ms / 10 % 10);
  text[22] = static_cast<char>('0' + ms % 10);
  return text;
}

std::optional<LogLevel> parseLogLevel(const std::string& name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return LogLevel::Trace;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warning") return LogLevel::Warning;
  if (lower == "error") return LogLevel::Error;
  return std::nullopt;
}

namespace logging_detail {
std::ostream& discard() {
  thread_local std::ostream nothing(nullptr);  // no buffer: bad from the start
  return nothing;
}
}  // namespace logging_detail

Logger::Fd::~Fd() {
  if (file != nullptr) std::fclose(file);
}

Logger* Logger::getMainLogger() { return getOrCreate(mainInstance); }
Logger* Logger::getAccessLogger() { return getOrCreate(accessInstance); }
Logger* Logger::getProfilerLogger() { return getOrCreate(profilerInstance); }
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
  flush();  // records handed in so far belong to the file they were written for
  std::lock_guard<std::mutex> lock(mutex);
  openFileLocked(newPath, newRotationSize);
}

// Called with mutex held (by openFile and by a rotation).
void Logger::openFileLocked(const std::string& newPath, uint64_t newRotationSize) {
  path = newPath;
  rotationSize = newRotationSize;
  fd.reset();  // a writer still holding the old file keeps it open until its record is out
  if (path.empty()) return;
  std::printf("Opening log file: %s\n", path.c_str());
  std::fflush(stdout);
  std::FILE* f = std::fopen(path.c_str(), "ae");  // close-on-exec
  if (f != nullptr) {
    fd = std::make_shared<Fd>(f);
    // What the file already holds counts towards its limit, so a service that restarts
    // often still rotates its log.
    struct stat st {};
    written = ::fstat(::fileno(f), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return;
  }
  // The instance is on standard output now. The record is written here rather than
  // through writeLine, which would take the mutex this thread already holds.
  writeRecord(stdout, formatRecord(levelLetter(LogLevel::Error), "Can't open log file\n"));
}

void Logger::writeLine(LogLevel level, const std::string& text) {
  const std::string record = formatRecord(levelLetter(level), text);
  emit(record, level >= LogLevel::Warning && level != LogLevel::Raw);
}

void Logger::writeRaw(const std::string& text) { emit(text, false); }

void Logger::setBatchDelay(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(queueMutex);
  batchDelay = delay;
  if (delay.count() > 0 && !flusher.joinable()) flusher = std::thread([this] { flusherMain(); });
  flusherWake.notify_all();
}

Logger::~Logger() {
  flush();
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stopFlusher = true;
  }
  flusherWake.notify_all();
  if (flusher.joinable()) flusher.join();
}

void Logger::flusherMain() {
  std::unique_lock<std::mutex> lock(queueMutex);
  while (!stopFlusher) {
    const auto delay = batchDelay.count() > 0 ? batchDelay : std::chrono::milliseconds(1000);
    flusherWake.wait_for(lock, delay);
    if (!writing && !queued.empty()) writeQueued(lock);
  }
}

void Logger::flush() {
  std::unique_lock<std::mutex> lock(queueMutex);
  const uint64_t upTo = queuedUpTo;
  if (!writing && !queued.empty()) writeQueued(lock);
  queueWritten.wait(lock, [&] { return writtenUpTo >= upTo; });
}

void Logger::flushAll() {
  for (auto* instance : {&mainInstance, &accessInstance, &profilerInstance}) {
    if (Logger* logger = instance->load(std::memory_order_acquire)) logger->flush();
  }
}

void Logger::emit(const std::string& record, bool wait) {
  std::unique_lock<std::mutex> lock(queueMutex);
  queued += record;
  queuedEnds.push_back(queued.size());
  const uint64_t mine = ++queuedUpTo;
  if (writing) {
    if (wait) queueWritten.wait(lock, [&] { return writtenUpTo >= mine; });
    return;
  }
  // A batching logger leaves the record to its flusher unless enough is waiting.
  if (!wait && batchDelay.count() > 0 && queued.size() < kBatchBytes) return;
  writeQueued(lock);
}

void Logger::writeQueued(std::unique_lock<std::mutex>& lock) {
  writing = true;
  while (!queued.empty()) {
    std::string batch = std::move(queued);
    queued = std::move(spare);
    queued.clear();
    std::vector<size_t> ends = std::move(queuedEnds);
    queuedEnds = std::move(spareEnds);
    queuedEnds.clear();
    const uint64_t upTo = queuedUpTo;
    lock.unlock();
    // Flushed per piece, so that a crash never loses the lines already handed in. A batch
    // is cut after the record that takes the file past its limit: that record ends the
    // file, and the records after it begin the next one.
    const std::string_view all(batch);
    size_t begin = 0;
    while (begin < all.size()) {
      auto file = currentFd();
      if (!file) {
        writeRecord(stdout, all.substr(begin));
        break;
      }
      const uint64_t room = roomBeforeRotation();
      // The first record that ends past the room, or the last one.
      size_t end = all.size();
      if (room < end - begin) end = *std::upper_bound(ends.begin(), ends.end(), begin + room);
      writeRecord(file->file, all.substr(begin, end - begin));
      rotateIfNeeded(end - begin);
      begin = end;
    }
    lock.lock();
    writtenUpTo = upTo;
    if (batch.capacity() <= kSpareCapacity) {
      spare = std::move(batch);
      ends.clear();
      spareEnds = std::move(ends);
    }
    queueWritten.notify_all();
  }
  writing = false;
}

uint64_t Logger::roomBeforeRotation() {
  std::lock_guard<std::mutex> lock(mutex);
  if (rotationSize == 0 || !fd) return std::numeric_limits<uint64_t>::max();
  return written >= rotationSize ? 0 : rotationSize - written;
}

void Logger::rotateIfNeeded(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  if (rotationSize == 0 || !fd) return;
  written += bytes;
  if (written <= rotationSize) return;
  std::string rotated = path + ".0";
  const bool moved = std::rename(path.c_str(), rotated.c_str()) == 0;
  openFileLocked(path, rotationSize);
  // A failed rename keeps the file growing; counting starts again rather than trying to
  // rename it once per record.
  if (!moved) written = 0;
}

int LogStreamImpl::sync() {
  std::string text = str();
  if (level == LogLevel::Raw) {
    logger->writeRaw(text);
  } else {
    logger->writeLine(level, text);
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
  std::string_view full = file != nullptr ? file : "";
  size_t slash = full.rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = full.rfind('.');
  size_t end = (dot != std::string_view::npos && dot >= start) ? dot : full.size();
  std::string prefix;
  prefix.reserve(end - start + 16);
  prefix += '[';
  prefix += full.substr(start, end - start);
  prefix += ':';
  prefix += std::to_string(line);
  prefix += "] ";
  return prefix;
}
