/*
 * Runs the notification server against real loopback connections and checks what each client reads
 * line by line. The usual path is to start the server, connect clients, wait until the server
 * counts them, send, and then wait for the lines to arrive. The wait for the client count matters,
 * since a line reaches the clients connected at the time and is not replayed to later ones.
 * Delivery happens in the background, so results are polled with a time limit instead of being
 * read straight after a send.
 */
#include "chunkvault/src/storage/message_server.h"

#include <gtest/gtest.h>

#include "chunkvault/tests/push_test_support.h"

namespace chunkvault {

namespace {

using namespace testsupport;

TEST(MessageServerLine, IsCompactJsonWithTheTypeFirstAndTheFieldsInKeyOrder) {
  // The fields are passed unsorted and come back in key order behind the type. The quote in the
  // rid must be escaped, and the newline at the end is part of the result because it separates
  // messages on the stream.
  const std::string line = storage::MessageServer::formatLine(
      "new_entry", {{"trackId", "1"},
                    {"rid", "cam\"1"},
                    {"syncTime", "16000000000000"},
                    {"fragmentTime", "16000000000001"},
                    {"duration", "20000"},
                    {"sequence", "7"}});
  EXPECT_EQ(line,
            "{\"type\":\"new_entry\",\"duration\":\"20000\",\"fragmentTime\":\"16000000000001\","
            "\"rid\":\"cam\\\"1\",\"sequence\":\"7\",\"syncTime\":\"16000000000000\",\"trackId\":\"1\"}\n");
}

TEST(MessageServer, EveryClientGetsEveryLineOnceInOrder) {
  storage::MessageServer server;
  // Port 0 lets the system pick a free port, so parallel runs do not collide; port() then tells
  // the clients where to connect.
  ASSERT_TRUE(server.start(0));
  NotificationListener a(server.port()), b(server.port());
  ASSERT_TRUE(eventually([&] { return server.clientCount() == 2; }));
  for (int i = 0; i < 50; ++i) server.send("new_entry", {{"sequence", std::to_string(i + 1)}});
  ASSERT_TRUE(eventually([&] { return a.count() == 50 && b.count() == 50; }));
  for (auto* reader : {&a, &b}) {
    auto lines = reader->lines();
    for (int i = 0; i < 50; ++i) {
      // The listener hands out lines without their newline, unlike formatLine.
      EXPECT_EQ(lines[i], "{\"type\":\"new_entry\",\"sequence\":\"" + std::to_string(i + 1) + "\"}");
    }
  }
  server.stop();
}

TEST(MessageServer, BytesFromAClientAreIgnoredAndAClosedClientDoesNotStopTheOthers) {
  storage::MessageServer server;
  ASSERT_TRUE(server.start(0));
  NotificationListener stays(server.port());
  int leaving = connectLoopback(server.port());
  ASSERT_GE(leaving, 0);
  ASSERT_TRUE(eventually([&] { return server.clientCount() == 2; }));
  ASSERT_TRUE(sendAll(leaving, "hello\n", 6));
  ::close(leaving);
  // Some of these sends meet a connection whose other end is closed. That must neither stop the
  // server nor cost the remaining client a line.
  for (int i = 0; i < 20; ++i) server.send("new_entry", {{"n", std::to_string(i)}});
  ASSERT_TRUE(eventually([&] { return stays.count() == 20; }));
  // The next connection purges the closed one.
  NotificationListener late(server.port());
  ASSERT_TRUE(eventually([&] { return server.clientCount() == 2; }));
  server.send("new_entry", {{"n", "last"}});
  // The late client has one line and not 21, which shows that earlier lines are not kept for
  // newcomers.
  ASSERT_TRUE(eventually([&] { return late.count() == 1 && stays.count() == 21; }));
  EXPECT_EQ(late.lines()[0], "{\"type\":\"new_entry\",\"n\":\"last\"}");
}

TEST(MessageServer, AClientThatDoesNotReadIsDroppedAndTheOthersGetEveryLineWhole) {
  storage::MessageServer server(std::chrono::milliseconds(200));
  ASSERT_TRUE(server.start(0));
  int stalled = connectLoopback(server.port());
  ASSERT_GE(stalled, 0);
  // A small receive buffer makes this connection fill up early, since nothing here reads from it.
  int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  NotificationListener reader(server.port());
  ASSERT_TRUE(eventually([&] { return server.clientCount() == 2; }));
  // Far more than the socket buffers of the stalled connection hold.
  const std::string big(256 * 1024, 'x');
  const int lines = 100;
  // About 25 MiB in total. The leading number makes each line different, so a lost, swapped or
  // spliced line shows up in the comparison below.
  for (int i = 0; i < lines; ++i) server.sendRaw(std::to_string(i) + big + "\n");
  ASSERT_TRUE(eventually([&] { return reader.count() == static_cast<size_t>(lines); }, 20s)) << reader.count();
  auto got = reader.lines();
  for (int i = 0; i < lines; ++i) EXPECT_EQ(got[i], std::to_string(i) + big);
  EXPECT_EQ(server.clientCount(), 1u);
  ::close(stalled);
}

TEST(MessageServer, NothingIsQueuedBeforeStartOrAfterStop) {
  storage::MessageServer never;
  never.send("new_entry", {{"a", "b"}});
  never.stop();  // only clears the queue
  EXPECT_FALSE(never.running());

  auto server = std::make_unique<storage::MessageServer>();
  ASSERT_TRUE(server->start(0));
  NotificationListener reader(server->port());
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 1; }));
  server->stop();
  server->send("new_entry", {{"a", "b"}});
  // The server's end closes its client connections: whatever it wrote is in by the end of stream.
  server.reset();
  // Waiting for the end of the stream makes the zero count below conclusive; without it, a line
  // could still be on its way.
  ASSERT_TRUE(eventually([&] { return reader.closed(); }));
  EXPECT_EQ(reader.count(), 0u);
}

TEST(MessageServer, StartFailsOnAPortInUse) {
  storage::MessageServer first;
  ASSERT_TRUE(first.start(0));
  // A plain socket takes a port that the system chooses, and getsockname reads back which one. The
  // address stays zero, INADDR_ANY, so the port is taken on all local addresses.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  storage::MessageServer second;
  EXPECT_FALSE(second.start(ntohs(addr.sin_port)));
  EXPECT_FALSE(second.running());
  ::close(fd);
}

}  // namespace

}  // namespace chunkvault
