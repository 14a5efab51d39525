// The desktop window with the real core: how long from the host's start to
// the first page showing the snapshot, what a page command costs through
// the bridge (one the host answers, one it forwards to the core) beside the
// same forwarded command given to the host's service straight, and the
// memory once the page shows (host, web content and network processes,
// resident and proportional) beside the engine's MiniBrowser on a blank
// page, started after ours on the same display. The memory is read twice:
// with the host in this process (its fakes and code counted with it), and
// with the host program itself as a player starts it (this build's, in its
// bundle folder with the core beside it, or each --host=PATH given, in turn
// every round), each beside a MiniBrowser of its own, both given the same
// time after their web process came; medians of three rounds. Each round
// reads the pair again once MiniBrowser's window has been given our
// window's size (its own is smaller, and a window's drawing buffers grow
// with its area).
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DKESTROVE_TESTING=ON -DKESTROVE_SANITIZE=OFF -DKESTROVE_BENCH=ON
//   cmake --build build/bench --target host_window_bench
//   tests/support/on-display build/bench/bench/host_window_bench
//
// Targets: first page under 1.5 s on Xvfb; bridge cost (through the bridge
// minus straight) under 2 ms; host plus web process under 300 MB; memory
// at most 1.1 times MiniBrowser's.
//
// The legacy window in the same run, after the host: the core's own window
// module in this process over the real program, from its start to the
// first page with the snapshot, a sync page call ("snapshot") through its
// bridge beside the host's, and the legacy core's memory (the core started
// in its legacy mode with its web processes). Targets: first page at most
// 1.2 times the host's and under 2 s; the sync call under 2 ms; core plus
// web process under 300 MB. The headless core's start to ready frame (the
// figure bench/core_protocol reports) beside the same with the web engine
// preloaded, which is what keeping the window in a module spares it.
// --smoke: two rounds of each bridge call and no MiniBrowser, no timing claim.
// The first pictures: from the host's start until the display shows the
// frame with its tabs' names, beside MiniBrowser from its start until the
// display shows its blank page (median of three); --first-paint measures
// only these.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/nginx_server.h"
#include "bench/smoke.h"
#include "host/window/page_service.h"
#include "platform/spawn.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/legacy_run.h"
#include "tests/support/page_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/top_level_window.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One "Name:   123 kB" line of a /proc file, in kB.
long proc_kb(const std::string& file, std::string_view name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name)) return std::atol(line.c_str() + name.size());
  return 0;
}

struct Memory {
  long rss_kb = 0;
  long pss_kb = 0;
  void add(const std::string& pid) {
    rss_kb += proc_kb("/proc/" + pid + "/status", "VmRSS:");
    pss_kb += proc_kb("/proc/" + pid + "/smaps_rollup", "Pss:");
  }
};

// A browser's memory: its own process, its web content processes and the
// rest of the engine's helpers (network, GPU); a core process is left out.
struct Tree {
  Memory host_and_web;
  Memory all;
  int web_processes = 0;
  std::string parts;          // "name RSS/PSS MB" of each process
  long script_engine_kb = 0;  // the browser process's resident script engine library
};

// What a process has resident of the mappings of the library whose file name
// holds `library`, from its smaps.
long library_rss_kb(const std::string& pid, std::string_view library) {
  std::ifstream in("/proc/" + pid + "/smaps");
  std::string line;
  bool inside = false;
  long kb = 0;
  while (std::getline(in, line)) {
    // A mapping's first line starts with its address range, "start-end ".
    const auto space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space &&
        line.find_first_not_of("0123456789abcdef-") == space) {
      inside = line.find(library) != std::string::npos;
    } else if (inside && line.starts_with("Rss:")) {
      kb += std::atol(line.c_str() + 4);
    }
  }
  return kb;
}

void note(Tree& tree, const std::string& command, const std::string& pid) {
  Memory one;
  one.add(pid);
  char text[128];
  std::snprintf(text, sizeof text, "%s%s %.0f/%.0f", tree.parts.empty() ? "" : ", ",
                command.c_str(), one.rss_kb / 1024.0, one.pss_kb / 1024.0);
  tree.parts += text;
}

