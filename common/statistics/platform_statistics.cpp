/*
 * Samples the host and this process through sysinfo, getifaddrs and text files laid out like
 * /proc, and hands the figures to a statistics API. Constructing PlatformStatistics registers a
 * callback; when it runs, collect has gather take a new set of figures and then only writes them
 * out, as a property tree or as JSON. A source that can't be read leaves zeros or missing entries
 * instead of failing the collection. CPU use depends on earlier calls: it is the change since the
 * previous reading, which one mutex-guarded reader keeps for the whole process.
 */
#include "common/statistics/platform_statistics.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/value.h>

namespace statistics {

namespace {

constexpr const char* kCollectorName = "platform";
constexpr size_t kCpuSamples = 5;

// Empty for a null or non-IPv4 address, so the caller can pass an interface's netmask without
// checking it first.
std::string addressText(const struct sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const struct sockaddr_in*>(address);
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) return {};
  return text;
}

// Unsigned decimal numbers separated by white space, up to the first other text.
std::vector<uint64_t> readNumbers(const std::string& text) {
  std::vector<uint64_t> numbers;
  // The terminating null of c_str is neither blank nor digit, so it ends both loops without a
  // length check.
  const char* p = text.c_str();
  while (true) {
    while (*p == ' ' || *p == '\t') ++p;
    // Requiring a digit here makes strtoull consume at least one character, so the loop advances,
    // and keeps out a '-', which strtoull would accept and wrap around.
    if (*p < '0' || *p > '9') break;
    char* end = nullptr;
    numbers.push_back(std::strtoull(p, &end, 10));
    p = end;
  }
  return numbers;
}

}  // namespace

std::pair<float, float> CpuUsage::read(const std::string& statPath) {
  std::ifstream in(statPath);
  if (!in) return {0.0f, 0.0f};
  std::string word;
  // The first line of /proc/stat sums all CPUs. Another first word returns before the stored
  // totals change, so the next good reading still has its baseline.
  if (!(in >> word) || word != "cpu") return {0.0f, 0.0f};
  std::string rest;
  std::getline(in, rest);
  std::istringstream fields(rest);
  int64_t values[7] = {};  // user nice system idle iowait irq softirq; missing ones count 0
  for (auto& value : values) {
    if (!(fields >> value)) break;
  }
  // Idle, iowait, irq and softirq count in the total but not as busy. If busy goes from 100 to 150
  // while total goes from 1000 to 1200, the sample is 50 * 100 / 200 = 25 percent.
  int64_t busy = values[0] + values[1] + values[2];
  int64_t total = busy + values[3] + values[4] + values[5] + values[6];
  int64_t oldBusy = previousBusy;
  int64_t oldTotal = previousTotal;
  // Stored before the first-reading return below, or a second reading would have nothing to
  // compare with.
  previousBusy = busy;
  previousTotal = total;
  if (oldTotal == 0) return {0.0f, 0.0f};

  // Equal totals (no time counted between two readings) give 0, not a division by zero.
  float sample = total == oldTotal ? 0.0f
                                   : static_cast<float>(busy - oldBusy) * 100.0f / static_cast<float>(total - oldTotal);
  samples.push_back(sample);
  if (samples.size() > kCpuSamples) samples.pop_front();
  // Divided by the samples held so far, not by five: after samples of 20 and 40 the average is 30.
  float sum = 0.0f;
  for (float s : samples) sum += s;
  return {sample, sum / static_cast<float>(samples.size())};
}

int64_t getSystemUptime() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return info.uptime;
}

uint64_t getFreeRam() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return info.freeram;
}

std::pair<float, float> getCpuUsage(const std::string& statPath) {
  // All callers share this baseline, so a sample covers the time since the last call from anywhere
  // in the process. Keep to one statPath, as totals of different files can't be compared.
  static std::mutex mutex;
  static CpuUsage reader;
  std::lock_guard<std::mutex> lock(mutex);
  return reader.read(statPath);
}

