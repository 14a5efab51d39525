// kestrove-quon [--launch-offline INSTANCE-ID]: the desktop host.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/window/host_app.h"
#include "host/window/page_service.h"
#include "host/window/touch_bar_binding.h"
#include "pages/page_set.h"
#include "platform/app_support_dir.h"
#include "platform/own_executable.h"
#include "platform/web_engine_options.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/page_scripts.h"

namespace {

int stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// A variable set to an empty string counts as unset, so callers need to test only for null. The
// pointer refers into the process environment and must not be freed.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // Before any thread: the web process inherits them, no other child does.
  platform::set_web_engine_options();
  auto support = platform::application_support_dir();
  if (!support) return stop("找不到用户的配置文件夹");
  std::string data_dir = (*support / "app.vantlock.launcher").string();
  if (const char* preview = environment("KESTROVE_PREVIEW_DATA_DIR")) {
    if (preview[0] != '/') return stop(std::string(window::kRelativePreviewDir));
    data_dir = preview;
  }
  auto own = platform::own_executable();
  if (!own) return stop("找不到启动器自身的程序文件");
  std::string folder = fs::path(*own).parent_path().string();
  // The override replaces the whole path of the core program, not just its folder. Without it the
  // core is expected beside the host executable.
  const char* core_override = environment("KESTROVE_COMPAT_CORE");
  std::string core = core_override ? core_override : folder + "/kestrove-quon-core";

  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string offline_id;
  std::vector<std::string> core_arguments;
  // The option counts only as the first argument with an id after it. Given alone, both values
  // stay empty and the host starts normally; the full list still goes to run_host.
  if (arguments.size() >= 2 && arguments[0] == "--launch-offline") {
    offline_id = arguments[1];
    core_arguments = {"--launch-offline", offline_id};
  }

  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return stop(data_dir + ": " + error.message());
  if (!platform::web::init()) return stop("cannot open a display");
  window::set_library_path(folder + "/libkestrove_touchbar.so");

  boost::asio::io_context io;
  // Without this guard, run() would return as soon as the loop had nothing queued, and the four
  // threads could end before the service gives them work.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  auto service = window::engine_service(io.get_executor(), data_dir, core, core_arguments);
  if (!service) {
    // Returning destroys the threads, which joins them, so the loop has to be stopped first or the
    // join could wait on work still pending.
    work.reset();
    io.stop();
    return stop(service.error());
  }
  const char* capture = environment("KESTROVE_CAPTURE_PATH");
  const platform::EmbeddedFile* bridge =
      platform::find_embedded(platform::web::page_scripts(), "bridge.js");
  int status =
      window::run_host({.data_dir = data_dir,
                        .offline_id = offline_id,
                        .capture_path = capture ? capture : "",
                        .pages = pages::page_set(),
                        .bridge_script = bridge ? std::string(bridge->bytes) : std::string(),
                        .icon_png = std::string(pages::page_file("128x128.png"))},
                       io, std::move(*service), arguments);
  // Tasks still running (the core's exit) end on their own before the loop
  // stops, within a few seconds.
  work.reset();
  // At most 200 waits of 25 ms, so 5 seconds; it ends sooner once the loop runs out of work and
  // counts as stopped.
  for (int i = 0; i < 200 && !io.stopped(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  io.stop();
  // Clearing joins the threads here, so no handler is still running when the locals are destroyed.
  threads.clear();
  return status;
}
