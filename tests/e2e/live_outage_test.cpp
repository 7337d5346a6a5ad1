// The only chunkvault stops for 10 s under a live feedtap source and starts again; feedtap
// sends again what it kept meanwhile. The live playlist held through the outage then goes
// on from the segment after the newest one it listed, so a player that played up to it finds
// its next segment instead of jumping over what the storage holds, and its media sequence
// never goes back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

// A live media playlist's window: its media sequence and how many segments it lists.
struct Window {
  long long first = -1;
  long long count = 0;
  long long last() const { return first + count - 1; }
  std::string text;
};

std::optional<Window> windowOf(const HttpAnswer& a) {
  static const std::regex tag(R"(#EXT-X-MEDIA-SEQUENCE:(\d+))");
  std::smatch m;
  if (a.status != 200 || !std::regex_search(a.body, m, tag)) return std::nullopt;
  Window w{std::stoll(m[1].str()), 0, a.body};
  std::istringstream lines(a.body);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#' && line != "\r") ++w.count;
  if (w.count == 0) return std::nullopt;
  return w;
}

TEST(LiveOutage, TheWindowAfterAnOutageGoesOnFromTheHeldOne) {
  if (!Road::programsBuilt()) GTEST_SKIP() << "the programs are not built";
  ASSERT_EQ(missingTools({"ffmpeg"}), "");
  TempDir dir;
  Road road(dir);
  ASSERT_TRUE(road.startVault()) << road.logs();
  ASSERT_TRUE(road.startEdge(R"([{"id":"cam1","segment_count":4}])", R"(,"live_hold_period":60)")) << road.logs();
  ASSERT_TRUE(road.startFeedtap("cam1", 1)) << road.logs();
  Process source(liveStreamCommand({road.udpTarget()}, 120), dir.file("encoder.log"));
  const std::string live = "/cam1/tracks-t0/index.m3u8";

  std::optional<Window> shown;  // the newest window answered so far
  std::vector<std::string> wentBack;
  auto poll = [&]() -> std::optional<Window> {
    std::optional<Window> w = windowOf(road.get(live));
    if (!w) return w;
    if (shown && (w->first < shown->first || w->last() < shown->last()))
      wentBack.push_back(std::to_string(w->first) + "-" + std::to_string(w->last()) + " after " +
                         std::to_string(shown->first) + "-" + std::to_string(shown->last()));
    if (!shown || w->last() >= shown->last()) shown = w;
    return w;
  };
  ASSERT_TRUE(waitUntil([&] { return poll() && shown->count >= 4; }, 60s)) << road.logs();

  ASSERT_TRUE(road.stopVault()) << road.vaultLog();
  const auto down = Clock::now();
  for (auto next = down; Clock::now() - down < 10s; next += 500ms) {
    std::this_thread::sleep_until(next);  // a player's pace
    poll();
  }
  ASSERT_TRUE(shown);
  const Window held = *shown;

  ASSERT_TRUE(road.restartVault()) << road.vaultLog();
  std::optional<Window> after;
  ASSERT_TRUE(waitUntil(
      [&] {
        after = poll();
        return after && after->last() > held.last();
      },
      60s, 200ms))
      << held.text << road.logs();
  // The first window that moved on lists the segment after the held one's newest.
  EXPECT_LE(after->first, held.last() + 1) << "held:\n" << held.text << "after:\n" << after->text;
  EXPECT_GE(after->first, held.first) << "held:\n" << held.text << "after:\n" << after->text;

  // Later windows slide on from there and never go back.
  const long long reached = after->last();
  EXPECT_TRUE(waitUntil([&] { return poll() && shown->last() >= reached + 3; }, 30s)) << road.logs();
  EXPECT_TRUE(wentBack.empty()) << wentBack.size() << " windows went back, the first: " << wentBack.front();
}

}  // namespace
