/*
 * Starts one game instance, from the request to a running process that a detached watcher follows.
 * launch_instance reports the launch as a job around launch_core, which turns a failure into a
 * failure report around launch_inner, which runs the stages. The stages share one Launch value and
 * read what earlier ones stored in it, so their order matters; an error ends the launch, except
 * for the companion mod, whose result is dropped. The operation lock is held throughout, and a
 * per-instance mark keeps other cores out. From the spawn until hand_over, a launch that ends
 * early takes its game down with it.
 */
#include "core/game/launch/launch_pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/accounts/launch_account.h"
#include "core/accounts/player_accounts.h"
#include "core/accounts/skin_session.h"
#include "core/assistant/failures/game_errors.h"
#include "core/base/async_mutex.h"
#include "core/base/java_major.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/sentences.h"
#include "core/base/wall_clock.h"
#include "core/game/install/companion_base_version.h"
#include "core/game/install/companion_ensure.h"
#include "core/game/install/companion_mod.h"
#include "core/game/java/java_probe.h"
#include "core/game/java/java_runtimes.h"
#include "core/game/launch/bridge_token.h"
#include "core/game/launch/command_line.h"
#include "core/game/launch/game_stop.h"
#include "core/game/launch/launch_options.h"
#include "core/game/launch/launch_video_defaults.h"
#include "core/game/launch/options_txt.h"
#include "core/game/launch/process_tracking.h"
#include "core/game/launch/runtime_files.h"
#include "core/game/launch/video_defaults.h"
#include "core/game/versions/content_roots.h"
#include "core/game/versions/version_files.h"
#include "core/jobs/job.h"
#include "core/jobs/tasks.h"
#include "core/net/connectivity.h"
#include "core/net/http_transport.h"
#include "core/process/game_mark.h"
#include "core/process/hardware_probes.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"
#include "platform/file_descriptor.h"
#include "platform/process_arguments.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace game::launch {
namespace {

// For calls that require a cancel flag. No pointer to it is kept here for setting it, so a launch
// cannot be cancelled through it.
base::CancelFlag never_set() {
  return std::make_shared<std::atomic<bool>>(false);
}

// The game as the launch holds it once spawned: until it is handed to the
// exit watcher, a failure must not leave it running untracked.
struct StartedGame {
  state::AppState& state;
  std::string instance_id;
  // Zero or less means there is no process to end. The destructor stops at such values, because
  // kill(2) takes them as groups of processes.
  pid_t pid = 0;
  // The same object is held by Launch, the two log pipes and the exit watcher. May be null, when
  // the command needs no argument file.
  std::shared_ptr<ArgumentFile> argument_file;
  platform::FileDescriptor standard_output;
  platform::FileDescriptor standard_error;
  // Set once this launch has put its entry in running_games, so the destructor erases no entry
  // that it did not make.
  bool registered = false;
  bool handed_over = false;

