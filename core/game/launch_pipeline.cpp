/*
 * Takes an instance from a launch request to a running, watched game process. launch_instance
 * wraps the attempt in a task with progress, launch_core publishes an error report when it fails,
 * and launch_inner does the work: it gathers options, version, files, Java, memory and identity,
 * builds the command line, spawns the process and hands it to the exit watcher. launch_inner holds
 * the operation lock until it returns, so two launches cannot both pass its running check. Once
 * the process exists, StartedGame undoes the start if a later step fails.
 */
#include "core/game/launch_pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "core/accounts/player_accounts.h"
#include "core/accounts/skin_session.h"
#include "core/assistant/game_errors.h"
#include "core/game/command_line.h"
#include "core/game/companion_mod.h"
#include "core/game/content_roots.h"
#include "core/game/game_stop.h"
#include "core/game/hardware_probes.h"
#include "core/game/java_probe.h"
#include "core/game/java_runtimes.h"
#include "core/game/launch_options.h"
#include "core/game/launch_video_defaults.h"
#include "core/game/options_txt.h"
#include "core/game/process_tracking.h"
#include "core/game/runtime_files.h"
#include "core/game/session_refresh.h"
#include "core/game/version_files.h"
#include "core/game/video_defaults.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "core/state/async_mutex.h"
#include "core/state/connectivity.h"
#include "core/state/http_transport.h"
#include "core/state/json.h"
#include "core/state/paths.h"
#include "core/state/runtime.h"
#include "core/state/tasks.h"
#include "platform/process_arguments.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace minecraft {
namespace {

// Fills the "{}" marks from left to right. The search resumes behind the inserted text, so a "{}"
// inside a value is left alone; surplus values are dropped and surplus marks stay.
std::string format_text(std::string_view pattern, std::initializer_list<std::string> values) {
  std::string text(pattern);
  std::size_t at = 0;
  for (const std::string& value : values) {
    at = text.find("{}", at);
    if (at == std::string::npos) break;
    text.replace(at, 2, value);
    at += value.size();
  }
  return text;
}

std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The callers here keep no copy of the flag, so a launch never cancels the steps it passes this
// to.
CancelFlag never_set() {
  return std::make_shared<std::atomic<bool>>(false);
}

std::uint64_t required_java(const json::value& document) {
  if (const json::value* java = json::member(document, "javaVersion"))
    if (auto major = json::uint_member(*java, "majorVersion")) return *major;
  // Documents that name no Java version are taken to need Java 8.
  return 8;
}

// The game as the launch holds it once spawned: until it is handed to the
// exit watcher, a failure must not leave it running untracked.
struct StartedGame {
  AppState& state;
  std::string instance_id;
  pid_t pid = 0;
  std::shared_ptr<ArgumentFile> argument_file;
  // Set once running_games holds the pid; the destructor erases the entry only then.
  bool registered = false;
  // Set when the watcher takes over; from then on the destructor does nothing.
  bool handed_over = false;

  // Runs on each early return after the spawn. The argument file goes last, because the process
  // might still read it until it has been killed.
  ~StartedGame() {
    if (handed_over || pid <= 0) return;
    if (registered)
      if (auto table = state.running_games.lock()) (*table)->erase(instance_id);
    kill_and_collect(pid);
    if (argument_file) argument_file->remove();
  }
};

void write_log_header(const fs::path& log, std::uint32_t memory, bool automatic,
                      const gc_policy::Decision& collector) {
  // O_TRUNC starts a fresh log for each launch, O_NOFOLLOW refuses a symbolic link in the log's
  // place, and a newly created file is readable by its owner alone. If opening fails the header is
  // skipped and the launch goes on.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string header =
      "Vantlock started game at " + std::to_string(unix_seconds()) +
      "; heap=" + std::to_string(memory) + " MiB; mode=" + (automatic ? "automatic" : "manual") +
      "\nGC: " + std::string(collector.label) + " \u2014 " + collector.message + "\n";
  std::string_view rest = header;
  // write may take only part of the text, so the loop continues with the remainder. An interrupted
  // call is repeated; another error leaves the header incomplete.
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
}

// A Java path set in the options is probed and then either used or refused, never silently
// replaced. Only an empty path lets java_runtime::ensure supply one.
asio::awaitable<Result<std::string>> choose_java(AppState& state,
                                                 const launch_options::Options& options,
                                                 std::uint64_t required, bool online) {
  if (!options.java_path.empty()) {
    const std::uint64_t probed = co_await java_runtime::major(options.java_path);
    if (!java_compatible(probed, required))
      co_return fail(
          format_text(kJavaMismatch, {std::to_string(probed), std::to_string(required)}));
    co_return options.java_path;
  }
  co_return co_await java_runtime::ensure(state, required, online, never_set());
}

}  // namespace

bool offline_mode() {
  return platform::first_process_argument() == std::string(kOfflineLaunchFlag);
}

