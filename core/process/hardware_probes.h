#pragma once
// Facts about the machine: memory and memory pressure, the automatic heap
// size drawn from them, and the device id that binds backups to this machine.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "platform/system_probes.h"

namespace process {

inline constexpr std::string_view kNoPhysicalMemory = "无法读取实际物理内存";
inline constexpr std::string_view kNoPageSize = "无法读取内存页大小";
inline constexpr std::string_view kNoHardwareId = "设备没有可用于绑定的硬件标识";
inline constexpr std::string_view kHardwareIdInvalid = "硬件标识无效，不能建立设备绑定";

struct Memory {
  std::uint64_t total_mb = 0;
  std::uint64_t available_mb = 0;
  std::string pressure;  // "normal", "warning" or "critical"
  bool operator==(const Memory&) const = default;
};

// {"total_mb", "available_mb", "pressure"} in that order.
json::value memory_value(const Memory& memory);

// A system tool's standard output as text (invalid UTF-8 replaced); empty when
// it cannot be started or fails.
std::string output(const std::string& program, const std::vector<std::string>& args);

// How the tool-based probes run a tool; `output` in production.
using ToolRunner = std::function<std::string(const std::string&, const std::vector<std::string>&)>;

// The machine's memory.
Result<Memory> memory();
// From the system tools sysctl and vm_stat.
Result<Memory> memory_from_tools(const ToolRunner& run);
// From a platform reading.
Result<Memory> memory_from_reading(const platform::MemoryReading& reading);
// The shared last steps: sizes in MiB and the pressure word.
Memory memory_from_bytes(std::uint64_t total_bytes, std::uint64_t available_bytes,
                         std::uint32_t level);

// The parsers of the tools' text.
Result<std::uint64_t> parse_count(std::string_view text);
Result<std::uint64_t> vm_stat_page_size(std::string_view vm_stat);
std::uint64_t vm_stat_spare_pages(std::string_view vm_stat);
std::uint32_t pressure_level(std::string_view sysctl_output);

// Heap size in MiB for an instance whose memory setting is automatic.
std::uint32_t allocation(const Memory& memory, bool bonus);

// The device id: 64 lower-case hexadecimal digits.
Result<std::string> fingerprint();
// From the output of ioreg's platform device listing.
Result<std::string> fingerprint_from_ioreg(std::string_view ioreg);
// From the two identifiers themselves.
Result<std::string> fingerprint_from_ids(std::string_view platform_uuid, std::string_view serial);

}  // namespace process
