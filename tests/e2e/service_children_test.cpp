// What a program started by a service inherits. The reverse-tunnel client (the relay) is the
// one program the services run; its path is fixed, so each service runs in a mount
// namespace of its own in which that path is a stub that says it runs and then sleeps. The
// service is started with standard input, output and error closed, writes a log file,
// listens and holds a client's connection on each of its ports; then the descriptors of the
// service and of its client are read from /proc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

// Every open descriptor of a process and what it names ("socket:[123]", "pipe:[45]", a path).
std::map<int, std::string> descriptorsOf(pid_t pid) {
  std::map<int, std::string> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkEc;
    const std::string target = fs::read_symlink(entry.path(), linkEc).string();
    if (!linkEc) all[std::stoi(entry.path().filename().string())] = target;
  }
  return all;
}

// The open flags of one descriptor (octal in /proc/<pid>/fdinfo); -1 when it is not open.
long flagsOf(pid_t pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags:", 0) == 0) return std::stol(line.substr(6), nullptr, 8);
  }
  return -1;
}

// The processes whose parent is `parent`, with their command names.
std::map<pid_t, std::string> childrenOf(pid_t parent) {
  std::map<pid_t, std::string> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');  // the command name may hold spaces and brackets
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) children[std::stoi(name)] = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
  }
  return children;
}

// Whether a process waits in its sleep system call (the number /proc/<pid>/syscall starts with).
bool inSleepCall(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/syscall"));
  long number = -1;
  in >> number;
#ifdef SYS_nanosleep
  if (number == SYS_nanosleep) return true;
#endif
  return number == SYS_clock_nanosleep;
}

std::string describe(const std::map<int, std::string>& descriptors) {
  std::string text;
  for (const auto& [fd, target] : descriptors) text += std::to_string(fd) + " -> " + target + "\n";
  return text;
}

// A TCP connection to a loopback port, closed with the object.
struct Connection {
  explicit Connection(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int fd = -1;
  bool connected = false;
};

// One service: its configuration for the ports picked and the test's folders, its log file,
// and the ports a client connects to.
struct Case {
  std::string program;
  std::function<std::string(const std::vector<int>& ports, const TempDir& dir)> config;
  std::string logFile;
  std::function<std::vector<int>()> pickPorts;  // the first one is "http_port"
  std::function<std::vector<int>(const std::vector<int>& ports)> clientPorts;
};

std::vector<Case> cases() {
  auto folders = [](const TempDir& dir) { return R"("log_folder":")" + dir.file("logs") + R"(")"; };
  return {
      {"chunkvault",
       [folders](const std::vector<int>& ports, const TempDir& dir) {
         return R"({"http_port":)" + std::to_string(ports[0]) + R"(,"tcp_port":)" + std::to_string(ports[1]) +
                "," + folders(dir) + R"(,"data_models":[{"id":"disk","type":"file","fill_percent":100,"path":")" + dir.file("store") +
                R"("}]})";
       },
       "storage.log", [] { return std::vector<int>{freeTcpPortPair(), freeTcpPort()}; },
       // HTTP, the notification port next to it, and the push port
       [](const std::vector<int>& ports) { return std::vector<int>{ports[0], ports[0] + 1, ports[1]}; }},
      // No storage: a snapshot of the descriptors never meets a storage connection being made
      // (Asio opens it without close-on-exec; the HTTP client sets the flag once connected).
      {"edgecast",
       [folders](const std::vector<int>& ports, const TempDir& dir) {
         return R"({"storages":[],"http_port":)" + std::to_string(ports[0]) + "," + folders(dir) + "}";
       },
       "edgecast.log", [] { return std::vector<int>{freeTcpPort()}; },
       [](const std::vector<int>& ports) { return std::vector<int>{ports[0]}; }},
      {"feedtap",
       [folders](const std::vector<int>& ports, const TempDir& dir) {
         return R"({"http_port":)" + std::to_string(ports[0]) + "," + folders(dir) + R"(,"resources":[],"nodes":[]})";
       },
       "feedtap.log", [] { return std::vector<int>{freeTcpPort()}; },
       [](const std::vector<int>& ports) { return std::vector<int>{ports[0]}; }},
  };
}

constexpr char kStubLine[] = "relay client stub running";

