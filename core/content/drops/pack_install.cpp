/*
 * Installs a modpack as a background job whose task id is returned before the work is done.
 * drop_install_pack checks the source, registers a cancel flag and the step list, and spawns
 * run_install. That waits for the operation lock, runs install_pack and reports the outcome.
 * install_pack copies or fetches the pack into a working folder and reads its manifest;
 * install_modpack then builds the instance, adds the pack's files and records it last. The cancel
 * flag is shared by all stages, and folder guards remove what an unfinished job leaves behind.
 */
#include "core/content/drops/pack_install.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/content/drops/file_drop_manifest.h"
#include "core/content/drops/pack_transfer.h"
#include "core/game/install/install_pipeline.h"
#include "core/game/install/offline_script.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/state/async_mutex.h"
#include "core/state/connectivity.h"
#include "core/state/http_transport.h"
#include "core/state/paths.h"
#include "core/state/runtime.h"
#include "core/state/sentences.h"
#include "core/state/tasks.h"
#include "core/state/uuid.h"
#include "core/worlds/world_import.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace file_drop {
namespace {

constexpr std::string_view kNotAPack = "这个文件不是整合包";
constexpr std::string_view kTaskLockBroken = "任务锁定失败";
constexpr std::string_view kCopyInterrupted = "复制整合包中断";
constexpr std::string_view kExtractInterrupted = "整合包解压中断";
constexpr std::string_view kFullGameUnsupported = "暂不支持导入完整游戏目录整合包";

// How often a wait looks at its cancel flag and at what it waits for.
constexpr auto kPoll = std::chrono::milliseconds(20);

// This list is registered before the job starts, while the job itself names its current step
// through tasks::begin, so both must use the same step constants.
std::vector<std::string> modpack_steps() {
  return {std::string(kStepReadManifest),    std::string(minecraft::kStepFiles),
          std::string(minecraft::kStepJava), std::string(kStepPackFiles),
          std::string(kStepApplyOverrides),  std::string(minecraft::kStepRecord)};
}

// Waits on the coroutine's own executor, so its thread stays free for other work during the poll
// interval.
asio::awaitable<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kPoll);
  co_await timer.async_wait(asio::use_awaitable);
}

// A null flag counts as not cancelled.
bool cancelled(const CancelFlag& cancel) {
  return cancel && cancel->load();
}

// The file-task lock, or nothing once the flag is set first. The lock is
// asked for by a task of its own so the job keeps its place in the queue;
// a lock granted after the job gave up is handed on at once.
asio::awaitable<std::optional<AsyncMutex::Guard>> lock_unless_cancelled(AppState& state,
                                                                        const CancelFlag& cancel) {
  // Shared between the waiting job and the task that asks for the lock. Either may finish first,
  // so both own it through the shared_ptr, and the mutex covers both fields.
  struct Handover {
    std::mutex mutex;
    std::optional<AsyncMutex::Guard> guard;
    bool abandoned = false;
  };
  auto handover = std::make_shared<Handover>();
  auto executor = co_await asio::this_coro::executor;
  AsyncMutex& lock = state.operation_lock();
  asio::co_spawn(
      executor,
      [handover, &lock]() -> asio::awaitable<void> {
        AsyncMutex::Guard held = co_await lock.lock();
        std::lock_guard guard(handover->mutex);
        // When the job has given up, the guard stays in this local variable and releases the lock
        // as the task ends.
        if (!handover->abandoned) handover->guard = std::move(held);
      },
      asio::detached);
  for (;;) {
    {
      std::lock_guard guard(handover->mutex);
      // The guard is looked at before the flag, so a lock that has already arrived is returned
      // even if the job was cancelled meanwhile; the later stages then notice the flag.
      if (handover->guard) co_return std::move(handover->guard);
      if (cancelled(cancel)) {
        // Set under the same mutex that protects the handover. Without that, the guard could be
        // stored just after the job stopped looking, and would linger until the shared state was
        // freed.
        handover->abandoned = true;
        co_return std::nullopt;
      }
    }
    co_await pause();
  }
}

// Removes a folder with everything in it when the job leaves, unless kept.
struct FolderRemoval {
  fs::path path;
  bool keep = false;
  ~FolderRemoval() {
    if (keep || path.empty()) return;
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ignored);
  }
};

