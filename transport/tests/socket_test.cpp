/*
 * These tests drive TCPSocket and TCPServer over real loopback connections. In most of them a
 * Listener plays the server side and records accepted sockets, received bytes, closed calls and
 * accept errors, while the test acts as the client through connectTo, rawConnect or a bare
 * descriptor. The recording happens on other threads, so a test waits with eventually before it
 * checks, and takes listener.mutex when it reads acceptErrors directly. The later tests push the
 * server into a limit (queue length, descriptors, connection count, thread stacks) and then check
 * that it still accepts. The thread-stack case runs in a forked child because it caps the address
 * space of the whole process.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/resource/fragment.h"
#include "transport/socket/tcp_server.h"
#include "transport/socket/tcp_socket.h"
#include "transport/tests/test_support.h"
#include "tests/support/connect_burst.h"

namespace {

using testsupport::eventually;

using testsupport::Listener;

// The flag is read as soon as Connect returns, so this relies on the callback having run by then,
// on the calling thread. A failed connect is recorded with EXPECT and the unconnected socket is
// still returned, because ASSERT can't be used in a function that returns a value.
std::unique_ptr<TCPSocket> connectTo(unsigned short port, const std::string& host = "127.0.0.1") {
  auto socket = std::make_unique<TCPSocket>();
  bool connected = false;
  socket->Connect(host, port, [&] { connected = true; });
  EXPECT_TRUE(connected);
  return socket;
}

// Byte i is (i * 31 + seed) mod 256, so seed 5 gives 5, 36, 67 and so on. As 31 is odd, all 256
// values appear before the sequence repeats, and a lost, doubled or swapped stretch shows up
// unless it is shifted by a multiple of 256.
std::vector<char> pattern(size_t size, unsigned seed) {
  std::vector<char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return bytes;
}

TEST(TcpSocket, ChunksArriveInOrderAndWhole) {
  Listener listener;
  auto client = connectTo(listener.port);
  std::vector<unsigned char> sent;
  for (unsigned i = 0; i < 200; ++i) {
    // The sizes jump about between 1 and 40000 bytes: i = 0 gives 1, i = 1 gives 7920, i = 5 gives
    // 39596 and i = 6 wraps to 7515. Using i as the seed also makes neighbouring messages differ
    // in content.
    auto message = pattern(1 + (i * 7919) % 40000, i);
    // Send has to take the whole message in one call; a short count would fail here.
    ASSERT_EQ(client->Send(message.data(), message.size()), static_cast<ssize_t>(message.size()));
    sent.insert(sent.end(), message.begin(), message.end());
  }
  // Waiting with >= lets surplus bytes end the wait too, so duplicated data fails in the
  // comparison below and not as a timeout.
  ASSERT_TRUE(eventually([&] { return listener.received().size() >= sent.size(); }));
  EXPECT_EQ(listener.received(), sent);
  EXPECT_EQ(listener.socketAt(0)->RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(client->RemotePort(), listener.port);
}

// The socket hands on raw bytes and knows nothing of frames. Cutting them apart is the work of
// FragmentReader, which is fed once here and must then give two fragments.
TEST(TcpSocket, TwoFramesInOneChunkAreLeftForTheCallerToCut) {
  Listener listener;
  auto client = connectTo(listener.port);
  resource::Fragment a, b;
  a.rid = "a";
  a.data = std::make_shared<std::vector<uint8_t>>(10, 1);
  b.rid = "b";
  b.data = std::make_shared<std::vector<uint8_t>>(20, 2);
  auto bytes = resource::serializeFragment(a);
  auto second = resource::serializeFragment(b);
  bytes.insert(bytes.end(), second.begin(), second.end());
  // Both frames go out in one Send, which is what lets the test expect a single chunk on the other
  // side.
  ASSERT_EQ(client->Send(reinterpret_cast<const char*>(bytes.data()), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(eventually([&] { return listener.received().size() == bytes.size(); }));
  EXPECT_EQ(listener.chunkCount(), 1u);
  resource::FragmentReader reader;
  auto all = listener.received();
  reader.append(all.data(), all.size());
  auto first = reader.next();
  auto next = reader.next();
  ASSERT_TRUE(first && next);
  EXPECT_EQ(first->rid, "a");
  EXPECT_EQ(next->rid, "b");
}

TEST(TcpSocket, PeerCloseGivesOneClosedCallAndLaterSendsFail) {
  Listener listener;
  auto client = connectTo(listener.port);
  // The client may finish connecting before the server has accepted, so this wait makes sure that
  // socket 0 exists before the client goes away.
  ASSERT_TRUE(eventually([&] { return listener.acceptedCount() == 1; }));
  client.reset();
  ASSERT_TRUE(eventually([&] { return listener.closedCalls.load() == 1; }));
  // The listener still owns this socket, so the pointer must not be used after dropSocket(0).
  TCPSocket* accepted = listener.socketAt(0);
  EXPECT_TRUE(accepted->IsClosed());
  EXPECT_EQ(accepted->Send("x", 1), -1);
  // Deleting the socket joins its receive thread: no call can come after this.
  listener.dropSocket(0);
  EXPECT_EQ(listener.closedCalls.load(), 1);
}

TEST(TcpSocket, DeletingAConnectedSocketEndsItsReceiveThreadOnce) {
  Listener listener;
  // Declared before the client, so the counter outlives the socket whose callback increments it.
  std::atomic<int> closedCalls{0};
  auto client = std::make_unique<TCPSocket>();
  // The callback is set before Connect, so it is in place before the connection can end.
  client->onSocketClosed = [&](TCPSocket* s) {
    EXPECT_TRUE(s->IsClosed());
    ++closedCalls;
  };
  bool connected = false;
  client->Connect("127.0.0.1", listener.port, [&] { connected = true; });
  ASSERT_TRUE(connected);
  // The socket is deleted on a thread other than the one that connected it. The count is then
  // checked without waiting, so the closed callback must have finished before the destructor
  // returns.
  std::thread other([&] { client.reset(); });
  other.join();
  EXPECT_EQ(closedCalls.load(), 1);
  ASSERT_TRUE(eventually([&] { return listener.closedCalls.load() == 1; }));
}

TEST(TcpSocket, CloseTwiceIsHarmlessAndSendAfterCloseFails) {
  Listener listener;
  auto client = connectTo(listener.port);
  // The number is saved now because the test goes on asking the system about it after Close and
  // after the socket is deleted.
  const int fd = client->Descriptor();
  ASSERT_GE(fd, 0);
  client->Close();
  client->Close();
  EXPECT_TRUE(client->IsClosed());
  EXPECT_EQ(client->Send("abc", 3), -1);
  // The descriptor stays reserved until the socket is gone, so no other file gets its number.
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
  client.reset();
  // F_GETFD fails with -1 for a number that isn't open, which shows that the destructor gave the
  // descriptor back. The check needs no other thread to open a file in between.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(TcpSocket, SendToAClosedPeerFailsWithoutSigpipe) {
  Listener listener;
  // A raw connection handed to a TCPSocket without a receive thread, so only Send sees the failure.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  TCPSocket sender(ignoreSocketError, fd);
  ASSERT_TRUE(eventually([&] { return listener.acceptedCount() == 1; }));
  // Deleting the accepted socket closes the server's end while the sender still believes it is
  // connected.
  listener.dropSocket(0);
  std::vector<char> block(64 * 1024, 'p');
  ssize_t result = 0;
  // The first sends can succeed, because the kernel takes bytes before it learns that the peer is
  // gone. The loop repeats until the failure reaches Send. SIGPIPE's default action would end the
  // whole test process, so getting past this loop is itself part of the check.
  ASSERT_TRUE(eventually([&] {
    result = sender.Send(block.data(), block.size());
    return result < 0;
  }));
  EXPECT_EQ(result, -1);
}

// It has to be a real handler, even an empty one: an ignored signal would not interrupt a blocking
// call.
void onSignal(int) {}

TEST(TcpSocket, LargeSendUnderASignalStormArrivesWhole) {
  struct sigaction action {};
  action.sa_handler = onSignal;  // no SA_RESTART: blocking calls see EINTR or a short count
  sigemptyset(&action.sa_mask);
  // The disposition is process-wide, so the old one is kept here and put back after both threads
  // have ended.
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Listener listener;
  auto client = connectTo(listener.port);
  const int small = 65536;
  // The message is 64 times the requested buffer size, so the send has to block repeatedly and
  // gives the signals many chances to cut it short.
  ASSERT_EQ(::setsockopt(client->Descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);

  const auto message = pattern(4 * 1024 * 1024, 5);
  std::atomic<bool> sending{true};
  std::atomic<int> signals{0};
  // A plain variable is enough: the sender thread writes it and the test reads it after the join.
  ssize_t result = 0;
  std::thread sender([&] {
    // Start only once the storm is under way, so the send is really interrupted.
    while (signals.load() == 0) std::this_thread::yield();
    result = client->Send(message.data(), message.size());
    // This ends the storm loop. It can't happen before the first signal is counted, because the
    // sender waits for that count, so the storm runs at least once.
    sending = false;
  });
  std::thread storm([&] {
    while (sending.load()) {
      ++signals;
      ::pthread_kill(sender.native_handle(), SIGUSR1);
      // The pause allows at most about 5000 signals a second, which leaves the send time to make
      // progress between interruptions.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The storm signals the sender thread by its handle, so that thread is joined last.
  storm.join();
  sender.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(result, static_cast<ssize_t>(message.size()));
  EXPECT_GT(signals.load(), 0);
  ASSERT_TRUE(eventually([&] { return listener.received().size() >= message.size(); }));
  const auto got = listener.received();
  ASSERT_EQ(got.size(), message.size());
  EXPECT_EQ(std::memcmp(got.data(), message.data(), message.size()), 0);
}

TEST(TcpSocket, FailedConnectCallsOnlyTheErrorCallback) {
  unsigned short freePort = 0;
  {
    // Binding to port 0 lets the kernel choose a free port. The probe is gone at the end of this
    // block, so nobody listens on that port when the client tries it.
    TCPServer probe;
    ASSERT_TRUE(probe.Bind("127.0.0.1", 0));
    freePort = probe.LocalPort();
  }
  TCPSocket socket;
  bool connected = false;
  std::vector<std::pair<int, std::string>> errors;
  socket.Connect("127.0.0.1", freePort, [&] { connected = true; },
                 [&](int e, std::string m) { errors.emplace_back(e, m); });
  EXPECT_FALSE(connected);
  // One failure must give exactly one error call, with the system's error number next to the fixed
  // text.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, ECONNREFUSED);
  EXPECT_EQ(errors[0].second, "Connection failed to the host.");
}

TEST(TcpSocket, AddressForms) {
  Listener listener;
  {
    auto byName = connectTo(listener.port, "localhost");
    // The name has to end up at the IPv4 loopback address, whatever other addresses the resolver
    // offers for it.
    EXPECT_EQ(byName->RemoteAddress(), "127.0.0.1");
  }
  struct Case {
    bool numericOnly;
    std::string host;
    std::string message;
  };
  // The numeric form must refuse a name that Connect resolves, and also an address with five
  // parts. The .invalid domain is reserved and has no hosts, so the last lookup is expected to
  // fail.
  const Case cases[] = {
      {true, "localhost", "Invalid address. Address type not supported."},
      {true, "127.0.0.1.5", "Invalid address. Address type not supported."},
      {false, "no-such-host.invalid", "Can't resolve hostname: no-such-host.invalid"},
  };
  for (const auto& c : cases) {
    TCPSocket socket;
    bool connected = false;
    std::vector<std::string> messages;
    auto onError = [&](int, std::string m) { messages.push_back(m); };
    if (c.numericOnly) {
      socket.ConnectNumeric(c.host, listener.port, [&] { connected = true; }, onError);
    } else {
      socket.Connect(c.host, listener.port, [&] { connected = true; }, onError);
    }
    EXPECT_FALSE(connected) << c.host;
    // Comparing with a one-element vector checks the text and also that the error callback ran
    // once.
    EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.host;
  }
  // The same numeric entry point must accept a proper address, so the refusals above aren't simply
  // a call that fails for all input.
  TCPSocket numeric;
  bool connected = false;
  numeric.ConnectNumeric("127.0.0.1", listener.port, [&] { connected = true; });
  EXPECT_TRUE(connected);
}

TEST(TcpServer, CloseEndsTheAcceptThreadWithoutAnError) {
  // This lives outside the block so that it outlasts the server. It is read after the server has
  // been destroyed, which covers errors reported during the shutdown as well.
  std::vector<std::string> errors;
  {
    TCPServer server;
    ASSERT_TRUE(server.Bind(0));
    ASSERT_TRUE(server.Listen([&](int, std::string m) { errors.push_back(m); }));
    server.Close();
    EXPECT_TRUE(server.IsClosed());
    EXPECT_EQ(server.Descriptor(), -1);
  }
  EXPECT_TRUE(errors.empty());

  TCPServer bad;
  std::vector<std::string> bindErrors;
  // The return value and the callback must agree: false comes with exactly one message.
  EXPECT_FALSE(bad.Bind("not-an-address", 0, [&](int, std::string m) { bindErrors.push_back(m); }));
  EXPECT_EQ(bindErrors, std::vector<std::string>{"Invalid address. Address type not supported."});
}

// 200 connections opened at once (a push burst after a restart) all complete their
// handshakes together: the listen queue takes them all. A queue too short drops SYNs, and
// their clients send them again only after 1 s and then 3 s, so a 2 s bound separates the
// two cases while leaving room for a loaded machine.
TEST(TcpServer, ABurstOfConnectionsIsTakenAtOnce) {
  Listener listener;
  constexpr int kBurst = 200;
  testsupport::ConnectBurst burst;
  // The two checks that follow measure different things. The kernel completes handshakes from the
  // listen queue, while acceptedCount grows as the server's accept thread takes connections out of
  // it.
  testsupport::connectBurst(listener.port, kBurst, std::chrono::seconds(2), burst);
  EXPECT_EQ(burst.handshakes, kBurst) << "connections still waiting for their handshake 2 s after the burst";
  EXPECT_TRUE(eventually([&] { return listener.acceptedCount() == kBurst; })) << listener.acceptedCount();
}

TEST(TcpServer, AConnectionDeletedInsideOnNewConnectionIsRefused) {
  TCPServer server;
  std::atomic<int> refused{0};
  // The callback receives ownership and lets it lapse, so the connection is closed from inside the
  // accept path, on the server's own thread.
  server.onNewConnection = [&](std::unique_ptr<TCPSocket> socket) {
    EXPECT_EQ(socket->RemoteAddress(), "127.0.0.1");
    ++refused;  // not kept: deleted on return
  };
  ASSERT_TRUE(server.Bind("127.0.0.1", 0));
  ASSERT_TRUE(server.Listen());
  std::atomic<int> closed{0};
  TCPSocket client;
  client.onSocketClosed = [&](TCPSocket*) { ++closed; };
  bool connected = false;
  client.Connect("127.0.0.1", server.LocalPort(), [&] { connected = true; });
  ASSERT_TRUE(connected);
  // The client's connect succeeds even though it is refused, since the handshake is over before
  // the callback runs. The refusal reaches the client as a closed connection.
  ASSERT_TRUE(eventually([&] { return closed.load() == 1; }));
  EXPECT_EQ(refused.load(), 1);
}

TEST(TcpServer, AcceptSurvivesRunningOutOfDescriptors) {
#ifdef VEXA_SANITIZER_BUILD
  GTEST_SKIP() << "a sanitizer runtime does not itself survive the process running out of "
                  "descriptors, so this test can only be judged in a plain build";
#endif
  // The listener must be set up before the descriptors run out, as it needs some itself.
  Listener listener;
  // Take every free descriptor but one, which the client socket then uses.
  std::vector<int> filler;
  for (;;) {
    const int fd = ::dup(0);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  // back() and pop_back() are undefined on an empty vector.
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes this handshake without the server's help, so connect succeeds while
  // accept has no descriptor left for the connection.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  const bool reported = eventually([&] {
    std::lock_guard<std::mutex> lock(listener.mutex);
    return !listener.acceptErrors.empty();
  });
  // The descriptors are released before the result is asserted; otherwise a failure would leave
  // the rest of the process unable to open files.
  for (int f : filler) ::close(f);
  ASSERT_TRUE(reported);
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    EXPECT_EQ(listener.acceptErrors[0].first, EMFILE);
    EXPECT_EQ(listener.acceptErrors[0].second, "Error while accepting a new connection.");
  }
  // The listener goes on: the waiting connection is taken once descriptors are free.
  ASSERT_TRUE(eventually([&] { return listener.acceptedCount() == 1; }));
  // Sending data shows that the late connection is fully served and not merely counted.
  ASSERT_EQ(::send(fd, "hi", 2, MSG_NOSIGNAL), 2);
  ASSERT_TRUE(eventually([&] { return listener.received().size() == 2; }));
  ::close(fd);
}

// A plain loopback client connection; -1 when it can't connect.
int rawConnect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server ends the connection (EOF or reset) within a few seconds.
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The wait is at most 5000 ms, and a timeout counts as still open. poll skips a negative
  // descriptor, so the -1 of a failed rawConnect also gives false after the full wait.
  if (::poll(&p, 1, 5000) <= 0) return false;
  char byte;
  // recv gives 0 for an orderly end and -1 for a reset. If the server sent data instead, one byte
  // is consumed and the answer is false.
  return ::recv(fd, &byte, 1, 0) <= 0;
}

TEST(TcpServer, ConnectionsBeyondTheLimitAreRefusedUntilOneCloses) {
  Listener listener;
  listener.server.SetConnectionLimit(2);
  const int a = rawConnect(listener.port);
  const int b = rawConnect(listener.port);
  // Both places must be taken before the next two clients arrive, otherwise it would be open which
  // of the four are refused.
  ASSERT_TRUE(eventually([&] { return listener.acceptedCount() == 2; }));
  EXPECT_EQ(listener.server.OpenConnections(), 2u);
  // These connects still succeed, because the handshake precedes the server's decision. The
  // refusal is seen afterwards as a close.
  const int c = rawConnect(listener.port);
  const int d = rawConnect(listener.port);
  EXPECT_TRUE(closedByPeer(c));
  EXPECT_TRUE(closedByPeer(d));
  EXPECT_EQ(listener.acceptedCount(), 2u);
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    using Report = std::pair<int, std::string>;
    // Two connections were refused but one report is expected, so a run of refusals doesn't repeat
    // the message.
    EXPECT_EQ(listener.acceptErrors,
              std::vector<Report>{Report(ECONNREFUSED, "Connection limit reached; refusing new connections.")});
  }
  // A connection that ends gives its place back, although its socket is not deleted yet.
  ::close(a);
  ASSERT_TRUE(eventually([&] { return listener.server.OpenConnections() == 1; }));
  const int e = rawConnect(listener.port);
  ASSERT_TRUE(eventually([&] { return listener.acceptedCount() == 3; }));
  ASSERT_EQ(::send(e, "hi", 2, MSG_NOSIGNAL), 2);
  // The refused clients were not recorded, so the new connection has index 2, after the first two.
  ASSERT_TRUE(eventually([&] { return listener.receivedOn(2).size() == 2; }));
  listener.dropSocket(1);  // deleting a socket gives its place back too
  // No wait here: the place must be free by the time the socket's deletion returns.
  EXPECT_EQ(listener.server.OpenConnections(), 1u);
  for (int fd : {b, c, d, e}) ::close(fd);
}

// Runs in a child process: its address space is then capped so that no thread stack fits.
int acceptWithoutThreads() {
  // The result becomes the child's exit status: 0 is success and 2 to 8 each mark a different step
  // that failed.
  Listener listener;
  const int first = rawConnect(listener.port);
  if (!eventually([&] { return listener.acceptedCount() == 1; })) return 2;
  // Thread stacks the parent's ended threads left in the C library's cache would be reused
  // without new memory: parked threads hold them meanwhile.
  std::mutex parkMutex;
  std::condition_variable parkCondition;
  bool released = false;
  std::vector<std::thread> parked;
  for (int i = 0; i < 16; ++i) {
    parked.emplace_back([&] {
      std::unique_lock<std::mutex> lock(parkMutex);
      parkCondition.wait(lock, [&] { return released; });
    });
  }
  // Every return after the threads are started must go through this first, since destroying a
  // joinable std::thread ends the process.
  const auto unpark = [&] {
    {
      std::lock_guard<std::mutex> lock(parkMutex);
      released = true;
    }
    parkCondition.notify_all();
    for (auto& t : parked) t.join();
  };
  long vmKb = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The label is 7 characters long, so substr(7) leaves the padded number with its unit. stol
    // skips the blanks and stops before "kB".
    if (line.rfind("VmSize:", 0) == 0) vmKb = std::stol(line.substr(7));
  }
  if (vmKb == 0) {
    unpark();
    return 3;
  }
  rlimit saved{};
  ::getrlimit(RLIMIT_AS, &saved);
  // The copy keeps the hard limit and lowers the soft one, so the process can raise it again
  // afterwards.
  rlimit tight = saved;
  // The limit leaves 2 MiB above what is mapped now: 100000 kB in use gives (100000 + 2048) * 1024
  // = 104497152 bytes.
  tight.rlim_cur = static_cast<rlim_t>(vmKb + 2048) * 1024;  // far less than one thread stack
  if (::setrlimit(RLIMIT_AS, &tight) != 0) {
    unpark();
    return 4;
  }
  const int starved = rawConnect(listener.port);
  const bool refused = closedByPeer(starved);
  const bool reported = eventually([&] {
    std::lock_guard<std::mutex> lock(listener.mutex);
    return !listener.acceptErrors.empty();
  });
  ::setrlimit(RLIMIT_AS, &saved);
  // The limit is restored and the threads are released before the results are looked at, so the
  // returns below need no clean-up.
  unpark();
  if (!refused) return 5;
  if (!reported) return 6;
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    if (listener.acceptErrors[0].second != "Can't serve a new connection.") return 7;
  }
  // Accepting goes on once threads can be made again.
  const int later = rawConnect(listener.port);
  if (!eventually([&] { return listener.acceptedCount() == 2; })) return 8;
  for (int fd : {first, starved, later}) ::close(fd);
  return 0;
}

TEST(TcpServer, AConnectionThatGetsNoThreadIsRefusedAndTheServerGoesOn) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _Exit skips exit handlers and static destructors, so the child doesn't run the test program's
  // own shutdown a second time.
  if (pid == 0) std::_Exit(acceptWithoutThreads());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only for a child that exited, so death by signal is told apart
  // first.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
