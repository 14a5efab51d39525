#pragma once
// Facts about the machine that the launcher sizes the game by and binds
// backups to. The Linux layer reads /proc and the machine id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Memory pressure levels in the system's own scale.
inline constexpr std::uint32_t kPressureUnknown = 0;
inline constexpr std::uint32_t kPressureNormal = 1;
inline constexpr std::uint32_t kPressureWarning = 2;
inline constexpr std::uint32_t kPressureCritical = 4;

struct MemoryReading {
  std::optional<std::uint64_t> total_bytes;
  // What the system could hand out now without swapping.
  std::optional<std::uint64_t> available_bytes;
  std::uint32_t pressure_level = kPressureUnknown;
};

struct ProcessorReading {
  std::string brand;  // empty when unknown
  std::uint32_t physical_cores = 0;
  std::uint64_t memory_bytes = 0;
};

// The machine's stable identifiers, where the system keeps them.
struct MachineIdentity {
  std::optional<std::string> platform_uuid;
  std::optional<std::string> serial_number;
};

MemoryReading read_memory();
ProcessorReading read_processor();
MachineIdentity read_machine_identity();

// The readers of the Linux files, separated for tests.
namespace procfs {
// /proc/meminfo: MemTotal and MemAvailable (MemFree when the kernel has no MemAvailable).
MemoryReading memory_from_meminfo(std::string_view meminfo);
// /proc/pressure/memory. Stalls in the last ten seconds map to the system's levels:
// "full" stalls of 10 % or more, or "some" stalls of 40 % or more, are critical;
// "some" stalls of 10 % or more are a warning; less is normal.
std::uint32_t pressure_level(std::string_view pressure);
// /proc/cpuinfo: the first model name, and the number of distinct
// (physical id, core id) pairs; without those fields, the processors listed.
ProcessorReading processor_from_cpuinfo(std::string_view cpuinfo);
}  // namespace procfs

}  // namespace platform
