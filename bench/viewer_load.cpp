// Simulated live HLS viewers for bench/edgecast_viewers.sh: N viewers, each on its own
// keep-alive connection, ask for the media playlist once per target duration and for every
// segment that is new in it, one request at a time, as a player at the live edge does.
//
//   viewer_load --port 8081 --playlist /cam1/tracks-t0/index.m3u8 --viewers 1000
//               --seconds 60 --target-duration 2 [--snapshot] [--threads 2]
//
// Live mode follows the playlist's media sequence. With --snapshot the playlist is a fixed
// copy (a static file server): the viewer lets one new segment "appear" per target
// duration and takes the snapshot's segments in turn, so it asks for the same bytes at the
// same pace as a live viewer.
//
// Viewers start spread over the first target duration; the first one (warm-up) is not
// measured. A viewer is behind when, at a playlist refresh, more than two listed segments
// wait to be fetched (its player would have run out of buffer).
//
// Prints one line: mbps seg_p50_ms seg_p99_ms playlist_p50_ms playlist_p99_ms behind
// segments playlists errors pause_ms. pause_ms is the longest time one of the tool's own
// loops went without looking at its viewers (after the warm-up): when the machine leaves
// the tool itself without a core for seconds, its viewers fall behind whatever the server
// does, and this tells such a round apart.
//
// With --hold each viewer asks for the playlist and its newest segment once and then keeps
// its connection open and idle until --seconds have passed: "held K" is printed (and
// flushed) as soon as all K viewers got both answers, or when the time is half gone, so
// that a caller can read the server's memory with every connection open and used.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string playlist;
  int viewers = 100;
  double seconds = 10;
  double targetDuration = 2;
  bool snapshot = false;
  bool hold = false;
  int threads = 2;
};

std::atomic<int> heldViewers{0};

double msSince(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Playlist {
  int64_t firstSequence = 0;
  std::vector<std::string> uris;
};

Playlist parsePlaylist(const std::string& text) {
  Playlist p;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) {
      p.firstSequence = std::atoll(line.c_str() + 22);
    } else if (!line.empty() && line[0] != '#') {
      p.uris.push_back(line);
    }
  }
  return p;
}

std::string resolve(const std::string& base, const std::string& uri) {
  if (!uri.empty() && uri[0] == '/') return uri;
  return base.substr(0, base.rfind('/') + 1) + uri;
}

struct Results {
  std::vector<double> segmentMs;
  std::vector<double> playlistMs;
  uint64_t bytes = 0;
  uint64_t errors = 0;
  // Of the errors: connections that could not be made, closed while an answer was awaited,
  // answers other than 200.
  uint64_t refused = 0, closed = 0, statuses = 0;
  int behind = 0;
  double pauseMs = 0;  // longest gap between two passes of the loop, after the warm-up
};

struct Viewer {
  int fd = -1;
  Clock::time_point start;          // first playlist due
  Clock::time_point nextPlaylist;   // next playlist due
  int64_t lastSequence = -1;        // newest segment fetched or queued
  std::deque<std::pair<std::string, int64_t>> pending;  // segments to fetch
  bool behind = false;
  int answered = 0;  // answers of 200 so far
  // The request in flight.
  bool busy = false;
  bool isPlaylist = false;
  Clock::time_point sentAt;
  std::string out;
  size_t outAt = 0;
  // The answer being read.
  std::string head;
  bool inBody = false;
  int status = 0;
  uint64_t bodyLeft = 0;
  uint64_t bodyBytes = 0;
  std::string body;
};

