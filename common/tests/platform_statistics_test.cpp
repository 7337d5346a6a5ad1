/*
 * Feeds fixture and temporary files in the format of /proc to the readers of network counters,
 * process status and CPU usage, and then to the collector that combines them. The reader tests
 * pass file paths straight in, while the fixture class builds a small proc tree and hands its
 * paths to PlatformStatistics through PlatformSources. CPU figures come from the difference
 * between successive readings, so those tests rewrite one stat file between calls on the same
 * object. The collector is checked with both registry types, as a property tree and as JSON,
 * directly and through the registry's document.
 */
#include "common/statistics/platform_statistics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <json/value.h>

#include "common/statistics/statistics.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using boost::property_tree::ptree;
using statistics::NetworkInterfaces;

const fs::path kProc = fs::path(VEXA_SOURCE_DIR) / "common/tests/fixtures/proc";

using ::testsupport::TempDir;

// The stream is a temporary, so the text is flushed and the file closed at the end of the
// statement, before a reader opens it. Existing content is replaced.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Tests fill this by position: bytes, packets, errors, first received and then sent.
struct Counters {
  uint64_t rxBytes, rxPackets, rxErrors, txBytes, txPackets, txErrors;
};

// ASSERT_NE returns from this helper alone when the name is missing, which keeps the end iterator
// from being dereferenced; the calling test goes on. The address fields must stay empty because
// reading counters supplies no addresses.
void expectCounters(const NetworkInterfaces& interfaces, const std::string& name, Counters c) {
  auto it = interfaces.find(name);
  ASSERT_NE(it, interfaces.end()) << name;
  const auto& info = it->second;
  EXPECT_EQ(info.name, name);
  EXPECT_EQ(info.rxBytes, c.rxBytes) << name;
  EXPECT_EQ(info.rxPackets, c.rxPackets) << name;
  EXPECT_EQ(info.rxErrors, c.rxErrors) << name;
  EXPECT_EQ(info.txBytes, c.txBytes) << name;
  EXPECT_EQ(info.txPackets, c.txPackets) << name;
  EXPECT_EQ(info.txErrors, c.txErrors) << name;
  EXPECT_EQ(info.ip, "");
  EXPECT_EQ(info.netmask, "");
}

TEST(NetworkCounters, CurrentLayoutWithCompressedCounters) {
  NetworkInterfaces interfaces;
  statistics::readNetworkCounters((kProc / "net_dev_full").string(), interfaces);
  ASSERT_EQ(interfaces.size(), 4u);  // the line without ":" is skipped
  expectCounters(interfaces, "lo", {1234567, 100, 0, 1234567, 100, 0});
  // Both byte counts exceed 4294967295, so a counter narrowed to 32 bits would fail here.
  expectCounters(interfaces, "eth0", {98765432109ull, 654321, 3, 5432109876ull, 432109, 2});
  expectCounters(interfaces, "eth0.100", {5000, 50, 1, 6000, 60, 4});
  expectCounters(interfaces, "wlan0", {0, 0, 0, 0, 0, 0});
}

TEST(NetworkCounters, LayoutWithBytesButNoCompressedCounters) {
  NetworkInterfaces interfaces;
  statistics::readNetworkCounters((kProc / "net_dev_bytes").string(), interfaces);
  ASSERT_EQ(interfaces.size(), 2u);
  expectCounters(interfaces, "lo", {41000, 410, 0, 41000, 410, 0});
  expectCounters(interfaces, "eth0", {7000000, 9000, 5, 3000000, 8000, 6});
}

TEST(NetworkCounters, OldestLayoutHasNoByteCounts) {
  NetworkInterfaces interfaces;
  statistics::readNetworkCounters((kProc / "net_dev_packets").string(), interfaces);
  ASSERT_EQ(interfaces.size(), 2u);
  // Packets and errors must still land in their own fields when the byte columns are absent; bytes
  // stay 0.
  expectCounters(interfaces, "lo", {0, 410, 0, 0, 410, 0});
  expectCounters(interfaces, "eth0", {0, 9000, 5, 0, 8000, 6});
}