TEST(ServiceChildren, TheRelayClientGetsNoDescriptorOfTheService) {
  ASSERT_EQ(missingTools({"unshare", "mount", "sleep"}), "");
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.program);
    const std::string program = programPath(c.program);
    ASSERT_FALSE(program.empty()) << c.program << " is not built";
    TempDir dir;
    fs::create_directories(dir.path() / "logs");
    fs::create_directories(dir.path() / "store");
    // What the namespace shows at /usr/local: the stub client alone.
    fs::create_directories(dir.path() / "local" / "bin");
    const std::string stub = dir.file("local/bin/frpc_strm");
    writeFile(stub, std::string("#!/bin/sh\necho ") + kStubLine + "\nexec sleep 600\n");
    fs::permissions(stub, fs::perms::owner_all);
    const std::string config = dir.file(c.program + ".json");
    writeFile(config + ".relay", "relay.example.net\n");
    std::vector<int> ports;
    auto pick = [&] {
      fs::remove(dir.file("logs/" + c.logFile));
      ports = c.pickPorts();
      writeFile(config, c.config(ports, dir));
    };
    pick();
    auto log = [&] { return readFile(dir.file("logs/" + c.logFile)); };

    std::vector<std::string> argv{"unshare", "--mount"};
    if (::geteuid() != 0) argv.push_back("--map-root-user");
    // The service keeps the process id: unshare and the shell replace themselves with it.
    argv.insert(argv.end(), {"sh", "-c", R"(mount --bind "$0" /usr/local || exit 97; exec "$@" <&- >&- 2>&-)",
                             dir.file("local"), program, "-c", config});
    auto service = startService([&] { return std::make_unique<Process>(argv, dir.file("wrapper.log")); },
                                [&](Process&) { return log().find(kStubLine) != std::string::npos; }, pick,
                                [&](Process&) { return logSaysPortTaken(log()); });
    ASSERT_NE(log().find(kStubLine), std::string::npos) << service->log() << log();
    const pid_t pid = service->pid();

    // A client on every port, accepted by the service. The relay starts beside the HTTP
    // server's thread, which may not listen yet.
    std::vector<std::unique_ptr<Connection>> clients;
    for (int port : c.clientPorts(ports)) {
      ASSERT_TRUE(waitUntil(
          [&] {
            auto client = std::make_unique<Connection>(port);
            if (!client->connected) return false;
            clients.push_back(std::move(client));
            return true;
          },
          10s))
          << port;
      ASSERT_TRUE(waitUntil([&] { return socketsOnPort(pid, port) >= 1; }, 10s)) << port;
    }

    // The client, once the stub's shell has made itself sleep.
    pid_t client = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const auto& [child, name] : childrenOf(pid)) {
            if (name == "sleep") client = child;
          }
          return client != 0;
        },
        10s))
        << log();

    // sleep opens and closes files while it starts (its libraries, the locale): its
    // descriptors are read once it sleeps.
    ASSERT_TRUE(waitUntil([&] { return inSleepCall(client); }, 10s)) << readFile("/proc/" + std::to_string(client) + "/syscall");

    // The service: /dev/null in place of the closed standard descriptors; everything else it
    // holds (the log file, listening and accepted sockets, pipes, event descriptors) is
    // close-on-exec.
    const auto held = descriptorsOf(pid);
    for (int fd = 0; fd <= 2; ++fd) {
      EXPECT_EQ(held.count(fd) ? held.at(fd) : "", "/dev/null") << fd << "\n" << describe(held);
    }
    size_t sockets = 0;
    for (const auto& [fd, target] : held) {
      if (target.rfind("socket:", 0) == 0) ++sockets;
      if (fd > 2) {
        EXPECT_NE(flagsOf(pid, fd) & O_CLOEXEC, 0) << fd << " -> " << target << "\n" << describe(held);
      }
    }
    EXPECT_GE(sockets, 2 * clients.size()) << describe(held);
    EXPECT_NE(describe(held).find(dir.file("logs/" + c.logFile)), std::string::npos) << describe(held);

    // The client: the service's standard input and error, the relay's pipe as its output,
    // and nothing else.
    const auto inherited = descriptorsOf(client);
    EXPECT_EQ(inherited.size(), 3u) << describe(inherited);
    EXPECT_EQ(inherited.count(0) ? inherited.at(0) : "", "/dev/null") << describe(inherited);
    EXPECT_EQ((inherited.count(1) ? inherited.at(1) : "").rfind("pipe:", 0), 0u) << describe(inherited);
    EXPECT_EQ(inherited.count(2) ? inherited.at(2) : "", "/dev/null") << describe(inherited);
    for (const auto& [fd, target] : inherited) {
      EXPECT_NE(target.rfind("socket:", 0), 0u) << fd << " -> " << target;
    }

    // The client ends with the service.
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(20s), 0) << log();
    EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(client)); }, 10s));
  }
}

}  // namespace
