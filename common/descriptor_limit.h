#pragma once
// The process's open-descriptor limit (RLIMIT_NOFILE). Services raise the soft limit to the
// hard one at start-up, so that many connections and open files fit, and keep their HTTP
// clients to a part of it, so that idle HTTP connections can never take the descriptors
// that storage files and push connections need.

#include <cstddef>
#include <cstdint>

namespace common {

// Opens /dev/null on each of standard input, output and error that is closed. Called first
// thing in a service: a service started with one of them closed would otherwise give that
// number to the first file or socket it opens, so that log lines meant for standard output
// went into a client's connection and a child process got the socket as its input.
void openStandardDescriptors();

struct DescriptorLimit {
  std::uint64_t before = 0;  // soft limit found
  std::uint64_t now = 0;     // soft limit in force (the hard limit when raising worked)
  bool raised = false;
};

// Raises the soft descriptor limit to the hard one and logs the limit in force. An
// unlimited hard limit is capped at what the kernel allows a process (fs/nr_open).
DescriptorLimit raiseDescriptorLimit();

// The HTTP connection limit to use: the configured one, kept to at most half the
// descriptor limit (also when the configured one is 0, no limit of its own); a lowered
// limit is logged.
std::size_t httpConnectionLimit(std::size_t configured, std::uint64_t descriptorLimit);

}  // namespace common
