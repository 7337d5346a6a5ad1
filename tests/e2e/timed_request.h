// One HTTP request to an edge on a connection of its own, with how long its answer took:
// the tests of players held up (or not) by a storage that does not answer measure with it;
// and a player of a live playlist made of such requests (playLive).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "web/client.h"

namespace e2e {

struct Timed {
  int status = -1;  // -1: no answer (the reason is in `body`)
  std::string body;
  std::chrono::steady_clock::duration took{};
};

inline Timed timedRequest(int port, const std::string& method, const std::string& path) {
  web::ClientOptions options;
  options.connectTimeout = std::chrono::seconds(30);
  options.requestTimeout = std::chrono::seconds(60);
  options.maxIdleConnections = 0;
  Timed t;
  const auto start = std::chrono::steady_clock::now();
  try {
    web::Client client("127.0.0.1:" + std::to_string(port), web::Client::Scheme::Http, options);
    web::ClientResponse response = client.request(method, path);
    t.status = response.statusCode;
    t.body = std::move(response.body);
  } catch (const std::exception& e) {
    t.body = e.what();
  }
  t.took = std::chrono::steady_clock::now() - start;
  return t;
}

// What a player of a live playlist met (playLive).
struct LivePlay {
  int answers = 0;  // playlists asked for
  int failed = 0;   // of them not 200 or listing nothing (each also a test failure)
  int over = 0;     // of them answered after a player's time-out (10 s) or later
  std::chrono::steady_clock::duration slowest{};
  int segments = 0;        // newest segments fetched
  int segmentsFailed = 0;  // of them not 200 within the time-out
  std::chrono::milliseconds slowestSegment{};
  std::optional<int64_t> newest;  // the latest newest segment listed, as `newestOf` orders them
};

// A player of the live playlist `playlistPath` of the edge at `port` for `span`: it reloads the
// playlist every second and fetches the newest segment each answer lists (once each, under
// `segmentDir`) beside, as players do. `newestOf` reads an answer: what orders its newest
// segment (its start, its number) and that segment's URI; none when it lists none.
using NewestOf = std::function<std::optional<std::pair<int64_t, std::string>>(const std::string&)>;
inline LivePlay playLive(int port, const std::string& playlistPath, const std::string& segmentDir,
                         const NewestOf& newestOf, std::chrono::seconds span) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  constexpr auto kTimeOut = 10s;
  LivePlay play;
  std::mutex mutex;
  std::string newestUri;  // under mutex
  std::atomic<bool> done{false};
  std::atomic<int> segments{0}, segmentsFailed{0};
  std::atomic<int64_t> slowestSegmentMs{0};
  // Fetches the newest segment listed, each once.
  std::thread fetcher([&] {
    std::string fetched;
    while (!done) {
      std::string uri;
      {
        std::lock_guard<std::mutex> lock(mutex);
        uri = newestUri;
      }
      if (uri.empty() || uri == fetched) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      const Timed segment = timedRequest(port, "GET", segmentDir + uri);
      fetched = uri;
      ++segments;
      if (segment.status != 200 || segment.took >= kTimeOut) ++segmentsFailed;
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(segment.took).count();
      if (ms > slowestSegmentMs) slowestSegmentMs = ms;
    }
  });
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
    const auto asked = Clock::now();
    const Timed playlist = timedRequest(port, "GET", playlistPath);
    const auto listed = newestOf(playlist.body);
    ++play.answers;
    play.slowest = std::max(play.slowest, playlist.took);
    if (playlist.took >= kTimeOut) ++play.over;
    if (playlist.status != 200 || !listed) {
      ++play.failed;
      ADD_FAILURE() << "answered " << playlist.status << " after "
                    << std::chrono::duration<double>(playlist.took).count() << " s:\n"
                    << playlist.body;
    } else {
      play.newest = std::max(play.newest.value_or(listed->first), listed->first);
      std::lock_guard<std::mutex> lock(mutex);
      newestUri = listed->second;
    }
    std::this_thread::sleep_until(asked + 1s);  // a player's reload timer
  }
  done = true;
  fetcher.join();
  play.segments = segments;
  play.segmentsFailed = segmentsFailed;
  play.slowestSegment = std::chrono::milliseconds(slowestSegmentMs.load());
  return play;
}

}  // namespace e2e
