#pragma once
// The launcher's world trash: folders named by a UUID in "trash" of the data
// directory, each with an info.json that names where its "data" came from.
// The core lists and empties entries; it never makes them.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace worlds {

inline constexpr std::string_view kBadTrashId = "回收站记录无效";
inline constexpr std::string_view kNoRestorePath = "恢复路径缺失";
inline constexpr std::string_view kOriginalTaken = "原位置已有同名文件，未覆盖。";
inline constexpr std::string_view kBadOriginal = "原路径无效";

inline constexpr std::size_t kMaxTrashEntries = 1'000;
inline constexpr std::size_t kMaxTrashInfoBytes = 64 * 1024;

// Whether `text` is a UUID: hyphenated, 32 plain hex digits, braced or URN.
bool uuid_text(std::string_view text);

// The records of the trash, in listing order. Reads on the blocking pool.
boost::asio::awaitable<Result<json::value>> list_trash(state::AppState& state);
Result<json::value> list_trash_now(state::AppState& state);

// Waits for the file-task lock and moves the entry's data back to where it
// came from, which must lie in the game folder of a listed instance.
boost::asio::awaitable<Result<void>> restore_trash(state::AppState& state, std::string id);
Result<void> restore_trash_now(state::AppState& state, const std::string& id);

}  // namespace worlds