TEST(NetworkCounters, MissingFileAddsNothing) {
  NetworkInterfaces interfaces;
  statistics::readNetworkCounters("/nonexistent/net/dev", interfaces);
  EXPECT_TRUE(interfaces.empty());
}

TEST(NetworkInterfaces, AddressWithoutCountersKeepsZeroCounters) {
  NetworkInterfaces interfaces;
  // With no counter file to read, an entry can come from the address lookup alone.
  statistics::getNetworkInterfaces(interfaces, "/nonexistent/net/dev");
  auto lo = interfaces.find("lo");
  if (lo == interfaces.end()) GTEST_SKIP() << "no IPv4 loopback interface here";
  EXPECT_EQ(lo->second.ip, "127.0.0.1");
  EXPECT_EQ(lo->second.netmask, "255.0.0.0");
  EXPECT_EQ(lo->second.rxBytes, 0u);
  EXPECT_EQ(lo->second.txPackets, 0u);
}

TEST(ProcessStatus, KeyValuePairsTrimmed) {
  // The entry put in beforehand shows that the map is emptied before it is filled, not merged
  // into.
  std::map<std::string, std::string> fields{{"stale", "x"}};
  statistics::readProcessStatus(4242, fields, kProc.string());
  EXPECT_EQ(fields.count("stale"), 0u);
  EXPECT_EQ(fields["Name"], "feedtap");
  EXPECT_EQ(fields["Threads"], "17");
  // Only the ends of a value are trimmed: the inner space and the unit stay.
  EXPECT_EQ(fields["VmRSS"], "10240 kB");
  EXPECT_EQ(fields["State"], "S (sleeping)");
  EXPECT_EQ(fields.size(), 6u);

  // The map still holds six fields from the read above, and they must not survive a read that
  // yields nothing.
  statistics::readProcessStatus(4243, fields, kProc.string());
  EXPECT_TRUE(fields.empty());
}

// Busy time goes entirely into the user column. Steal is the same in every reading, so it cancels
// out in the differences. The cpu0 line must not be taken for the total.
std::string statLine(int64_t busy, int64_t idle) {
  // user nice system idle iowait irq softirq steal
  return "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 99\ncpu0 1 2 3 4 5 6 7\n";
}

TEST(CpuUsage, SamplesAndFiveSampleAverage) {
  TempDir dir;
  fs::path stat = dir.path() / "stat";
  statistics::CpuUsage cpu;
  // Busy and idle jiffies at each reading; sample n is the busy share since reading n-1.
  const std::vector<std::pair<int64_t, int64_t>> readings = {
      {100, 900}, {110, 990}, {130, 1070}, {130, 1170}, {190, 1210}, {200, 1300}, {250, 1350}};
  // For example, from the first reading to the second busy grows by 10 and idle by 90, giving 10 /
  // 100 = 10 %. From the fourth to the fifth they grow by 60 and 40, giving 60 %.
  const std::vector<float> samples = {10.0f, 20.0f, 0.0f, 60.0f, 10.0f, 50.0f};
  std::vector<std::pair<float, float>> results;
  for (auto [busy, idle] : readings) {
    writeFile(stat, statLine(busy, idle));
    results.push_back(cpu.read(stat.string()));
  }
  // The first reading has no predecessor to compare with, so it gives 0 and records no sample.
  EXPECT_EQ(results[0], std::make_pair(0.0f, 0.0f));
  for (size_t i = 1; i < results.size(); ++i) EXPECT_FLOAT_EQ(results[i].first, samples[i - 1]) << i;
  // The average divides by the samples held so far: one sample of 10 gives 10, not 10 / 5 = 2.
  EXPECT_FLOAT_EQ(results[1].second, 10.0f);
  EXPECT_FLOAT_EQ(results[5].second, (10.0f + 20.0f + 0.0f + 60.0f + 10.0f) / 5);
  // The seventh reading records the sixth sample; the average covers samples 2 to 6.
  EXPECT_FLOAT_EQ(results[6].second, (20.0f + 0.0f + 60.0f + 10.0f + 50.0f) / 5);
}

