// Load driver for the chunkvault service benchmark (bench/chunkvault_service.sh).
//
//   chunkvault_service_load push <push port> <notify port|0> <pushers> <frames each> <bytes> [first time [first n [prefix]]]
//       Each pusher opens its own connection and pushes an init frame and then media frames
//       of its own resource ("<prefix><n>" from the first n on, prefix "bench" by default;
//       1 s each from the first time, 1/10000 s). With a notification port, the time runs until every media
//       frame was announced; without one (a plain TCP sink), until every byte was sent and
//       the file named by VEXA_SINK_FILE holds them all.
//   chunkvault_service_load http <port> <method> <path> <body> <clients> <requests each> [first time count]
//       Each client sends its requests one after the other on one kept-alive connection.
//       With a first time and a count, "@TIME@" in the body becomes one of count times 1 s
//       apart from the first time, a different one for each request in turn.
// Prints one line of key=value figures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "transport/resource/fragment.h"
#include "web/client.h"

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> frameOf(const std::string& rid, uint32_t sequence, uint64_t time, uint64_t duration,
                             const std::shared_ptr<std::vector<uint8_t>>& payload) {
  resource::Fragment f;
  f.rid = rid;
  f.trackId = 0;
  f.sessionId = 1;
  f.sequenceNum = sequence;
  f.syncTime = time;
  f.fragmentTime = time;
  f.duration = duration;
  f.data = payload;
  return resource::serializeFragment(f);
}

int push(int argc, char** argv) {
  if (argc < 7) return 2;
  const int port = std::atoi(argv[2]), notifyPort = std::atoi(argv[3]);
  const int pushers = std::atoi(argv[4]), frames = std::atoi(argv[5]);
  const size_t size = std::strtoull(argv[6], nullptr, 10);
  const char* sink = std::getenv("VEXA_SINK_FILE");
  const uint64_t t0 = argc > 7 ? std::strtoull(argv[7], nullptr, 10)
                              : static_cast<uint64_t>(std::time(nullptr) - 3600) * 10000;
  const int firstIndex = argc > 8 ? std::atoi(argv[8]) : 0;
  const std::string prefix = argc > 9 ? argv[9] : "bench";
  auto payload = std::make_shared<std::vector<uint8_t>>(size, 0x5a);
  auto init = std::make_shared<std::vector<uint8_t>>(1, 0x47);

  std::atomic<size_t> lines{0};
  std::atomic<bool> stop{false};
  std::thread listener;
  if (notifyPort != 0) {
    int fd = connectTo(notifyPort);
    listener = std::thread([fd, &lines, &stop] {
      char buf[65536];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n' ? 1 : 0;
      }
      ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // Frames are made before the clock starts.
  std::vector<std::vector<std::vector<uint8_t>>> all(pushers);
  size_t totalBytes = 0;
  for (int p = 0; p < pushers; ++p) {
    const std::string rid = prefix + std::to_string(firstIndex + p);
    all[p].push_back(frameOf(rid, 0, t0, 0, init));
    totalBytes += all[p].back().size();
    for (int i = 0; i < frames; ++i) {
      all[p].push_back(frameOf(rid, static_cast<uint32_t>(i + 1), t0 + static_cast<uint64_t>(i) * 10000, 10000, payload));
      totalBytes += all[p].back().size();
    }
  }
  std::vector<int> fds;
  for (int p = 0; p < pushers; ++p) fds.push_back(connectTo(port));

  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < pushers; ++p) {
    threads.emplace_back([&, p] {
      for (const auto& f : all[p]) {
        if (!sendAll(fds[p], f)) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  const size_t expected = static_cast<size_t>(pushers) * static_cast<size_t>(frames);
  const auto limit = Clock::now() + std::chrono::seconds(120);
  if (notifyPort != 0) {
    while (lines.load() < expected && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else if (sink != nullptr) {
    for (int fd : fds) ::shutdown(fd, SHUT_WR);
    struct stat st {};
    while (Clock::now() < limit) {
      if (::stat(sink, &st) == 0 && static_cast<size_t>(st.st_size) >= totalBytes) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  if (listener.joinable()) listener.join();
  for (int fd : fds) ::close(fd);
  const double mediaBytes = static_cast<double>(expected) * static_cast<double>(size);
  std::printf("seconds=%.3f fragments=%zu announced=%zu mbps=%.1f fragments_per_s=%.0f\n", seconds, expected,
              notifyPort != 0 ? lines.load() : expected, mediaBytes / seconds / 1e6,
              static_cast<double>(expected) / seconds);
  return notifyPort != 0 && lines.load() < expected ? 1 : 0;
}

int http(int argc, char** argv) {
  if (argc < 8) return 2;
  const std::string port = argv[2], method = argv[3], path = argv[4], body = argv[5];
  const int clients = std::atoi(argv[6]), requests = std::atoi(argv[7]);
  const uint64_t firstTime = argc > 9 ? std::strtoull(argv[8], nullptr, 10) : 0;
  const int times = argc > 9 ? std::max(1, std::atoi(argv[9])) : 0;
  // The request bodies, made before the clock starts.
  std::vector<std::string> bodies;
  const size_t mark = body.find("@TIME@");
  for (int t = 0; t < std::max(1, times); ++t) {
    std::string b = body;
    if (times > 0 && mark != std::string::npos) {
      b.replace(mark, 6, std::to_string(firstTime + static_cast<uint64_t>(t) * 10000));
    }
    bodies.push_back(std::move(b));
  }
  std::atomic<size_t> bytes{0}, failures{0};
  std::vector<std::unique_ptr<web::Client>> pool;
  for (int c = 0; c < clients; ++c) pool.push_back(std::make_unique<web::Client>("127.0.0.1:" + port));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < requests; ++i) {
        try {
          const auto& b = bodies[static_cast<size_t>(c + i) % bodies.size()];
          auto answer = pool[c]->request(method, path, b);
          if (answer.statusCode != 200 && failures++ == 0) {
            std::fprintf(stderr, "answer %d to %s %s\n", answer.statusCode, method.c_str(), path.c_str());
          }
          bytes += answer.body.size();
        } catch (const std::exception& e) {
          if (failures++ == 0) std::fprintf(stderr, "%s %s: %s\n", method.c_str(), path.c_str(), e.what());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t total = static_cast<size_t>(clients) * static_cast<size_t>(requests);
  std::printf("seconds=%.3f requests=%zu failures=%zu mbps=%.1f requests_per_s=%.0f\n", seconds, total,
              failures.load(), static_cast<double>(bytes.load()) / seconds / 1e6,
              static_cast<double>(total) / seconds);
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "push") return push(argc, argv);
  if (mode == "http") return http(argc, argv);
  std::fprintf(stderr, "usage: %s push|http ...\n", argv[0]);
  return 2;
}
