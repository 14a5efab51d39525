#pragma once
// The core's theme commands over the shared rule set: the library file in
// the core's pretty form, replacing the custom list under the operation
// lock, the assistant's theme step, and background pictures imported one at
// a time per process.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/themes/launcher_theme.h"
#include "core/accounts/themes/theme_backgrounds.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/state/assistant_records.h"

namespace state {
class AppState;
}

namespace accounts {

inline constexpr std::string_view kActionContentTooLarge = "主题内容过大";
inline constexpr std::string_view kActionContentNotJson = "主题不是有效 JSON";
inline constexpr std::string_view kActionNameMissing = "请选择主题";
inline constexpr std::string_view kActionThemeUnknown = "找不到这个主题";
inline constexpr std::size_t kMaxActionContentBytes = 8192;

struct Library {
  std::string selected;
  std::vector<json::value> themes;
};

// {"selected", "themes"}; the command result form and the event payload.
void to_json(json::value& out, const Library& library);
json::value library_json(const Library& library);

Result<Library> library(const std::filesystem::path& data_dir);

// Writes themes/library.json pretty-printed with a two-space indent.
Result<void> save(const std::filesystem::path& data_dir, const Library& library);

// Replaces the custom themes and the selection.
boost::asio::awaitable<Result<void>> theme_sync_library(state::AppState& state,
                                                        std::string selected,
                                                        std::vector<json::value> themes);

Result<Library> theme_library(state::AppState& state);

// Checks a theme step of an assistant plan; writes nothing.
Result<void> validate_action(const state::AppState& state, const state::Action& action);

}  // namespace accounts

namespace accounts {

// data_dir/themes/backgrounds/<id>.jpg for a valid id.
Result<std::filesystem::path> path(const std::filesystem::path& data_dir, std::string_view id);

boost::asio::awaitable<Result<std::string>> theme_background_import(
    state::AppState& state, std::string image, std::vector<std::string> keep_assets);

boost::asio::awaitable<Result<std::string>> theme_background_image(state::AppState& state,
                                                                   std::string id);

}  // namespace accounts
