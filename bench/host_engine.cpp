// The desktop host's engine, each figure beside what it saves:
//   - "snapshot" answered by the host (200 instances, 50 accounts, after the
//     first connectivity check), beside a core start plus "__capabilities";
//   - one store update of a 4 MiB state.json, with the peak of heap memory
//     it takes against the file's size;
//   - the host's status ping beside the core's, against the npm peer server.
// Medians are counters in microseconds.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "core/game/launch/server_ping.h"
#include "host/engine/files.h"
#include "host/engine/server_status.h"
#include "host/engine/service.h"
#include "tests/support/core_process.h"
#include "tests/support/status_servers.h"

// Heap accounting for the memory figure: every allocation of the program
// goes through these, Boost.JSON's default resource included.
namespace {
// Only while `counting` is set, so the other figures pay nothing for it.
std::atomic<bool> counting{false};
// Net bytes since counting was last switched on, not the whole heap. It is signed because freeing
// a block from before that moment subtracts a size that was never added, which can take it below
// zero.
std::atomic<std::int64_t> heap_now{0};
std::atomic<std::int64_t> heap_peak{0};
// Adds the block's usable size, which may exceed the size asked for, since operator delete can
// read the same figure back and take off exactly what was added.
void note_allocation(void* block) {
  if (!block || !counting.load(std::memory_order_relaxed)) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(block));
  const std::int64_t now = heap_now.fetch_add(size) + size;
  std::int64_t peak = heap_peak.load();
  // A failed exchange reloads peak, so the loop ends either when this thread has stored its figure
  // or when another thread has stored one at least as high.
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t size) {
  // malloc(0) may return null, which the next line would take for running out of memory, so an
  // empty request asks for one byte.
  void* block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  note_allocation(block);
  return block;
}
// The array form goes through the single one, so each block is counted once.
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* block) noexcept {
  if (!block) return;
  // The size has to be read before the block is freed. Blocks taken while counting was off are
  // subtracted as well.
  if (counting.load(std::memory_order_relaxed))
    heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
  std::free(block);
}
void operator delete[](void* block) noexcept {
  operator delete(block);
}
// The size passed in is ignored: the tally works in usable sizes, and the two can differ.
void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  operator delete(block);
}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A fresh folder, removed with everything in it when the object goes away.
struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrove-bench-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's in pattern, so path can only be set
    // afterwards.
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~BenchDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Takes its own copy because nth_element reorders it. For an even count this is the upper of the
// two middle values: of 200 samples, the 101st smallest.
double median_us(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

double micros(Clock::duration elapsed) {
  return std::chrono::duration<double, std::micro>(elapsed).count();
}

// Padding lengthens the name and so sets the size of the file: 6000 instances with 420 each carry
// 2,520,000 bytes of padding alone.
json::object instance(int i, std::size_t padding) {
  return json::object{
      {"id", "instance-" + std::to_string(i)},
      {"name", "Instance " + std::to_string(i) + std::string(padding, 'x')},
      {"version", "1.20.1"},
      {"loader", "fabric"},
      {"game_dir", "/Users/player/Kestrove/instances/instance-" + std::to_string(i)},
      {"memory_mb", 4096},
      {"managed", true},
      {"last_played", 1700000000 + i},
      {"created_at", 1690000000 + i},
      {"auto_vantlock_game", false}};
}

// state.json with `instances` instances and 50 accounts.
void write_state(const fs::path& data, int instances, std::size_t padding) {
  json::object document = engine::fresh_document();
  json::array& listed = document["instances"].as_array();
  for (int i = 0; i < instances; ++i) listed.push_back(instance(i, padding));
  json::array& accounts = document["accounts"].as_array();
  // Adds 49 accounts, offline-1 to offline-49, to those the fresh document already lists.
  for (int i = 1; i < 50; ++i)
    accounts.push_back(json::object{{"id", "offline-" + std::to_string(i)},
                                    {"kind", "offline"},
                                    {"name", "Player" + std::to_string(i)},
                                    {"uuid", std::to_string(i)},
                                    {"server_url", ""},
                                    {"server_name", ""},
                                    {"login_name", ""}});
  // BenchDir makes only the parent of this folder.
  fs::create_directories(data);
  if (!engine::atomic_write(data / "state.json", engine::state_text(document))) std::abort();
}

// A service on an event loop run by a thread of its own, called from the benchmark's thread. The
// order of the members matters: the work guard must exist before the runner starts, or run() could
// find nothing to do and return at once.
struct ServiceRig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  std::unique_ptr<engine::Service> service;

  explicit ServiceRig(const fs::path& data) {
    engine::ServiceSetup setup;
    setup.data_dir = data.string();
    setup.core_binary = KESTROVE_CORE_EXE;
    auto made = engine::Service::create(io.get_executor(), std::move(setup));
    if (!made) std::abort();
    service = std::move(*made);
    service->network().checked.store(true);  // as after the first check
  }
  // The service goes first, while the loop still runs. Then the guard is released so that run()
  // can return; joining before that would wait forever.
  ~ServiceRig() {
    service.reset();
    keep.reset();
    runner.join();
  }
  // Blocks the caller until the coroutine has finished on the runner thread, so it must not be
  // called from that thread. A sample taken around it includes the hop there and back.
  Result<std::string> invoke(const std::string& name) {
    return asio::co_spawn(
               io,
               [this, name]() -> asio::awaitable<Result<std::string>> {
                 co_return co_await service->invoke(host::link::kNoDeadline, name, json::object());
               },
               asio::use_future)
        .get();
  }
};