bool java_compatible(std::uint64_t probed, std::uint64_t required) {
  // Below 17 the match must be exact: a game needing 8 is refused Java 11. From 17 on newer is
  // accepted, so 21 serves a game needing 17, but 17 does not serve one needing 21.
  return probed == required || (required >= 17 && probed > required);
}

void sweep_argument_files(const fs::path& data_dir) {
  std::error_code error;
  // A missing runtime directory sets the error and ends the loop before its first pass.
  for (fs::directory_iterator it(data_dir / "runtime", error), end; !error && it != end;
       it.increment(error)) {
    // Linked directories are skipped, so the removal stays inside the data directory.
    if (!it->is_directory(error) || it->is_symlink(error)) continue;
    fs::remove(it->path() / "launch.args", error);
    // The loop condition tests the same error variable, so without this one file that cannot be
    // removed would end the sweep.
    error.clear();
  }
}

asio::awaitable<Result<void>> launch_inner(AppState& state, std::shared_ptr<const App> app,
                                           std::string id) {
  AsyncMutex::Guard operation = co_await state.operation_lock().lock();

  {
    auto running = state.running_games.lock();
    if (!running) co_return fail(std::string(kRunningTableBroken));
    if ((*running)->contains(id)) co_return fail(std::string(kAlreadyRunning));
  }

  KS_CO_TRY_ASSIGN(model::Instance instance, state.instance(id));
  // A copy lets the settings and the account be used across the suspensions below without holding
  // the lock. It does not see later changes, which is why last_played is written through
  // update_db.
  model::Database db;
  {
    auto locked = state.database.lock();
    if (!locked) co_return fail(std::string(kDatabaseLockBroken));
    db = **locked;
  }
  KS_CO_TRY_ASSIGN(model::PlayerAccount account, player_accounts::active(db));

  // The result is dropped on purpose: a companion mod that cannot be put in place does not stop
  // the launch.
  if (instance.auto_vantlock_game && vantlock_game::is_fabric(instance.loader))
    (void)co_await vantlock_game::ensure(state, id, never_set());

  KS_CO_TRY_ASSIGN(launch_options::Options options, launch_options::load(state, id));

  // The version document serves the video defaults and everything after them.
  const fs::path root = content_root(state.data_dir(), instance);
  // Capturing by reference is sound because this coroutine waits for the call to finish, which
  // keeps root and instance alive.
  auto resolve = [&] { return resolve_version(root, instance.version); };
  KS_CO_TRY_ASSIGN(ResolvedVersion version, co_await runtime::blocking(std::move(resolve)));
  KS_CO_TRY(apply_video_defaults(state, instance, version.jar_id, video_defaults::refresh_rate()));
  KS_CO_TRY(launch_options::prepare(state, instance, options, db.settings.auto_language,
                                    [&]() -> Result<std::string> { return version.jar_id; }));

  KS_CO_TRY_ASSIGN(http_transport::Client client,
                   http_transport::state_client(state.http_client()));
  const bool offline = offline_mode();
  // With the offline flag no connectivity check is made. The result then steers the files, Java,
  // account and skin steps alike.
  const bool online = offline ? false : co_await network::is_online(client);

  // Named, not braced inside the co_await: g++ 12 destroys such temporaries twice.
  RuntimeFilesRequest files_request{state.data_dir(), root,     &version.document,
                                    version.jar_id,   instance, online};
  KS_CO_TRY_ASSIGN(RuntimeFiles files,
                   co_await prepare_runtime_files(client, std::move(files_request)));

  KS_CO_TRY_ASSIGN(std::string java,
                   co_await choose_java(state, options, required_java(version.document), online));

  // Zero means automatic. The choice goes into a separate variable because instance.memory_mb is
  // tested again for the mode in the log header.
  std::uint32_t memory = instance.memory_mb;
  if (memory == 0) {
    KS_CO_TRY_ASSIGN(hardware::Memory machine, hardware::memory());
    memory = hardware::allocation(machine, instance.loader == "Fabric");
  }

  // Placed after files and Java, so a failure there costs no token exchange, and before the skin
  // session, which needs the settled name and uuid.
  KS_CO_TRY_ASSIGN(LaunchIdentity identity, co_await settle_account(state, account, online));
  KS_CO_TRY_ASSIGN(std::optional<skins::Session> skin_session,
                   co_await skins::session(state, identity.player_name, identity.uuid, online,
                                           account.kind == "offline"));

  CommandLineInputs inputs;
  inputs.data_dir = state.data_dir();
  inputs.content_root = root;
  inputs.instance = instance;
  inputs.options = options;
  inputs.microsoft_client_id = db.settings.microsoft_client_id;
  inputs.version_document = &version.document;
  inputs.core_jar_id = version.jar_id;
  inputs.class_path = files.class_path;
  inputs.assets_folder = files.assets_folder;
  inputs.asset_index_name = files.asset_index_name;
  inputs.natives_folder = files.natives_folder;
  inputs.java = java;
  inputs.memory_mb = memory;
  inputs.player_name = identity.player_name;
  inputs.uuid = identity.uuid;
  inputs.access_token = identity.access_token;
  inputs.user_type = identity.user_type;
  inputs.account_arguments = identity.account_arguments;
  if (skin_session) inputs.skin_arguments = skin_session->jvm_arguments();
  auto base = vantlock_game::base_mc(state, instance);
  inputs.version_name = base ? *base : instance.version;
  KS_CO_TRY_ASSIGN(GameCommandLine line, co_await build_command_line(*app, std::move(inputs)));
  // Shared because the guard, both pipe logs and the watcher each hold on to the file.
  auto argument_file = line.argument_file ? std::make_shared<ArgumentFile>(*line.argument_file)
                                          : std::shared_ptr<ArgumentFile>();
  KS_CO_TRY_ASSIGN(fs::path log_path,
                   model::safe_relative(state.data_dir(), "logs/" + id + ".log"));

  const std::uint64_t started_at = game_errors::millis();
  // Clears a stop request left from before this start, so that it cannot be taken for one against
  // the new process.
  if (auto stops = state.stop_requested.lock()) (*stops)->erase(id);
  auto spawned = spawn_game(line.command);
  if (!spawned) {
    // No guard exists yet at this point, so the argument file is removed by hand.
    if (argument_file) argument_file->remove();
    co_return fail(format_text(kJavaStartFailed, {spawned.error()}));
  }
  if (spawned->pid <= 0) co_return fail(std::string(kNoGameProcess));
  StartedGame game{state, id, spawned->pid, argument_file};

  {
    auto running = state.running_games.lock();
    if (!running) co_return fail(std::string(kRunningTableBroken));
    (**running)[id] = static_cast<std::uint32_t>(game.pid);
    // Set only after the insertion; if the table cannot be locked, the guard kills the process
    // without touching an entry.
    game.registered = true;
  }
  const std::uint64_t now = unix_seconds();
  // Works on the live database rather than on the copy made earlier. If saving fails, the guard
  // ends the game that was just started.
  KS_CO_TRY(state.update_db([&](model::Database& live) {
    for (auto& entry : live.instances)
      if (entry.id == id) entry.last_played = now;
  }));

  std::error_code error;
  fs::create_directories(log_path.parent_path(), error);
  if (error) co_return fail(model::fs_error_text(error));
  // Must come before the pipe logs start, because it truncates the file and would wipe output
  // already written.
  write_log_header(log_path, memory, instance.memory_mb == 0, line.collector);

  auto executor = co_await asio::this_coro::executor;
  WatchedGame watched;
  watched.pid = game.pid;
  watched.argument_file = argument_file;
  watched.standard_output =
      start_pipe_log(executor, std::move(spawned->standard_output), log_path, argument_file);
  watched.standard_error =
      start_pipe_log(executor, std::move(spawned->standard_error), log_path, argument_file);

  const std::string& behavior = db.settings.launcher_behavior;
  // Every setting other than "unchanged" minimizes the window, but only "minimize_restore" has the
  // watcher bring it back.
  if (behavior != "unchanged") app->minimize_main_window();
  watched.restore_window = behavior == "minimize_restore";
  watched.app = app;
  watched.instance_id = id;
  watched.offline_mode = offline;
  watched.started_at = started_at;
  watched.skin_session = std::move(skin_session);
  // Without this the guard would kill the game as soon as this coroutine returns.
  game.handed_over = true;
  asio::co_spawn(executor, watch_exit(std::move(watched)), asio::detached);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> launch_core(AppState& state, std::shared_ptr<const App> app,
                                          std::string id) {
  // Noted before the attempt, so that a launch refused because the game is already running
  // publishes no error report about the running game.
  bool was_running = false;
  if (auto running = state.running_games.lock()) was_running = (*running)->contains(id);
  const std::uint64_t started_at = game_errors::millis();

  auto result = co_await launch_inner(state, app, id);
  if (!result && !was_running) {
    if (auto report = game_errors::prepare(state, id, started_at, std::nullopt, result.error()))
      game_errors::publish(*app, *report);
  }
  co_return result;
}

asio::awaitable<Result<void>> launch_instance(AppState& state, std::shared_ptr<App> app,
                                              std::string id,
                                              std::optional<std::string> request_id) {
  const std::string job = tasks::job_id(request_id);
  tasks::register_steps(state, job, {std::string(kLaunchStep)});
  tasks::begin(*app, job, kLaunchStep);
  // Success and failure both finish the task with a progress of 1 of 1; only a failure passes an
  // error text along.
  auto result = co_await launch_core(state, app, std::move(id));
  if (result)
    minecraft::progress(*app, job, kLaunchedLabel, 1, 1, true, std::nullopt);
  else
    minecraft::progress(*app, job, kNotLaunchedLabel, 1, 1, true, result.error());
  co_return result;
}

}  // namespace minecraft
