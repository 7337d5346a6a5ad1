#pragma once
// The reverse-tunnel relay: writes a TOML configuration for the frp client, runs the
// client as a child process on a thread of its own, and hands every piece of the
// client's output (a line, or at most 511 bytes of it) to a log function.
//
//   auto relay = relay::startRelay(config.relay, config.httpPort,
//                                  [](const std::string& text) { LOG_INFO << text; });
//
// The destructor kills the client, waits for it and removes the configuration file.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace relay {

using LogFunction = std::function<void(const std::string&)>;

// The relay text with white space removed at both ends; empty means no relay.
std::string trimRelayText(const std::string& text);
// A plain DNS host name: ASCII letters, digits, "." and "-", 1 to 253 characters.
bool isValidRelayHost(const std::string& text);

class FrpRelay {
 public:
  static constexpr const char* kDefaultClientProgram = "/usr/local/bin/frpc_strm";
  static constexpr int kServerPort = 7000;

  // Starts the relay thread. serverAddr and name are trimmed and must be plain host
  // names (localIp too); otherwise an Error is logged and nothing starts. The two unused
  // texts are kept for the callers' signature only.
  FrpRelay(std::string serverAddr, int serverPort, std::string unusedText, std::string unusedWord,
           std::string name, std::string localIp, int32_t localPort, LogFunction log);
  // Kills a running client, then waits for the thread, which removes the file.
  ~FrpRelay();

  FrpRelay(const FrpRelay&) = delete;
  FrpRelay& operator=(const FrpRelay&) = delete;

  // Whether the arguments were accepted and the relay thread was started.
  bool started() const { return thread.joinable(); }

  // The client program; tests point it at a stub.
  static void setClientProgram(std::string path);
  static std::string clientProgram();

  // The eleven lines of the client configuration.
  std::string configurationText() const;

 private:
  void run();
  // Forks and executes the client with stdout on outFd; -1 when it can't be started.
  pid_t spawnClient(const std::string& program, const std::string& path, int outFd, int errorFd);
  void relayOutput(int fd);

  std::string serverAddr;
  int serverPort;
  std::string unusedText;
  std::string unusedWord;
  std::string name;
  std::string localIp;
  int32_t localPort;
  LogFunction log;
  // pid and running change together under pidMutex, so a stop can never come between
  // the start check and the fork, nor signal a process that was already waited for.
  std::mutex pidMutex;
  pid_t pid = -1;
  std::atomic<bool> running{true};
  std::thread thread;
};

// What each service's main does with its relay text: nothing for an empty (or blank)
// text, an Error and no relay for a text that is not a host name, otherwise a relay to
// that host on port 7000 for 127.0.0.1:httpPort.
std::unique_ptr<FrpRelay> startRelay(const std::string& relayText, int32_t httpPort, LogFunction log);

}  // namespace relay
