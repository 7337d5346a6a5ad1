#pragma once
// The one way a component runs a thread of its own: a std::jthread with a name (as ps and
// top show it) whose body gets a stop token. Stopping is request_stop() (or destroying the
// jthread, which also joins); the body waits for work on a condition variable that the stop
// request wakes, never in a sleep-and-poll loop.
//
//   std::jthread worker = concurrency::startNamedThread("message_server", [this](std::stop_token stop) {
//     std::string line;
//     while (queue.pop(line, stop)) send(line);
//   });
//   ...
//   worker.request_stop();
//   worker.join();  // or let the destructor do both

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace concurrency {

// The cores this process may run on (its CPU affinity, as taskset or a container sets it),
// at least 1.
unsigned usableCores();

// Names the calling thread (the system keeps at most 15 characters).
void nameThisThread(const char* name);

// Starts body(stop token) on a new thread named `name`.
std::jthread startNamedThread(std::string name, std::function<void(std::stop_token)> body);

// Waits up to `period`, returning early when stop is requested: true when it was.
bool waitForStop(std::stop_token stop, std::chrono::milliseconds period);

}  // namespace concurrency
