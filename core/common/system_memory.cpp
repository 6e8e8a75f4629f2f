#include "common/system_memory.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace kestrune {

namespace {

// "MemAvailable:   20512344 kB" of /proc/meminfo (Linux 3.14 and later).
std::optional<uint64_t> meminfo_available() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return kib * 1024;
  }
  return std::nullopt;
}

// A cgroup v2 limit minus what the group already uses ("max" is no limit).
std::optional<uint64_t> cgroup_available() {
  std::ifstream limit_file("/sys/fs/cgroup/memory.max");
  std::ifstream current_file("/sys/fs/cgroup/memory.current");
  std::string limit_text;
  uint64_t current = 0;
  if (!(limit_file >> limit_text) || !(current_file >> current) || limit_text == "max") return std::nullopt;
  char* end = nullptr;
  const unsigned long long limit = std::strtoull(limit_text.c_str(), &end, 10);
  if (end == limit_text.c_str() || *end != '\0') return std::nullopt;
  return limit > current ? limit - current : 0;
}

// Free pages as sysconf reports them (leaves out reclaimable caches, so it errs low), else all
// physical pages.
std::optional<uint64_t> sysconf_available() {
  const long page = sysconf(_SC_PAGESIZE);
#if defined(_SC_AVPHYS_PAGES)
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  if (pages > 0 && page > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
#endif
#if defined(_SC_PHYS_PAGES)
  // No figure for free memory: all of it is the most there can be.
  const long all = sysconf(_SC_PHYS_PAGES);
  if (all > 0 && page > 0) return static_cast<uint64_t>(all) * static_cast<uint64_t>(page);
#endif
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> available_memory_bytes() {
  std::optional<uint64_t> system = meminfo_available();
  if (!system) system = sysconf_available();
  const std::optional<uint64_t> group = cgroup_available();
  if (system && group) return std::min(*system, *group);
  return system ? system : group;
}

}  // namespace kestrune
