// Log records per second through LOG_INFO into a file with rotation on (the default
// 10 MiB limit), with 1, 8 and 64 writing threads.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/logger.h"

namespace {

namespace fs = std::filesystem;

// The directory is made once, on the first call; the process id keeps concurrent runs apart.
fs::path benchDir() {
  static const fs::path dir = [] {
    const char* base = std::getenv("BENCH_TMPDIR");
    fs::path d = fs::path(base != nullptr ? base : fs::temp_directory_path().string()) /
                 ("logger_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void BM_LogRecordsToRotatingFile(benchmark::State& state) {
  // Thread 0 alone sets up the log. The library holds all threads at the loop's start until
  // everyone arrives, so no record precedes this.
  if (state.thread_index() == 0) {
    Logger::setMainLogFile((benchDir() / "main.log").string(), Logger::kDefaultRotationSize);
  }
  int64_t n = 0;
  for (auto _ : state) {
    LOG_INFO << "Stored fragment " << n++ << " of resource channel-one track 1, " << 188000 << " bytes";
  }
  // Each thread reports its own count and the library adds them up.
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // The log is switched away before its directory goes. The directory is made again because
    // benchDir() won't recreate it for the next thread count.
    Logger::setMainLogFile("", 0);
    fs::remove_all(benchDir());
    fs::create_directories(benchDir());
  }
}

BENCHMARK(BM_LogRecordsToRotatingFile)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
