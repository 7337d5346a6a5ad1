#pragma once
// Two chunkvaults A and B, each fed by a feedtap of its own from one epoch-locked MPEG-TS
// source (the same encode sent to two UDP ports: PCR and PTS count UTC seconds * 90000
// modulo 2^33), and two edgecasts E1 and E2 that both list [A, B] as their storages
// (two_storage_roads.h). The resource "live" is AES-128 encrypted with the layouts' key
// server (two_storage_roads.h). SAMPLE-AES has no form here: edgecast writes it for
// fMP4 only, and a feedtap pushes the raw transport stream, which has no fMP4 playlist.
//
// Each feedtap gets the source through a relay in the test process, which can drop it for a
// while (input lost on that path: relayA, relay for B); B's joins the source a few segments
// after A's, as a feedtap restarted or deployed after the source started does.
//
//   e2e::TwoStorages two;
//   ASSERT_TRUE(two.start());
//   ... two.e1Port(), two.e2Port(), two.roadA.killVault(), two.restartE2(), two.relay.setDropping(true),
//       two.relayA.setDropping(true), two.restartSource(4s) ...

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/two_storage_roads.h"
#include "tests/support/udp_relay.h"

namespace e2e {

class TwoStorages : public TwoStorageRoads {
 public:
  static constexpr int kTargetDuration = 2;  // seconds; the source has a key frame every second
  static constexpr int kSegmentCount = 6;

  TwoStorages() : relay(0, [this](const unsigned char* data, size_t size) { clock_.see(data, size); }) {}

  // Everything started, in order: the chunkvaults, A's feedtap, the source (its PCR checked
  // against the wall clock as it arrives at the relay), both edgecasts (each lists a few of
  // A's segments), and B's feedtap (B lists the resource).
  ::testing::AssertionResult start() {
    using namespace std::chrono_literals;
    if (!startVaults()) return failed("a chunkvault did not start");
    if (relay.port() == 0 || relayA.port() == 0) return failed("a relay has no port");
    if (!roadA.startFeedtap("live", kTargetDuration)) return failed("A's feedtap did not start");
    relayA.forwardTo(roadA.udpPort);
    startSource();
    if (!waitUntil([&] { return pcrLead().has_value(); }, 15s)) return failed("no PCR from the source");
    // Behind by ffmpeg's start-up: a second or two, three on a loaded machine.
    if (std::abs(*pcrLead()) > 3 * 90000)
      return failed("the source's PCR is " + std::to_string(*pcrLead() / 90000.0) + " s off the wall clock");

    if (!startEdges(resources())) return failed("an edgecast did not start");
    HttpAnswer a;
    if (!bothEdgesList(kLive, 3, a))
      return failed("the live playlist lists no three segments: " + std::to_string(a.status) + " " + a.body);
    if (!roadB.startFeedtap("live", kTargetDuration)) return failed("B's feedtap did not start");
    relay.forwardTo(roadB.udpPort);
    if (!waitUntil([&] { return roadB.listed("live"); }, 30s)) return failed("B does not list the resource");
    bListed_ = std::chrono::steady_clock::now();
    return ::testing::AssertionSuccess();
  }

  // When B's first segment, which starts where its feedtap joined in the middle of a cell of
  // the grid (shorter than A's segment of that number), has left the live window: from then
  // on B lists whole segments only.
  std::chrono::steady_clock::time_point bWindowWhole() const {
    return bListed_ + std::chrono::seconds((kSegmentCount + 3) * kTargetDuration);
  }

  // The next moment of the wall clock at which the source's time stands `into` seconds (modulo
  // the target duration) into a cell of the grid of the target duration (its PCR runs
  // pcrLead() off the wall clock).
  std::chrono::system_clock::time_point nextInCell(double into) { return clock_.nextInCell(into); }

  // Stops the source and starts it again `gap` later. Its program clock, locked to UTC, goes
  // on with the wall clock: both ingests store a hole of `gap` within one source session,
  // which no storage can fill (the segment after it begins a discontinuity).
  void restartSource(std::chrono::milliseconds gap) {
    source.reset();
    std::this_thread::sleep_for(gap);  // the hole itself, not a wait for readiness
    startSource();
  }

  // The first PCR's distance to the wall clock (90 kHz ticks), once one arrived.
  std::optional<int64_t> pcrLead() { return clock_.lead(); }

  // The ends of the services' logs (a run's full logs are long).
  std::string logs() const override { return roadLogs("feedtap", source ? source->log() : std::string()); }

  static inline const std::string kLive = "/live/tracks-t0/index.m3u8";

 private:
  std::string resources() const { return encryptedLive(kSegmentCount); }
  void startSource() {
    source = std::make_unique<Process>(
        liveStreamCommand({"udp://127.0.0.1:" + std::to_string(relayA.port()) + "?pkt_size=1316",
                           "udp://127.0.0.1:" + std::to_string(relay.port()) + "?pkt_size=1316"},
                          3600, epochLockedOptions()),
        dirSource.file("source.log"));
  }
  ::testing::AssertionResult failed(const std::string& what) const {
    return ::testing::AssertionFailure() << what << "\n" << logs();
  }

  SourceClock clock_{kTargetDuration};
  std::chrono::steady_clock::time_point bListed_;

 public:
  // The relays on B's path and on A's; the source, stopped before the relays go.
  UdpRelay relay;
  UdpRelay relayA{0};
  std::unique_ptr<Process> source;
};

}  // namespace e2e