void readProcessStatus(int pid, std::map<std::string, std::string>& fields, const std::string& procDir) {
  fields.clear();
  std::ifstream in(procDir + "/" + std::to_string(pid) + "/status");
  if (!in) return;
  for (std::string line; std::getline(in, line);) {
    // Split at the first colon only, so a value may contain further colons.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    fields[boost::algorithm::trim_copy(line.substr(0, colon))] = boost::algorithm::trim_copy(line.substr(colon + 1));
  }
}

void readNetworkCounters(const std::string& netDevPath, NetworkInterfaces& interfaces) {
  std::ifstream in(netDevPath);
  if (!in) return;
  std::string header;
  std::getline(in, header);
  // The second of the two header lines names the columns; it replaces the first and decides the
  // layout.
  std::getline(in, header);
  // The layout of the counters after the ":" changed twice: the oldest has no byte
  // counts, the middle one no compressed and multicast counts.
  enum { kPacketsOnly, kWithBytes, kFull } format =
      header.find("compressed") != std::string::npos ? kFull
      : header.find("bytes") != std::string::npos    ? kWithBytes
                                                     : kPacketsOnly;
  // Index of rx bytes, rx packets, rx errors, tx bytes, tx packets, tx errors in the
  // numbers of a line; -1 when the layout lacks it.
  static constexpr int kFields[3][6] = {
      {-1, 0, 1, -1, 5, 6},
      {0, 1, 2, 6, 7, 8},
      {0, 1, 2, 8, 9, 10},
  };
  const int* index = kFields[format];

  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = boost::algorithm::trim_left_copy(line.substr(0, colon));
    std::vector<uint64_t> numbers = readNumbers(line.substr(colon + 1));
    // Gives 0 for a column the layout lacks or the line is too short to hold. In the full layout,
    // field(3) takes index 8, so "1000 10 0 0 0 0 0 0 2000 20 1" yields 2000 sent bytes.
    auto field = [&](int i) -> uint64_t {
      int at = index[i];
      return at >= 0 && static_cast<size_t>(at) < numbers.size() ? numbers[at] : 0;
    };
    // Finds the entry the address pass made, keeping its ip and netmask, or creates one for an
    // interface without an IPv4 address.
    NetworkInterfaceInfo& info = interfaces[name];
    info.name = name;
    info.rxBytes = field(0);
    info.rxPackets = field(1);
    info.rxErrors = static_cast<uint32_t>(field(2));
    info.txBytes = field(3);
    info.txPackets = field(4);
    info.txErrors = static_cast<uint32_t>(field(5));
  }
}

void getNetworkInterfaces(NetworkInterfaces& interfaces, const std::string& netDevPath, bool withAddresses) {
  struct ifaddrs* list = nullptr;
  if (withAddresses && ::getifaddrs(&list) == 0) {
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // getifaddrs lists an interface once per address and family, and ifa_addr may be null.
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
      NetworkInterfaceInfo info;
      info.name = entry->ifa_name;
      info.ip = addressText(entry->ifa_addr);
      info.netmask = addressText(entry->ifa_netmask);
      interfaces[info.name] = info;  // with several addresses the last one listed stays
    }
    ::freeifaddrs(list);
  }
  // Must come after the address pass, which assigns whole entries and would reset the counters to
  // 0.
  readNetworkCounters(netDevPath, interfaces);
}

PlatformStatistics::PlatformStatistics(std::shared_ptr<StatisticsApi> statistics, PlatformSources sources)
    : statistics(std::move(statistics)), sources(std::move(sources)) {
  // The callback holds a bare this, so the object must stay at one address and unregister before
  // it goes. The this-> is needed because the parameter of the same name has been moved from.
  this->statistics->addCollector(kCollectorName, [this](boost::property_tree::ptree& tree) { collect(tree); });
}

