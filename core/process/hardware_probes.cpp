/*
 * Reads the machine's memory and identifiers, and derives from them a pressure word, a heap size
 * and a device id. On Apple systems `output` runs the system tools and the parsers here take their
 * text apart; elsewhere a platform reading supplies the numbers. Both routes meet in
 * `memory_from_bytes` and `fingerprint_from_ids`, so the limits and checks are the same on each. A
 * tool that fails gives empty text, which becomes an error for a value that is required and 0 for
 * the spare pages and the pressure level.
 */
#include "core/process/hardware_probes.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>

#include "core/base/decimal.h"
#include "core/base/digests.h"
#include "core/base/json.h"
#include "core/base/utf8.h"
#include "core/net/test_endpoints.h"
#include "core/process/child_process.h"

namespace process {

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of other
// UTF-8 characters pass through untouched.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

using base::sha256_hex;

// The identifier's value in ioreg's listing: "KEY" = "value".
Result<std::string> ioreg_value(std::string_view ioreg, const std::string& key) {
  // The key is quoted so that it matches literally. The value needs at least one character, so an
  // empty "" in the listing counts as a missing identifier.
  std::string text = "\"";
  text.append(RE2::QuoteMeta(key));
  text.append(R"re("\s*=\s*"([^"]+)")re");
  const RE2 pattern(text);
  std::string value;
  if (!RE2::PartialMatch(ioreg, pattern, &value)) return fail(std::string(kNoHardwareId));
  return value;
}

}  // namespace

json::value memory_value(const Memory& memory) {
  return {{"total_mb", memory.total_mb},
          {"available_mb", memory.available_mb},
          {"pressure", memory.pressure}};
}

std::string output(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  process::CapturedRun run = process::run_captured(argv, process::kSystemToolLimit);
  // Partial output of a failed or timed-out tool is dropped, so the parsers never work on half a
  // listing.
  if (!run.started || run.timed_out || !run.exited || run.exit_code != 0) return "";
  return base::utf8::lossy(run.standard_output);
}

Result<std::uint64_t> parse_count(std::string_view text) {
  text = base::utf8::trim(text);
  // One leading plus is accepted; a lone "+" leaves nothing and is reported as an empty number.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("empty number");
  if (auto value = base::parse_digits<std::uint64_t>(text)) return *value;
  // Only words the error: 18446744073709551616 is all digits but one past the 64-bit range, so it
  // is too large, while "12a" is not a number.
  const bool digits = std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  return fail(digits ? "number too large" : "not a number");
}

Result<std::uint64_t> vm_stat_page_size(std::string_view vm_stat) {
  static const RE2 pattern(R"(page size of (\d+) bytes)");
  std::string digits;
  if (!RE2::PartialMatch(vm_stat, pattern, &digits)) return fail(std::string(kNoPageSize));
  auto size = parse_count(digits);
  if (!size) return fail(std::string(kNoPageSize));
  return *size;
}

// Adds up the free, inactive and speculative pages. "Pages free:  1234." counts 1234 once the
// spaces and the final dot are gone; a line whose count cannot be read adds nothing, and text
// without such lines gives 0.
std::uint64_t vm_stat_spare_pages(std::string_view vm_stat) {
  static constexpr std::string_view kCounted[] = {
      "Pages free:", "Pages inactive:", "Pages speculative:"};
  std::uint64_t sum = 0;
  std::size_t start = 0;
  while (start < vm_stat.size()) {
    std::size_t end = vm_stat.find('\n', start);
    // A last line without a newline is still read; `start` then lies past the end and the loop
    // stops.
    if (end == std::string_view::npos) end = vm_stat.size();
    std::string_view line = vm_stat.substr(start, end - start);
    start = end + 1;
    if (std::none_of(std::begin(kCounted), std::end(kCounted),
                     [&](std::string_view prefix) { return line.starts_with(prefix); }))
      continue;
    std::string_view count = base::utf8::trim(line.substr(line.find(':') + 1));
    while (!count.empty() && count.back() == '.') count.remove_suffix(1);
    if (auto pages = parse_count(count))
      sum = *pages > UINT64_MAX - sum ? UINT64_MAX : sum + *pages;
  }
  return sum;
}

std::uint32_t pressure_level(std::string_view sysctl_output) {
  auto level = parse_count(sysctl_output);
  // Level 0 stands for unreadable, which leaves the choice of the pressure word to the percentages
  // in `memory_from_bytes`.
  if (!level || *level > UINT32_MAX) return 0;
  return static_cast<std::uint32_t>(*level);
}