// Downloads the manifest's files, six at a time. The first failure stops
// the rest (through the job's flag), and this waits for every running
// download to end, so none writes below the game folder afterwards.
asio::awaitable<Result<void>> download_files(const App& app, const std::string& task_id,
                                             const http_transport::Client& client,
                                             const fs::path& game_dir, const CancelFlag& cancel,
                                             const std::vector<PackFile>& files) {
  // The counters are atomic because several workers change them; the error text needs the mutex.
  // "next" is the index of the first file not yet claimed.
  struct Batch {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> running{0};
    std::atomic<std::uint64_t> completed{0};
    std::mutex mutex;
    std::optional<std::string> first_error;
  };
  auto batch = std::make_shared<Batch>();
  const std::uint64_t total = files.size();
  // The workers use the arguments and this lambda's captures by reference. That holds because
  // download_files does not return before "running" has dropped to zero.
  auto worker = [&, batch]() -> asio::awaitable<void> {
    for (;;) {
      // fetch_add gives each worker a different index. With eight files and six workers, indexes 0
      // to 5 go out first, then 6 and 7 to whichever workers finish early; an index of 8 or more
      // ends the worker.
      const std::size_t index = batch->next.fetch_add(1);
      if (index >= files.size() || cancelled(cancel)) break;
      Result<void> done = fail("");
      try {
        done = co_await fetch_file(client, game_dir, cancel, files[index]);
      } catch (const std::exception& error) {
        done = fail(error.what());
      }
      if (!done) {
        {
          std::lock_guard lock(batch->mutex);
          // The first error is kept as the cause; failures that come from stopping the other
          // downloads must not replace it.
          if (!batch->first_error) batch->first_error = done.error();
        }
        // This writes to the flag without a null check, so the caller must pass a real one. From
        // here on the whole job reads as cancelled.
        cancel->store(true);
        break;
      }
      const std::uint64_t count = ++batch->completed;
      minecraft::progress(app, task_id, kReportPackFile, count, total, false, std::nullopt);
    }
    // This must stay the worker's last use of shared data, since the waiting function may return
    // as soon as the count reaches zero.
    --batch->running;
  };
  auto executor = co_await asio::this_coro::executor;
  const std::size_t workers = std::min(kParallelPackFiles, files.size());
  // Set before the first worker is spawned, so the wait below cannot see zero too early. An empty
  // file list gives zero workers and succeeds at once.
  batch->running = workers;
  for (std::size_t i = 0; i < workers; ++i) asio::co_spawn(executor, worker(), asio::detached);
  while (batch->running.load() > 0) co_await pause();
  std::lock_guard lock(batch->mutex);
  // Checked before the flag, because a failed download sets the flag too and would otherwise be
  // reported as a cancellation.
  if (batch->first_error) co_return fail(*batch->first_error);
  if (cancelled(cancel)) co_return fail(std::string(kPackCancelled));
  co_return Result<void>{};
}

asio::awaitable<Result<model::Instance>> install_modpack(std::shared_ptr<App> app, AppState& state,
                                                         const std::string& task_id,
                                                         const CancelFlag& cancel,
                                                         const fs::path& pack_file,
                                                         const Manifest& manifest) {
  minecraft::PrepareRequest request;
  request.name = manifest.name;
  request.version = manifest.minecraft;
  request.loader = manifest.loader;
  request.loader_version = manifest.loader_version;
  request.job_id = task_id;
  request.cancel = cancel;
  // The instance must not be registered yet: its pack files are still to come, and the database
  // entry is added at the end of this function.
  request.register_instance = false;
  KS_CO_TRY_ASSIGN(model::Instance instance,
                   co_await minecraft::prepare_instance(*app, state, std::move(request)));
  const fs::path game_dir(instance.game_dir);
  // From here every early return deletes the game folder, until "keep" is set after the database
  // update.
  FolderRemoval game_dir_removal{game_dir};

  tasks::begin(*app, task_id, kStepPackFiles);
  KS_CO_TRY_ASSIGN(http_transport::Client client, pack_client());
  KS_CO_TRY(co_await download_files(*app, task_id, client, game_dir, cancel, manifest.files));

  tasks::begin(*app, task_id, kStepApplyOverrides);
  // Exceptions become an ordinary failure here, before they leave the blocking call. The
  // references captured stay valid because this coroutine waits for the call to finish.
  auto overrides = [&]() -> Result<void> {
    try {
      return extract(pack_file, game_dir, ExtractMode::kPack, cancel);
    } catch (...) {
      return fail(std::string(kExtractInterrupted));
    }
  };
  KS_CO_TRY(co_await runtime::blocking(std::move(overrides)));
  // The last look at the cancel flag: a cancellation arriving after this no longer stops the
  // install.
  if (cancelled(cancel)) co_return fail(std::string(kPackCancelled));

  tasks::begin(*app, task_id, minecraft::kStepRecord);
  // The launch script is written before the database entry, so a failed save has to take it back
  // below.
  KS_CO_TRY(minecraft::offline_script(state, instance));
  Result<void> saved =
      co_await state.update_db([&](model::Database& db) { db.instances.push_back(instance); });
  if (!saved) {
    // An instance that was never saved keeps no launch script either.
    if (auto script = minecraft::offline_script_path(state.data_dir(), instance.id)) {
      std::error_code ignored;
      fs::remove(*script, ignored);
    }
    co_return fail(std::move(saved).error());
  }
  // The instance is saved now and refers to this folder, so the guard must no longer delete it.
  game_dir_removal.keep = true;
  app->emit(AppEvent::instances_changed, nullptr);
  co_return instance;
}

