/*
 * Answers two page calls of the legacy window. A Touch Bar list is read and checked on the
 * caller's thread, then posted to the main thread, where it is handed to the native controller
 * along with a callback. Presses come back through that callback, which has no argument for a
 * context and so finds it in the process-wide APP slot. The Dock repair instead runs as a
 * coroutine on the call's runtime. Both paths give their outcome through the call's answer
 * function.
 */
#include "core/rpc/legacy_appearance.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/accounts/mac_branding.h"
#include "core/rpc/command_binding.h"
#include "core/rpc/context.h"
#include "core/rpc/legacy_window.h"
#include "core/services/update_runtime.h"
#include "core/state/app.h"
#include "platform/app_support_dir.h"

namespace rpc {

namespace buttons = accounts::touch_bar;

namespace touch_bar {

AppSlot APP;

void AppSlot::fill(std::shared_ptr<const Context> context) {
  std::lock_guard lock(mutex_);
  if (!context_) context_ = std::move(context);
}

// Returns a copy, so the caller's context stays alive after the lock is released.
std::shared_ptr<const Context> AppSlot::get() const {
  std::lock_guard lock(mutex_);
  return context_;
}

namespace {

// The main-thread job's answer, given once; a job dropped without giving
// it answers that the window is gone.
class OneShot {
 public:
  explicit OneShot(std::function<void(CommandOutcome)> answer) : answer_(std::move(answer)) {}
  ~OneShot() { send(fail(std::string(buttons::kWindowClosed))); }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  void send(CommandOutcome outcome) {
    // The exchange lets exactly one caller through, even from two threads. After a normal answer
    // the destructor's send therefore does nothing.
    if (sent_.exchange(true)) return;
    answer_(std::move(outcome));
  }

 private:
  std::function<void(CommandOutcome)> answer_;
  std::atomic<bool> sent_{false};
};

}  // namespace

Result<void> update(const LegacyWindow& window, const char* list_text) {
  void* native = window.main_native_window ? window.main_native_window() : nullptr;
  if (!native) return fail(std::string(kNoNativeWindow));
  if (!window.touch_bar_update || window.touch_bar_update(native, list_text, &pressed) != 1)
    return fail(std::string(buttons::kCannotInitialize));
  return {};
}

void pressed(const char* press_json) {
  std::shared_ptr<const Context> context = APP.get();
  buttons::PressState state;
  if (context) {
    state.app_set = context->app != nullptr;
    // Every state except running counts as exiting; without an update runtime the application
    // counts as running.
    state.exiting = context->update_runtime &&
                    context->update_runtime->exit_state() != services::UpdateRuntime::running;
    const LegacyWindow* window = context->legacy_window.get();
    state.main_window =
        window && window->main_native_window && window->main_native_window() != nullptr;
  }
  std::optional<json::value> payload = buttons::press_payload(press_json, state);
  if (!payload) return;
  // Relies on press_payload giving nothing when app_set is false, since context and its app are
  // used here without another check.
  context->app->emit(state::AppEvent::touch_bar_action, *payload);
}

void page_update(PageCall call) {
  std::optional<std::vector<buttons::Button>> list;
  std::string error;
  if (!detail::read_page_one<Arg<std::vector<buttons::Button>, "buttons">>(
          call.payload, call.command, list, error))
    return call.answer(fail(std::move(error)));
  // The door takes page calls from window "main" only.
  Result<std::string> text = buttons::checked_list(buttons::kMainWindow, *list);
  if (!text) return call.answer(fail(std::move(text).error()));
  std::shared_ptr<const LegacyWindow> window = call.context->legacy_window;
  if (!window || !window->post) return call.answer(fail(std::string(kMainThreadUnavailable)));
  // Filled before the job is posted, so the first press after the buttons appear already finds its
  // context.
  APP.fill(call.context);

  auto once = std::make_shared<OneShot>(std::move(call.answer));
  // The job owns the text and shares the window, so both last until it runs, even after this
  // function has returned.
  bool posted = window->post([once, window, text = std::move(*text)] {
    Result<void> done = update(*window, text.c_str());
    once->send(done ? CommandOutcome(json::value(nullptr)) : fail(std::move(done).error()));
  });
  // The local once still holds the OneShot here, so a refused job gets this text and not the
  // destructor's.
  if (!posted) once->send(fail(std::string(kMainThreadUnavailable)));
}

}  // namespace touch_bar

void page_repair_dock_branding(PageCall call) {
  namespace branding = accounts::mac_branding;
  const LegacyWindow* window = call.context->legacy_window.get();
  branding::RepairStep step;
  if (window && window->dock_repair)
    step = window->dock_repair;
  else
    step = [](const std::filesystem::path& folder) { return branding::native::repair(folder); };
  boost::asio::co_spawn(
      call.runtime,
      branding::repair_dock_branding(platform::application_support_dir(), std::move(step)),
      [answer = std::move(call.answer)](std::exception_ptr thrown,
                                        Result<json::value> outcome) mutable {
        // After an exception the outcome holds no usable result, so it is left aside.
        if (thrown) return answer(fail(std::string(branding::kInterrupted)));
        answer(std::move(outcome));
      });
}

}  // namespace rpc
