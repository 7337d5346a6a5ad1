#pragma once
// What the layouts of two storages have in common: two chunkvaults A and B and two
// edgecasts E1 (on A's road) and E2 that both list [A, B] as their storages, the road of
// operators who run two of everything behind a balancer. Each layout feeds A and B its own
// way from one source (two_storages.h: MPEG-TS through two feedtaps; two_fmp4_storages.h:
// fMP4 HLS through two fmp4push). Both encrypt the resource "live" with AES-128, a key per
// kKeyRotation media sequences from a key server inside the test (any key index: edgecast
// loads it as hex from /keys/live/<index>.key, players fetch its bytes from
// /play/live/<index>.key).
//
//   class MyLayout : public e2e::TwoStorageRoads { ... startVaults() ... startEdges(resources) ... };

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>

#include "edgecast/tests/fake_key_server.h"
#include "tests/e2e/road.h"
#include "tests/support/delaying_proxy.h"

namespace e2e {

// Where an epoch-locked source's program clock stands against the wall clock, learnt from
// the first PCR a relay forwards (see() as the relay's tap), and the cells of a grid of
// `targetDuration` seconds on it.
class SourceClock {
 public:
  explicit SourceClock(int targetDuration) : targetDuration_(targetDuration) {}
  void see(const unsigned char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lead_) return;
    if (auto pcr = firstPcr(data, size)) lead_ = programClockDistance(*pcr, wallClockTicks());
  }
  // The first PCR's distance to the wall clock (90 kHz ticks), once one arrived.
  std::optional<int64_t> lead() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lead_;
  }
  // The next moment of the wall clock at which the source's time stands `into` seconds
  // (modulo the target duration) into a cell of the grid.
  std::chrono::system_clock::time_point nextInCell(double into) {
    using namespace std::chrono;
    const double lead = static_cast<double>(this->lead().value_or(0)) / 90000.0;
    const double now = duration<double>(system_clock::now().time_since_epoch()).count();
    double at = std::floor((now + lead) / targetDuration_) * targetDuration_ + into - lead;
    while (at <= now) at += targetDuration_;
    return system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(at)));
  }

 private:
  const int targetDuration_;
  std::mutex mutex_;
  std::optional<int64_t> lead_;
};

class TwoStorageRoads {
 public:
  static constexpr int kKeyRotation = 3;  // media sequences per AES-128 key

  // The key of index `index`: 16 decimal digits, as bytes.
  static std::string keyOf(uint64_t index) {
    char key[17];
    std::snprintf(key, sizeof key, "%016llu", static_cast<unsigned long long>(index % 10000000000000000ULL));
    return std::string(key, 16);
  }
  static std::string hexOf(const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    return hex;
  }

  TwoStorageRoads() {
    keys.setFallback([](const std::string& path) -> std::optional<edgecast::testsupport::FakeKeyServer::Answer> {
      static const std::regex named(R"(^/(keys|play)/live/([0-9]+)\.key$)");
      std::smatch m;
      if (!std::regex_match(path, m, named)) return std::nullopt;
      const std::string key = keyOf(std::stoull(m[2].str()));
      if (m[1] == "keys") return edgecast::testsupport::FakeKeyServer::Answer{200, hexOf(key) + "\n", {}};
      // Players in a browser fetch it from the page's origin.
      return edgecast::testsupport::FakeKeyServer::Answer{200, key, {{"Access-Control-Allow-Origin", "*"}}};
    });
  }
  virtual ~TwoStorageRoads() = default;
  // The ends of the logs of every program of the layout.
  virtual std::string logs() const = 0;

  // E2 stopped (SIGTERM) and started again on its port.
  bool restartE2() { return roadE2.stopEdge() && roadE2.restartEdge(); }

  int e1Port() const { return roadA.edgeHttp; }
  int e2Port() const { return roadE2.edgeHttp; }

  edgecast::testsupport::FakeKeyServer keys;
  TempDir dirA{"vexa-two-a"}, dirB{"vexa-two-b"}, dirE2{"vexa-two-e2"}, dirSource{"vexa-two-source"};
  // roadA: chunkvault A, what feeds it and E1; roadB: chunkvault B and what feeds it; roadE2: E2.
  Road roadA{dirA}, roadB{dirB}, roadE2{dirE2};
  // Set before the edges start: the edges reach B through a proxy that can answer late (a
  // slow storage, setDelay), made once B runs.
  bool bBehindProxy = false;
  std::unique_ptr<testsupport::DelayingProxy> bProxy;

 protected:
  // edgecast's resource list: "live", AES-128 encrypted with a key per kKeyRotation media
  // sequences, `segmentCount` segments listed.
  std::string encryptedLive(int segmentCount) const {
    return R"([{"id":"live","segment_count":)" + std::to_string(segmentCount) + R"(,"encrypt":true,"key_rotation":)" +
           std::to_string(kKeyRotation) + R"(,"encrypt_key_server":")" + keys.urlTemplate() +
           R"(","decrypt_key_server":"http://)" + keys.hostPort() + R"(/play/${id}/${sequence}.key"}])";
  }
  bool startVaults() { return roadA.startVault() && roadB.startVault(); }
  // E1 and E2, both reading [A, B], with edgecast's resource list `resources`.
  bool startEdges(const std::string& resources) {
    if (bBehindProxy && !bProxy) bProxy = std::make_unique<testsupport::DelayingProxy>(roadB.vaultHttp);
    if (bProxy && bProxy->port() == 0) return false;
    roadA.edgeStorages = roadE2.edgeStorages = {roadA.vaultHttp, bProxy ? bProxy->port() : roadB.vaultHttp};
    return roadA.startEdge(resources) && roadE2.startEdge(resources);
  }
  // Whether both edges list at least `count` segments in the live playlist `path`; the last
  // answer in `last`.
  bool bothEdgesList(const std::string& path, size_t count, HttpAnswer& last) {
    using namespace std::chrono_literals;
    for (Road* edge : {&roadA, &roadE2}) {
      if (!waitUntil([&] { return (last = edge->get(path)).status == 200 && countOf(last.body, "#EXTINF") >= count; },
                     60s, 500ms))
        return false;
    }
    return true;
  }
  // The ends of the roads' logs (a run's full logs are long), and of the source's log.
  std::string roadLogs(const std::string& feeds, const std::string& sourceLog) const {
    auto end = [](const std::string& text) { return text.size() > 60000 ? text.substr(text.size() - 60000) : text; };
    return "=== A, its " + feeds + " and E1\n" + end(roadA.logs()) + "=== B and its " + feeds + "\n" +
           end(roadB.logs()) + "=== E2\n" + end(roadE2.logs()) + "=== the source\n" + end(sourceLog);
  }
};

}  // namespace e2e