  StartedGame(state::AppState& state, std::string instance_id, SpawnedGame spawned,
              std::shared_ptr<ArgumentFile> argument_file)
      : state(state),
        instance_id(std::move(instance_id)),
        pid(spawned.pid),
        argument_file(std::move(argument_file)),
        standard_output(std::move(spawned.standard_output)),
        standard_error(std::move(spawned.standard_error)) {}
  // A copy would be a second owner that kills the same process. Moving is ruled out too, so Launch
  // builds this in place with emplace.
  StartedGame(const StartedGame&) = delete;
  StartedGame& operator=(const StartedGame&) = delete;
  // Cleans up after a launch that ended between spawn and hand_over. The argument file goes last,
  // after the process that may still read it. If the table's lock is broken, the entry is left and
  // the process is killed all the same.
  ~StartedGame() {
    if (handed_over || pid <= 0) return;
    if (registered)
      if (auto table = state.running_games.lock()) (*table)->erase(instance_id);
    kill_and_collect(pid);
    if (argument_file) argument_file->remove();
  }
};

// The working values of one launch, filled in by its stages in order.
struct Launch {
  state::AppState& state;
  std::shared_ptr<const state::App> app;
  std::string id;
  state::Instance instance;
  state::Database db;  // the copy the launch reads its settings from
  state::PlayerAccount account;
  game::launch::Options options;
  std::filesystem::path root;  // the content root
  // prepare_files and build_command pass on the address of its document, so it must not be
  // replaced once it is resolved.
  game::versions::ResolvedVersion version;
  // Empty until decide_connectivity; prepare_files uses it without checking.
  std::optional<net::Client> client;
  // Offline mode was asked for by the process argument. This is not the opposite of `online`: with
  // no network and no flag, both are false.
  bool offline = false;
  bool online = false;
  RuntimeFiles files;
  std::string java;
  // In MiB; 0 until choose_memory has run.
  std::uint32_t memory = 0;
  accounts::LaunchAccount identity;
  std::optional<accounts::Session> skin_session;
  std::string bridge_token;  // this run's: in the game's environment and its table entry
  GameCommandLine line;
  std::shared_ptr<ArgumentFile> argument_file;
  fs::path log_path;
  // In milliseconds, taken just before the spawn.
  std::uint64_t started_at = 0;
  // Held from before any file of the run is touched until the game has its
  // own copy; a launch by any core that finds it locked stops.
  platform::FileDescriptor mark;
  // Empty until start_game. Declared last and so destroyed first, while the other values of the
  // launch still exist.
  std::optional<StartedGame> game;
};

// Looks at the games this core knows of; take_mark covers those started by another. The entry
// itself is added much later by register_game, and the operation lock keeps a second launch out in
// between.
Result<void> check_not_running(Launch& launch) {
  auto running = launch.state.running_games.lock();
  if (!running) return fail(std::string(state::kRunningLockBroken));
  if ((*running)->contains(launch.id)) return fail(std::string(kAlreadyRunning));
  return {};
}

// A game that outlived the core that started it is still on the instance's folder.
Result<void> take_mark(Launch& launch) {
  KS_TRY_ASSIGN(std::optional<platform::FileDescriptor> mark,
                process::take_game_mark(launch.state.data_dir(), launch.id));
  // An empty result is no error of its own: someone else holds the mark, which to the user is the
  // same as a running game.
  if (!mark) return fail(std::string(kAlreadyRunning));
  launch.mark = std::move(*mark);
  return {};
}

Result<void> read_records(Launch& launch) {
  KS_TRY_ASSIGN(launch.instance, launch.state.instance(launch.id));
  {
    // The database is copied under its lock, so later stages can read settings across suspensions
    // without holding it. Settings changed meanwhile do not reach this launch through the copy.
    auto locked = launch.state.database.lock();
    if (!locked) return fail(std::string(state::kDatabaseLockBroken));
    launch.db = **locked;
  }
  KS_TRY_ASSIGN(launch.account, accounts::active(launch.db));
  return {};
}

// Whether the mod could be installed does not decide the launch.
asio::awaitable<void> ensure_companion_mod(Launch& launch) {
  if (launch.instance.auto_vantlock_game && game::install::is_fabric(launch.instance.loader))
    (void)co_await game::install::ensure(launch.state, launch.id, never_set());
}

Result<void> load_options(Launch& launch) {
  KS_TRY_ASSIGN(launch.options, game::launch::load(launch.state, launch.id));
  return {};
}

// The version document serves the video defaults and everything after them.
asio::awaitable<Result<void>> resolve_instance_version(Launch& launch) {
  launch.root = game::versions::content_root(launch.state.data_dir(), launch.instance);
  // Capturing by reference is sound because this coroutine, and with it the launch, waits until
  // the work is finished.
  auto resolve = [&] {
    return game::versions::resolve_version(launch.root, launch.instance.version);
  };
  KS_CO_TRY_ASSIGN(launch.version, co_await base::blocking(std::move(resolve)));
  co_return Result<void>{};
}

// Needs the jar id, so it cannot come before resolve_instance_version.
Result<void> set_video_defaults(Launch& launch) {
  return apply_video_defaults(launch.state, launch.instance, launch.version.jar_id,
                              game::launch::refresh_rate());
}

// The version is asked for through a callback. Here it is already resolved, so the callback hands
// back the stored id and cannot fail.
Result<void> prepare_options(Launch& launch) {
  return game::launch::prepare(launch.state, launch.instance, launch.options,
                               launch.db.settings.auto_language,
                               [&]() -> Result<std::string> { return launch.version.jar_id; });
}

asio::awaitable<Result<void>> decide_connectivity(Launch& launch) {
  // Made even in offline mode, since prepare_files needs a client either way.
  KS_CO_TRY_ASSIGN(launch.client, net::state_client(launch.state.http_client()));
  launch.offline = offline_mode();
  // With the offline flag no probe is sent and the launch counts as not online.
  launch.online = launch.offline ? false : co_await net::is_online(*launch.client);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> prepare_files(Launch& launch) {
  // Named, not braced inside the co_await: g++ 12 destroys such temporaries twice.
  RuntimeFilesRequest request{launch.state.data_dir(), launch.root,     &launch.version.document,
                              launch.version.jar_id,   launch.instance, launch.online};
  KS_CO_TRY_ASSIGN(launch.files,
                   co_await prepare_runtime_files(*launch.client, std::move(request)));
  co_return Result<void>{};
}

// Without a chosen Java, one is obtained for the major version that the game requires. A chosen
// one is probed at each launch, as the file at that path may have changed since it was saved, and
// a mismatch ends the launch instead of falling back to another Java.
asio::awaitable<Result<void>> choose_java(Launch& launch) {
  const std::uint64_t required = base::required_java_major(launch.version.document);
  const std::string& chosen = launch.options.java_path;
  if (chosen.empty()) {
    KS_CO_TRY_ASSIGN(launch.java, co_await game::java::ensure(launch.state, required, launch.online,
                                                              never_set()));
    co_return Result<void>{};
  }
  const std::uint64_t probed = co_await game::java::major(chosen);
  if (!java_compatible(probed, required))
    co_return fail(base::fill(kJavaMismatch, {std::to_string(probed), std::to_string(required)}));
  launch.java = chosen;
  co_return Result<void>{};
}

// An instance value of 0 means automatic: the amount is then worked out from the machine's memory.
// Another value is taken as it is, without looking at the machine.
Result<void> choose_memory(Launch& launch) {
  launch.memory = launch.instance.memory_mb;
  if (launch.memory != 0) return {};
  KS_TRY_ASSIGN(process::Memory machine, process::memory());
  launch.memory = process::allocation(machine, launch.instance.loader == "Fabric");
  return {};
}

// The identity comes first because the skin session is opened for its player name and UUID.
asio::awaitable<Result<void>> settle_identity(Launch& launch) {
  KS_CO_TRY_ASSIGN(launch.identity, co_await accounts::launch_account(launch.state, launch.online));
  KS_CO_TRY_ASSIGN(
      launch.skin_session,
      co_await accounts::session(launch.state, launch.identity.player_name, launch.identity.uuid,
                                 launch.online, launch.identity.offline_account));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> build_command(Launch& launch) {
  CommandLineInputs inputs;
  inputs.data_dir = launch.state.data_dir();
  inputs.content_root = launch.root;
  inputs.instance = launch.instance;
  inputs.options = launch.options;
  inputs.microsoft_client_id = launch.db.settings.microsoft_client_id;
  // A pointer into `launch`, not a copy; it stays valid because the command line is awaited before
  // this stage returns.
  inputs.version_document = &launch.version.document;
  inputs.core_jar_id = launch.version.jar_id;
  inputs.class_path = launch.files.class_path;
  inputs.assets_folder = launch.files.assets_folder;
  inputs.asset_index_name = launch.files.asset_index_name;
  inputs.natives_folder = launch.files.natives_folder;
  inputs.java = launch.java;
  inputs.memory_mb = launch.memory;
  inputs.player_name = launch.identity.player_name;
  inputs.uuid = launch.identity.uuid;
  inputs.access_token = launch.identity.access_token;
  inputs.user_type = launch.identity.user_type;
  inputs.account_arguments = launch.identity.agent_arguments;
  // No session is a normal outcome and simply adds no arguments.
  if (launch.skin_session) inputs.skin_arguments = launch.skin_session->jvm_arguments();
  auto base = game::install::base_mc(launch.state, launch.instance);
  // If the base version cannot be told, the instance's own version text is used and the launch
  // goes on.
  inputs.version_name = base ? *base : launch.instance.version;
  // One value goes both to the game and, in register_game, to its table entry, so the two can be
  // compared later.
  launch.bridge_token = new_bridge_token();
  inputs.bridge_token = launch.bridge_token;
  KS_CO_TRY_ASSIGN(launch.line, co_await build_command_line(*launch.app, std::move(inputs)));
  if (launch.line.argument_file)
    launch.argument_file = std::make_shared<ArgumentFile>(*launch.line.argument_file);
  // The id becomes part of a file name: "inst-1" gives logs/inst-1.log under the data folder. It
  // goes through safe_relative, and a refusal ends the launch while there is still no process.
  KS_CO_TRY_ASSIGN(launch.log_path,
                   base::safe_relative(launch.state.data_dir(), "logs/" + launch.id + ".log"));
  co_return Result<void>{};
}

// An earlier stop request cannot suppress a report of this run.
Result<void> start_game(Launch& launch) {
  // Taken before the spawn, so nothing the game does can be earlier than this time.
  launch.started_at = assistant::failures::millis();
  if (auto stops = launch.state.stop_requested.lock()) (*stops)->erase(launch.id);
  auto spawned = spawn_game(launch.line.command, launch.mark.get());
  // No StartedGame exists yet to clean up, so the argument file is removed by hand.
  if (!spawned) {
    if (launch.argument_file) launch.argument_file->remove();
    return fail(base::fill(kJavaStartFailed, {spawned.error()}));
  }
  if (spawned->pid <= 0) return fail(std::string(kNoGameProcess));
  // From here on, leaving the launch early kills the process through StartedGame's destructor.
  launch.game.emplace(launch.state, launch.id, std::move(*spawned), launch.argument_file);
  // Without its record a later core still sees the game, it only cannot stop it.
  (void)process::record_game(launch.mark.get(), launch.game->pid);
  // The game's copy keeps the lock from here on, and ends with the game.
  launch.mark.reset();
  return {};
}

// The table lock is confined to the inner block, so it is released before the coroutine suspends.
// If the database update then fails, the destructor of StartedGame takes the entry out again and
// ends the game.
asio::awaitable<Result<void>> register_game(Launch& launch) {
  {
    auto running = launch.state.running_games.lock();
    if (!running) co_return fail(std::string(state::kRunningLockBroken));
    (**running)[launch.id] = state::RunningGame{.pid = static_cast<std::uint32_t>(launch.game->pid),
                                                .bridge_token = launch.bridge_token};
    launch.game->registered = true;
  }
  const std::uint64_t now = base::seconds();
  // Changes the live database, not the copy in launch.db. If the instance has been deleted
  // meanwhile, the loop finds nothing to change.
  KS_CO_TRY(co_await launch.state.update_db([&](state::Database& live) {
    for (auto& entry : live.instances)
      if (entry.id == launch.id) entry.last_played = now;
  }));
  co_return Result<void>{};
}

// A header that cannot be written does not stop the launch.
Result<void> write_log_header(Launch& launch) {
  std::error_code error;
  fs::create_directories(launch.log_path.parent_path(), error);
  // Unlike a failed open below, a missing log folder does end the launch, and with it the game
  // just started.
  if (error) return fail(base::fs_error_text(error));
  // O_TRUNC begins a new log for each run, so this has to happen before hand_over starts the pipes
  // on the same path. O_NOFOLLOW refuses a link in the file's place, and 0600 keeps the log to its
  // owner.
  platform::FileDescriptor log(
      ::open(launch.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log.valid()) return {};
  const game::launch::Decision& collector = launch.line.collector;
  // Asks the instance's setting, because launch.memory has been filled in by now in both modes.
  // With memory_mb at 4096 the header reads "heap=4096 MiB; mode=manual".
  const bool automatic = launch.instance.memory_mb == 0;
  (void)platform::write_all(
      log.get(), "Vantlock started game at " + std::to_string(base::seconds()) +
                     "; heap=" + std::to_string(launch.memory) +
                     " MiB; mode=" + (automatic ? "automatic" : "manual") + "\nGC: " +
                     std::string(collector.label) + " \u2014 " + collector.message + "\n");
  return {};
}

// The log pipes, the launcher window and the exit watcher; the game is the
// watcher's from here on.
asio::awaitable<void> hand_over(Launch& launch) {
  auto executor = co_await asio::this_coro::executor;
  StartedGame& game = *launch.game;
  WatchedGame watched;
  watched.pid = game.pid;
  watched.argument_file = launch.argument_file;
  // Output and errors are two pipes that go to the same log file. The descriptors move out of
  // `game`, which keeps just the pid.
  watched.standard_output = start_pipe_log(executor, std::move(game.standard_output),
                                           launch.log_path, launch.argument_file);
  watched.standard_error = start_pipe_log(executor, std::move(game.standard_error), launch.log_path,
                                          launch.argument_file);

  const std::string& behavior = launch.db.settings.launcher_behavior;
  // "unchanged" leaves the window alone, "minimize_restore" also brings it back after the game,
  // and other values minimize it without restoring.
  if (behavior != "unchanged") launch.app->minimize_main_window();
  watched.restore_window = behavior == "minimize_restore";
  watched.app = launch.app;
  watched.instance_id = launch.id;
  watched.offline_mode = launch.offline;
  watched.started_at = launch.started_at;
  // Moved to the watcher, because the session has to outlast this launch.
  watched.skin_session = std::move(launch.skin_session);
  // Set before the watcher is spawned, so the process does not have two owners. Without it, the
  // end of the launch would kill the game.
  game.handed_over = true;
  // Not owned: it waits for the game, which outlives the launcher's exit, on
  // a thread of its own that no stop wakes; the next start tracks it again.
  asio::co_spawn(executor, watch_exit(std::move(watched)), asio::detached);
}

}  // namespace

// Read from the process's arguments, so it holds for the launches of the whole process and not for
// a single instance.
bool offline_mode() {
  return platform::first_process_argument() == std::string(kOfflineLaunchFlag);
}

// Below 17 the major version must match exactly: required 8 with Java 11 is refused. From 17 on a
// newer one will do: required 17 with Java 21 passes, required 21 with Java 17 does not.
bool java_compatible(std::uint64_t probed, std::uint64_t required) {
  return probed == required || (required >= 17 && probed > required);
}

// Deletes launch.args from the folders directly under runtime, going on past files that cannot be
// removed. A missing runtime folder just means no work. It does not check whether a launch still
// needs a file, so call it while none is under way.
void sweep_argument_files(const fs::path& data_dir) {
  std::error_code error;
  for (fs::directory_iterator it(data_dir / "runtime", error), end; !error && it != end;
       it.increment(error)) {
    // Linked folders are skipped, so nothing outside runtime is deleted through them.
    if (!it->is_directory(error) || it->is_symlink(error)) continue;
    fs::remove(it->path() / "launch.args", error);
    // The loop stops on a set error, so one failed removal would otherwise end the sweep.
    error.clear();
  }
}

asio::awaitable<Result<void>> launch_inner(state::AppState& state,
                                           std::shared_ptr<const state::App> app, std::string id) {
  // Held until the coroutine returns, downloads included. It is declared before `launch` and so
  // released after it: on failure the game is killed and the mark dropped while other operations
  // still wait.
  base::AsyncMutex::Guard operation = co_await state.operation_lock().lock();
  Launch launch{state, std::move(app), std::move(id)};
  KS_CO_TRY(check_not_running(launch));
  KS_CO_TRY(take_mark(launch));
  KS_CO_TRY(read_records(launch));
  co_await ensure_companion_mod(launch);
  KS_CO_TRY(load_options(launch));
  KS_CO_TRY(co_await resolve_instance_version(launch));
  KS_CO_TRY(set_video_defaults(launch));
  KS_CO_TRY(prepare_options(launch));
  KS_CO_TRY(co_await decide_connectivity(launch));
  KS_CO_TRY(co_await prepare_files(launch));
  KS_CO_TRY(co_await choose_java(launch));
  KS_CO_TRY(choose_memory(launch));
  KS_CO_TRY(co_await settle_identity(launch));
  KS_CO_TRY(co_await build_command(launch));
  KS_CO_TRY(start_game(launch));
  KS_CO_TRY(co_await register_game(launch));
  KS_CO_TRY(write_log_header(launch));
  co_await hand_over(launch);
  co_return Result<void>{};
}

// Whether the game was running is noted before the attempt. Refusing a second start is then not
// reported as a failure of the game that is still running. The start time is also taken here,
// because a launch may fail long before start_game sets its own.
asio::awaitable<Result<void>> launch_core(state::AppState& state,
                                          std::shared_ptr<const state::App> app, std::string id) {
  bool was_running = false;
  if (auto running = state.running_games.lock()) was_running = (*running)->contains(id);
  const std::uint64_t started_at = assistant::failures::millis();

  // `app` and `id` are copied, not moved, as the report below still needs them.
  auto result = co_await launch_inner(state, app, id);
  if (!result && !was_running) {
    if (auto report =
            assistant::failures::prepare(state, id, started_at, std::nullopt, result.error()))
      assistant::failures::publish(*app, *report);
  }
  co_return result;
}

asio::awaitable<Result<void>> launch_instance(state::AppState& state,
                                              std::shared_ptr<state::App> app, std::string id,
                                              std::optional<std::string> request_id) {
  // A launch takes no cancel, so it reports as a job without entering the cancel table.
  const jobs::Reporter report(std::shared_ptr<const state::App>(app), jobs::job_id(request_id));
  // The step is registered before it begins. There is just one, so both endings report 1 of 1 and
  // differ in label and error.
  jobs::register_steps(state, report.id(), {std::string(kLaunchStep)});
  report.begin(kLaunchStep);
  auto result = co_await launch_core(state, app, std::move(id));
  if (result)
    report.end(kLaunchedLabel, 1, 1, std::nullopt);
  else
    report.end(kNotLaunchedLabel, 1, 1, result.error());
  co_return result;
}

}  // namespace game::launch
