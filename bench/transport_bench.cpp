// Push frames: frames cut per second from a byte stream (1 KB, 1 MB and 50 MB payloads,
// fed in 1 MiB chunks as the receive threads deliver them) next to a plain copy of every
// payload into a buffer of its own, and loopback push throughput (message pusher to a listening socket that cuts the
// frames) next to a plain blocking loopback copy of the same bytes.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "transport/resource/fragment.h"
#include "transport/socket/tcp_server.h"
#include "transport/socket/tcp_socket.h"
#include "transport/storage/message_pusher.h"

namespace {

constexpr size_t kChunk = 1024 * 1024;
constexpr size_t kStreamBytes = 64 * 1024 * 1024;
constexpr size_t kPushBytes = 256 * 1024 * 1024;

std::vector<uint8_t> frameOf(size_t payload, uint32_t sequence) {
  resource::Fragment f;
  f.rid = "channel-one";
  f.trackId = 1;
  f.sequenceNum = sequence;
  f.syncTime = 17000000000000ULL + sequence * 20000ULL;
  f.fragmentTime = f.syncTime;
  f.duration = 20000;
  f.data = std::make_shared<std::vector<uint8_t>>(payload, static_cast<uint8_t>(sequence));
  return resource::serializeFragment(f);
}

// Frames of one payload size back to back, at least kStreamBytes and at least two frames.
const std::vector<uint8_t>& streamOf(size_t payload) {
  static std::mutex mutex;
  static std::vector<std::pair<size_t, std::vector<uint8_t>>> made;
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& [size, bytes] : made) {
    if (size == payload) return bytes;
  }
  std::vector<uint8_t> bytes;
  for (uint32_t n = 0; bytes.size() < kStreamBytes || n < 2; ++n) {
    const auto frame = frameOf(payload, n);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  made.emplace_back(payload, std::move(bytes));
  return made.back().second;
}

void BM_CutFrames(benchmark::State& state) {
  const auto& stream = streamOf(static_cast<size_t>(state.range(0)));
  int64_t frames = 0;
  for (auto _ : state) {
    resource::FragmentReader reader;
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      reader.append(stream.data() + at, std::min(kChunk, stream.size() - at));
      while (auto f = reader.next()) {
        benchmark::DoNotOptimize(f->data->data());
        ++frames;
      }
    }
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_CutFrames)->Arg(1000)->Arg(1000 * 1000)->Arg(50 * 1000 * 1000)->Unit(benchmark::kMillisecond);

// Reference: what any reader that hands each payload over must do at least: copy every
// payload of the same stream into a buffer of its own.
void BM_CopyReference(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  const auto& stream = streamOf(payload);
  const size_t frameSize = resource::kFragmentHeaderSize + payload;
  int64_t frames = 0;
  for (auto _ : state) {
    for (size_t at = 0; at + frameSize <= stream.size(); at += frameSize) {
      const uint8_t* from = stream.data() + at + resource::kFragmentHeaderSize;
      auto copy = std::make_shared<std::vector<uint8_t>>(from, from + payload);
      benchmark::DoNotOptimize(copy->data());
      ++frames;
    }
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_CopyReference)->Arg(1000)->Arg(1000 * 1000)->Arg(50 * 1000 * 1000)->Unit(benchmark::kMillisecond);

// A listening socket that cuts every frame it receives and counts the bytes.
class CuttingListener {
 public:
  CuttingListener() {
    server.onNewConnection = [this](std::unique_ptr<TCPSocket> socket) {
      socket->onMessageReceived = [this](TCPSocket*, std::vector<unsigned char>&& chunk) {
        const size_t n = chunk.size();
        reader.append(std::move(chunk));
        while (auto f = reader.next()) frames.fetch_add(1);
        bytes.fetch_add(n);
      };
      std::lock_guard<std::mutex> lock(mutex);
      sockets.push_back(std::move(socket));
    };
    server.Bind("127.0.0.1", 0);
    server.Listen();
    port = server.LocalPort();
  }
  ~CuttingListener() {
    server.Close();
    sockets.clear();
  }
  TCPServer server;
  unsigned short port = 0;
  resource::FragmentReader reader;
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> frames{0};
  std::mutex mutex;
  std::vector<std::unique_ptr<TCPSocket>> sockets;
};

void BM_PushLoopback(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  const auto frame = frameOf(payload, 1);
  const size_t count = std::max<size_t>(2, kPushBytes / frame.size());
  CuttingListener listener;
  storage::MessagePusher pusher("127.0.0.1", listener.port);
  while (!pusher.isConnected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint64_t expected = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
      // Stay inside the queue bounds, as a producer that outruns its peer would lose frames.
      while (pusher.queuedFrames() >= 400 || pusher.queuedBytes() + frame.size() > (size_t{256} << 20)) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      pusher.push(frame);
    }
    expected += count * frame.size();
    while (listener.bytes.load() < expected) std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(listener.frames.load()));
  state.SetBytesProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_PushLoopback)->Arg(1000 * 1000)->Arg(50 * 1000 * 1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Reference: the same number of bytes through a plain blocking loopback connection,
// written in 1 MiB sends and read into a 1 MiB buffer.
void BM_LoopbackCopyReference(benchmark::State& state) {
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listening, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  ::listen(listening, 1);
  socklen_t length = sizeof(local);
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&local), &length);
  const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(sender, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  const int receiver = ::accept(listening, nullptr, nullptr);

  std::atomic<uint64_t> received{0};
  std::thread reading([&] {
    std::vector<char> buffer(kChunk);
    for (;;) {
      const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received.fetch_add(static_cast<uint64_t>(n));
    }
  });
  const std::vector<char> block(kChunk, 'x');
  uint64_t expected = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < kPushBytes;) {
      const ssize_t n = ::send(sender, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    expected += kPushBytes;
    while (received.load() < expected) std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  ::shutdown(sender, SHUT_RDWR);
  reading.join();
  ::close(sender);
  ::close(receiver);
  ::close(listening);
  state.SetBytesProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_LoopbackCopyReference)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // The pusher logs its connection; keep that out of the benchmark's output.
  Logger::setMainLogFile("/dev/null", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
