#pragma once
// The actions of a plan that go beyond one call: importing one instance
// from another launcher's folder, and the checks of a file write.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string_view>

#include "core/assistant/plans/plan_run.h"
#include "core/base/result.h"

namespace assistant::plans {

inline constexpr std::string_view kMachineryRefused = "不能修改密钥、内部缓存或凭据文件。";
inline constexpr std::size_t kMaxReplacedBytes = 16'777'216;

// The one candidate of the scan of the action's folder (filtered by its
// version), copied under the action's name; the file-task lock is held for
// the copy only.
boost::asio::awaitable<Outcome> ai_import(PlanRun& run, const state::Action& action);

// Whether a plan may write `content` to `path` below the data directory:
// never to the launcher's own state, caches, runtimes, runs or backups;
// in an instance's options file only the garbage collector may change.
Result<void> writable(const std::filesystem::path& data_dir, std::string_view path,
                      std::string_view content);

}  // namespace assistant::plans
