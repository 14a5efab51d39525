// The legacy window's Touch Bar row over a window whose main thread runs,
// drops or refuses the job, and the press callback while the application
// runs, exits or has lost window "main".

#include "core/rpc/legacy_appearance.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/strict_json.h"
#include "core/rpc/context.h"
#include "core/rpc/legacy_window.h"
#include "core/services/update_runtime.h"
#include "core/state/app.h"

namespace rpc {
namespace {

// These are the three fates of a posted job: run inside post, accepted but destroyed unrun, or
// turned away with false.
enum class Job { runs, dropped, refused };

// What the stand-in window does, changed by each case.
struct Window {
  Job job = Job::runs;
  bool native = true;
  std::int32_t entry_answer = 1;
  // Only its address is used, as a native window pointer that is not null.
  int window_object = 0;
};
// Global because entry is a plain function pointer and cannot capture the case's settings.
Window window;

std::int32_t entry(void*, const char*, void (*)(const char*)) {
  return window.entry_answer;
}

// One context for the whole process: the first accepted list keeps it.
std::shared_ptr<Context> context_with(std::vector<std::string>& events) {
  // The callback keeps a reference to events, so the vector has to outlive the context.
  auto context = std::make_shared<Context>();
  context->app = std::make_shared<state::BasicApp>(
      nullptr, [&events](std::string_view event, const json::value& payload) {
        events.push_back(std::string(event) + " " + json::compact(payload));
      });
  context->update_runtime = std::make_shared<services::UpdateRuntime>();
  auto parts = std::make_shared<LegacyWindow>();
  parts->post = [](std::function<void()> work) {
    if (window.job == Job::refused) return false;
    // A dropped job still returns true. Its last copy goes when the call ends, and the OneShot
    // then answers by itself.
    if (window.job == Job::runs) work();
    return true;
  };
  parts->main_native_window = []() -> void* {
    return window.native ? &window.window_object : nullptr;
  };
  parts->touch_bar_update = &entry;
  context->legacy_window = parts;
  return context;
}

// Defined before shared, which refers to it: globals in one file are built in order and destroyed
// in reverse.
std::vector<std::string> events;
std::shared_ptr<Context> shared = context_with(events);

std::optional<CommandOutcome> update_once() {
  std::optional<CommandOutcome> outcome;
  touch_bar::page_update(PageCall{
      .context = shared,
      .command = "touch_bar_update",
      .payload = *base::parse(
          R"({"buttons":[{"action":"ai","label":"助手","enabled":true,"primary":false}]})"),
      .answer = [&](CommandOutcome answer) {
        EXPECT_FALSE(outcome) << "answered twice";
        outcome = std::move(answer);
      }});
  return outcome;
}

TEST(LegacyTouchBarRow, AnswersOnceWhateverTheMainThreadDoesWithTheJob) {
  struct Case {
    std::string name;
    Window window;
    CommandOutcome expected;
  };
  const std::vector<Case> cases = {
      {"set", {}, json::value(nullptr)},
      {"the controller refuses", {.entry_answer = 0}, fail("Touch Bar 暂时无法初始化。")},
      {"no native window", {.native = false}, fail(std::string(touch_bar::kNoNativeWindow))},
      {"the job is dropped unrun", {.job = Job::dropped}, fail("窗口已关闭。")},
      {"the job is refused",
       {.job = Job::refused},
       fail(std::string(touch_bar::kMainThreadUnavailable))},
  };
  for (const Case& c : cases) {
    window = c.window;
    EXPECT_EQ(update_once(), std::optional<CommandOutcome>(c.expected)) << c.name;
  }
  window = {};
  // The slot keeps the context even though later cases failed; it was filled before any job was
  // posted.
  EXPECT_EQ(touch_bar::APP.get(), shared);
}

TEST(LegacyTouchBarRow, APressReachesThePagesOnlyWhileTheApplicationRunsWithWindowMain) {
  window = {};
  ASSERT_EQ(update_once(), std::optional<CommandOutcome>(json::value(nullptr)));
  // Removes what earlier calls may have left, so the final comparison sees these presses only.
  events.clear();
  touch_bar::pressed(R"({"action":"ai","token":"t"})");
  // An empty token is passed on as it is, while the action "play" and a null text below send
  // nothing.
  touch_bar::pressed(R"({"action":"ai","token":""})");
  touch_bar::pressed(R"({"action":"play","token":""})");
  touch_bar::pressed(nullptr);
  window.native = false;
  touch_bar::pressed(R"({"action":"ai","token":"gone"})");
  window.native = true;
  // The exit state is not set back afterwards, so a test that needs presses to arrive has to run
  // before this point.
  ASSERT_TRUE(services::try_begin_exit(*shared->update_runtime));
  touch_bar::pressed(R"({"action":"ai","token":"exiting"})");
  // An allowed exit is another state than running, so presses stay blocked here too.
  services::allow_exit(*shared->update_runtime);
  touch_bar::pressed(R"({"action":"ai","token":"allowed"})");
  EXPECT_EQ(events, (std::vector<std::string>{R"(touch-bar-action {"action":"ai","token":"t"})",
                                              R"(touch-bar-action {"action":"ai","token":""})"}));
}

}  // namespace
}  // namespace rpc
