#pragma once
// The one shared state of a core process: the persistent database behind its
// lock, the runtime tables long operations share, the operation lock and the
// shared HTTP client settings.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/state/assistant_records.h"
#include "core/state/guarded.h"
#include "core/state/json_fwd.h"
#include "core/state/records.h"
#include "core/state/result.h"

class AsyncMutex;

namespace game_errors {
struct Report;  // defined by the crash-analysis subsystem
}
namespace software_update {
struct UpdateStatus;  // defined by the software-update subsystem
}

namespace tasks {
struct Step {
  std::string name;
  std::string status;  // "pending", "running", "completed" or "failed"
  bool operator==(const Step&) const = default;
};
}  // namespace tasks

// What the shared HTTP client is built from; the transport turns it into a client.
struct HttpClientSettings {
  std::string user_agent;
  long connect_timeout_seconds = 0;
  long request_timeout_seconds = 0;
  long max_redirects = 0;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kDatabaseLockBroken = "配置锁定失败";
inline constexpr std::string_view kInstanceNotFound = "找不到这个实例，请刷新列表。";
inline constexpr std::string_view kCorruptStatePrefix =
    "配置损坏。请保留 state.json 并从备份恢复：";

class AppState {
 public:
  // Creates the data directory, loads and migrates state.json. `data_dir` is absolute.
  static Result<std::shared_ptr<AppState>> create(const std::filesystem::path& data_dir);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path state_file() const { return data_dir_ / "state.json"; }
  const HttpClientSettings& http_client() const { return http_client_; }

  // Writes the whole database to state.json.
  Result<void> save();

  // Applies `change` to a copy of the database, writes the copy, and only then
  // makes it the live database. A failed write leaves memory as it was.
  template <class F>
  auto update_db(F&& change) -> Result<std::invoke_result_t<F, model::Database&>> {
    using R = std::invoke_result_t<F, model::Database&>;
    auto db = database.lock();
    if (!db) return fail(std::string(kDatabaseLockBroken));
    model::Database copy = **db;
    if constexpr (std::is_void_v<R>) {
      change(copy);
      KS_TRY(write_state_file(copy));
      **db = std::move(copy);
      return {};
    } else {
      R value = change(copy);
      KS_TRY(write_state_file(copy));
      **db = std::move(copy);
      return value;
    }
  }

  // A copy of the instance record with that id.
  Result<model::Instance> instance(std::string_view id);

  // The data-changing commands wait for or try this lock.
  AsyncMutex& operation_lock() { return *operation_lock_; }

  // The tables. Each is locked for one short read or change at a time.
  Guarded<model::Database> database;
  Guarded<std::unordered_map<std::string, model::Plan>> plans;
  Guarded<std::unordered_map<std::string, std::vector<tasks::Step>>> job_steps;
  Guarded<std::unordered_map<std::string, CancelFlag>> cancel_flags;
  Guarded<std::unordered_map<std::string, std::uint32_t>> running_games;
  Guarded<std::unordered_map<std::string, std::shared_ptr<const game_errors::Report>>>
      failure_reports;
  Guarded<std::unordered_set<std::string>> stop_requested;
  Guarded<std::shared_ptr<const json::value>> pending_signin;                   // null: none
  Guarded<std::shared_ptr<const software_update::UpdateStatus>> update_status;  // null: none
  Guarded<std::vector<model::ChatTurn>> chat_history;

 private:
  explicit AppState(std::filesystem::path data_dir);
  Result<void> write_state_file(const model::Database& db);

  std::filesystem::path data_dir_;
  HttpClientSettings http_client_;
  std::unique_ptr<AsyncMutex> operation_lock_;
};
