/*
 * Pins down how versions are read, how a machine is rated and what each preset writes. The
 * table-driven cases call the functions directly with fixed memory figures, core counts and
 * refresh rates, so results do not depend on the machine running them. Several expectations
 * compare whole lists or whole JSON text, which makes the order of entries part of what is
 * checked.
 */
#include "core/content/choices/video_presets.h"

#include <gtest/gtest.h>

#include <string>

#include "core/game/launch/video_defaults.h"

namespace content::choices {

namespace {

using game::launch::instance_content::Changes;

// The last two cases sit on either side of the 32-bit limit: 4294967295 is accepted and 4294967296
// overflows to nothing. "1.+7" records that the parser accepts a leading plus sign.
TEST(VideoPresets, MinorIsTheSecondNumberOfA1xVersion) {
  struct Case {
    std::string version;
    std::optional<std::uint32_t> minor;
  } cases[] = {{"1.20.1", 20},
               {"1.8", 8},
               {"1.+7", 7},
               {"1.16-pre1", {}},
               {"24w14a", {}},
               {"2.0", {}},
               {"1", {}},
               {"1.x", {}},
               {"1.", {}},
               {"1.4294967296", {}},
               {"1.4294967295", 4294967295u}};
  for (const auto& c : cases) EXPECT_EQ(content::choices::minor(c.version), c.minor) << c.version;
}

// 8191 MB against 8192 MB, and 2 cores against 3, mark the edge between tiers 0 and 1. The
// "warning" and "critical" rows have ample memory and cores, so pressure alone must bring them
// down to 0.
TEST(VideoPresets, TierFollowsMemoryPressureAndCores) {
  struct Case {
    std::uint64_t total_mb;
    std::string pressure;
    std::uint32_t cores;
    int tier;
  } cases[] = {{65536, "warning", 16, 0}, {16384, "normal", 8, 2}, {16384, "normal", 4, 1},
               {8191, "normal", 8, 0},    {8192, "normal", 3, 1},  {32768, "normal", 2, 0},
               {16384, "critical", 8, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(content::choices::machine_tier({c.total_mb, 1000, c.pressure}, c.cores), c.tier)
        << c.total_mb << " " << c.pressure << " " << c.cores;
}

TEST(VideoPresets, ThreePresetsWithTheTiersDistances) {
  // 16384 MB with 8 cores is exactly the lower edge of tier 2, so the last number of each distance
  // array is expected. The text lists keys alphabetically, although presets_for inserts them in
  // another order.
  auto value = content::choices::presets_for({16384, 9000, "normal"}, 8);
  EXPECT_EQ(
      json::compact(value),
      R"({"basis":"根据实际内存、内存压力和 CPU 线程数估算，未进行游戏帧率测试；光影包和高分辨率资源包可能需要进一步降低视距。",)"
      R"("cores":8,"memory":{"available_mb":9000,"pressure":"normal","total_mb":16384},)"
      R"("presets":[{"brightness":70,"description":"优先帧率，降低视距与画质负担。","fov":70,"id":"smooth","name":"流畅","render_distance":8,"simulation_distance":6},)"
      R"({"brightness":70,"description":"兼顾帧率、视距与画质。","fov":70,"id":"balanced","name":"均衡","render_distance":12,"simulation_distance":8},)"
      R"({"brightness":70,"description":"使用更多硬件资源，提升视距与画质。","fov":70,"id":"performance","name":"性能","render_distance":20,"simulation_distance":10}]})");
  // 4096 MB falls to tier 0 despite 8 cores, which selects the first number of each array: 6 for
  // the render distance of "balanced" and 6 for the simulation distance of "performance".
  auto low = content::choices::presets_for({4096, 1000, "normal"}, 8);
  const auto& presets = low.as_object().at("presets").as_array();
  EXPECT_EQ(presets[1].as_object().at("render_distance"), 6);
  EXPECT_EQ(presets[2].as_object().at("simulation_distance"), 6);
}

// The three versions cover the branches of preset_changes: 1.15.2 lacks graphicsMode, 1.16.5 has
// it with a numeric "ao", and 1.21.1 has it with "ao" as true/false and a quoted cloud value.
TEST(VideoPresets, PresetSettingsByVersion) {
  struct Case {
    std::string preset, version;
    Changes changes;
  } cases[] = {
      {"balanced",
       "1.16.5",
       {{"fancyGraphics", "true"},
        {"ao", "1"},
        {"particles", "1"},
        {"mipmapLevels", "2"},
        {"enableVsync", "false"},
        {"maxFps", "144"},
        {"graphicsMode", "1"},
        {"renderClouds", game::launch::clouds("1.16.5", "fast")}}},
      {"smooth",
       "1.15.2",
       {{"fancyGraphics", "false"},
        {"ao", "0"},
        {"particles", "2"},
        {"mipmapLevels", "0"},
        {"enableVsync", "false"},
        {"maxFps", "144"},
        {"renderClouds", "false"}}},
      // Versions whose smooth lighting is an on/off switch get true/false.
      {"performance",
       "1.21.1",
       {{"fancyGraphics", "true"},
        {"ao", "true"},
        {"particles", "0"},
        {"mipmapLevels", "4"},
        {"enableVsync", "false"},
        {"maxFps", "144"},
        {"graphicsMode", "1"},
        {"renderClouds", "\"true\""}}},
  };
  for (const auto& c : cases) {
    auto changes = content::choices::preset_changes(c.preset, c.version, 144);
    // The assertion has to stop the test on failure, because the next line dereferences the
    // result.
    ASSERT_TRUE(changes) << c.preset;
    EXPECT_EQ(*changes, c.changes) << c.preset << " " << c.version;
  }
  // "defaults" bypasses the preset table, so it must equal what game::launch::changes returns for
  // the same version and refresh rate.
  EXPECT_EQ(*content::choices::preset_changes("defaults", "1.20.1", 75),
            game::launch::changes("1.20.1", 75));
  EXPECT_EQ(content::choices::preset_changes("ultra", "1.20.1", 60).error(),
            content::choices::kUnknownPreset);
  // Snapshots have no minor number: graphicsMode is written.
  auto snapshot = content::choices::preset_changes("smooth", "24w14a", 60);
  ASSERT_TRUE(snapshot);
  // Positions 1 and 6 follow the order in which preset_changes appends its keys; inserting a key
  // earlier in that list shifts them.
  EXPECT_EQ(snapshot->at(1), (std::pair<std::string, std::string>{"ao", "false"}));
  EXPECT_EQ(snapshot->at(6).first, "graphicsMode");
}

// Each version form has cases on both sides of the change: releases 1.20.1 and 1.20.2, snapshots
// 23w18a and 23w31a. "26.1" covers a version that has no leading "1." and is not a weekly
// snapshot.
TEST(VideoPresets, SmoothLightingBecameASwitchIn1_20_2) {
  struct Case {
    std::string version;
    bool boolean;
  } cases[] = {{"1.20.1", false}, {"1.20", false},   {"1.20.2", true},  {"1.20.2-pre1", true},
               {"1.21", true},    {"1.19.4", false}, {"1.8.9", false},  {"23w31a", true},
               {"23w18a", false}, {"24w14a", true},  {"22w45a", false}, {"26.1", true}};
  for (const auto& c : cases)
    EXPECT_EQ(content::choices::boolean_smooth_lighting(c.version), c.boolean) << c.version;
}

}  // namespace

}  // namespace content::choices
