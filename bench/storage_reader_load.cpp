// Load driver of bench/edgecast_storage_reader.sh: edgecast's storage reader sending the
// same POST "/data" from several threads over one reader.
//
//   storage_reader_load <host:port> <body> <threads> <seconds>
// Prints one line: requests=<n> failures=<n> requests_per_s=<r> mbps=<r>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "edgecast/src/storage/storage_reader.h"

// Worker threads share one reader and repeat the same request until the main thread, after
// sleeping for the given time, sets a stop flag. They add to shared atomic counters, which are
// read after all workers have been joined. The exit code is 2 for missing arguments, 1 if a
// request failed and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s host:port body threads seconds\n", argv[0]);
    return 2;
  }
  Logger::setMainLogFile("/dev/null", 0);
  const std::string address = argv[1], body = argv[2];
  const int threads = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  edgecast::storage::StorageReader reader(address);
  std::atomic<size_t> requests{0}, failures{0}, bytes{0};
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!stop) {
        auto answer = reader.getBinary(body);
        ++requests;
        // A missing answer and an empty one both count as failures and add no bytes.
        if (!answer || answer->empty()) {
          ++failures;
        } else {
          bytes += answer->size();
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  // Taken after the joins, so requests still in flight at the stop count in both the totals and
  // the time.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // mbps is in millions of bytes: 250000000 bytes in 2 seconds print 125.0.
  std::printf("requests=%zu failures=%zu requests_per_s=%.0f mbps=%.1f\n", requests.load(), failures.load(),
              static_cast<double>(requests.load()) / elapsed, static_cast<double>(bytes.load()) / elapsed / 1e6);
  return failures.load() == 0 ? 0 : 1;
}
