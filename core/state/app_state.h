#pragma once
// The one shared state of a core process: the persistent database behind its
// lock, the runtime tables long operations share, the operation lock and the
// shared HTTP client settings.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/cancel_flag.h"
#include "core/base/guarded.h"
#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/net/http_transport.h"
#include "core/state/assistant_records.h"
#include "core/state/records.h"

namespace base {
class AsyncMutex;
}

namespace assistant::failures {
struct Report;  // defined by the crash-analysis subsystem
}
namespace services::update {
struct UpdateStatus;  // defined by the software-update subsystem
}

namespace state {
struct Step {
  std::string name;
  std::string status;  // "pending", "running", "completed" or "failed"
  bool operator==(const Step&) const = default;
};
}  // namespace state

namespace state {

// A game in the running-game table. The entry outlives the process until
// its exit watcher has finished with the run (so a new launch cannot clear
// what the run's report still reads); once the process has ended, `exited`
// keeps any signal away from an id the system may already have handed on.
// The run's bridge secret lives here and nowhere else, and goes with it.
// A game that outlived the core that started it is no child of this one:
// it is known by its mark, and `start_time` tells it from a later process
// given the same id.
struct RunningGame {
  std::uint32_t pid = 0;
  bool exited = false;
  std::string bridge_token;
  bool outlived = false;
  std::uint64_t start_time = 0;
};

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
  const net::HttpClientSettings& http_client() const { return http_client_; }

  // Writes the whole database to state.json; blocks until it is on disk.
  Result<void> save();

  // Applies `change` to a copy of the database and serialises the copy, both
  // under the database lock; writes it to state.json on the blocking pool;
  // and only then makes the copy the live database. A failed write leaves
  // memory as it was, so memory and file never disagree, and no reader of
  // the database waits for the disk. Updates and saves take turns.
  template <class F>
  auto update_db(F change)
      -> boost::asio::awaitable<Result<std::invoke_result_t<F, state::Database&>>> {
    using R = std::invoke_result_t<F, state::Database&>;
    if constexpr (std::is_void_v<R>) {
      Change apply = [&change](state::Database& db) -> Result<void> {
        change(db);
        return {};
      };
      co_return co_await commit_update(std::move(apply));
    } else {
      std::optional<R> value;
      Change apply = [&](state::Database& db) -> Result<void> {
        value.emplace(change(db));
        return {};
      };
      KS_CO_TRY(co_await commit_update(std::move(apply)));
      co_return std::move(*value);
    }
  }

  // The same update on the calling thread, where blocking is allowed (the
  // one-shot tools, tests).
  template <class F>
  auto update_db_blocking(F&& change) -> Result<std::invoke_result_t<F, state::Database&>> {
    using R = std::invoke_result_t<F, state::Database&>;
    if constexpr (std::is_void_v<R>) {
      return commit_now([&change](state::Database& db) -> Result<void> {
        change(db);
        return {};
      });
    } else {
      std::optional<R> value;
      KS_TRY(commit_now([&](state::Database& db) -> Result<void> {
        value.emplace(change(db));
        return {};
      }));
      return std::move(*value);
    }
  }

  // As update_db, for a change that may refuse (it returns a Result): a
  // refusal is the answer, and then nothing is written and memory stays as
  // it was. The change decides under the database lock, in turn with every
  // other update, so concurrent changes always see each other's effect.
  template <class F>
  auto try_update_db(F change)
      -> boost::asio::awaitable<std::invoke_result_t<F, state::Database&>> {
    using R = std::invoke_result_t<F, state::Database&>;
    std::optional<R> value;
    auto committed = co_await commit_update(checked_change(change, value));
    if (value && !*value) co_return std::move(*value);
    if (!committed) co_return R(std::unexpected(std::move(committed).error()));
    co_return std::move(*value);
  }
  template <class F>
  auto try_update_db_blocking(F&& change) -> std::invoke_result_t<F, state::Database&> {
    using R = std::invoke_result_t<F, state::Database&>;
    std::optional<R> value;
    auto committed = commit_now(checked_change(change, value));
    if (value && !*value) return std::move(*value);
    if (!committed) return R(std::unexpected(std::move(committed).error()));
    return std::move(*value);
  }

  // A copy of the instance record with that id.
  Result<state::Instance> instance(std::string_view id);

  // The data-changing commands wait for or try this lock.
  base::AsyncMutex& operation_lock() { return *operation_lock_; }

  // Whole-record settings saves take this in the order they arrive, so the
  // save sent last is the one kept, whichever finishes its checks first.
  base::AsyncMutex& settings_turn() { return *settings_turn_; }

  // The tables. Each is locked for one short read or change at a time.
  base::Guarded<state::Database> database;
  base::Guarded<std::unordered_map<std::string, state::Plan>> plans;
  base::Guarded<std::unordered_map<std::string, std::vector<state::Step>>> job_steps;
  base::Guarded<std::unordered_map<std::string, base::CancelFlag>> cancel_flags;
  // What a job waits on, woken by a cancel beside the flag of the same id.
  base::Guarded<std::unordered_map<std::string, std::function<void()>>> cancel_wakes;
  base::Guarded<std::unordered_map<std::string, RunningGame>> running_games;
  base::Guarded<std::unordered_map<std::string, std::shared_ptr<const assistant::failures::Report>>>
      failure_reports;
  base::Guarded<std::unordered_set<std::string>> stop_requested;
  base::Guarded<std::shared_ptr<const json::value>> pending_signin;                    // null: none
  base::Guarded<std::shared_ptr<const services::update::UpdateStatus>> update_status;  // null: none
  base::Guarded<std::vector<state::ChatTurn>> chat_history;

 private:
  explicit AppState(std::filesystem::path data_dir);
  using Change = std::function<Result<void>(state::Database&)>;
  // Stages, writes and commits one change under the save lock; a change
  // that refuses is neither written nor committed.
  Result<void> commit_now(const Change& change);
  // commit_now on the blocking pool, one update at a time.
  boost::asio::awaitable<Result<void>> commit_update(Change change);
  // A refusable change as a commit step; its outcome lands in `value`.
  template <class F, class R>
  static Change checked_change(F& change, std::optional<R>& value) {
    return [&change, &value](state::Database& db) -> Result<void> {
      value.emplace(change(db));
      if (!*value) return std::unexpected(value->error());
      return {};
    };
  }

  std::filesystem::path data_dir_;
  net::HttpClientSettings http_client_;
  std::unique_ptr<base::AsyncMutex> operation_lock_;
  // Waiting updates queue here rather than on pool threads.
  std::unique_ptr<base::AsyncMutex> update_turn_;
  std::unique_ptr<base::AsyncMutex> settings_turn_;
  // Held from a change's copy to its commit and over every write of
  // state.json, so writes reach the file in the order memory takes them.
  std::mutex save_mutex_;
};

}  // namespace state
