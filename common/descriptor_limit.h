#pragma once
// The process's open-descriptor limit (RLIMIT_NOFILE). Services raise the soft limit to the
// hard one at start-up, so that many connections and open files fit, and keep their HTTP
// clients to a part of it, so that idle HTTP connections can never take the descriptors
// that storage files and push connections need.

#include <cstddef>
#include <cstdint>

namespace common {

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
