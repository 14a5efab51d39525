/*
 * Runs the launcher's core behind the shell's main loop: the constructor starts the asio thread
 * and the page door, attach() connects the shell, and loop_started() runs the setup that fills the
 * shared context. Until the setup has stored the state, page calls are refused and a close request
 * gets false. After that, page calls go through the door, while signals, closes and a failed
 * offline launch lead to the exit flow. The main_open_ flag, shared with the application handle,
 * the exit flow and the offline task, tells them whether there is a main window.
 */
#include "core/legacy/door/legacy_program.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/base/json.h"
#include "core/base/owned_tasks.h"
#include "core/base/strict_json.h"
#include "core/content/updates/update_checker.h"
#include "core/game/launch/launch_pipeline.h"
#include "core/legacy/door/exit_flow.h"
#include "core/legacy/door/legacy_app.h"
#include "core/legacy/door/page_door.h"
#include "core/multiplayer/sessions.h"
#include "core/rpc/context.h"
#include "core/services/update_runtime.h"
#include "core/state/app_state.h"
#include "platform/app_support_dir.h"

namespace legacy::door {

namespace asio = boost::asio;

// The async runtime on a thread of its own, since the main thread belongs to
// the window's loop. One thread, as in the windowless core: the tasks and
// the ones they wait on side by side take turns without strands.
struct Runtime {
  // Declared first because the guard and the signal set are both built from it.
  asio::io_context io{1};
  // Without this guard run() would return as soon as no work is queued, and later tasks would
  // never be run.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  asio::signal_set signals{io, SIGTERM, SIGINT};

