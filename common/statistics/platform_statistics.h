#pragma once
// The "platform" statistics collector: host uptime, free memory, CPU use with a running
// average over five samples, the current time, the process's thread count, and the IPv4
// address and traffic counters of every network interface.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/statistics/statistics_api.h"

namespace statistics {

struct NetworkInterfaceInfo {
  std::string name;
  std::string ip;       // dotted decimal; empty when the interface has no IPv4 address
  std::string netmask;  // dotted decimal; empty when the interface has no IPv4 address
  uint64_t rxBytes = 0;
  uint64_t rxPackets = 0;
  uint32_t rxErrors = 0;
  uint64_t txBytes = 0;
  uint64_t txPackets = 0;
  uint32_t txErrors = 0;
};

using NetworkInterfaces = std::map<std::string, NetworkInterfaceInfo>;

// Where the figures come from; tests point the paths at fixture files.
struct PlatformSources {
  std::string procStat = "/proc/stat";
  std::string procDir = "/proc";  // the process status is <procDir>/<pid>/status
  std::string netDev = "/proc/net/dev";
  bool interfaceAddresses = true;  // ask getifaddrs for the IPv4 addresses
};

// Busy share of the CPUs between two readings of /proc/stat, and the mean of the last
// five shares. The first reading gives 0 and 0 and records no sample; two readings with
// the same total give a sample of 0.
class CpuUsage {
 public:
  std::pair<float, float> read(const std::string& statPath);

 private:
  int64_t previousBusy = 0;
  int64_t previousTotal = 0;
  std::deque<float> samples;
};

// Seconds since the host booted (sysinfo).
int64_t getSystemUptime();
// Free main memory as sysinfo reports it (not multiplied by its memory unit).
uint64_t getFreeRam();
// The process-wide CPU reader: current sample and average.
std::pair<float, float> getCpuUsage(const std::string& statPath = "/proc/stat");
// Key and value pairs ("Threads" -> "12") of <procDir>/<pid>/status, white space
// trimmed; empty when the file can't be read.
void readProcessStatus(int pid, std::map<std::string, std::string>& fields, const std::string& procDir = "/proc");
// Counters of /proc/net/dev in any of its three layouts, added to the map.
void readNetworkCounters(const std::string& netDevPath, NetworkInterfaces& interfaces);
// IPv4 addresses from getifaddrs (when asked) and counters from netDevPath.
void getNetworkInterfaces(NetworkInterfaces& interfaces, const std::string& netDevPath = "/proc/net/dev",
                          bool withAddresses = true);

class PlatformStatistics {
 public:
  // Registers the collector "platform"; edgecast and chunkvault (property trees).
  explicit PlatformStatistics(std::shared_ptr<StatisticsApi> statistics, PlatformSources sources = {});
  // The same for feedtap (JsonCpp values: numbers as JSON numbers, flat "rx.bytes" keys).
  explicit PlatformStatistics(std::shared_ptr<JsonStatisticsApi> statistics, PlatformSources sources = {});
  // Removes the collector.
  ~PlatformStatistics();

  PlatformStatistics(const PlatformStatistics&) = delete;
  PlatformStatistics& operator=(const PlatformStatistics&) = delete;

  void collect(boost::property_tree::ptree& tree);
  void collect(Json::Value& tree);

 private:
  struct Figures {
    int64_t uptime = 0;
    uint64_t freeRam = 0;
    float cpuUsage = 0;
    float cpuUsageAverage = 0;
    int64_t currentTimestamp = 0;
    int32_t threadsCount = 0;
    NetworkInterfaces interfaces;
  };
  Figures gather();

  std::shared_ptr<StatisticsApi> statistics;
  std::shared_ptr<JsonStatisticsApi> jsonStatistics;
  PlatformSources sources;
};

}  // namespace statistics
