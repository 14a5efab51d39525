#pragma once
// The small picture of a schematic for the library page, loaded under a
// fixed light budget whatever the machine's memory, with the file's key
// facts and whether the full 3-D view would be allowed here.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/worlds/schematic_grid.h"

namespace state {
class AppState;
}

namespace worlds::schematics {

inline constexpr std::string_view kFacesOverDetailLimit =
    "可见面超过本机当前 {} 个面上限，只提供缩略图。";
inline constexpr std::string_view kOverLightLimit = "超出缩略图轻量限制，可在详细查看中按需读取。";

// The same numbers as the default budget, so that a list of many files
// stays cheap on every machine.
inline constexpr RenderBudget kLightBudget{8'388'608, 16'777'216, 262'144,   100'000,
                                           60'000,    25'165'824, 1'000'000, 512};

struct Thumbnail {
  std::string name;
  std::string signature;  // empty when the light budget refused the file
  std::string format;
  std::optional<Dimensions> dimensions;
  std::optional<std::uint64_t> blocks;
  std::string thumbnail_data_url;
  bool previewable = false;
  std::optional<std::string> reason;
};
json::value to_json(const Thumbnail& thumbnail);

// The thumbnail's blocking work on the calling thread: the file loaded
// under the light budget, compared with `detail`.
Result<Thumbnail> thumbnail_body(const std::filesystem::path& game_dir, const std::string& name,
                                 const RenderBudget& detail);

boost::asio::awaitable<Result<Thumbnail>> schematic_thumbnail(state::AppState& state,
                                                              std::string id, std::string name);

}  // namespace worlds::schematics
