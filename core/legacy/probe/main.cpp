// Drives the legacy window's program without a window, for tests and for
// looking at it by hand:
//
//   legacy-probe --data-dir DIR [OPTIONS] call COMMAND [PAYLOAD]
//   legacy-probe --data-dir DIR [OPTIONS] script < CALLS
//   legacy-probe context
//
// OPTIONS: --window LABEL; --dock-prefs FILE --bundle-exe PATH [--bundle-id
// ID] for a Dock kept in a binary property list and a bundle given by its
// executable (the launcher's identifier unless given); --touch-bar-fails-at
// N for a Touch Bar whose symbol images are missing from the N-th button on.
//
// The state is set up as the legacy window sets it up, with DIR as its data
// directory, and the calls come from window LABEL ("main" unless given)
// through a stand-in for the window module whose main loop is this
// program's main thread. "call" prints one line, `ok <answer>` or
// `err <error>`, the bytes a page gets. "script" reads one JSON object a
// line, {"call": NAME, "payload": VALUE}, delivers them in order without
// waiting for answers, and prints {"n": INDEX, "ok"|"err": VALUE} as each is
// answered and {"event": NAME, "payload": VALUE} for every event; it ends
// once the input has ended and every call is answered. Besides calls, a
// script holds operations, each run once every earlier call is answered and
// given no number: {"press": I} presses button I of window "main"'s Touch
// Bar through the controller's guards; {"window": {"key": B, "sheet": B,
// "modal": B}} sets that window's state (key, no sheet and no modal window
// at the start; members left out stay); {"bar": null} prints {"bar":
// {"identifiers", "principal", "items": [{"identifier", "label", "enabled",
// "accent", "symbol"}]}} for the items shown. Window "main" is a stand-in
// record; the Touch Bar controller runs over it. "context" prints the
// application's context as one object. Usage errors exit with 2.

#include <unistd.h>

#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/mac_branding.h"
#include "core/base/decimal.h"
#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/legacy/app_context.h"
#include "core/legacy/door/legacy_program.h"
#include "core/legacy/shell/shell_interface.h"
#include "platform/dock_preferences.h"
#include "platform/running_bundle.h"
#include "touchbar/controller.h"
#include "touchbar/fake_backend.h"

namespace {

namespace shell = legacy::shell;

constexpr std::size_t kMaxScriptLine = 64 * 1024 * 1024;

constexpr std::string_view kUsage =
    "usage: legacy-probe --data-dir DIR [--window LABEL] [--dock-prefs FILE --bundle-exe PATH\n"
    "                    [--bundle-id ID]] [--touch-bar-fails-at N] OPERATION\n"
    "  call COMMAND [PAYLOAD]\n"
    "  script   (calls as JSON lines on standard input)\n"
    "  context\n";

[[noreturn]] void usage_error(std::string_view problem) {
  std::fprintf(stderr, "legacy-probe: %.*s\n%.*s", static_cast<int>(problem.size()), problem.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  std::exit(2);
}

std::mutex output_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The window module's stand-in: a main loop on the thread that calls run().
class StandInShell final : public shell::Shell {
 public:
  explicit StandInShell(bool print_events) : print_events_(print_events) {}

  int run() override {
    loop_thread_ = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return exit_code_ || !work_.empty(); });
      if (work_.empty() && exit_code_) return *exit_code_;
      auto work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
    changed_.notify_all();
  }
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    changed_.notify_all();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == loop_thread_; }
  void emit(std::string event, std::string payload) override {
    if (!print_events_) return;
    print_line("{\"event\":" + json::quoted(event) + ",\"payload\":" + payload + "}");
  }
  void window_operation(std::string_view, shell::WindowOperation) override {}
  void* native_window(std::string_view window) override {
    return window == legacy::kMainWindow ? &main_window : nullptr;
  }
  void ask(shell::Question, std::function<void(int)> choose) override { choose(-1); }

  // Window "main" as the Touch Bar controller sees it.
  touchbar::FakeWindow main_window;
  void show_message(std::string title, std::string text, std::string) override {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  }

 private:
  bool print_events_;
  std::thread::id loop_thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  std::optional<int> exit_code_;
};

// Calls sent and answered; the probe ends when the input has ended and
// both counts agree.
struct Pending {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t sent = 0, answered = 0;
  bool input_ended = false;
  bool done() const { return input_ended && sent == answered; }
  void wait_for_answers() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return sent == answered; });
  }
};

// The Touch Bar controller over the stand-in window, answering on the
// stand-in's main loop only.
class ProbeBarBackend final : public touchbar::FailingBarBackend {
 public:
  ProbeBarBackend(const shell::Shell& shell, std::size_t failing_button)
      : FailingBarBackend(failing_button), shell_(shell) {
    failing = failing_button > 0;
  }
  bool on_main_thread() override { return shell_.on_main_thread(); }