Tree tree_of(pid_t root) {
  Tree tree;
  const std::string self = std::to_string(root);
  tree.host_and_web.add(self);
  tree.all.add(self);
  note(tree, "host", self);
  tree.script_engine_kb = library_rss_kb(self, "libjavascriptcoregtk");
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::string rest = text.substr(close + 2);  // "S ppid ..."
    std::string parent = rest.substr(2, rest.find(' ', 2) - 2);
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (parent != self || !command.starts_with("WebKit")) continue;
    tree.all.add(name);
    note(tree, command, name);
    if (command.starts_with("WebKitWebProces")) {
      tree.host_and_web.add(name);
      ++tree.web_processes;
    }
  }
  return tree;
}

// The tree once it has settled: two readings half a second apart within 1 MB.
Tree settled(pid_t root) {
  Tree last = tree_of(root);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(500ms);
    Tree now = tree_of(root);
    const bool steady = std::labs(now.all.rss_kb - last.all.rss_kb) < 1024;
    last = now;
    if (steady && now.web_processes > 0) break;
  }
  return last;
}

// A program started in a group of its own, ended with everything it
// started when this goes.
struct Group {
  pid_t pid = 0;
  ~Group() {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    (void)platform::reap(pid);
  }
};

// The engine's own small browser on a blank page, on the same display,
// measured while ours still shows its page, so that the pages of the
// libraries both map are shared out alike.
std::optional<pid_t> start_mini_browser(Group& browser) {
  const char* program = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
  if (!fs::exists(program)) return std::nullopt;
  platform::SpawnRequest request;
  request.program = program;
  request.arguments = {"about:blank"};
  request.standard_output = platform::StandardStream::null();
  request.standard_error = platform::StandardStream::null();
  request.own_process_group = true;
  auto started = platform::spawn(request);
  if (!started) return std::nullopt;
  browser.pid = started->pid;
  return started->pid;
}

