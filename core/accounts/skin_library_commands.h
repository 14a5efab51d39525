/*
 * Declares the skin commands and the texts they answer with. Every parameter but the state is
 * taken by value, because a command suspends while it waits for the lock or the pool and must own
 * its arguments until it resumes. The state is held by reference and must outlive the call.
 */
#pragma once
// The page commands of the skin library. Each holds the operation lock from
// loading the library until it has saved, so no two changes interleave and
// each answers the whole library as of its own save.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace accounts::skin_library {

// Answered before a download starts; an import into a full library gets kLibraryFull from add.
inline constexpr std::string_view kLibraryFullForDownload = "皮肤库已满，请先移除不再使用的皮肤。";
inline constexpr std::string_view kSkinGoneChoose = "皮肤已移除，请重新选择。";
inline constexpr std::string_view kSkinGone = "皮肤已移除。";
// Sent as the notice member of a successful answer, not as an error.
inline constexpr std::string_view kCleanupIncomplete =
    "皮肤记录已删除，但文件清理未完成。请检查数据目录的写入权限。";
inline constexpr std::string_view kImportedSource = "从本机导入";
// Used when the file name is not valid UTF-8.
inline constexpr std::string_view kDefaultImportName = "新皮肤";

boost::asio::awaitable<Result<json::value>> skin_library(state::AppState& state);
boost::asio::awaitable<Result<json::value>> skin_library_import(state::AppState& state,
                                                                std::string path);
boost::asio::awaitable<Result<json::value>> skin_library_download(state::AppState& state,
                                                                  std::string player);
boost::asio::awaitable<Result<json::value>> skin_library_update(state::AppState& state,
                                                                std::string id, std::string name,
                                                                std::string model);
boost::asio::awaitable<Result<json::value>> skin_library_remove(state::AppState& state,
                                                                std::string id);
// Without an id the account's assignment is cleared; clearing one that is not there succeeds too.
boost::asio::awaitable<Result<json::value>> skin_library_apply(state::AppState& state,
                                                               std::optional<std::string> id,
                                                               std::string account_id);
boost::asio::awaitable<Result<void>> skin_library_export(state::AppState& state, std::string id,
                                                         std::string path);

}  // namespace accounts::skin_library