void BM_HostSnapshot(benchmark::State& state) {
  // Declared before the rig, so the service is gone by the time the folder is removed.
  BenchDir dir;
  const fs::path data = dir.path / "data";
  write_state(data, 200, 0);
  ServiceRig rig(data);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto answer = rig.invoke("snapshot");
    samples.push_back(micros(Clock::now() - started));
    if (!answer) state.SkipWithError(answer.error().c_str());
  }
  state.counters["median_us"] = median_us(samples);
  state.counters["core_starts"] =
      rig.service->stats().at("compatibility_starts").to_number<double>();
}
BENCHMARK(BM_HostSnapshot)->Iterations(bench::iterations(200))->Unit(benchmark::kMicrosecond);

// The same answer without the task hops: what the work itself costs.
void BM_HostSnapshotWork(benchmark::State& state) {
  BenchDir dir;
  const fs::path data = dir.path / "data";
  write_state(data, 200, 0);
  ServiceRig rig(data);
  for (auto _ : state) {
    // Called on the benchmark's own thread, past the event loop. Turning the answer into text is
    // timed with it.
    auto answer = rig.service->snapshot();
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(engine::compact(*answer));
  }
}
BENCHMARK(BM_HostSnapshotWork)->Iterations(bench::iterations(200))->Unit(benchmark::kMicrosecond);

// Each iteration starts a new process, and its sample covers the start, the ready line and one
// answer.
void BM_CoreStartAndCapabilities(benchmark::State& state) {
  BenchDir dir;
  const fs::path data = dir.path / "data";
  write_state(data, 200, 0);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto started = Clock::now();
    test_support::CoreLaunch launch;
    launch.env = {{"KESTROVE_CORE_DATA_DIR", data.string()}, {"KESTROVE_LEGACY_GUI", std::nullopt}};
    launch.working_dir = data;
    test_support::CoreProcess core(KESTROVE_CORE_EXE, launch);
    // The ready line has to be taken first, or the read after the request would return it in place
    // of the answer.
    if (!core.read_line()) state.SkipWithError("no ready line");
    core.send(R"({"id":1,"command":"__capabilities","arguments":{}})");
    if (!core.read_line()) state.SkipWithError("no answer");
    samples.push_back(micros(Clock::now() - started));
    // Shutdown stays out of the benchmark's own time too. Waiting for the exit keeps two cores
    // from running over the same folder.
    state.PauseTiming();
    core.close_input();
    core.wait();
    state.ResumeTiming();
  }
  state.counters["median_us"] = median_us(samples);
}
BENCHMARK(BM_CoreStartAndCapabilities)
    ->Iterations(bench::iterations(20))
    ->Unit(benchmark::kMicrosecond);