class Loop {
 public:
  Loop(const Options& o, int first, int count, Clock::time_point t0, Clock::time_point end)
      : o_(o), t0_(t0), end_(end), warm_(t0 + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(o.targetDuration))) {
    ep_ = epoll_create1(0);
    viewers_.resize(count);
    for (int i = 0; i < count; ++i) {
      const double offset = o.targetDuration * (first + i) / o.viewers;
      viewers_[i].start = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset));
      viewers_[i].nextPlaylist = viewers_[i].start;
    }
  }
  ~Loop() {
    for (auto& v : viewers_)
      if (v.fd >= 0) close(v.fd);
    close(ep_);
  }

  void run() {
    std::vector<epoll_event> events(256);
    static thread_local std::vector<char> buffer(1 << 18);
    Clock::time_point last = Clock::now();
    while (true) {
      const auto now = Clock::now();
      if (now >= end_) break;
      if (last >= warm_) results.pauseMs = std::max(results.pauseMs, msSince(last, now));
      last = now;
      for (size_t i = 0; i < viewers_.size(); ++i) tick(i, now);
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 5);
      for (int k = 0; k < n; ++k) {
        const size_t i = events[k].data.u64;
        Viewer& v = viewers_[i];
        if (events[k].events & EPOLLOUT) sendMore(i);
        if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readMore(i, buffer);
        (void)v;
      }
    }
  }

  Results results;

 private:
  bool connectViewer(Viewer& v, size_t i) {
    v.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (v.fd < 0) return false;
    int one = 1;
    setsockopt(v.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(o_.port));
    inet_pton(AF_INET, o_.host.c_str(), &a.sin_addr);
    if (connect(v.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0 && errno != EINPROGRESS) {
      close(v.fd);
      v.fd = -1;
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u64 = i;
    epoll_ctl(ep_, EPOLL_CTL_ADD, v.fd, &ev);
    return true;
  }

  void drop(Viewer& v) {
    if (v.fd >= 0) {
      epoll_ctl(ep_, EPOLL_CTL_DEL, v.fd, nullptr);
      close(v.fd);
    }
    v.fd = -1;
    v.busy = false;
    v.head.clear();
    v.inBody = false;
  }

  void tick(size_t i, Clock::time_point now) {
    Viewer& v = viewers_[i];
    if (v.busy || now < v.start) return;
    if (o_.hold && v.answered > 0 && v.pending.empty()) return;  // used once: stays idle
    if (now >= v.nextPlaylist) {
      v.nextPlaylist += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.targetDuration));
      if (v.nextPlaylist < now) v.nextPlaylist = now;  // a late viewer does not ask twice
      request(i, o_.playlist, true);
      return;
    }
    if (!v.pending.empty()) {
      std::string path = std::move(v.pending.front().first);
      v.pending.pop_front();
      request(i, path, false);
    }
  }

  void request(size_t i, const std::string& path, bool playlist) {
    Viewer& v = viewers_[i];
    if (v.fd < 0 && !connectViewer(v, i)) {
      ++results.errors;
      ++results.refused;
      return;
    }
    v.busy = true;
    v.isPlaylist = playlist;
    v.out = "GET " + path + " HTTP/1.1\r\nHost: " + o_.host + "\r\nUser-Agent: viewer-load\r\n\r\n";
    v.outAt = 0;
    v.head.clear();
    v.inBody = false;
    v.body.clear();
    v.bodyBytes = 0;
    v.sentAt = Clock::now();
    sendMore(i);
  }

  void sendMore(size_t i) {
    Viewer& v = viewers_[i];
    if (!v.busy || v.outAt >= v.out.size() || v.fd < 0) return;
    const ssize_t n = send(v.fd, v.out.data() + v.outAt, v.out.size() - v.outAt, MSG_NOSIGNAL);
    if (n > 0) {
      v.outAt += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      fail(v);
    }
  }

  void fail(Viewer& v) {
    const bool measured = v.sentAt >= warm_;
    if (measured) {
      ++results.errors;
      ++results.closed;
    }
    drop(v);
  }

  void readMore(size_t i, std::vector<char>& buffer) {
    Viewer& v = viewers_[i];
    while (v.fd >= 0) {
      const ssize_t n = recv(v.fd, buffer.data(), buffer.size(), 0);
      if (n == 0) {
        if (v.busy) fail(v); else drop(v);
        return;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        if (v.busy) fail(v); else drop(v);
        return;
      }
      consume(i, buffer.data(), static_cast<size_t>(n));
    }
  }

  void consume(size_t i, const char* data, size_t size) {
    Viewer& v = viewers_[i];
    while (size > 0 && v.busy) {
      if (!v.inBody) {
        const size_t before = v.head.size();
        v.head.append(data, size);
        const size_t end = v.head.find("\r\n\r\n");
        if (end == std::string::npos) return;
        const size_t used = end + 4 - before;
        data += used;
        size -= used;
        v.head.resize(end + 2);
        v.status = std::atoi(v.head.c_str() + 9);
        v.bodyLeft = 0;
        for (size_t at = 0; at < v.head.size();) {
          size_t eol = v.head.find("\r\n", at);
          if (eol == std::string::npos) break;
          if (eol - at > 15 && strncasecmp(v.head.c_str() + at, "content-length:", 15) == 0)
            v.bodyLeft = std::strtoull(v.head.c_str() + at + 15, nullptr, 10);
          at = eol + 2;
        }
        v.inBody = true;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(v.bodyLeft, size));
      if (v.isPlaylist) v.body.append(data, take);
      v.bodyBytes += take;
      v.bodyLeft -= take;
      data += take;
      size -= take;
      if (v.bodyLeft == 0) finish(i);
    }
  }

  void finish(size_t i) {
    Viewer& v = viewers_[i];
    const auto now = Clock::now();
    const bool measured = v.sentAt >= warm_;
    v.busy = false;
    v.inBody = false;
    v.head.clear();
    if (v.status != 200) {
      if (measured) {
        ++results.errors;
        ++results.statuses;
      }
      return;
    }
    if (measured) results.bytes += v.bodyBytes;
    if (o_.hold && ++v.answered == 2) ++heldViewers;
    if (!v.isPlaylist) {
      if (measured) results.segmentMs.push_back(msSince(v.sentAt, now));
      return;
    }
    if (measured) results.playlistMs.push_back(msSince(v.sentAt, now));
    Playlist p = parsePlaylist(v.body);
    if (p.uris.empty()) return;
    if (o_.snapshot) {
      // One new segment per target duration since the start, taken in turn from the copy.
      const int64_t edge = static_cast<int64_t>(
          std::chrono::duration<double>(now - t0_).count() / o_.targetDuration);
      if (v.lastSequence < 0) v.lastSequence = edge - 1;
      for (int64_t s = v.lastSequence + 1; s <= edge; ++s)
        v.pending.emplace_back(resolve(o_.playlist, p.uris[static_cast<size_t>(s) % p.uris.size()]), s);
      v.lastSequence = std::max(v.lastSequence, edge);
    } else {
      const int64_t newest = p.firstSequence + static_cast<int64_t>(p.uris.size()) - 1;
      if (v.lastSequence < 0) v.lastSequence = newest - 1;  // start at the live edge
      for (int64_t s = std::max(v.lastSequence + 1, p.firstSequence); s <= newest; ++s)
        v.pending.emplace_back(resolve(o_.playlist, p.uris[static_cast<size_t>(s - p.firstSequence)]), s);
      v.lastSequence = std::max(v.lastSequence, newest);
    }
    if (measured && v.pending.size() > 2 && !v.behind) {
      v.behind = true;
      ++results.behind;
    }
  }

  const Options& o_;
  Clock::time_point t0_, end_, warm_;
  int ep_ = -1;
  std::vector<Viewer> viewers_;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--host") o.host = next();
    else if (a == "--port") o.port = std::atoi(next().c_str());
    else if (a == "--playlist") o.playlist = next();
    else if (a == "--viewers") o.viewers = std::atoi(next().c_str());
    else if (a == "--seconds") o.seconds = std::atof(next().c_str());
    else if (a == "--target-duration") o.targetDuration = std::atof(next().c_str());
    else if (a == "--snapshot") o.snapshot = true;
    else if (a == "--hold") o.hold = true;
    else if (a == "--threads") o.threads = std::max(1, std::atoi(next().c_str()));
    else {
      std::fprintf(stderr, "viewer_load: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (o.port == 0 || o.playlist.empty() || o.viewers < 1) {
    std::fprintf(stderr, "viewer_load: --port and --playlist are needed\n");
    return 2;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const auto t0 = Clock::now() + std::chrono::milliseconds(100);
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  const int threads = std::min(o.threads, o.viewers);
  std::vector<std::unique_ptr<Loop>> loops;
  for (int t = 0; t < threads; ++t) {
    const int first = o.viewers * t / threads;
    const int last = o.viewers * (t + 1) / threads;
    loops.push_back(std::make_unique<Loop>(o, first, last - first, t0, end));
  }
  std::vector<std::thread> running;
  for (auto& l : loops) running.emplace_back([&l] { l->run(); });
  if (o.hold) {
    const auto half = t0 + (end - t0) / 2;
    while (heldViewers.load() < o.viewers && Clock::now() < half)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("held %d\n", heldViewers.load());
    std::fflush(stdout);
  }
  for (auto& t : running) t.join();

  Results all;
  for (auto& l : loops) {
    auto& r = l->results;
    all.segmentMs.insert(all.segmentMs.end(), r.segmentMs.begin(), r.segmentMs.end());
    all.playlistMs.insert(all.playlistMs.end(), r.playlistMs.begin(), r.playlistMs.end());
    all.bytes += r.bytes;
    all.errors += r.errors;
    all.refused += r.refused;
    all.closed += r.closed;
    all.statuses += r.statuses;
    all.behind += r.behind;
    all.pauseMs = std::max(all.pauseMs, r.pauseMs);
  }
  const double measured = o.seconds - o.targetDuration;
  const double mbps = measured > 0 ? static_cast<double>(all.bytes) * 8 / 1e6 / measured : 0;
  const size_t segments = all.segmentMs.size();
  const size_t playlists = all.playlistMs.size();
  std::printf("%.1f %.2f %.2f %.2f %.2f %d %zu %zu %llu %.0f\n", mbps, percentile(all.segmentMs, 0.5),
              percentile(all.segmentMs, 0.99), percentile(all.playlistMs, 0.5), percentile(all.playlistMs, 0.99),
              all.behind, segments, playlists, static_cast<unsigned long long>(all.errors), all.pauseMs);
  if (all.errors > 0) {
    std::fprintf(stderr, "viewer_load: %llu connections not made, %llu closed while waiting, %llu answers not 200\n",
                 static_cast<unsigned long long>(all.refused), static_cast<unsigned long long>(all.closed),
                 static_cast<unsigned long long>(all.statuses));
  }
  return 0;
}