TEST(CpuUsage, UnchangedTotalsGiveZeroNotNan) {
  TempDir dir;
  fs::path stat = dir.path() / "stat";
  writeFile(stat, statLine(100, 900));
  statistics::CpuUsage cpu;
  cpu.read(stat.string());
  // Nothing moved between the two reads, so the share would be 0 / 0 without a special case.
  auto [sample, average] = cpu.read(stat.string());
  EXPECT_EQ(sample, 0.0f);
  EXPECT_EQ(average, 0.0f);
  EXPECT_FALSE(std::isnan(sample));
}

TEST(CpuUsage, UnreadableOrForeignFileGivesZero) {
  TempDir dir;
  statistics::CpuUsage cpu;
  EXPECT_EQ(cpu.read((dir.path() / "missing").string()), std::make_pair(0.0f, 0.0f));
  writeFile(dir.path() / "intr", "intr 1 2 3 4 5 6 7\n");
  EXPECT_EQ(cpu.read((dir.path() / "intr").string()), std::make_pair(0.0f, 0.0f));
  // A short line counts the missing numbers as 0.
  writeFile(dir.path() / "short", "cpu 10 0 0 10\n");
  // This reading only sets the baseline. The next one adds 10 busy and 20 idle, hence 10 / 30.
  cpu.read((dir.path() / "short").string());
  writeFile(dir.path() / "short", "cpu 20 0 0 30\n");
  EXPECT_FLOAT_EQ(cpu.read((dir.path() / "short").string()).first, 100.0f * 10 / 30);
}

