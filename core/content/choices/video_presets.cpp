/*
 * Rates the machine, offers three video presets sized to that rating, and turns a chosen preset
 * into options.txt changes. video_presets reads memory and processor count and passes them to
 * presets_for, which uses machine_tier to pick the distances. preset_changes is a separate step
 * that depends on the game version rather than the machine, with minor and boolean_smooth_lighting
 * deciding which keys and value forms that version gets.
 */
#include "core/content/choices/video_presets.h"

#include <sched.h>

#include <array>
#include <charconv>

#include "core/base/decimal.h"
#include "core/game/launch/video_defaults.h"

namespace content::choices {
namespace {

// Both arrays are indexed by machine_tier's result, so they need one entry for each of the tiers
// 0, 1 and 2.
struct Preset {
  std::string_view id, name, description;
  std::array<int, 3> render_distance, simulation_distance;
};

// The order matters: preset_changes uses a preset's position as its quality level, 0 being the
// lightest.
constexpr Preset kPresets[] = {
    {"smooth", "流畅", "优先帧率，降低视距与画质负担。", {4, 6, 8}, {5, 5, 6}},
    {"balanced", "均衡", "兼顾帧率、视距与画质。", {6, 10, 12}, {5, 6, 8}},
    {"performance", "性能", "使用更多硬件资源，提升视距与画质。", {8, 14, 20}, {6, 8, 10}},
};

// The leading decimal digits of `text`, if any.
std::optional<std::uint32_t> leading_number(std::string_view text) {
  // "2-pre1" gives 2; text that starts with no digit leaves an empty string to parse, which yields
  // nothing.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  return base::parse_decimal<std::uint32_t>(text.substr(0, digits));
}

}  // namespace

std::optional<std::uint32_t> minor(std::string_view version) {
  const std::size_t first = version.find('.');
  // "26.1" and "2.0" stop here because their first part is not "1". For "1.20.1" the part between
  // the dots, "20", is parsed; "1.16-pre1" yields nothing because "16-pre1" is not a whole number.
  if (first == std::string_view::npos || version.substr(0, first) != "1") return std::nullopt;
  std::string_view rest = version.substr(first + 1);
  return base::parse_decimal<std::uint32_t>(rest.substr(0, rest.find('.')));
}

int machine_tier(const process::Memory& memory, std::uint32_t cores) {
  // One poor reading is enough for tier 0, however good the others are: 65536 MB and 16 cores
  // under "warning" pressure still give 0. Tier 2 needs both of its limits, so 16384 MB with 4
  // cores gives 1.
  if (memory.pressure != "normal" || cores < 3 || memory.total_mb < 8192) return 0;
  if (cores >= 8 && memory.total_mb >= 16384) return 2;
  return 1;
}

json::value presets_for(const process::Memory& memory, std::uint32_t cores) {
  const int tier = machine_tier(memory, cores);
  json::array presets;
  for (const Preset& preset : kPresets)
    presets.push_back(json::object{{"id", preset.id},
                                   {"name", preset.name},
                                   {"description", preset.description},
                                   {"fov", 70},
                                   {"render_distance", preset.render_distance[tier]},
                                   {"simulation_distance", preset.simulation_distance[tier]},
                                   {"brightness", 70}});
  return json::object{{"memory", process::memory_value(memory)},
                      {"cores", cores},
                      {"basis", kPresetBasis},
                      {"presets", std::move(presets)}};
}

std::uint32_t logical_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may use, not those installed. The
  // fallback of 2 lies below machine_tier's minimum of 3, so an unknown count leads to tier 0.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::uint32_t>(count) : 2;
}

boost::asio::awaitable<Result<json::value>> video_presets() {
  auto memory = process::memory();
  if (!memory) co_return fail(std::move(memory).error());
  co_return presets_for(*memory, logical_cores());
}

// Smooth lighting became an on/off switch in 1.20.2 (its snapshots from
// 23w31a); older versions read 0, 1 or 2 levels, and a level written for a
// newer one reads as off.
bool boolean_smooth_lighting(std::string_view version) {
  if (auto number = minor(version)) {
    // Only minor 20 needs its patch number: "1.21" is true and "1.19.4" false at once. "1.20" has
    // no patch and is false, "1.20.2-pre1" reads as patch 2 and is true.
    if (*number != 20) return *number > 20;
    std::string_view rest = version.substr(version.find('.') + 1);
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    auto patch = leading_number(rest.substr(dot + 1));
    return patch && *patch >= 2;
  }
  if (game::launch::calendar(version)) return true;
  // Weekly snapshots: YYwWWx.
  if (version.size() >= 6 && version[2] == 'w') {
    // The length check above keeps both substr calls in range. "23w31a" gives year 23 and week 31,
    // the first week that counts; "23w18a" is false and "24w14a" true.
    auto year = base::parse_decimal<std::uint32_t>(version.substr(0, 2));
    auto week = base::parse_decimal<std::uint32_t>(version.substr(3, 2));
    if (year && week) return *year > 23 || (*year == 23 && *week >= 31);
  }
  return false;
}

// The render and simulation distances shown by presets_for are not among these changes;
// video_save_settings writes those from the player's values.
Result<game::launch::instance_content::Changes> preset_changes(std::string_view preset,
                                                               std::string_view version,
                                                               std::uint32_t refresh_rate) {
  if (preset == "defaults") return game::launch::changes(version, refresh_rate);
  int level = -1;
  for (int i = 0; i < 3; ++i)
    if (preset == kPresets[i].id) level = i;
  if (level < 0) return fail(std::string(kUnknownPreset));

  static constexpr std::string_view kClouds[] = {"false", "fast", "true"};
  game::launch::instance_content::Changes out;
  out.emplace_back("fancyGraphics", level == 0 ? "false" : "true");
  // "balanced" gives "1" on 1.16.5 but "true" on 1.21.1, since the switch has no middle setting.
  out.emplace_back("ao", boolean_smooth_lighting(version) ? (level == 0 ? "false" : "true")
                                                          : std::to_string(level));
  // Particles count downwards, so level 2 writes "0", while mipmapLevels rises through 0, 2 and 4.
  out.emplace_back("particles", std::to_string(2 - level));
  out.emplace_back("mipmapLevels", std::to_string(2 * level));
  out.emplace_back("enableVsync", "false");
  out.emplace_back("maxFps", std::to_string(refresh_rate));
  auto number = minor(version);
  // A version without a minor number is treated as recent and gets the key; 1.15.2 does not.
  if (!number || *number >= 16) out.emplace_back("graphicsMode", level == 0 ? "0" : "1");
  out.emplace_back("renderClouds", game::launch::clouds(version, kClouds[level]));
  return out;
}

}  // namespace content::choices
