#pragma once
// Levelled log records, one per statement, to a file or to standard output.
//
//   LOG_INFO << "Opened " << path;   // one record: "[I] <time> - [file:line] Opened ...\n"
//
// Three process-wide instances: the main log, the access log and the profiler log;
// the last two take finished lines unchanged (LogLevel::Raw).
//
// Records go out in the order they were handed in, one thread writing at a time: a
// thread that finds another one writing queues its record for that thread, which writes
// everything queued (one write for many records under load) before it stops, so threads
// that log often never sleep on the file. Warnings and errors are the exception: their
// caller waits until its record is on file (the last words before a crash are kept).
// Logger::flushAll() waits for every record handed in so far (the services call it
// before they end).
//
// A level filter (setLevel) drops statements below it before anything is formatted: the
// statement's stream discards what is inserted. Raw records (access and profiler lines)
// are never filtered. A logger with a batch delay (setBatchDelay; the access log) holds
// records for at most that long, or until 64 KiB are waiting, and writes them in one go.
//
// Rotation counts the file's bytes: its size when it is opened, then every record written,
// the letter, time and separators included. A record that takes the count past the limit
// moves the file to the same name followed by ".0" (one older generation, replaced each
// time) and a new file is begun, so the limit holds across restarts of the service too.
// Records written together are cut at that record, so the rest of them begin the new file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

enum class LogLevel : int { Trace = 0, Debug = 1, Info = 2, Warning = 3, Error = 4, Raw = 5 };

// "trace", "debug", "info", "warning", "error" (any letter case); nothing for another text.
std::optional<LogLevel> parseLogLevel(const std::string& name);

class Logger {
 public:
  struct Fd {
    explicit Fd(std::FILE* f) : file(f) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    std::FILE* file;
  };

  static constexpr uint64_t kDefaultRotationSize = 10485760;

  Logger() = default;
  virtual ~Logger();  // stops the batch flusher, when there is one

  static Logger* getMainLogger();
  static Logger* getAccessLogger();
  static Logger* getProfilerLogger();
  static void initMainLogger();
  static void initAccessLogger();
  static void initProfilerLogger();
  static void setMainLogFile(const std::string& path, uint64_t rotationSize);
  static void setAccessLogFile(const std::string& path, uint64_t rotationSize);
  static void setProfilerLogFile(const std::string& path, uint64_t rotationSize);

  void openFile(const std::string& path, uint64_t rotationSize);
  void writeLine(LogLevel level, const std::string& text);
  void writeRaw(const std::string& text);
  void rotateIfNeeded(uint64_t bytes);
  // Statements below `level` are dropped before they are formatted (Trace: none is).
  void setLevel(LogLevel level) { minimumLevel.store(static_cast<int>(level), std::memory_order_relaxed); }
  bool enabled(LogLevel level) const {
    return level == LogLevel::Raw || static_cast<int>(level) >= minimumLevel.load(std::memory_order_relaxed);
  }
  // Records are held for at most `delay` (0: written at once) and written together.
  void setBatchDelay(std::chrono::milliseconds delay);
  // Waits until every record handed in so far is written.
  void flush();
  // flush() of each of the three instances that exists.
  static void flushAll();

  std::string getPath();

 private:
  void openFileLocked(const std::string& path, uint64_t rotationSize);
  std::shared_ptr<Fd> currentFd();
  // Queues a record (all of its bytes count towards rotation) and writes the queue
  // unless another thread is writing it; with `wait`, returns only once it is written.
  void emit(const std::string& record, bool wait);
  // Writes the queue until it is empty; called with queueMutex held and writing false.
  void writeQueued(std::unique_lock<std::mutex>& lock);
  void flusherMain();
  // Bytes the file takes before a record makes it rotate (the largest number when it never does).
  uint64_t roomBeforeRotation();

  std::shared_ptr<Fd> fd;
  std::string path;
  uint64_t rotationSize = kDefaultRotationSize;
  uint64_t written = 0;
  std::mutex mutex;

  // The queue of records not written yet.
  std::mutex queueMutex;
  std::condition_variable queueWritten;
  std::string queued;
  std::string spare;  // the last batch's buffer, reused
  // Where each record queued ends in `queued`, in order.
  std::vector<size_t> queuedEnds;
  std::vector<size_t> spareEnds;
  uint64_t queuedUpTo = 0;   // records queued so far
  uint64_t writtenUpTo = 0;  // records written so far
  bool writing = false;
  std::atomic<int> minimumLevel{0};
  std::chrono::milliseconds batchDelay{0};  // guarded by queueMutex
  bool stopFlusher = false;
  std::condition_variable flusherWake;
  std::thread flusher;
};

class LogStreamImpl : public std::stringbuf {
 public:
  LogStreamImpl(LogLevel level, Logger* logger)
      : std::stringbuf(std::ios_base::in | std::ios_base::out), level(level), logger(logger) {}
  ~LogStreamImpl() override = default;

 protected:
  int sync() override;

 private:
  LogLevel level;
  Logger* logger;
};

class LoggerStream : public std::ostream {
 public:
  LoggerStream(Logger* logger, LogLevel level);
  ~LoggerStream() override;

 private:
  LogStreamImpl* impl;
};

// "[" + base name of the file (without directory and last extension) + ":" + line + "] ".
std::string sourceLocationPrefix(const char* file, int line);

struct timeval;
// The local time of a record: "%FT%T" with three digits of milliseconds and the UTC
// offset, 28 characters (for example 2024-03-01T12:00:00.007+0100).
std::string formatLogTime(const struct timeval& tv);

namespace logging_detail {
// A stream that takes everything and keeps nothing (its state is bad, so no insertion
// formats anything): the stream of a statement the level filter drops.
std::ostream& discard();

// Ends a log statement: appends the line end and flushes, so the record is written
// when the full expression ends. A statement below the logger's level gets the discarding
// stream and costs no formatting.
class Statement {
 public:
  Statement(Logger* logger, LogLevel level, const char* file, int line) {
    if (!logger->enabled(level)) return;
    stream.emplace(logger, level);
    *stream << sourceLocationPrefix(file, line);
  }
  ~Statement() {
    if (stream) *stream << std::endl;
  }
  std::ostream& get() { return stream ? static_cast<std::ostream&>(*stream) : discard(); }

 private:
  std::optional<LoggerStream> stream;
};
}  // namespace logging_detail

#define VEXA_LOG(level) ::logging_detail::Statement(Logger::getMainLogger(), level, __FILE__, __LINE__).get()
#define LOG_TRACE VEXA_LOG(LogLevel::Trace)
#define LOG_DEBUG VEXA_LOG(LogLevel::Debug)
#define LOG_INFO VEXA_LOG(LogLevel::Info)
#define LOG_WARN VEXA_LOG(LogLevel::Warning)
#define LOG_ERROR VEXA_LOG(LogLevel::Error)