// The background task of one install: the lock raced against the flag,
// the job, the final report and the flag's removal.
asio::awaitable<void> run_install(std::shared_ptr<App> app, std::string task_id, Source record,
                                  CancelFlag cancel) {
  AppState& state = *app->state();
  // This start value is what gets reported when the lock wait ends without a guard.
  Result<model::Instance> outcome = fail(std::string(kPackCancelled));
  try {
    // The guard is local to the try block, so the operation lock is released before the outcome is
    // reported.
    std::optional<AsyncMutex::Guard> held = co_await lock_unless_cancelled(state, cancel);
    if (held) outcome = co_await install_pack(app, task_id, std::move(record), cancel);
  } catch (const std::exception& error) {
    outcome = fail(error.what());
  }
  tasks::finish(state, task_id, !outcome);
  if (outcome) {
    minecraft::progress(*app, task_id, minecraft::fill(kReportInstalled, {outcome->name}), 1, 1,
                        true, std::nullopt);
  } else {
    minecraft::progress(*app, task_id, kReportUnfinished, 1, 1, true, outcome.error());
  }
  if (auto flags = state.cancel_flags.lock()) {
    auto found = (*flags)->find(task_id);
    // The entry is removed only if it still holds this job's own flag.
    if (found != (*flags)->end() && found->second == cancel) (*flags)->erase(found);
  }
}

}  // namespace

// The caller is expected to hold the operation lock, as run_install does. Each run works in a
// folder with a fresh UUID, so leftovers of another run cannot mix with it.
asio::awaitable<Result<model::Instance>> install_pack(std::shared_ptr<App> app, std::string task_id,
                                                      Source record, CancelFlag cancel) {
  AppState& state = *app->state();
  const fs::path working = state.data_dir() / "downloads" / "packs" / model::new_uuid_v4();
  std::error_code error;
  fs::create_directories(working, error);
  if (error) co_return fail(model::fs_error_text(error));
  // Covers every way out of this function, success included: the working copy is not needed once
  // the install has ended.
  FolderRemoval working_removal{working};

  tasks::begin(*app, task_id, kStepReadManifest);
  auto copy = [&]() -> Result<fs::path> {
    try {
      return snapshot(cancel, record, working);
    } catch (...) {
      return fail(std::string(kCopyInterrupted));
    }
  };
  KS_CO_TRY_ASSIGN(fs::path pack_file, co_await runtime::blocking(std::move(copy)));
  // For an address, the copied file is the input to fetch_address, and the path it returns
  // replaces pack_file. For the other kinds the copy itself is the pack.
  if (record.kind == "address") {
    Source link = record;
    link.path = pack_file.string();
    KS_CO_TRY_ASSIGN(pack_file, co_await fetch_address(std::move(link), working, cancel));
  }

  // Separates two outcomes: an archive that cannot be read or parsed is an error, while one
  // without a pack manifest gives an empty optional, reported below as an unsupported full-game
  // pack.
  auto read_manifest = [&]() -> Result<std::optional<Manifest>> {
    KS_TRY_ASSIGN(world_import::Archive archive, world_import::archive(pack_file));
    KS_TRY_ASSIGN(std::optional<json::value> manifest_json, pack_json(archive));
    if (!manifest_json) return std::optional<Manifest>();
    KS_TRY_ASSIGN(Manifest manifest, parse_manifest(*manifest_json));
    return std::optional<Manifest>(std::move(manifest));
  };
  KS_CO_TRY_ASSIGN(std::optional<Manifest> manifest,
                   co_await runtime::blocking(std::move(read_manifest)));
  if (!manifest) co_return fail(std::string(kFullGameUnsupported));
  // Awaited here rather than spawned, because extraction still reads pack_file from the working
  // folder that this function's guard deletes.
  co_return co_await install_modpack(app, state, task_id, cancel, pack_file, *manifest);
}

asio::awaitable<Result<std::string>> drop_install_pack(AppState& state, std::shared_ptr<App> app,
                                                       std::string token) {
  KS_CO_TRY_ASSIGN(http_transport::Client client,
                   http_transport::state_client(state.http_client()));
  // Being offline is reported straight to the caller, before a task id or a cancel flag exists.
  if (!co_await network::is_online(client)) co_return fail(std::string(minecraft::kOffline));
  KS_CO_TRY_ASSIGN(Source record, source(token));
  if (record.kind != "mrpack" && record.kind != "zip" && record.kind != "address")
    co_return fail(std::string(kNotAPack));
  const std::string task_id = model::new_uuid_v4();
  // The flag is stored under the task id before the job is spawned, so a cancellation using the
  // returned id can find it from the start.
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto flags = state.cancel_flags.lock();
    if (!flags) co_return fail(std::string(kTaskLockBroken));
    (**flags)[task_id] = cancel;
  }
  tasks::register_steps(state, task_id, modpack_steps());
  auto executor = co_await asio::this_coro::executor;
  // The detached job outlives this call, so run_install takes its arguments by value; task_id is
  // copied because it is also the return value.
  asio::co_spawn(executor,
                 run_install(std::move(app), task_id, std::move(record), std::move(cancel)),
                 asio::detached);
  co_return task_id;
}

}  // namespace file_drop
