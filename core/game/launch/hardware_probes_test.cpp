/*
 * Checks how texts from system tools become memory figures and a machine fingerprint, and which
 * video settings follow from a game version and a display. Most cases use fixed texts or values,
 * with `fixture` standing in for the real tools, so the expected numbers can be worked out by
 * hand. A few ask the machine the test runs on and therefore check only bounds, or accept a listed
 * error.
 */
#include "core/process/hardware_probes.h"

#include <gtest/gtest.h>

#include <map>

#include "core/base/json.h"
#include "core/game/launch/video_defaults.h"
#include "tests/support/https_fake.h"

namespace game::launch {

using process::Memory;

namespace {

// The odd lines are deliberate: "Pages inactive" has no readable number and "Pages free" comes
// twice. Active and wired pages are listed but must not be counted as spare.
constexpr std::string_view kVmStat =
    "Mach Virtual Memory Statistics: (page size of 4096 bytes)\n"
    "Pages free:                               12345.\n"
    "Pages active:                            500000.\n"
    "Pages inactive:                            abc.\n"
    "Pages speculative:                           10.\n"
    "Pages wired down:                        300000.\n"
    "Pages free: 99.\n";

// Answers tool runs from fixture texts keyed by the command line.
process::ToolRunner fixture(std::map<std::string, std::string> outputs) {
  // The lambda owns the map, so the runner stays valid after this function returns. A command that
  // is not in the map gives empty text, just as `process::output` does for a failed run.
  return [outputs = std::move(outputs)](const std::string& program,
                                        const std::vector<std::string>& args) {
    // Program and arguments are joined with single spaces, so a key in the map must be spelled the
    // same way.
    std::string line = program;
    for (const auto& arg : args) line += " " + arg;
    auto it = outputs.find(line);
    return it == outputs.end() ? std::string() : it->second;
  };
}

}  // namespace

TEST(HardwareMemory, ReadsTheToolsText) {
  EXPECT_EQ(process::vm_stat_page_size(kVmStat), 4096u);
  // 12345 free and 10 speculative pages make 12355, and the second free line adds 99. The
  // unreadable inactive count adds nothing and does not spoil the rest.
  EXPECT_EQ(process::vm_stat_spare_pages(kVmStat), 12355u + 99u) << "a line counts for its prefix";
  // White space around the number and a leading plus are accepted. Refused are 2 to the power of
  // 64, one more than 64 bits can hold, and digits with a gap between them.
  EXPECT_EQ(process::parse_count(" +42\n"), 42u);
  EXPECT_FALSE(process::parse_count("18446744073709551616"));
  EXPECT_FALSE(process::parse_count("4 2"));
  EXPECT_EQ(process::pressure_level("4\n"), 4u);
  // Text that is no number gives level 0 instead of an error.
  EXPECT_EQ(process::pressure_level("high"), 0u);

  // 17179869184 bytes are 16384 MB. 384000 pages of 16384 bytes are 6291456000 bytes, which is
  // 6000 MB. The page size comes from the tool's text, so a fixed 4096 would give a quarter of
  // that.
  auto memory = process::memory_from_tools(fixture({
      {"/usr/sbin/sysctl -n hw.memsize", "17179869184\n"},
      {"/usr/bin/vm_stat", "page size of 16384 bytes\nPages free: 384000.\n"},
      {"/usr/sbin/sysctl -n kern.memorystatus_vm_pressure_level", "1\n"},
  }));
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_EQ(*memory, (Memory{16384, 6000, "normal"}));
  EXPECT_EQ(json::compact_ordered(process::memory_value(*memory)),
            R"({"total_mb":16384,"available_mb":6000,"pressure":"normal"})");

  // With no answers at all, the missing physical memory is what gets reported. Once that is known,
  // the missing page size is reported next.
  EXPECT_EQ(process::memory_from_tools(fixture({})).error(), process::kNoPhysicalMemory);
  EXPECT_EQ(
      process::memory_from_tools(fixture({{"/usr/sbin/sysctl -n hw.memsize", "1024"}})).error(),
      process::kNoPageSize);
}

// Each case lists the total, the available memory and the system's level, then the expected
// pressure and the allocation without and with the bonus. At level 1, 1500 of 8192 MB already
// means "warning" and 600 means "critical", while levels 2 and 4 raise the pressure even with
// 60000 MB available. The bonus shows in one case alone, 4096 instead of 3072 with 24000 MB
// available.
TEST(HardwareMemory, PressureAndAllocationFollowTheRules) {
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    std::uint64_t total_mb, available_mb;
    std::uint32_t level;
    std::string pressure;
    std::uint32_t plain, bonus;
  } cases[] = {
      {16384, 6000, 1, "normal", 2560, 2560},    {32768, 24000, 1, "normal", 3072, 4096},
      {8192, 1500, 1, "warning", 512, 512},      {8192, 600, 1, "critical", 512, 512},
      {65536, 60000, 4, "critical", 1024, 1024}, {65536, 60000, 2, "warning", 2048, 2048},
      {1000, 5000, 0, "normal", 512, 512},  // available never above total
  };
  for (const auto& c : cases) {
    Memory memory = process::memory_from_bytes(c.total_mb * kMiB, c.available_mb * kMiB, c.level);
    EXPECT_EQ(memory.pressure, c.pressure) << c.total_mb << "/" << c.available_mb;
    EXPECT_LE(memory.available_mb, memory.total_mb);
    EXPECT_EQ(process::allocation(memory, false), c.plain) << c.total_mb << "/" << c.available_mb;
    EXPECT_EQ(process::allocation(memory, true), c.bonus) << c.total_mb << "/" << c.available_mb;
  }
  // A reading that was never filled in must give an error and not a machine with zero memory.
  platform::MemoryReading reading;
  EXPECT_EQ(process::memory_from_reading(reading).error(), process::kNoPhysicalMemory);
  auto machine = process::memory();
  ASSERT_TRUE(machine) << machine.error();
  EXPECT_GT(machine->total_mb, 0u);
  {
    // The faked memory applies while this object lives. The check after the block shows that the
    // real total is back once it is gone.
    test_support::TestEndpoints endpoints(std::uint16_t{1});
    endpoints.set_memory(8192, 1500, "warning");
    auto seen = process::memory();
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, (Memory{8192, 1500, "warning"}));
  }
  EXPECT_EQ(process::memory()->total_mb, machine->total_mb);
}

