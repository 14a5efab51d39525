// Skins: cleaning one skin image, the library view of 100 skins (rebuilt on
// every call), setting up the local skin server of a launch, and the
// server's request rate with 8 concurrent clients (ab) beside nginx serving
// the same documents in the same run.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "bench/nginx_server.h"
#include "bench/smoke.h"
#include "core/accounts/skin_library.h"
#include "core/accounts/skin_png.h"
#include "core/accounts/skin_session.h"
#include "core/base/offline_uuid.h"
#include "core/state/app_state.h"
#include "tests/support/png_fixtures.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace fs = std::filesystem;

namespace {

const std::string kSkin =
    test_support::make_png({.ancillary = test_support::every_ancillary_kind()});

// The core's runtime: a loop on `threads` threads.
class Loop {
 public:
  explicit Loop(int threads = 2) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io.get_executor()};
  std::vector<std::thread> threads_;
};

// A data folder with an offline account wearing a library skin, and the agent.
struct SkinData {
  SkinData() {
    state = *state::AppState::create(dir / "data");
    test_support::add_accounts(*state, {test_support::offline_account("off", "Steve")});
    test_support::place_agent(dir / "data");
    accounts::skin_library::Library library;
    const std::string id = "0123456789abcdef0123456789abcdef";
    test_support::write_file(dir / ("data/skins/library/" + id + ".png"), kSkin);
    library.skins.push_back({id, "Mine", "slim", "bench", 1});
    library.assignments["off"] = id;
    test_support::write_file(dir / "data/skins/library.json",
                             accounts::skin_library::serialize(library));
  }
  accounts::Session start(Loop& loop) {
    auto session =
        boost::asio::co_spawn(
            loop.io, accounts::session(*state, "Steve", base::offline_uuid("Steve"), false, true),
            boost::asio::use_future)
            .get();
    if (!session || !*session) throw std::runtime_error("no session");
    return std::move(**session);
  }
  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
};

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}
long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

void BM_CleanPng64x64(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(accounts::clean_png(kSkin));
}
BENCHMARK(BM_CleanPng64x64)->Unit(benchmark::kMicrosecond);

void BM_LibraryViewOf100Skins(benchmark::State& state) {
  test_support::TempDir dir;
  auto app = *state::AppState::create(dir / "data");
  accounts::skin_library::Library library;
  for (int i = 0; i < 100; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    library.skins.push_back({id, "Skin", "default", "bench", 1});
    test_support::write_file(dir / ("data/skins/library/" + std::string(id) + ".png"),
                             test_support::make_png({.seed = static_cast<std::uint32_t>(i)}));
  }
  long peak_above = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long before = current_rss_kib();
    auto view = accounts::skin_library::view(*app, library);
    benchmark::DoNotOptimize(view);
    peak_above = std::max(peak_above, peak_rss_kib() - before);
  }
  state.counters["peak_extra_KiB"] = static_cast<double>(peak_above);
}
BENCHMARK(BM_LibraryViewOf100Skins)->Unit(benchmark::kMillisecond);

void BM_SessionSetupWithKey(benchmark::State& state) {
  SkinData data;
  Loop loop;
  { auto first = data.start(loop); }  // makes the key
  for (auto _ : state) {
    auto session = data.start(loop);
    benchmark::DoNotOptimize(session);
  }
}
BENCHMARK(BM_SessionSetupWithKey)->Unit(benchmark::kMillisecond);

void BM_SessionSetupFirstKey(benchmark::State& state) {
  SkinData data;
  Loop loop;
  const fs::path key = data.dir / "data/skins/local-profile-key.pem";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(key);
    state.ResumeTiming();
    auto session = data.start(loop);
    benchmark::DoNotOptimize(session);
  }
}
BENCHMARK(BM_SessionSetupFirstKey)->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(5));

// Requests a second over 20,000 requests from 8 clients. A client that
// connects again the moment its answer is complete can find all eight
// places still taken for a few microseconds and be closed unanswered; -r
// keeps ab going then, and those requests count as failed.
double ab_rate(const std::string& url, long& failed) {
  auto run = test_support::run_tool({"ab", "-q", "-r", "-s", "10", "-n", "20000", "-c", "8", url});
  std::smatch found, failures;
  if (run.status != 0 ||
      !std::regex_search(run.output, found, std::regex(R"(Requests per second:\s+([0-9.]+))")) ||
      !std::regex_search(run.output, failures, std::regex(R"(Failed requests:\s+([0-9]+))")))
    throw std::runtime_error("ab failed: " + run.errors);
  failed += std::stol(failures[1]);
  return std::stod(found[1]);
}

// The server beside nginx on the same documents, three rounds each.
void compare_with_nginx() {
  bench::require_programs({"ab", "nginx"});
  SkinData data;
  Loop loop(2);
  auto session = data.start(loop);
  const std::string& agent = session.jvm_arguments().at(0);
  const std::string base = agent.substr(agent.find("=http://") + 1);
  const std::string profile_path =
      "sessionserver/session/minecraft/profile/" + base::offline_uuid("Steve");

  // nginx gets the very bytes the server sends.
  test_support::TempDir root;
  for (const std::string& path : {std::string(""), profile_path}) {
    auto fetched = test_support::run_tool({"curl", "-s", base + path});
    bench::place(root.path(), {"/" + (path.empty() ? std::string("index.html") : path)},
                 fetched.output);
  }
  bench::NginxServer nginx(root.path(), {"127.0.0.1"}, "", /*tls=*/false);
  const std::string nginx_base = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/";

  for (const std::string& path : {std::string(""), profile_path}) {
    std::vector<double> ours, theirs;
    long our_failures = 0, their_failures = 0;
    for (int round = 0; round < 3; ++round) {
      ours.push_back(ab_rate(base + path, our_failures));
      theirs.push_back(ab_rate(nginx_base + path, their_failures));
    }
    const double a = bench::median(ours), b = bench::median(theirs);
    std::printf(
        "%s\n  skin server %8.0f req/s (%ld failed)   nginx %8.0f req/s (%ld failed)"
        "   ratio %.2f\n",
        ("/" + path).c_str(), a, our_failures, b, their_failures, a / b);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int status = bench::benchmark_main(argc, argv);
  if (status != 0 || bench::smoke()) return status;
  compare_with_nginx();
  return 0;
}