Memory memory_from_bytes(std::uint64_t total_bytes, std::uint64_t available_bytes,
                         std::uint32_t level) {
  Memory memory;
  memory.total_mb = total_bytes / kMiB;
  // Capped because the page counts are a separate reading and may come out above the total.
  memory.available_mb = std::min(memory.total_mb, available_bytes / kMiB);
  const std::uint64_t total = memory.total_mb, available = memory.available_mb;
  // Either the level or the share of available memory can raise the pressure. With 16384 MiB in
  // total and level 0, 1310 available is critical (131000 < 131072), 1311 to 3276 is a warning and
  // 3277 is normal.
  if (level > 3 || available * 100 < total * 8)
    memory.pressure = "critical";
  else if (level >= 2 || available * 100 < total * 20)
    memory.pressure = "warning";
  else
    memory.pressure = "normal";
  return memory;
}

Result<Memory> memory_from_tools(const ToolRunner& run) {
  auto total = parse_count(run("/usr/sbin/sysctl", {"-n", "hw.memsize"}));
  if (!total) return fail(std::string(kNoPhysicalMemory));
  const std::string vm_stat = run("/usr/bin/vm_stat", {});
  KS_TRY_ASSIGN(std::uint64_t page_size, vm_stat_page_size(vm_stat));
  const std::uint64_t pages = vm_stat_spare_pages(vm_stat);
  const std::uint32_t level =
      pressure_level(run("/usr/sbin/sysctl", {"-n", "kern.memorystatus_vm_pressure_level"}));
  // Saturate rather than wrap: a nonsense count must not turn into little memory.
  const std::uint64_t spare =
      page_size != 0 && pages > UINT64_MAX / page_size ? UINT64_MAX : pages * page_size;
  return memory_from_bytes(*total, spare, level);
}

Result<Memory> memory_from_reading(const platform::MemoryReading& reading) {
  if (!reading.total_bytes) return fail(std::string(kNoPhysicalMemory));
  if (!reading.available_bytes) return fail(std::string(kNoPageSize));
  return memory_from_bytes(*reading.total_bytes, *reading.available_bytes, reading.pressure_level);
}

Result<Memory> memory() {
#ifdef KESTROVE_TESTING
  if (const auto endpoints = net::current(); endpoints && endpoints->memory)
    return Memory{endpoints->memory->total_mb, endpoints->memory->available_mb,
                  endpoints->memory->pressure};
#endif
#ifdef __APPLE__
  return memory_from_tools(output);
#else
  return memory_from_reading(platform::read_memory());
#endif
}

// With 8192 MiB in total, 4000 available and normal pressure, the reserve is 1638 and the spare
// 2362, which is below both half the total and the cap of 3072; rounding down to a multiple of 256
// gives 2304. The bonus counts only under normal pressure.
std::uint32_t allocation(const Memory& memory, bool bonus) {
  std::uint64_t cap = 3072 + (bonus ? 1024 : 0);
  if (memory.pressure == "warning")
    cap = 2048;
  else if (memory.pressure == "critical")
    cap = 1024;
  const std::uint64_t reserve = std::max<std::uint64_t>(memory.total_mb / 5, 1536);
  const std::uint64_t spare = memory.available_mb > reserve ? memory.available_mb - reserve : 0;
  std::uint64_t size = std::min({memory.total_mb / 2, spare, cap});
  // The floor holds even when nothing is spare. As 512 is itself a multiple of 256, the rounding
  // below cannot go under it.
  size = std::max<std::uint64_t>(size, 512);
  return static_cast<std::uint32_t>(size / 256 * 256);
}

Result<std::string> fingerprint_from_ids(std::string_view platform_uuid, std::string_view serial) {
  std::string values[2] = {ascii_upper(base::utf8::trim(platform_uuid)),
                           ascii_upper(base::utf8::trim(serial))};
  // Upper-casing came first, so "Default string" is caught as well. An identifier of zeros and
  // punctuation alone is refused, since it would not tell machines apart.
  for (const std::string& value : values) {
    const bool meaningful = std::any_of(value.begin(), value.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '1' && c <= '9');
    });
    if (value.size() < 6 || value.find("DEFAULT") != std::string::npos ||
        value.find("UNKNOWN") != std::string::npos || !meaningful)
      return fail(std::string(kHardwareIdInvalid));
  }
  // The prefix, the order of the two values and the newlines are all part of the id: changing one
  // gives every machine a new id.
  return sha256_hex("vantlock-device-v1\n" + values[0] + "\n" + values[1]);
}

Result<std::string> fingerprint_from_ioreg(std::string_view ioreg) {
  KS_TRY_ASSIGN(std::string platform_uuid, ioreg_value(ioreg, "IOPlatformUUID"));
  KS_TRY_ASSIGN(std::string serial, ioreg_value(ioreg, "IOPlatformSerialNumber"));
  return fingerprint_from_ids(platform_uuid, serial);
}

Result<std::string> fingerprint() {
#ifdef __APPLE__
  return fingerprint_from_ioreg(
      output("/usr/sbin/ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"}));
#else
  platform::MachineIdentity identity = platform::read_machine_identity();
  if (!identity.platform_uuid || !identity.serial_number) return fail(std::string(kNoHardwareId));
  return fingerprint_from_ids(*identity.platform_uuid, *identity.serial_number);
#endif
}

}  // namespace process