 private:
  const shell::Shell& shell_;
};

touchbar::BarControllers* bar_controllers = nullptr;

std::int32_t probe_touch_bar_update(void* window, const char* buttons_json,
                                    void (*callback)(const char*)) {
  return bar_controllers->update(window, buttons_json, callback);
}

// {"bar": {"identifiers", "principal", "items"}} of the items shown.
std::string bar_line(const touchbar::BarController* controller) {
  json::object bar;
  json::array identifiers, items;
  if (controller) {
    const touchbar::BarModel& model = controller->model();
    for (const std::string& identifier : model.identifiers) {
      identifiers.emplace_back(identifier);
      auto found = model.items.find(identifier);
      if (found == model.items.end()) continue;
      const touchbar::BarItem& item = found->second;
      json::object entry;
      entry["identifier"] = item.identifier;
      entry["label"] = item.label;
      entry["enabled"] = item.enabled;
      entry["accent"] = item.accent;
      entry["symbol"] = item.symbol;
      items.emplace_back(std::move(entry));
    }
    bar["identifiers"] = std::move(identifiers);
    bar["principal"] = model.principal ? json::value(*model.principal) : json::value(nullptr);
  } else {
    bar["identifiers"] = std::move(identifiers);
    bar["principal"] = nullptr;
  }
  bar["items"] = std::move(items);
  json::object line;
  line["bar"] = std::move(bar);
  return json::compact_ordered(json::value(std::move(line)));
}

// The script operation of a line, to run on the main loop; nothing when the
// line is no operation.
std::optional<std::function<void()>> script_operation(const json::value& line,
                                                      StandInShell& stand_in) {
  const json::object* members = line.if_object();
  if (!members || members->size() != 1) return std::nullopt;
  touchbar::FakeWindow* window = &stand_in.main_window;
  if (const json::value* press = members->if_contains("press")) {
    auto index = json::as_int(*press);
    if (!index || *index < INT32_MIN || *index > INT32_MAX) return std::nullopt;
    return [window, index = static_cast<std::int32_t>(*index)] {
      bar_controllers->press(window, index);
    };
  }
  if (const json::value* state = members->if_contains("window")) {
    if (!state->is_object()) return std::nullopt;
    std::optional<bool> key, sheet, modal;
    for (const auto& member : state->as_object()) {
      if (!member.value().is_bool()) return std::nullopt;
      bool value = member.value().get_bool();
      if (member.key() == "key")
        key = value;
      else if (member.key() == "sheet")
        sheet = value;
      else if (member.key() == "modal")
        modal = value;
      else
        return std::nullopt;
    }
    return [window, key, sheet, modal] {
      window->key = key.value_or(window->key);
      window->sheet = sheet.value_or(window->sheet);
      window->modal = modal.value_or(window->modal);
    };
  }
  if (const json::value* bar = members->if_contains("bar")) {
    if (!bar->is_null()) return std::nullopt;
    return [window] { print_line(bar_line(bar_controllers->find(window))); };
  }
  return std::nullopt;
}