TEST(HardwareFingerprint, BindsToTheNormalisedIdentifiers) {
  auto ioreg = [](std::string_view uuid, std::string_view serial) {
    return "+-o Mac  <class IOPlatformExpertDevice>\n    {\n      \"IOPlatformUUID\" = \"" +
           std::string(uuid) + "\"\n      \"IOPlatformSerialNumber\" = \"" + std::string(serial) +
           "\"\n    }\n";
  };
  // The result has 64 lowercase hexadecimal digits. Spaces around the identifiers and the case of
  // their letters do not change it, so the second text gives the same fingerprint.
  auto id = process::fingerprint_from_ioreg(
      ioreg("564D5A1C-1111-2222-3333-444455556666", "C02XK1ABJG5H"));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 64u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(process::fingerprint_from_ioreg(
                ioreg(" 564d5a1c-1111-2222-3333-444455556666 ", " c02xk1abjg5h")),
            *id);

  // The first four texts keep the UUID and vary the serial: all zeros, a filler phrase, four
  // characters, and punctuation alone. A text with a UUID but no serial line gives the other
  // error, because both identifiers are required.
  struct Refused {
    std::string text;
    std::string_view error;
  } refused[] = {
      {ioreg("564D5A1C-1111", "000000000000"), process::kHardwareIdInvalid},
      {ioreg("564D5A1C-1111", "Default string"), process::kHardwareIdInvalid},
      {ioreg("564D5A1C-1111", "C02X"), process::kHardwareIdInvalid},
      {ioreg("564D5A1C-1111", "--.--.--"), process::kHardwareIdInvalid},
      {"\"IOPlatformUUID\" = \"564D5A1C-1111\"", process::kNoHardwareId},
      {"", process::kNoHardwareId},
  };
  for (const auto& c : refused)
    EXPECT_EQ(process::fingerprint_from_ioreg(c.text).error(), c.error) << c.text;

  // The test machine may lack usable identifiers, so these two errors are fine, but no others.
  auto machine = process::fingerprint();
  if (machine)
    EXPECT_EQ(machine->size(), 64u);
  else
    EXPECT_TRUE(machine.error() == process::kNoHardwareId ||
                machine.error() == process::kHardwareIdInvalid);
}

TEST(HardwareOutput, GivesStandardOutputOfSuccessfulRunsOnly) {
  // Octal 377 is the byte FF, which is not valid UTF-8 and comes back as the three bytes of
  // U+FFFD. What the tool writes to standard error is left out.
  EXPECT_EQ(process::output("/bin/sh", {"-c", "printf 'out\\377'; printf err >&2"}),
            "out\xEF\xBF\xBD");
  // Text printed before a failing exit is dropped, so a caller does not take half an answer for a
  // whole one. A program that does not exist gives the same empty text.
  EXPECT_EQ(process::output("/bin/sh", {"-c", "echo partial; exit 3"}), "");
  EXPECT_EQ(process::output("/nonexistent/tool", {}), "");
}

