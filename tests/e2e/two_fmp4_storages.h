#pragma once
// The fMP4 counterpart of two_storages.h: chunkvaults A and B and edgecasts E1 and E2 that
// both list [A, B] (two_storage_roads.h), fed from one live encoder's fMP4 HLS of video and
// audio (ffmpeg, fmp4EncoderCommand) by two fmp4push given the same origin, one pushing into
// A and one into B, with the subtitle track. Both number by the grid of the encoder's target
// duration and stamp the same times, so A and B hold the same segments under the same numbers
// whenever each pusher started: B's starts once the edges list a few of A's segments, as a
// pusher deployed after the encoder started does. The resource "live" is AES-128 encrypted as
// in two_storages.h.
//
//   e2e::TwoFmp4Storages two;
//   ASSERT_TRUE(two.start());
//   ... two.e1Port(), two.e2Port(), two.roadA.killVault(), two.restartE2() ...

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/two_storage_roads.h"

namespace e2e {

class TwoFmp4Storages : public TwoStorageRoads {
 public:
  static constexpr int kSegmentCount = 6;
  static constexpr int kSourceSeconds = 3600;  // the encoder outlasts the test

  // The encoder, A's pusher, both edgecasts (each lists a few of A's segments), and B's pusher
  // (B lists the resource).
  ::testing::AssertionResult start() {
    using namespace std::chrono_literals;
    const std::string program = programPath("fmp4push");
    if (program.empty()) return failed("fmp4push is not built");
    if (!startVaults()) return failed("a chunkvault did not start");
    const std::vector<std::string> encoderCommand = fmp4EncoderCommand(dirSource, kSourceSeconds);
    // Before the encoder starts: its decode time 0 is not ahead of the origin.
    origin_ = std::to_string(std::time(nullptr));
    pusherA = startPusher(roadA, dirA);
    encoder = std::make_unique<Process>(encoderCommand, dirSource.file("encoder.log"));
    if (!startEdges(encryptedLive(kSegmentCount)))
      return failed("an edgecast did not start");
    HttpAnswer a;
    if (!bothEdgesList(kVideo, 3, a))
      return failed("the live video playlist lists no three segments: " + std::to_string(a.status) + " " + a.body);
    pusherB = startPusher(roadB, dirB);
    if (!waitUntil([&] { return roadB.listed("live"); }, 30s)) return failed("B does not list the resource");
    return ::testing::AssertionSuccess();
  }

  // The ends of the services' logs (a run's full logs are long).
  std::string logs() const override {
    std::string source;
    if (pusherA) source += "--- fmp4push into A\n" + pusherA->log();
    if (pusherB) source += "--- fmp4push into B\n" + pusherB->log();
    if (encoder) source += "--- the encoder\n" + encoder->log();
    return roadLogs("fmp4push", source);
  }

  static inline const std::string kMaster = "/live/index.fmp4.m3u8";
  static inline const std::string kVideo = "/live/tracks-v1/index.fmp4.m3u8";
  static inline const std::string kAudio = "/live/tracks-a2/index.fmp4.m3u8";

 private:
  std::unique_ptr<Process> startPusher(Road& road, TempDir& dir) {
    std::vector<std::string> command = fmp4pushCommand(programPath("fmp4push"), dirSource, road.pushPort, "live");
    command.push_back("--origin");
    command.push_back(origin_);
    return std::make_unique<Process>(command, dir.file("fmp4push.log"));
  }
  ::testing::AssertionResult failed(const std::string& what) const {
    return ::testing::AssertionFailure() << what << "\n" << logs();
  }

  std::string origin_;

 public:
  // The pushers, then the encoder they follow, stopped before the roads go.
  std::unique_ptr<Process> encoder, pusherA, pusherB;
};

}  // namespace e2e