PlatformStatistics::PlatformStatistics(std::shared_ptr<JsonStatisticsApi> statistics, PlatformSources sources)
    : jsonStatistics(std::move(statistics)), sources(std::move(sources)) {
  jsonStatistics->addCollector(kCollectorName, [this](Json::Value& tree) { collect(tree); });
}

PlatformStatistics::~PlatformStatistics() {
  // Each constructor sets one of the two pointers; the other stays null.
  if (statistics) statistics->removeCollector(kCollectorName);
  if (jsonStatistics) jsonStatistics->removeCollector(kCollectorName);
}

PlatformStatistics::Figures PlatformStatistics::gather() {
  Figures figures;
  figures.uptime = getSystemUptime();
  figures.freeRam = getFreeRam();
  std::tie(figures.cpuUsage, figures.cpuUsageAverage) = getCpuUsage(sources.procStat);
  figures.currentTimestamp = std::time(nullptr);
  std::map<std::string, std::string> status;
  readProcessStatus(::getpid(), status, sources.procDir);
  auto threads = status.find("Threads");
  // Without a "Threads" line, or with an unreadable status file, the count stays 0.
  if (threads != status.end()) figures.threadsCount = static_cast<int32_t>(std::strtol(threads->second.c_str(), nullptr, 10));
  getNetworkInterfaces(figures.interfaces, sources.netDev, sources.interfaceAddresses);
  return figures;
}

void PlatformStatistics::collect(boost::property_tree::ptree& tree) {
  Figures figures = gather();
  tree.put("uptime", figures.uptime);
  tree.put("app_memory", figures.freeRam);
  tree.put("cpu_usage", figures.cpuUsage);
  tree.put("cpu_usage_average", figures.cpuUsageAverage);
  tree.put("current_timestamp", figures.currentTimestamp);
  tree.put("threads_count", figures.threadsCount);
  for (const auto& [name, info] : figures.interfaces) {
    boost::property_tree::ptree entry;
    entry.put("ip", info.ip);
    entry.put("netmask", info.netmask);
    // A dot in a property tree path opens a level, so this becomes "bytes" inside "rx".
    entry.put("rx.bytes", info.rxBytes);
    entry.put("rx.packets", info.rxPackets);
    entry.put("rx.errors", info.rxErrors);
    entry.put("tx.bytes", info.txBytes);
    entry.put("tx.packets", info.txPackets);
    entry.put("tx.errors", info.txErrors);
    tree.add_child("interfaces." + name, entry);  // "eth0.100" nests under "eth0"
  }
}

void PlatformStatistics::collect(Json::Value& tree) {
  Figures figures = gather();
  tree["uptime"] = static_cast<Json::Int64>(figures.uptime);
  tree["app_memory"] = static_cast<Json::UInt64>(figures.freeRam);
  tree["cpu_usage"] = figures.cpuUsage;
  tree["cpu_usage_average"] = figures.cpuUsageAverage;
  tree["current_timestamp"] = static_cast<Json::Int64>(figures.currentTimestamp);
  tree["threads_count"] = figures.threadsCount;
  for (const auto& [name, info] : figures.interfaces) {
    // JsonCpp takes the name as one key, dots included, so "eth0.100" stays a single member. With
    // no interfaces, "interfaces" is never created.
    Json::Value& entry = tree["interfaces"][name];
    entry["ip"] = info.ip;
    entry["netmask"] = info.netmask;
    entry["rx.bytes"] = static_cast<Json::UInt64>(info.rxBytes);
    entry["rx.packets"] = static_cast<Json::UInt64>(info.rxPackets);
    entry["rx.errors"] = static_cast<Json::UInt64>(info.rxErrors);
    entry["tx.bytes"] = static_cast<Json::UInt64>(info.txBytes);
    entry["tx.packets"] = static_cast<Json::UInt64>(info.txPackets);
    entry["tx.errors"] = static_cast<Json::UInt64>(info.txErrors);
  }
}

}  // namespace statistics