std::string context_object(const legacy::AppContext& context) {
  json::array granted;
  for (const std::string& command : context.granted) granted.emplace_back(command);
  json::object object;
  object["identifier"] = context.identifier;
  object["version"] = context.version;
  object["product_name"] = context.product_name;
  object["csp"] = context.content_security_policy;
  object["windows"] = context.windows;
  object["updater"] = context.updater;
  object["granted"] = std::move(granted);
  return json::compact_ordered(json::value(std::move(object)));
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> data_dir, dock_prefs, bundle_exe, bundle_id;
  std::size_t touch_bar_fails_at = 0;
  std::string window(legacy::kMainWindow);
  int index = 1;
  for (; index < argc; ++index) {
    std::string_view option = argv[index];
    if (option == "--data-dir" && index + 1 < argc) {
      data_dir = argv[++index];
    } else if (option == "--window" && index + 1 < argc) {
      window = argv[++index];
    } else if (option == "--dock-prefs" && index + 1 < argc) {
      dock_prefs = argv[++index];
    } else if (option == "--bundle-exe" && index + 1 < argc) {
      bundle_exe = argv[++index];
    } else if (option == "--bundle-id" && index + 1 < argc) {
      bundle_id = argv[++index];
    } else if (option == "--touch-bar-fails-at" && index + 1 < argc) {
      std::string_view number = argv[++index];
      const auto value = base::parse_digits<std::size_t>(number);
      if (!value || *value == 0) usage_error("--touch-bar-fails-at takes a button number from 1");
      touch_bar_fails_at = *value;
    } else {
      break;
    }
  }
  if (dock_prefs.has_value() != bundle_exe.has_value() || (bundle_id && !dock_prefs))
    usage_error("--dock-prefs and --bundle-exe go together, --bundle-id with them");
  if (index >= argc) usage_error("no operation");
  std::string_view operation = argv[index++];
  if (operation == "context") {
    if (index != argc) usage_error("context takes no arguments");
    print_line(context_object(legacy::app_context()));
    return 0;
  }
  if (!data_dir || data_dir->empty()) usage_error("--data-dir is required");
  std::string command, payload = "{}";
  if (operation == "call") {
    if (index >= argc || index + 2 < argc) usage_error("call takes COMMAND [PAYLOAD]");
    command = argv[index];
    if (index + 1 < argc) payload = argv[index + 1];
    if (!base::parse(payload)) usage_error("PAYLOAD is not JSON");
  } else if (operation == "script") {
    if (index != argc) usage_error("script takes no arguments");
  } else {
    usage_error("unknown operation");
  }

  // The state is set up exactly as for the window, in this directory.
  std::error_code error;
  std::filesystem::path directory = std::filesystem::absolute(*data_dir, error);
  if (error) usage_error("--data-dir cannot be made absolute");
  ::setenv("KESTROVE_PREVIEW_DATA_DIR", directory.c_str(), 1);

  auto* program = new legacy::door::LegacyProgram(legacy::app_context(), {});
  auto* stand_in = new StandInShell(operation == "script");
  auto* bar_backend = new ProbeBarBackend(*stand_in, touch_bar_fails_at);
  bar_controllers = new touchbar::BarControllers(*bar_backend);
  program->set_touch_bar_entry(&probe_touch_bar_update);
  if (dock_prefs) {
    platform::MainBundle bundle{
        .identifier = bundle_id.value_or(std::string(legacy::app_context().identifier)),
        .executable = std::filesystem::path(*bundle_exe)};
    program->set_dock_repair(
        [file = std::filesystem::path(*dock_prefs), bundle](const std::filesystem::path& folder) {
          platform::DockPreferencesFile preferences(file);
          platform::FixedBundle running(bundle);
          return accounts::mac_branding::native::repair(folder, preferences, running);
        });
  }
  program->attach(*stand_in);
  stand_in->post([program] { program->loop_started(); });

  if (operation == "call") {
    stand_in->post([&] {
      program->invoke(window, command, payload, [stand_in](auto answer) {
        print_line(answer ? "ok " + *answer : "err " + answer.error());
        stand_in->request_exit(0);
      });
    });
  } else {
    auto* pending = new Pending;
    auto finish_if_done = [stand_in, pending] {
      std::lock_guard lock(pending->mutex);
      if (pending->done()) stand_in->request_exit(0);
    };
    std::thread([program, stand_in, pending, finish_if_done, window] {
      std::string line;
      std::size_t n = 0;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        if (line.size() <= kMaxScriptLine) {
          auto parsed = base::parse(line);
          if (parsed && !json::member(*parsed, "call")) {
            if (auto work = script_operation(*parsed, *stand_in)) {
              pending->wait_for_answers();
              stand_in->post(std::move(*work));
              continue;
            }
          }
        }
        const std::size_t number = n++;
        {
          std::lock_guard lock(pending->mutex);
          ++pending->sent;
        }
        auto reply = [pending, finish_if_done, number](std::expected<std::string, std::string> a) {
          print_line("{\"n\":" + std::to_string(number) +
                     (a ? ",\"ok\":" + *a : ",\"err\":" + a.error()) + "}");
          {
            std::lock_guard lock(pending->mutex);
            ++pending->answered;
            pending->changed.notify_all();
          }
          finish_if_done();
        };
        auto parsed = line.size() <= kMaxScriptLine ? base::parse(line)
                                                    : Result<json::value>(fail("line too long"));
        auto name = parsed ? json::text_member(*parsed, "call") : std::nullopt;
        if (!name) {
          reply(std::unexpected(json::quoted(
              "not a call: " + (parsed ? std::string("no \"call\" text") : parsed.error()))));
          continue;
        }
        const json::value* value = json::member(*parsed, "payload");
        std::string payload_text = value ? json::compact(*value) : "{}";
        stand_in->post([program, window, command = std::string(*name),
                        payload_text = std::move(payload_text), reply]() mutable {
          program->invoke(window, std::move(command), std::move(payload_text), reply);
        });
      }
      {
        std::lock_guard lock(pending->mutex);
        pending->input_ended = true;
      }
      // After every call already posted has been delivered.
      stand_in->post(finish_if_done);
    }).detach();
  }

  int code = stand_in->run();
  // Not stdin: the reader thread may hold it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
