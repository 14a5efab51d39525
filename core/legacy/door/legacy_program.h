#pragma once
// The program side of the legacy window: what the window module is opened
// with, and what answers it. The program owns the shared state, the async
// runtime, the page door, the exit sequence and the application handle;
// the module owns the main loop and the windows.
//
//   legacy::door::LegacyProgram program(legacy::app_context(), arguments);
//   auto options = program.options();            // "Legacy window configuration" on failure
//   Shell* shell = open(&program, &*options, &error);
//   program.set_touch_bar_entry(shell->touch_bar().update);
//   program.attach(*shell);
//   return shell->run();                         // loop_started() runs legacy_setup

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/legacy/app_context.h"
#include "core/legacy/shell/shell_interface.h"
#include "core/rpc/legacy_window.h"

namespace rpc {
struct Context;
}

namespace legacy::door {

inline constexpr std::string_view kWindowConfigurationBroken = "Legacy window configuration";
inline constexpr std::string_view kCouldNotStart = "Kestrove could not start";
inline constexpr std::string_view kDataDirNotAbsolute = "数据目录必须是绝对路径";
inline constexpr std::string_view kMissingInstanceId = "缺少实例 ID";
inline constexpr std::string_view kNoApplicationDataDir =
    "The application data folder of this user cannot be found";

// The window list of the embedded text; nothing when it does not parse.
Result<std::vector<legacy::shell::WindowSpec>> window_list(std::string_view text);

// KESTROVE_PREVIEW_DATA_DIR exactly as set (it must begin with "/"), else
// the user's application data folder joined with the identifier.
Result<std::filesystem::path> legacy_data_dir(std::string_view identifier);

// The id after "--launch-offline" when that is the first argument; an
// empty optional when the flag is not first; an error when the id is missing.
Result<std::optional<std::string>> offline_instance(const std::vector<std::string>& arguments);

class ExitFlow;
class PageDoor;
struct Runtime;

class LegacyProgram final : public legacy::shell::Program {
 public:
  // `arguments`: the process arguments after the program name.
  LegacyProgram(AppContext context, std::vector<std::string> arguments);
  ~LegacyProgram() override;
  LegacyProgram(const LegacyProgram&) = delete;
  LegacyProgram& operator=(const LegacyProgram&) = delete;

  // What the module is opened with (window "main" hidden for an offline
  // start); kWindowConfigurationBroken when the window list does not parse.
  Result<legacy::shell::Options> options() const;

  // Before attach: the Touch Bar controller's entry over the module's
  // native windows (none: every list is answered as one the bar cannot
  // take), and the Dock repair's step (this system's Dock and bundle).
  void set_touch_bar_entry(rpc::TouchBarEntry entry) { touch_bar_entry_ = entry; }
  void set_dock_repair(accounts::mac_branding::RepairStep step) { dock_repair_ = std::move(step); }

  // The opened module, before its run(); it must outlive this program's use.
  void attach(legacy::shell::Shell& shell);

  // Page commands of window "main" only; other windows' calls are refused.
  void invoke(std::string window, std::string command, std::string payload,
              legacy::shell::Reply reply) override;
  bool close_requested(std::string_view window) override;
  // Runs the setup; a failed setup prints its text and ends the process
  // with status 1, saving nothing.
  void loop_started() override;

  // The setup's steps, for loop_started and the windowless probe: the data
  // directory, the shared state, the mod-update check, the offline start.
  Result<void> legacy_setup();

  // An exit request from any thread (signals, the offline end, the pages).
  void request_exit(std::optional<int> code);

  const AppContext& context() const { return context_; }
  boost::asio::any_io_executor runtime() const;

 private:
  AppContext context_;
  std::vector<std::string> arguments_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<rpc::Context> shared_;
  std::shared_ptr<std::atomic<bool>> main_open_;
  legacy::shell::Shell* shell_ = nullptr;
  rpc::TouchBarEntry touch_bar_entry_ = nullptr;
  accounts::mac_branding::RepairStep dock_repair_;
  std::unique_ptr<PageDoor> door_;
  std::unique_ptr<ExitFlow> exit_;
};

}  // namespace legacy::door