// Seconds from now until the display shows process `pid`'s window with
// `shown(pixels of area)`; negative when it does not within `limit`.
double until_display_shows(pid_t pid, test_support::PixelArea area,
                           const std::function<bool(const test_support::WindowPixels&)>& shown,
                           Clock::time_point since, std::chrono::seconds limit = 30s) {
  while (Clock::now() - since < limit) {
    if (auto pixels = test_support::top_level_pixels(pid, area); pixels && shown(*pixels))
      return std::chrono::duration<double>(Clock::now() - since).count();
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// Our frame on the display: the tabs' column holds their names (text
// pixels, dark in the default theme).
bool tabs_drawn(const test_support::WindowPixels& pixels) {
  // A window the engine has not drawn into yet shows black.
  long dark = 0, black = 0;
  for (std::size_t i = 0; i + 2 < pixels.rgb.size(); i += 3) {
    const int sum = pixels.rgb[i] + pixels.rgb[i + 1] + pixels.rgb[i + 2];
    black += sum < 16;
    dark += sum >= 16 && sum < 400;
  }
  return dark > 2000 && black * 10 < static_cast<long>(pixels.rgb.size() / 3);
}

// A blank page on the display: the middle of the window is white.
bool blank_page_drawn(const test_support::WindowPixels& pixels) {
  long white = 0;
  for (std::size_t i = 0; i + 2 < pixels.rgb.size(); i += 3)
    white += pixels.rgb[i] > 240 && pixels.rgb[i + 1] > 240 && pixels.rgb[i + 2] > 240;
  return white * 3 > static_cast<long>(pixels.rgb.size()) * 9 / 10;
}

// The engine's small browser from its start until the display shows its
// blank page; the median of `rounds`.
double mini_browser_first_paint_s(int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    Group browser;
    const auto begin = Clock::now();
    auto pid = start_mini_browser(browser);
    if (!pid) return -1;
    const double seconds = until_display_shows(*pid, {300, 300, 100, 100}, blank_page_drawn, begin);
    if (seconds < 0) return -1;
    times.push_back(seconds);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Waits until `root` has a web content process, `limit` at most.
bool wait_for_web_process(pid_t root, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (tree_of(root).web_processes > 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A browser's tree some time after its web process came: `pause`, then
// readings until they settle.
std::optional<Tree> after_page(pid_t root, std::chrono::seconds pause) {
  if (!wait_for_web_process(root, 30s)) return std::nullopt;
  std::this_thread::sleep_for(pause);
  return settled(root);
}

struct Pairing {
  Tree ours;
  Tree mini;
  // Read again once MiniBrowser's window has been given our window's size
  // (its own is smaller, and a window's drawing buffers grow with its area).
  std::optional<Tree> ours_again;
  std::optional<Tree> mini_same_size;
  test_support::WindowSize ours_size;
  test_support::WindowSize mini_size;
};

// The host program as a player starts it, over a data folder of its own and
// the core beside it, then MiniBrowser beside it, each given the same time
// after its web process came; both read together at the end.
std::optional<Pairing> program_beside_mini_browser(const std::string& program,
                                                   const fs::path& data) {
  fs::create_directories(data);
  platform::SpawnRequest request;
  request.program = program;
  request.environment_changes = {{"KESTROVE_PREVIEW_DATA_DIR", data.string()}};
  request.standard_output = platform::StandardStream::null();
  request.standard_error = platform::StandardStream::null();
  request.own_process_group = true;
  auto started = platform::spawn(request);
  if (!started) return std::nullopt;
  Group host{started->pid};
  if (!after_page(started->pid, 3s)) return std::nullopt;
  Group browser;
  auto mini_pid = start_mini_browser(browser);
  if (!mini_pid) return std::nullopt;
  auto mini = after_page(*mini_pid, 3s);
  if (!mini) return std::nullopt;
  Pairing pairing{.ours = tree_of(started->pid), .mini = *mini};
  auto ours_size = test_support::top_level_size(started->pid);
  auto mini_size = test_support::top_level_size(*mini_pid);
  if (ours_size && mini_size && test_support::resize_top_level(*mini_pid, *ours_size)) {
    std::this_thread::sleep_for(3s);
    pairing.mini_same_size = settled(*mini_pid);
    pairing.ours_again = tree_of(started->pid);
    pairing.ours_size = *ours_size;
    pairing.mini_size = *mini_size;
  }
  return pairing;
}

// The median of one figure over several readings.
long median_of(const std::vector<Tree>& trees, long Memory::*figure, Memory Tree::*part) {
  std::vector<long> values;
  for (const Tree& tree : trees) values.push_back(tree.*part.*figure);
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void print_tree(const char* who, const Tree& tree) {
  std::printf("  %s: host + web RSS %.1f MB PSS %.1f MB; with the rest RSS %.1f MB PSS %.1f MB\n",
              who, tree.host_and_web.rss_kb / 1024.0, tree.host_and_web.pss_kb / 1024.0,
              tree.all.rss_kb / 1024.0, tree.all.pss_kb / 1024.0);
  std::printf("    RSS/PSS MB: %s; the host's libjavascriptcoregtk resident %.1f MB\n",
              tree.parts.c_str(), tree.script_engine_kb / 1024.0);
}

void print_pair(const char* what, long ours_kb, long theirs_kb, double target) {
  std::printf("%s: ours %.1f MB, MiniBrowser %.1f MB, ratio %.2f (target <= %.1f)\n", what,
              ours_kb / 1024.0, theirs_kb / 1024.0,
              theirs_kb > 0 ? static_cast<double>(ours_kb) / theirs_kb : 0.0, target);
}

// The four memory rows, medians of the readings.
void print_medians(const char* what, const std::vector<Tree>& ours,
                   const std::vector<Tree>& theirs) {
  struct Row {
    const char* name;
    long Memory::*figure;
    Memory Tree::*part;
  };
  constexpr Row kRows[] = {{"host + web + network, RSS", &Memory::rss_kb, &Tree::all},
                           {"host + web + network, PSS", &Memory::pss_kb, &Tree::all},
                           {"host + web, RSS", &Memory::rss_kb, &Tree::host_and_web},
                           {"host + web, PSS", &Memory::pss_kb, &Tree::host_and_web}};
  for (const Row& row : kRows)
    print_pair((std::string(what) + ": " + row.name).c_str(), median_of(ours, row.figure, row.part),
               median_of(theirs, row.figure, row.part), 1.1);
}

// Mean milliseconds of `rounds` calls of `command` through the bridge, one
// after the other (the page's clock is too coarse to time a single call).
double bridge_ms(platform::web::Window& window, const std::string& command, int rounds) {
  const std::string count = std::to_string(rounds);
  const std::string script =
      "const start = performance.now();"
      "for (let i = 0; i < " +
      count +
      "; ++i)"
      "  await window.__KESTROVE_SHELL__.invoke(" +
      json::quoted(command) +
      ", {});"
      "return (performance.now() - start) / " +
      count + ";";
  auto answer = test_support::page_eval(window, script, 120s);
  if (!answer) {
    std::fprintf(stderr, "%s through the bridge failed: %s\n", command.c_str(),
                 answer.error().c_str());
    return -1;
  }
  return json::as_number(*answer).value_or(-1);
}

// The headless core's start to its ready frame, median of `rounds`, in ms;
// with `preload` mapped into it first. Negative when a start failed.
double headless_ready_ms(const fs::path& data, int rounds, const std::string& preload) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    test_support::CoreLaunch launch{
        .args = {},
        .env = {{"KESTROVE_CORE_DATA_DIR", data.string()}, {"KESTROVE_LEGACY_GUI", std::nullopt}},
        .working_dir = {}};
    if (!preload.empty()) launch.env["LD_PRELOAD"] = preload;
    const auto begin = Clock::now();
    test_support::CoreProcess core(KESTROVE_CORE_EXE, launch);
    if (!core.read_line()) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    core.close_input();
    core.wait();
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The core started in its legacy mode over `data`, once its window shows
// the pages: the core and its web processes.
std::optional<Tree> legacy_core_memory(const fs::path& home, const fs::path& data) {
  platform::SpawnRequest request;
  request.program = KESTROVE_CORE_EXE;
  request.environment_changes = {{"KESTROVE_LEGACY_GUI", "1"},
                                 {"KESTROVE_PREVIEW_DATA_DIR", data.string()},
                                 {"XDG_DATA_HOME", (home / "share").string()}};
  request.standard_output = platform::StandardStream::null();
  request.standard_error = platform::StandardStream::null();
  request.own_process_group = true;
  auto started = platform::spawn(request);
  if (!started) return std::nullopt;
  Group core{started->pid};
  for (int i = 0; i < 400 && !fs::exists(data / "state.json"); ++i)
    std::this_thread::sleep_for(25ms);
  std::this_thread::sleep_for(3s);
  return settled(started->pid);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// In a sanitised build the web engine's script engine calls through code
// of its own making, past which the fast unwinder loses the stack of an
// allocation it keeps; the slow one finds the engine's frames, which the
// leak suppressions name.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
#endif

int main(int argc, char** argv) {
  const bool quick = bench::take_smoke_flag(argc, argv);
  const bool smoke = quick;
  const int rounds = smoke ? 2 : 200;
  // The host programs whose memory is measured as a player runs them
  // (--host=PATH, again for another build to compare); by default this
  // build's.
  std::vector<std::string> programs;
  // --first-paint: only the first pictures on the display, ours beside
  // MiniBrowser's.
  bool first_paint_only = false;
  for (int i = 1; i < argc; ++i) first_paint_only |= std::string_view(argv[i]) == "--first-paint";
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--host="))
      programs.emplace_back(argv[i] + std::string_view("--host=").size());
  if (programs.empty()) programs.push_back(KESTROVE_HOST_PROGRAM);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "run under a display: tests/support/on-display %s\n",
                 "build/bench/bench/host_window_bench");
    return 1;
  }
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  // As the legacy window's tests run it (tests/support/legacy_run.h).
  ::setenv("GDK_GL", "disable", 0);
  test_support::TempDir home;
  const fs::path data = home.path() / "data";
  fs::create_directories(data);
  test_support::HttpsFake fake{test_support::service_hosts()};
  fake.route("www.baidu.com", "/", test_support::FakeRoute{});
  test_support::TestEndpoints endpoints{fake};

  window::PageService* service = nullptr;
  boost::asio::io_context* loop = nullptr;
  double first_page_s = -1, first_frame_s = -1, host_ms = -1, forwarded_ms = -1, straight_ms = -1;
  Tree memory;
  std::optional<Tree> mini;
  const auto start = Clock::now();
  int status = test_support::run_host_with(
      {.data_dir = data.string(),
       .offline_id = {},
       .capture_path = {},
       .pages = {},
       .bridge_script = {},
       .icon_png = {}},
      [&](boost::asio::io_context& io) -> std::unique_ptr<window::PageService> {
        loop = &io;
        auto made = window::engine_service(io.get_executor(), data.string(), KESTROVE_CORE_EXE, {});
        if (!made) return nullptr;
        service = made->get();
        return std::move(*made);
      },
      [&](platform::web::Window& window) {
        first_frame_s = until_display_shows(::getpid(), {0, 44, 140, 400}, tabs_drawn, start);
        if (!test_support::page_wait(window, "document.body.dataset.ready === 'true'", 60s)) return;
        first_page_s = std::chrono::duration<double>(Clock::now() - start).count();
        if (quick || first_paint_only) return;
        std::this_thread::sleep_for(1s);
        memory = settled(::getpid());
        if (!smoke) {
          Group browser;
          if (auto pid = start_mini_browser(browser)) {
            std::this_thread::sleep_for(1s);
            mini = settled(*pid);
            memory = tree_of(::getpid());
          }
        }
        host_ms = bridge_ms(window, "snapshot", rounds);
        bridge_ms(window, "skin_library", 5);  // the core starts
        forwarded_ms = bridge_ms(window, "skin_library", rounds);
        std::vector<double> straight;
        for (int i = 0; i < rounds; ++i) {
          const auto begin = Clock::now();
          auto done =
              boost::asio::co_spawn(*loop, service->legacy_invoke("skin_library", json::object()),
                                    boost::asio::use_future);
          done.get();
          straight.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
        double sum = 0;
        for (double one : straight) sum += one;
        straight_ms = sum / static_cast<double>(straight.size());
      });
  if (first_paint_only) {
    std::printf("start to the first page with the snapshot: %.3f s\n", first_page_s);
    std::printf(
        "start to the frame on the display (tabs with their names): %.3f s; "
        "MiniBrowser from its start to its blank page on the display: %.3f s\n",
        first_frame_s, mini_browser_first_paint_s(3));
    return status == 0 && first_frame_s > 0 ? 0 : 1;
  }
  // The legacy window, in this process, over the real program.
  const fs::path legacy_data = home.path() / "legacy-data";
  double legacy_first_s = -1, legacy_ms = -1, legacy_sync_ms = -1;
  const auto legacy_start = Clock::now();
  int legacy_status = test_support::run_legacy_app_with(
      legacy_data,
      [&](legacy::shell::Shell&, platform::web::Window& window) {
        if (!test_support::page_wait(window, "document.body.dataset.ready === 'true'", 60s)) return;
        legacy_first_s = std::chrono::duration<double>(Clock::now() - legacy_start).count();
        legacy_ms = bridge_ms(window, "snapshot", rounds);
        legacy_sync_ms = bridge_ms(window, "instance_list", rounds);
      },
      {}, std::chrono::milliseconds(0));
  std::optional<Tree> legacy_memory;
  if (!smoke) legacy_memory = legacy_core_memory(home.path(), home.path() / "legacy-core-data");
  const double ready_ms = headless_ready_ms(home.path() / "headless", smoke ? 2 : 21, "");
  const char* engine = "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0";
  const double preloaded_ms =
      smoke || !fs::exists(engine) ? -1 : headless_ready_ms(home.path() / "headless", 21, engine);

  std::printf("start to the first page with the snapshot: %.3f s (target < 1.5 s)\n", first_page_s);
  // What a player sees first: the frame with its tabs, read from the
  // display, beside the engine's own browser showing a blank page.
  const double mini_first_s = smoke ? -1 : mini_browser_first_paint_s(3);
  std::printf(
      "start to the frame on the display (tabs with their names): %.3f s; "
      "MiniBrowser from its start to its blank page on the display: %.3f s\n",
      first_frame_s, mini_first_s);
  std::printf(
      "legacy window: start to the first page with the snapshot: %.3f s, %.2f times the "
      "host's (target <= 1.2, < 2 s)\n",
      legacy_first_s, first_page_s > 0 ? legacy_first_s / first_page_s : 0.0);
  // The core's own snapshot asks whether the machine is online each time; the
  // host answers its snapshot from what it holds. "instance_list" is a sync
  // command of the page door.
  std::printf(
      "\"snapshot\" through the legacy bridge (the core's online probe included): %.3f ms "
      "mean, the host's %.3f ms\n",
      legacy_ms, host_ms);
  std::printf("sync \"instance_list\" through the legacy bridge: %.3f ms mean (target < 2 ms)\n",
              legacy_sync_ms);
  if (legacy_memory) {
    std::printf("legacy core plus web process: %.1f MB (target < 300 MB)\n",
                legacy_memory->host_and_web.rss_kb / 1024.0);
    print_tree("legacy core", *legacy_memory);
  }
  std::printf("headless core, start to ready frame: %.1f ms median", ready_ms);
  if (preloaded_ms > 0) std::printf("; with the web engine preloaded %.1f ms", preloaded_ms);
  std::printf(" (bench/core_protocol reports the same start)\n");
  std::printf("host-answered \"snapshot\" through the bridge: %.3f ms mean\n", host_ms);
  std::printf("forwarded \"skin_library\" through the bridge: %.3f ms mean\n", forwarded_ms);
  std::printf("the same given to the host's service straight: %.3f ms mean\n", straight_ms);
  std::printf("bridge cost: %.3f ms (target < 2 ms)\n", forwarded_ms - straight_ms);
  std::printf("host plus web process: %.1f MB (target < 300 MB)\n",
              memory.host_and_web.rss_kb / 1024.0);
  const bool legacy_shown = legacy_status == test_support::kLegacyLeftOpen && legacy_first_s > 0;
  if (smoke) return status == 0 && first_page_s > 0 && legacy_shown && ready_ms > 0 ? 0 : 1;
  if (!mini) {
    std::fprintf(stderr, "MiniBrowser could not be started\n");
    return 1;
  }
  std::printf("web content processes: ours %d, MiniBrowser %d\n", memory.web_processes,
              mini->web_processes);
  print_tree("ours", memory);
  print_tree("MiniBrowser", *mini);
  print_pair("host + web + network, RSS", memory.all.rss_kb, mini->all.rss_kb, 1.1);
  print_pair("host + web + network, PSS", memory.all.pss_kb, mini->all.pss_kb, 1.1);
  print_pair("host + web, RSS", memory.host_and_web.rss_kb, mini->host_and_web.rss_kb, 1.1);
  print_pair("host + web, PSS", memory.host_and_web.pss_kb, mini->host_and_web.pss_kb, 1.1);
  std::printf("(the host above is this benchmark's process, its fakes and code included)\n");

  // The host program itself, each given in turn every round, beside a
  // MiniBrowser of its own; medians of the rounds.
  constexpr int kMemoryRounds = 3;
  std::vector<std::vector<Pairing>> pairings(programs.size());
  for (int round = 0; round < kMemoryRounds; ++round)
    for (std::size_t i = 0; i < programs.size(); ++i) {
      if (!fs::exists(programs[i])) continue;
      const fs::path folder =
          home.path() / ("program-" + std::to_string(i) + "-" + std::to_string(round));
      if (auto pairing = program_beside_mini_browser(programs[i], folder))
        pairings[i].push_back(std::move(*pairing));
    }
  bool programs_measured = true;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    std::printf("\nthe host program %s, median of %zu rounds:\n", programs[i].c_str(),
                pairings[i].size());
    if (pairings[i].empty()) {
      std::printf("  not measured (missing, or no page shown)\n");
      programs_measured = false;
      continue;
    }
    std::vector<Tree> ours, theirs;
    for (const Pairing& pairing : pairings[i]) {
      ours.push_back(pairing.ours);
      theirs.push_back(pairing.mini);
      print_tree("ours", pairing.ours);
      print_tree("MiniBrowser", pairing.mini);
    }
    print_medians("program", ours, theirs);
    std::printf("program: host plus web process: %.1f MB (target < 300 MB)\n",
                median_of(ours, &Memory::rss_kb, &Tree::host_and_web) / 1024.0);
    std::vector<long> engine_ours, engine_theirs;
    for (std::size_t k = 0; k < ours.size(); ++k) {
      engine_ours.push_back(ours[k].script_engine_kb);
      engine_theirs.push_back(theirs[k].script_engine_kb);
    }
    std::sort(engine_ours.begin(), engine_ours.end());
    std::sort(engine_theirs.begin(), engine_theirs.end());
    std::printf(
        "program: the host's libjavascriptcoregtk resident: ours %.1f MB, MiniBrowser %.1f MB\n",
        engine_ours[engine_ours.size() / 2] / 1024.0,
        engine_theirs[engine_theirs.size() / 2] / 1024.0);
    std::vector<Tree> ours_again, theirs_same_size;
    for (const Pairing& pairing : pairings[i])
      if (pairing.ours_again && pairing.mini_same_size) {
        ours_again.push_back(*pairing.ours_again);
        theirs_same_size.push_back(*pairing.mini_same_size);
      }
    if (ours_again.empty()) {
      std::printf("MiniBrowser's window could not be given our window's size\n");
      continue;
    }
    const Pairing& first = *std::find_if(pairings[i].begin(), pairings[i].end(),
                                         [](const Pairing& p) { return p.ours_again.has_value(); });
    std::printf("\nthe same, MiniBrowser's %dx%d window given our window's %dx%d, median of %zu:\n",
                first.mini_size.width, first.mini_size.height, first.ours_size.width,
                first.ours_size.height, ours_again.size());
    for (std::size_t k = 0; k < ours_again.size(); ++k) {
      print_tree("ours", ours_again[k]);
      print_tree("MiniBrowser", theirs_same_size[k]);
    }
    print_medians("program, same window size", ours_again, theirs_same_size);
  }
  return programs_measured && status == 0 && first_page_s > 0 && legacy_shown ? 0 : 1;
}