TEST(VideoDefaults, VersionFactsAndCloudValues) {
  // The number after "1." counts up to the first character that is no digit, so "1.21-pre1" gives
  // 21. Snapshot names and a part without digits give no value.
  EXPECT_EQ(game::launch::minor("1.20.1"), 20u);
  EXPECT_EQ(game::launch::minor("1.21-pre1"), 21u);
  EXPECT_EQ(game::launch::minor("1.7.10"), 7u);
  EXPECT_EQ(game::launch::minor("21w44a"), std::nullopt);
  EXPECT_EQ(game::launch::minor("1.x"), std::nullopt);
  EXPECT_TRUE(game::launch::calendar("26.1"));
  EXPECT_FALSE(game::launch::calendar("1.26"));
  // The snapshots mark where behaviour changes: simulation distance starts with 21w37a, one week
  // after a case without it, and the cloud value is in quotes for 22w13a, as it is for 1.19 and
  // later. For 1.7.10 the value becomes "true" whatever was asked for.
  struct Case {
    std::string version;
    bool simulation;
    std::string clouds;
  } cases[] = {
      {"21w44a", true, "fast"},     {"21w36a", false, "fast"},  {"21w37a", true, "fast"},
      {"22w13a", true, "\"fast\""}, {"1.18", true, "fast"},     {"1.18-pre1", true, "fast"},
      {"1.17.1", false, "fast"},    {"1.19", true, "\"fast\""}, {"26.1", true, "\"fast\""},
      {"1.7.10", false, "true"},    {"1.8.9", false, "fast"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(game::launch::simulation(c.version), c.simulation) << c.version;
    EXPECT_EQ(game::launch::clouds(c.version, "fast"), c.clouds) << c.version;
  }
  // Where the value is quoted, a quote inside it gets a backslash, so the result is still one
  // quoted string.
  EXPECT_EQ(game::launch::clouds("1.20", "a\"b"), R"("a\"b")");
}

TEST(VideoDefaults, ChangeListsPerVersion) {
  using Changes = game::launch::Changes;
  // These two changes are expected for every version below. The lists are compared in order, so
  // moving an entry fails the test too.
  const Changes common = {{"fancyGraphics", "false"}, {"particles", "1"}};
  EXPECT_EQ(game::launch::changes("1.20.1", 144), (Changes{{"maxFps", "144"},
                                                           common[0],
                                                           common[1],
                                                           {"renderClouds", "\"fast\""},
                                                           {"enableVsync", "false"},
                                                           {"graphicsMode", "0"},
                                                           {"simulationDistance", "5"}}));
  EXPECT_EQ(game::launch::changes("1.16.5", 60), (Changes{{"maxFps", "60"},
                                                          common[0],
                                                          common[1],
                                                          {"renderClouds", "fast"},
                                                          {"enableVsync", "false"},
                                                          {"graphicsMode", "0"}}));
  // A rate of 5 is raised to 10 and, in the next case, 2000 is lowered to 1000. This version also
  // gets no graphicsMode, which 1.16.5 does.
  EXPECT_EQ(game::launch::changes("1.12.2", 5), (Changes{{"maxFps", "10"},
                                                         common[0],
                                                         common[1],
                                                         {"renderClouds", "fast"},
                                                         {"enableVsync", "false"}}));
  EXPECT_EQ(game::launch::changes("1.7.10", 2000), (Changes{{"maxFps", "1000"},
                                                            common[0],
                                                            common[1],
                                                            {"renderClouds", "true"},
                                                            {"enableVsync", "false"},
                                                            {"clouds", "true"}}));
  EXPECT_EQ(game::launch::changes("26.1", 60), (Changes{{"maxFps", "60"},
                                                        common[0],
                                                        common[1],
                                                        {"renderClouds", "\"fast\""},
                                                        {"enableVsync", "false"},
                                                        {"graphicsMode", "0"},
                                                        {"graphicsPreset", "\"fast\""},
                                                        {"simulationDistance", "5"}}));
}

TEST(VideoDefaults, RefreshRateBoundsAndFallbacks) {
  using platform::DisplayLinkPeriod;
  using platform::DisplayRefresh;
  // A rate outside the bounds falls back to 60 and is not moved to the nearest bound: 2000 gives
  // 60, and so does a period of 1/5, which is 5 Hz. Without a usable direct rate the period
  // decides: 120000 / 1001 is 119.88 and rounds to 120.
  struct Case {
    DisplayRefresh display;
    std::uint32_t expected;
  } cases[] = {
      {{59.94, std::nullopt}, 60},
      {{144.0, std::nullopt}, 144},
      {{2000.0, std::nullopt}, 60},
      {{0.0, DisplayLinkPeriod{1001, 120000, false}}, 120},
      {{0.0, DisplayLinkPeriod{1, 5, false}}, 60},
      {{0.0, DisplayLinkPeriod{0, 60, false}}, 60},
      {{0.0, DisplayLinkPeriod{1, 60, true}}, 60},
      {{std::nullopt, DisplayLinkPeriod{1000, 75000, false}}, 75},
      {{std::nullopt, std::nullopt}, 60},
  };
  for (const auto& c : cases) EXPECT_EQ(game::launch::refresh_rate_from(c.display), c.expected);
  auto machine = game::launch::refresh_rate();
  EXPECT_GE(machine, 10u);
  EXPECT_LE(machine, 1000u);
}

}  // namespace game::launch