  Runtime() {
    std::thread([this] { io.run(); }).detach();
  }
};

namespace {

void print_line(std::string_view line) {
  // A string_view need not end in a zero byte, so the length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

bool offline_start(const std::vector<std::string>& arguments) {
  return !arguments.empty() && arguments.front() == game::launch::kOfflineLaunchFlag;
}

}  // namespace

Result<std::vector<legacy::shell::WindowSpec>> window_list(std::string_view text) {
  auto parsed = base::parse(text);
  if (!parsed || !parsed->is_array()) return fail(std::string(kWindowConfigurationBroken));
  std::vector<legacy::shell::WindowSpec> windows;
  for (const json::value& entry : parsed->as_array()) {
    auto title = json::text_member(entry, "title");
    auto width = json::int_member(entry, "width");
    auto height = json::int_member(entry, "height");
    // The upper bound keeps the later casts to int from overflowing, and the positive lower bound
    // gives std::clamp a valid range below.
    if (!title || !width || !height || *width <= 0 || *height <= 0 || *width > 100000 ||
        *height > 100000)
      return fail(std::string(kWindowConfigurationBroken));
    legacy::shell::WindowSpec window;
    // An entry without a label is taken as the main window.
    window.label = std::string(json::text_member(entry, "label").value_or(kMainWindow));
    window.title = std::string(*title);
    window.width = static_cast<int>(*width);
    window.height = static_cast<int>(*height);
    // A missing minimum becomes 0 and one above the window's own size is cut to it: with width
    // 1220, a minWidth of 2000 gives 1220.
    window.min_width = static_cast<int>(
        std::clamp<std::int64_t>(json::int_member(entry, "minWidth").value_or(0), 0, *width));
    window.min_height = static_cast<int>(
        std::clamp<std::int64_t>(json::int_member(entry, "minHeight").value_or(0), 0, *height));
    window.resizable = json::bool_member(entry, "resizable").value_or(true);
    windows.push_back(std::move(window));
  }
  // An empty array gets through the loop without an error, so it is refused here.
  if (windows.empty()) return fail(std::string(kWindowConfigurationBroken));
  return windows;
}

Result<std::filesystem::path> legacy_data_dir(std::string_view identifier) {
  // Looked up before the preview variable is read, so a missing support folder is an error even
  // when that variable is set.
  auto support = platform::application_support_dir();
  if (!support) return fail(std::string(kNoApplicationDataDir));
  if (const char* preview = std::getenv("KESTROVE_PREVIEW_DATA_DIR")) {
    // A variable set to empty text also ends here, since its first character is the terminating
    // zero.
    if (preview[0] != '/') return fail(std::string(kDataDirNotAbsolute));
    return std::filesystem::path(preview);
  }
  return *support / std::string(identifier);
}

Result<std::optional<std::string>> offline_instance(const std::vector<std::string>& arguments) {
  if (!offline_start(arguments)) return std::optional<std::string>();
  if (arguments.size() < 2) return fail(std::string(kMissingInstanceId));
  return std::optional<std::string>(arguments[1]);
}

// main_open_ reads the member arguments_, not the parameter, which has been moved from by then;
// this relies on arguments_ being declared before main_open_.
LegacyProgram::LegacyProgram(AppContext context, std::vector<std::string> arguments)
    : context_(std::move(context)),
      arguments_(std::move(arguments)),
      runtime_(std::make_unique<Runtime>()),
      shared_(std::make_shared<rpc::Context>()),
      main_open_(std::make_shared<std::atomic<bool>>(!offline_start(arguments_))) {
  shared_->multiplayer = std::make_shared<multiplayer::Multiplayer>();
  shared_->update_runtime = std::make_shared<services::UpdateRuntime>();
  // The door shares the context rather than copying it, so the state that legacy_setup stores
  // later is visible to its calls.
  door_ = std::make_unique<PageDoor>(shared_, runtime_->io.get_executor());
}

LegacyProgram::~LegacyProgram() = default;

boost::asio::any_io_executor LegacyProgram::runtime() const {
  return runtime_->io.get_executor();
}

Result<legacy::shell::Options> LegacyProgram::options() const {
  KS_TRY_ASSIGN(auto windows, window_list(context_.windows));
  for (auto& window : windows)
    if (window.label == kMainWindow) window.visible = main_open_->load();
  legacy::shell::Options options;
  options.windows = std::move(windows);
  options.content_security_policy = context_.content_security_policy;
  options.granted = context_.granted;
  // No support folder is not an error here; engine_data_dir just keeps its default.
  if (auto support = platform::application_support_dir())
    options.engine_data_dir = (*support / context_.identifier / "web").string();
  options.icon_png = context_.window_icon_png;
  return options;
}

void LegacyProgram::attach(legacy::shell::Shell& shell) {
  shell_ = &shell;
  auto window = std::make_shared<rpc::LegacyWindow>();
  window->post = [&shell](std::function<void()> work) {
    shell.post(std::move(work));
    return true;
  };
  window->main_native_window = [&shell] { return shell.native_window(kMainWindow); };
  // The entry and the repair step are copied now, so setting them after attach() would not reach
  // the context.
  window->touch_bar_update = touch_bar_entry_;
  window->dock_repair = dock_repair_;
  shared_->legacy_window = std::move(window);
  ExitSteps steps = real_exit_steps(shared_, arguments_);
  steps.window_exists = [open = main_open_] { return open->load(); };
  exit_ = std::make_unique<ExitFlow>(shell, *shared_->update_runtime, runtime(), std::move(steps));
}

// command and reply are passed on as copies because the refusal still needs both after the door
// returns false. The refusal is quoted as a JSON string, the form in which the door sends its
// errors too.
void LegacyProgram::invoke(std::string window, std::string command, std::string payload,
                           legacy::shell::Reply reply) {
  // Only the launcher's own window, and only once the state is there.
  if (window != kMainWindow || !shared_->state ||
      !door_->dispatch_legacy_command(command, std::move(payload), reply))
    reply(std::unexpected(json::quoted(command_not_found(command))));
}

bool LegacyProgram::close_requested(std::string_view window) {
  // Before the setup there is nothing to end in order; the window stays.
  if (!exit_ || !shared_->state) return false;
  return exit_->on_close_requested(window);
}

void LegacyProgram::loop_started() {
  if (auto setup = legacy_setup(); !setup) {
    print_line(setup.error());
    // _Exit skips destructors and exit handlers, so nothing is torn down while the runtime's
    // thread is still running.
    std::_Exit(1);
  }
}

void LegacyProgram::request_exit(std::optional<int> code) {
  // Before attach() there is no exit flow, and the request is dropped.
  if (exit_) exit_->request_exit(code);
}

namespace {

// The parameters are taken by value so that the coroutine's frame owns them while it is suspended;
// launch_core gets *state by reference and relies on that.
asio::awaitable<void> offline_launch_task(std::shared_ptr<state::App> app,
                                          std::shared_ptr<state::AppState> state, std::string id,
                                          std::shared_ptr<std::atomic<bool>> main_open,
                                          std::function<void(int)> exit) {
  auto launched = co_await game::launch::launch_core(*state, app, std::move(id));
  if (launched) co_return;  // the game's end asks for the exit
  print_line(launched.error());
  // A failure report opens the window; then the application stays.
  if (!main_open->load()) exit(1);
}

// async_wait delivers one signal per call, so the handler arms itself again; an error such as a
// cancelled wait ends the chain.
void watch_signals(asio::signal_set& signals, LegacyProgram& program) {
  signals.async_wait([&signals, &program](const boost::system::error_code& error, int) {
    if (error) return;
    program.request_exit(0);
    watch_signals(signals, program);
  });
}

}  // namespace

Result<void> LegacyProgram::legacy_setup() {
  KS_TRY_ASSIGN(std::filesystem::path data_dir, legacy_data_dir(context_.identifier));
  KS_TRY_ASSIGN(std::shared_ptr<state::AppState> state, state::AppState::create(data_dir));
  auto exit = [this](int status) { request_exit(status); };
  // shell_ is null until attach() has run, so the setup must come after it.
  auto app = std::make_shared<LegacyApp>(state, *shell_, shared_->update_runtime, exit, main_open_);
  shared_->app = app;
  // Stored after the application handle, because invoke() and close_requested() take a present
  // state as the sign that calls can be served.
  shared_->state = state;
  watch_signals(runtime_->signals, *this);
  content::updates::start(app, runtime());
  // Checked last: a missing id fails the setup although the signal wait and the update check have
  // already begun.
  KS_TRY_ASSIGN(std::optional<std::string> offline, offline_instance(arguments_));
  if (offline)
    base::spawn_owned(runtime(), offline_launch_task(app, state, *offline, main_open_, exit));
  return {};
}

}  // namespace legacy::door
