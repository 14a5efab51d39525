#pragma once
// The game's key/value settings files in an instance's game folder
// (options.txt with ":", properties files with "="): one careful reading of a
// value, and rewrites that change only the named keys.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/state/records.h"

namespace state {
class AppState;
}

namespace game::launch::instance_content {

inline constexpr std::string_view kInstanceRunning = "请先在游戏中保存并退出，再修改实例文件。";
inline constexpr std::string_view kSettingsFileTooLarge = "配置文件超过 2 MB，请在编辑器中检查。";
inline constexpr std::string_view kSettingsUnreadablePrefix = "无法读取配置：";
inline constexpr std::uintmax_t kMaxSettingsFileBytes = 2'097'152;

using Changes = std::vector<std::pair<std::string, std::string>>;

// Success when the instance's game is not running.
Result<void> writable(state::AppState& state, std::string_view instance_id);

// The text of `relative` under `root` (confined to it); a file that does not
// exist reads as empty text.
Result<std::string> text(const std::filesystem::path& root, std::string_view relative);

// The trimmed rest of the first line that begins with `key` and ":".
std::optional<std::string> value(std::string_view text, std::string_view key);

// The unescaped rest of the first line that begins with `key` and "=" in a
// properties text; empty when there is none.
std::string prop(std::string_view text, std::string_view key);

// Rewrites `relative` in the instance's game folder: lines of the changed
// keys are dropped and the changes appended in their order. `separator` is
// ':' (values as they are) or '=' (values escaped for a properties file).
Result<void> save(state::AppState& state, const state::Instance& instance,
                  std::string_view relative, const Changes& changes, char separator);

// An instance's video settings as the content pages show them.
struct Video {
  std::uint32_t fov = 70;
  std::uint32_t render_distance = 8;
  std::optional<std::uint32_t> simulation_distance;  // none: the version has no such option
  std::uint32_t brightness = 50;
};

// The video settings a page sends: an object whose "fov", "render_distance"
// and "brightness" are required and "simulation_distance" may be absent or
// null (other members skipped), or an array of exactly the four values in
// that member order. A refusal says why.
Result<Video> video_from_value(const json::value& value);

// The values of an options.txt text, with the game's fallbacks and ranges.
Video video_from_options(std::string_view options_text, bool has_simulation);

// The video settings of options.txt in `game_dir`.
Result<Video> options(const std::filesystem::path& game_dir, bool has_simulation);

// The options.txt changes that store `video`.
Changes video_changes(const Video& video, bool has_simulation);

// The shortest decimal text that reads back as `value`, without exponent.
std::string shortest_decimal(double value);

}  // namespace game::launch::instance_content
