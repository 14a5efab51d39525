/*
 * Feeds the parsers in procfs and drm fixed texts and bytes whose right answers are known, so
 * those cases give the same result on any host. One test instead calls read_memory and
 * read_processor on the running machine, where only relations between the values can be checked.
 * Readings that may be missing are optionals, and the tests expect unusable input to leave them
 * empty.
 */
#include "platform/system_probes.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/display_refresh.h"

using namespace platform;

TEST(LinuxProbes, ReadMemoryFromMeminfo) {
  auto reading = procfs::memory_from_meminfo(
      "MemTotal:       16384000 kB\nMemFree:         1000 kB\nMemAvailable:    6144000 kB\n");
  // The kernel's kB figures are units of 1024 bytes, so 16384000 kB must come out as 16384000 *
  // 1024 bytes.
  EXPECT_EQ(reading.total_bytes, 16384000ull * 1024);
  EXPECT_EQ(reading.available_bytes, 6144000ull * 1024);
  // An old kernel without MemAvailable: free memory stands in.
  reading = procfs::memory_from_meminfo("MemTotal: 2048 kB\nMemFree: 1024 kB\n");
  EXPECT_EQ(reading.available_bytes, 1024u * 1024);
  reading = procfs::memory_from_meminfo("garbage");
  EXPECT_FALSE(reading.total_bytes);
  EXPECT_FALSE(reading.available_bytes);
}

TEST(LinuxProbes, MapStallSharesToPressureLevels) {
  auto pressure = [](const char* some, const char* full) {
    return std::string("some avg10=") + some +
           " avg60=0.00 avg300=0.00 total=1\nfull avg10=" + full +
           " avg60=0.00 avg300=0.00 total=1\n";
  };
  EXPECT_EQ(procfs::pressure_level(pressure("0.00", "0.00")), kPressureNormal);
  EXPECT_EQ(procfs::pressure_level(pressure("12.50", "0.00")), kPressureWarning);
  // A high "some" share with a small "full" one is critical, and the next case shows that a "full"
  // share of 10.00 is enough even though "some" stays near the warning case above.
  EXPECT_EQ(procfs::pressure_level(pressure("45.00", "3.00")), kPressureCritical);
  EXPECT_EQ(procfs::pressure_level(pressure("12.00", "10.00")), kPressureCritical);
  EXPECT_EQ(procfs::pressure_level(""), kPressureUnknown);
}

TEST(LinuxProbes, CountPhysicalCoresNotThreads) {
  std::string cpuinfo;
  // Two sockets, two cores each, two threads per core.
  int processor = 0;
  // This lists eight processors, but the core ids 0 and 1 repeat in both sockets. Only distinct
  // pairs of physical id and core id give 4; core ids alone would give 2.
  for (int socket = 0; socket < 2; ++socket)
    for (int core = 0; core < 2; ++core)
      for (int thread = 0; thread < 2; ++thread)
        cpuinfo += "processor\t: " + std::to_string(processor++) +
                   "\nmodel name\t: Intel(R) Core(TM) i9-9900K CPU @ 3.60GHz\nphysical id\t: " +
                   std::to_string(socket) + "\ncore id\t\t: " + std::to_string(core) + "\n\n";
  auto reading = procfs::processor_from_cpuinfo(cpuinfo);
  EXPECT_EQ(reading.physical_cores, 4u);
  EXPECT_EQ(reading.brand, "Intel(R) Core(TM) i9-9900K CPU @ 3.60GHz");
  // Without topology fields every listed processor counts.
  EXPECT_EQ(procfs::processor_from_cpuinfo("processor : 0\n\nprocessor : 1\n\n").physical_cores,
            2u);
}

TEST(LinuxProbes, ThisMachineAnswers) {
  auto memory = read_memory();
  // An ASSERT ends the test here, since the next check dereferences the total.
  ASSERT_TRUE(memory.total_bytes);
  EXPECT_LE(memory.available_bytes.value_or(0), *memory.total_bytes);
  EXPECT_GT(read_processor().physical_cores, 0u);
}

TEST(LinuxProbes, EdidPreferredTimingGivesTheRate) {
  // 1920x1080 at 148.5 MHz with 2200x1125 totals: 60 Hz.
  std::string edid(128, '\0');
  const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), edid.begin());
  const unsigned char timing[] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40};
  // Offset 54 is where an EDID block keeps its first detailed timing, the preferred one. The rate
  // is the clock over the totals: 148500000 / (2200 * 1125) = 60.
  std::copy(std::begin(timing), std::end(timing), edid.begin() + 54);
  auto rate = drm::edid_refresh_hz(edid);
  ASSERT_TRUE(rate);
  EXPECT_NEAR(*rate, 60.0, 0.01);
  // A block cut below 128 bytes gives no rate, and neither does a full-length one without the
  // header.
  EXPECT_FALSE(drm::edid_refresh_hz(edid.substr(0, 100)));
  EXPECT_FALSE(drm::edid_refresh_hz(std::string(128, '\x01')));
}