void BM_StoreUpdate4MiB(benchmark::State& state) {
  BenchDir dir;
  const fs::path data = dir.path / "data";
  write_state(data, 6000, 420);
  const double file_bytes = static_cast<double>(fs::file_size(data / "state.json"));
  auto store = engine::Store::create(data);
  if (!store) std::abort();
  std::vector<double> samples;
  double peak_ratio = 0;
  for (auto _ : state) {
    // Starting from zero with the store already loaded makes the peak what the update adds, not
    // what the store holds.
    heap_now.store(0);
    heap_peak.store(0);
    counting.store(true);
    const auto started = Clock::now();
    auto updated = (*store)->update([](json::object& document) -> Result<void> {
      document["settings"].as_object()["language"] = "en";
      return {};
    });
    samples.push_back(micros(Clock::now() - started));
    counting.store(false);
    if (!updated) state.SkipWithError(updated.error().c_str());
    // Keeps the worst iteration, not the median. A peak of 8 MiB over a 4 MiB file would give 2.
    peak_ratio = std::max(peak_ratio, static_cast<double>(heap_peak.load()) / file_bytes);
  }
  state.counters["median_us"] = median_us(samples);
  state.counters["file_MiB"] = file_bytes / 1048576.0;
  state.counters["peak_heap_per_file"] = peak_ratio;
}
BENCHMARK(BM_StoreUpdate4MiB)->Iterations(bench::iterations(30))->Unit(benchmark::kMillisecond);

// The two pings take turns against one peer, so both see the same server.
void BM_ServerStatusBesideTheCore(benchmark::State& state) {
  test_support::StatusPeer peer(KESTROVE_STATUS_SERVER_DIR);
  // Without a port there is nothing to ping, so the benchmark is skipped before its loop.
  if (!peer.port()) {
    state.SkipWithError("the npm peer server is not installed (scripts/setup)");
    return;
  }
  const std::string address = "127.0.0.1:" + std::to_string(*peer.port());
  std::vector<double> host_samples, core_samples;
  for (auto _ : state) {
    asio::io_context io;
    auto started = Clock::now();
    auto host = asio::co_spawn(io, engine::ServerStatus(address), asio::use_future);
    // Runs the ping on this thread and returns once no work is left, so the future is ready when
    // get() is called.
    io.run();
    host_samples.push_back(micros(Clock::now() - started));
    if (!host.get()) state.SkipWithError("host ping failed");
    // A context that ran out of work stays stopped. Without this the second run() would return at
    // once and core.get() would wait forever.
    io.restart();
    started = Clock::now();
    auto core = asio::co_spawn(io, game::launch::probe(address), asio::use_future);
    io.run();
    core_samples.push_back(micros(Clock::now() - started));
    if (!core.get()) state.SkipWithError("core ping failed");
  }
  const double host_us = median_us(host_samples);
  const double core_us = median_us(core_samples);
  state.counters["host_median_us"] = host_us;
  state.counters["core_median_us"] = core_us;
  // Above 1 the host is the slower: 150 beside 100 gives 1.5. With no core median it reports 0 and
  // does not divide.
  state.counters["host_per_core"] = core_us > 0 ? host_us / core_us : 0;
}
BENCHMARK(BM_ServerStatusBesideTheCore)
    ->Iterations(bench::iterations(200))
    ->Unit(benchmark::kMicrosecond);

}  // namespace

KESTROVE_BENCH_MAIN();
