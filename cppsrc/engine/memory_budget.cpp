// Reads the memory that the process can still get from /proc and the cgroup files.
#include "engine/memory_budget.h"

#include <atomic>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>

#include "engine/cgroup_memory.h"

namespace veltor {

namespace {

std::atomic<std::size_t> testing_limit{0};

std::string mib(std::size_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// "Key:   123 kB" from a /proc file, in bytes.
bool read_kib_field(const char* path, const std::string& key, std::size_t& bytes) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) {
      bytes = static_cast<std::size_t>(std::strtoull(line.c_str() + key.size(), nullptr, 10)) * 1024;
      return true;
    }
  }
  return false;
}

std::size_t address_space_room() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  std::size_t used = 0;
  if (!read_kib_field("/proc/self/status", "VmSize:", used)) return SIZE_MAX;
  return limit.rlim_cur > used ? static_cast<std::size_t>(limit.rlim_cur - used) : 0;
}

}  // namespace

memory_exhausted::memory_exhausted(const std::string& step, std::size_t needed, std::size_t available)
    : message_(needed == SIZE_MAX
                   ? step + " needs more memory than can be addressed (" + mib(available) + " is available)"
                   : step + " needs " + mib(needed) + " of memory, but only " + mib(available) + " is available"),
      needed_(needed),
      available_(available) {}

std::size_t available_memory() {
  if (const std::size_t forced = testing_limit.load(std::memory_order_relaxed)) return forced;
  if (const char* forced = std::getenv("VELTOR_AVAILABLE_MEMORY")) {
    if (*forced >= '0' && *forced <= '9') return static_cast<std::size_t>(std::strtoull(forced, nullptr, 10));
  }
  std::size_t room = SIZE_MAX, machine = 0;
  if (read_kib_field("/proc/meminfo", "MemAvailable:", machine)) room = machine;
  const std::size_t group = veltor::cgroup_available();
  if (group < room) room = group;
  const std::size_t address = address_space_room();
  if (address < room) room = address;
  return room;
}

void set_available_memory_for_testing(std::size_t bytes) { testing_limit.store(bytes, std::memory_order_relaxed); }

void require_memory(std::size_t bytes, const std::string& step) {
  const std::size_t room = available_memory();
  if (bytes > room) throw memory_exhausted(step, bytes, room);
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > SIZE_MAX / a) return SIZE_MAX;
  return a * b;
}

std::size_t saturating_add(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

std::size_t state_bytes(unsigned long qubits) {
  if (qubits >= 60) return SIZE_MAX;
  return (std::size_t(1) << qubits) * sizeof(std::complex<double>);
}

}  // namespace veltor
