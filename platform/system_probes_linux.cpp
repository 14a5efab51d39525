/*
 * Reads memory, pressure, processor and machine id facts from small text files. The read_
 * functions for memory and processor load a file and pass its text to the parsers in procfs, which
 * open nothing themselves and so work on any text. A file that cannot be read becomes empty text,
 * which the parsers turn into empty optionals, zero counts or the unknown pressure level. Nothing
 * is kept between calls.
 */
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "platform/system_probes.h"

namespace platform {

namespace {

// Whole small file, or nothing when it cannot be read.
std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  // The last, short block sets the stream's fail state but still counts its bytes, so gcount
  // decides, not the stream. The loop stops at 1 MiB, and a longer file is cut there.
  while (text.size() < (1u << 20) && in.read(buffer, sizeof buffer).gcount() > 0)
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks ends here; the positions below would otherwise be npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Calls `line` with (key, value) for every "key: value" line.
template <class F>
void for_each_field(std::string_view text, F&& line) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts.
    if (end == std::string_view::npos) end = text.size();
    std::string_view row = text.substr(start, end - start);
    start = end + 1;
    std::size_t colon = row.find(':');
    if (colon == std::string_view::npos) {
      // A blank line arrives as an empty key, which processor_from_cpuinfo takes as the end of an
      // entry.
      line(trim(row), std::string_view());
      continue;
    }
    line(trim(row.substr(0, colon)), trim(row.substr(colon + 1)));
  }
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  // Parsing stops at the first character that is no digit, so "16384 kB" gives 16384. Leading
  // blanks are not skipped, so the text must come trimmed; a number too large for 64 bits gives
  // nothing.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> kibibytes(std::string_view value) {
  auto count = number(value);
  // Larger counts would lose their top bits in the shift. 16384 KiB becomes 16,777,216 bytes.
  if (!count || *count > (UINT64_MAX >> 10)) return std::nullopt;
  return *count << 10;
}

// The avg10 figure of the "some" or "full" line, in percent.
double stall_share(std::string_view pressure, std::string_view kind) {
  std::size_t start = 0;
  while (start < pressure.size()) {
    std::size_t end = pressure.find('\n', start);
    if (end == std::string_view::npos) end = pressure.size();
    std::string_view row = pressure.substr(start, end - start);
    start = end + 1;
    if (row.substr(0, kind.size()) != kind) continue;
    std::size_t at = row.find("avg10=");
    if (at == std::string_view::npos) return 0;
    // In "some avg10=12.50 avg60=3.00" the key is at 5 and the next blank at 16, so 16 - 5 - 6 = 5
    // characters remain: "12.50". Without a blank the length is huge and substr stops at the end
    // of the row.
    std::string figure(row.substr(at + 6, row.find(' ', at) - at - 6));
    try {
      return std::stod(figure);
    } catch (...) {
      // An unreadable figure counts as no stall, like a missing line.
      return 0;
    }
  }
  return 0;
}

}  // namespace

namespace procfs {

MemoryReading memory_from_meminfo(std::string_view meminfo) {
  MemoryReading reading;
  std::optional<std::uint64_t> free_bytes;
  for_each_field(meminfo, [&](std::string_view key, std::string_view value) {
    if (key == "MemTotal")
      reading.total_bytes = kibibytes(value);
    else if (key == "MemAvailable")
      reading.available_bytes = kibibytes(value);
    else if (key == "MemFree")
      free_bytes = kibibytes(value);
  });
  // MemFree is held aside until all lines are read, so the order of the lines does not matter; it
  // also steps in when MemAvailable cannot be parsed.
  if (!reading.available_bytes) reading.available_bytes = free_bytes;
  return reading;
}

std::uint32_t pressure_level(std::string_view pressure) {
  // Without this, missing pressure data would read as zero stalls and pass for normal.
  if (trim(pressure).empty()) return kPressureUnknown;
  const double some = stall_share(pressure, "some");
  const double full = stall_share(pressure, "full");
  // Critical is tested first, since its readings can meet the warning limit too: "some" at 45 is
  // critical, while "some" at 12 with "full" at 3 is a warning.
  if (full >= 10 || some >= 40) return kPressureCritical;
  if (some >= 10) return kPressureWarning;
  return kPressureNormal;
}

ProcessorReading processor_from_cpuinfo(std::string_view cpuinfo) {
  ProcessorReading reading;
  // Hardware threads of one core share a pair and collapse into one element: eight processors with
  // two threads per core leave four.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id, core_id;
  std::uint32_t processors = 0;
  bool in_entry = false;
  // Ends one processor's block. The ids are cleared so that a block lacking them does not take
  // over those of the block before.
  auto close_entry = [&] {
    if (in_entry && !core_id.empty()) cores.emplace(physical_id, core_id);
    physical_id.clear();
    core_id.clear();
    in_entry = false;
  };
  for_each_field(cpuinfo, [&](std::string_view key, std::string_view value) {
    if (key.empty()) {
      close_entry();
      return;
    }
    in_entry = true;
    if (key == "processor")
      ++processors;
    else if (key == "model name" && reading.brand.empty())
      reading.brand = std::string(value);
    else if (key == "physical id")
      physical_id = std::string(value);
    else if (key == "core id")
      core_id = std::string(value);
  });
  // Counts the last block when no blank line follows it; otherwise that block is already closed
  // and this adds nothing.
  close_entry();
  reading.physical_cores = cores.empty() ? processors : static_cast<std::uint32_t>(cores.size());
  return reading;
}

}  // namespace procfs

MemoryReading read_memory() {
  MemoryReading reading =
      procfs::memory_from_meminfo(read_small_file("/proc/meminfo").value_or(""));
  reading.pressure_level =
      procfs::pressure_level(read_small_file("/proc/pressure/memory").value_or(""));
  return reading;
}

ProcessorReading read_processor() {
  ProcessorReading reading =
      procfs::processor_from_cpuinfo(read_small_file("/proc/cpuinfo").value_or(""));
  // A total that cannot be read becomes 0 here, as this field has no empty state.
  reading.memory_bytes = procfs::memory_from_meminfo(read_small_file("/proc/meminfo").value_or(""))
                             .total_bytes.value_or(0);
  return reading;
}

MachineIdentity read_machine_identity() {
  // Linux keeps one stable machine id; it stands for both of the identifiers
  // other systems keep apart (platform UUID and serial number).
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = read_small_file(path);
    if (!text) continue;
    std::string id(trim(*text));
    // An empty file counts as a missing one, so the second path still gets its turn.
    if (id.empty()) continue;
    return MachineIdentity{id, id};
  }
  return {};
}

}  // namespace platform
