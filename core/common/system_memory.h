// How much memory the process may still allocate: the operating system's figure for memory
// available without swapping, lowered to what a container's memory limit leaves.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrune {

// Bytes available (/proc/meminfo MemAvailable, else sysconf's free or physical pages, and no
// more than a cgroup v2 limit leaves); absent when the system tells nothing.
std::optional<uint64_t> available_memory_bytes();

}  // namespace kestrune