// A registry whose thread has made its first collection and sleeps for an hour, so that
// only the test's own calls reach the collector.
template <typename Registry>
std::shared_ptr<Registry> quietRegistry() {
  auto registry = std::make_shared<Registry>(std::chrono::hours(1));
  // Polls for up to about 30 s (3000 times 10 ms) until the first document appears. If none does,
  // the registry is returned all the same.
  for (int i = 0; i < 3000; ++i) {
    std::string document;
    registry->getStatistics([&](bool, std::stringstream& s) { document = s.str(); });
    if (!document.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return registry;
}

// A fake /proc for the whole collector: this process's status and a /proc/net/dev.
class PlatformCollector : public ::testing::Test {
 protected:
  // The status file sits under this process's own pid, where the collector looks for it. Address
  // lookup is switched off so that the host's real interfaces do not mix with those of the
  // fixture. Tests may change sources or rewrite the files before they build a collector.
  void SetUp() override {
    fs::create_directories(dir.path() / std::to_string(::getpid()));
    fs::copy_file(kProc / "4242/status", dir.path() / std::to_string(::getpid()) / "status");
    sources.procDir = dir.path().string();
    sources.procStat = (dir.path() / "stat").string();
    sources.netDev = (kProc / "net_dev_full").string();
    sources.interfaceAddresses = false;
    writeFile(sources.procStat, statLine(100, 900));
  }
  TempDir dir;
  statistics::PlatformSources sources;
};

TEST_F(PlatformCollector, PropertyTreeMembersInOrderWithNestedDottedInterface) {
  auto registry = quietRegistry<statistics::Statistics>();
  statistics::PlatformStatistics platform(registry, sources);
  ptree first;
  // This first collection is the CPU baseline, which is why both figures are 0.
  platform.collect(first);
  EXPECT_EQ(first.get<std::string>("cpu_usage"), "0");
  EXPECT_EQ(first.get<std::string>("cpu_usage_average"), "0");

  writeFile(sources.procStat, statLine(110, 920));  // one third busy
  ptree tree;
  platform.collect(tree);
  std::vector<std::string> keys;
  for (const auto& [key, value] : tree) keys.push_back(key);
  // Comparing the whole list checks the order and also that no other member is present.
  EXPECT_EQ(keys, (std::vector<std::string>{"uptime", "app_memory", "cpu_usage", "cpu_usage_average",
                                            "current_timestamp", "threads_count", "interfaces"}));
  EXPECT_EQ(tree.get<std::string>("cpu_usage"), "33.3333321");  // nine significant digits
  EXPECT_EQ(tree.get<std::string>("threads_count"), "17");
  EXPECT_NEAR(tree.get<double>("current_timestamp"), static_cast<double>(std::time(nullptr)), 5);
  EXPECT_EQ(tree.get<std::string>("interfaces.eth0.rx.bytes"), "98765432109");
  EXPECT_EQ(tree.get<std::string>("interfaces.eth0.tx.errors"), "2");
  EXPECT_EQ(tree.get<std::string>("interfaces.eth0.ip"), "");
  // The path is split at its dots, so this finds a child "100" beneath eth0, next to eth0's own rx
  // and tx.
  EXPECT_EQ(tree.get<std::string>("interfaces.eth0.100.tx.packets"), "60");
  EXPECT_EQ(tree.get<std::string>("interfaces.wlan0.rx.packets"), "0");

  // Registered as "platform" in the registry's document.
  ASSERT_TRUE(registry->collect());
  // The registry's thread is asleep, so the document changes only through the explicit collect
  // above.
  std::string document;
  registry->getStatistics([&](bool, std::stringstream& s) { document = s.str(); });
  EXPECT_NE(document.find("\"platform\": {"), std::string::npos);
}

TEST_F(PlatformCollector, MissingThreadsLineAndNoInterfaces) {
  writeFile(dir.path() / std::to_string(::getpid()) / "status", "Name:\tx\n");
  sources.netDev = "/nonexistent";
  auto registry = quietRegistry<statistics::Statistics>();
  statistics::PlatformStatistics platform(registry, sources);
  ptree tree;
  platform.collect(tree);
  EXPECT_EQ(tree.get<std::string>("threads_count"), "0");
  // With no interfaces the member is left out, not written empty.
  EXPECT_EQ(tree.count("interfaces"), 0u);
}

TEST_F(PlatformCollector, JsonMembersAreNumbersWithFlatCounterKeys) {
  auto registry = quietRegistry<statistics::JsonStatistics>();
  {
    // The inner scope ends the collector's life while the registry lives on, which the last checks
    // rely on.
    statistics::PlatformStatistics platform(registry, sources);
    Json::Value tree;
    platform.collect(tree);
    EXPECT_TRUE(tree["uptime"].isIntegral());
    EXPECT_TRUE(tree["app_memory"].isIntegral());
    EXPECT_TRUE(tree["cpu_usage"].isDouble());
    EXPECT_EQ(tree["threads_count"].asInt(), 17);
    const Json::Value& eth0 = tree["interfaces"]["eth0"];
    // Json::Value does not split keys at dots, so "rx.bytes" is one flat member, and "eth0.100"
    // below is an interface of its own, not a child of eth0.
    EXPECT_EQ(eth0["rx.bytes"].asUInt64(), 98765432109ull);
    EXPECT_EQ(eth0["tx.packets"].asUInt64(), 432109u);
    EXPECT_EQ(eth0["ip"].asString(), "");
    EXPECT_FALSE(eth0.isMember("rx"));
    EXPECT_EQ(tree["interfaces"]["eth0.100"]["tx.errors"].asUInt64(), 4u);
    ASSERT_TRUE(registry->collect());
    std::string document;
    registry->getStatistics([&](bool, std::stringstream& s) { document = s.str(); });
    // Finding the member here gives its absence after the scope a meaning: it was registered and
    // then removed.
    EXPECT_NE(document.find("\"platform\" : "), std::string::npos);
  }
  ASSERT_TRUE(registry->collect());  // the collector went with its object
  std::string document;
  registry->getStatistics([&](bool, std::stringstream& s) { document = s.str(); });
  EXPECT_EQ(document.find("platform"), std::string::npos);
}

}  // namespace
