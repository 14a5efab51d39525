// The desktop window with the real core: how long from the host's start to
// the first page showing the snapshot, what a page command costs through
// the bridge (one the host answers, one it forwards to the core) beside the
// same forwarded command given to the host's service straight, and the
// memory of the host and its web process once the page shows.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//         -DKESTROVE_TESTING=ON -DKESTROVE_SANITIZE=OFF -DKESTROVE_BENCH=ON
//   cmake --build build/bench --target host_window_bench
//   tests/support/on-display build/bench/bench/host_window_bench
//
// Targets: first page under 1.5 s on Xvfb; bridge cost (through the bridge
// minus straight) under 2 ms; host plus web process under 300 MB.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/nginx_server.h"
#include "bench/smoke.h"
#include "host/window/page_service.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/page_driver.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Resident memory in kB of one process, from /proc.
long resident_kb(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// This process and the web content processes it started (the engine's
// network process is left out).
long host_and_web_kb() {
  long total = resident_kb("self");
  const std::string self = std::to_string(::getpid());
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
    if (parent == self && command.rfind("WebKitWebProces", 0) == 0) total += resident_kb(name);
  }
  return total;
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

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::take_smoke_flag(argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "run under a display: tests/support/on-display %s\n",
                 "build/bench/bench/host_window_bench");
    return 1;
  }
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  test_support::TempDir home;
  const fs::path data = home.path() / "data";
  fs::create_directories(data);
  test_support::HttpsFake fake{test_support::service_hosts()};
  fake.route("www.baidu.com", "/", test_support::FakeRoute{});
  test_support::TestEndpoints endpoints{fake};

  quon::PageService* service = nullptr;
  boost::asio::io_context* loop = nullptr;
  double first_page_s = -1, host_ms = -1, forwarded_ms = -1, straight_ms = -1;
  long memory_kb = 0;
  const auto start = Clock::now();
  int status = test_support::run_host_with(
      {.data_dir = data.string(),
       .offline_id = {},
       .capture_path = {},
       .pages = {},
       .bridge_script = {},
       .icon_png = {}},
      [&](boost::asio::io_context& io) -> std::unique_ptr<quon::PageService> {
        loop = &io;
        auto made = quon::engine_service(io.get_executor(), data.string(), KESTROVE_CORE_EXE, {});
        if (!made) return nullptr;
        service = made->get();
        return std::move(*made);
      },
      [&](platform::web::Window& window) {
        if (!test_support::page_wait(window, "document.body.dataset.ready === 'true'", 60s)) return;
        first_page_s = std::chrono::duration<double>(Clock::now() - start).count();
        if (quick) return;
        std::this_thread::sleep_for(1s);
        memory_kb = host_and_web_kb();
        host_ms = bridge_ms(window, "snapshot", 200);
        bridge_ms(window, "skin_library", 5);  // the core starts
        forwarded_ms = bridge_ms(window, "skin_library", 200);
        std::vector<double> straight;
        for (int i = 0; i < 200; ++i) {
          const auto begin = Clock::now();
          auto done =
              boost::asio::co_spawn(*loop, service->LegacyInvoke("skin_library", json::object()),
                                    boost::asio::use_future);
          done.get();
          straight.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
        double sum = 0;
        for (double one : straight) sum += one;
        straight_ms = sum / static_cast<double>(straight.size());
      });
  std::printf("start to the first page with the snapshot: %.3f s (target < 1.5 s)\n", first_page_s);
  std::printf("host-answered \"snapshot\" through the bridge: %.3f ms mean\n", host_ms);
  std::printf("forwarded \"skin_library\" through the bridge: %.3f ms mean\n", forwarded_ms);
  std::printf("the same given to the host's service straight: %.3f ms mean\n", straight_ms);
  std::printf("bridge cost: %.3f ms (target < 2 ms)\n", forwarded_ms - straight_ms);
  std::printf("host plus web process: %.1f MB (target < 300 MB)\n", memory_kb / 1024.0);
  return status == 0 && first_page_s > 0 ? 0 : 1;
}
