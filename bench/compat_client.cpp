// The desktop host's compatibility client against the built core, beside the
// bare pipe round trip measured the same way in the same run:
//   - one "__capabilities" round trip through Client::call, and bare;
//   - 8 callers through one client;
//   - 100,000 unfinished reports of one task pushed against a held hook.
// Medians are counters in microseconds.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "host/link/client.h"
#include "host/link/event_queue.h"
#include "tests/support/core_process.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The static is filled once, on the first call, so the benchmarks that start a core all work in
// the same data directory. Only its parent is made here: "data" does not exist until someone
// creates it.
const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrove-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in `pattern` itself, which is why the string is
    // not const and why the path is built from it only afterwards.
    if (!mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern) / "data";
  }();
  return dir;
}

// Taken by value because nth_element reorders the samples. An even count gives the upper of the
// two middle values: with 20000 samples, index 10000, the 10001st smallest. No samples gives 0.
double median_us(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

double micros(Clock::duration elapsed) {
  return std::chrono::duration<double, std::micro>(elapsed).count();
}

// A client on an io_context run by one thread of its own.
struct ClientRig {
  // Member order matters. The loop and its work guard must exist before the thread starts, or
  // run() could find no work and return at once. The client comes last because it needs the loop's
  // executor, and so it is destroyed first.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  host::link::Client client{io.get_executor(), [] {
                              host::link::ClientSetup setup;
                              setup.binary = KESTROVE_CORE_EXE;
                              setup.data_dir = data_dir().string();
                              setup.host_exe = std::nullopt;
                              return setup;
                            }()};

  // Blocks the calling thread until the task ends, and rethrows what it threw. It must not be
  // called on the `runner` thread: the loop would wait for a task only it can advance.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
  // Closing is itself a task on the loop, so it has to finish before the guard is dropped. The
  // join must happen here too, since destroying a std::thread that is still joinable ends the
  // program.
  ~ClientRig() {
    (void)run(client.close(Clock::now() + std::chrono::seconds(10)));
    // The loop ends when its work does, pool work reporting to it included.
    keep.reset();
    runner.join();
  }
};

const int kRoundTrips = bench::sized(20000, 20);

void BarePipeRoundTrip(benchmark::State& state) {
  test_support::CoreLaunch launch{.env = {{"KESTROVE_CORE_DATA_DIR", data_dir().string()},
                                          {"KESTROVE_LEGACY_GUI", std::nullopt},
                                          {"KESTROVE_HOST_EXE", std::nullopt}},
                                  .working_dir = data_dir()};
  // The directory is also the child's working directory, so it has to exist before the launch.
  std::filesystem::create_directories(data_dir());
  test_support::CoreProcess core(KESTROVE_CORE_EXE, launch);
  (void)core.read_line();
  std::uint64_t id = 0;
  for (auto _ : state) {
    std::vector<double> samples;
    samples.reserve(kRoundTrips);
    for (int i = 0; i < kRoundTrips; ++i) {
      auto started = Clock::now();
      // Building the request text counts towards the sample. Only one request is open at a time,
      // so the next line read is taken as its answer without comparing ids.
      core.send(R"({"arguments":null,"command":"__capabilities","id":)" + std::to_string(++id) +
                "}");
      auto answer = core.read_line();
      samples.push_back(micros(Clock::now() - started));
      if (!answer) state.SkipWithError("no answer");
    }
    // Samples are in microseconds and the library expects seconds, hence 1e6. Summing them keeps
    // the bookkeeping between round trips out of the reported time.
    state.SetIterationTime(std::accumulate(samples.begin(), samples.end(), 0.0) / 1e6);
    state.counters["median_us"] = median_us(samples);
  }
  core.close_input();
  core.wait();
}
// One iteration already holds kRoundTrips samples, and the median comes from those, not from
// repeated iterations.
BENCHMARK(BarePipeRoundTrip)
    ->UseManualTime()
    ->Iterations(bench::iterations(1))
    ->Unit(benchmark::kMillisecond);

// The caller is a task on the client's own loop, as the host's command
// service is, making one call after another.
void ClientCallRoundTrip(benchmark::State& state) {
  // One call is made before the timing starts, so whatever only the first call costs stays out of
  // the samples.
  ClientRig rig;
  (void)rig.run(rig.client.call(host::link::kNoDeadline, "__capabilities"));
  for (auto _ : state) {
    // The whole series is one coroutine, so no sample includes the hop between this thread and the
    // loop. Capturing by reference is sound because run() blocks until the coroutine has finished.
    auto samples = rig.run([&]() -> asio::awaitable<std::vector<double>> {
      std::vector<double> spent;
      spent.reserve(kRoundTrips);
      for (int i = 0; i < kRoundTrips; ++i) {
        auto started = Clock::now();
        auto answer = co_await rig.client.call(host::link::kNoDeadline, "__capabilities");
        // A failed call is stored as exactly -1, which no elapsed time can equal, and the count
        // after the run looks for that value.
        spent.push_back(answer ? micros(Clock::now() - started) : -1);
      }
      co_return spent;
    }());
    if (std::count(samples.begin(), samples.end(), -1.0) > 0) state.SkipWithError("call failed");
    state.SetIterationTime(std::accumulate(samples.begin(), samples.end(), 0.0) / 1e6);
    state.counters["median_us"] = median_us(samples);
  }
}
BENCHMARK(ClientCallRoundTrip)
    ->UseManualTime()
    ->Iterations(bench::iterations(1))
    ->Unit(benchmark::kMillisecond);

void ClientEightCallers(benchmark::State& state) {
  constexpr int kCallers = 8;
  const int kPerCaller = bench::sized(12500, 10);
  ClientRig rig;
  (void)rig.run(rig.client.call(host::link::kNoDeadline, "__capabilities"));
  for (auto _ : state) {
    auto started = Clock::now();
    // All eight tasks share the loop's single thread, so they take turns at each co_await instead
    // of running in parallel. What overlaps is their open calls.
    std::vector<std::future<int>> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.push_back(asio::co_spawn(
          rig.io,
          [&]() -> asio::awaitable<int> {
            int answered = 0;
            for (int i = 0; i < kPerCaller; ++i)
              answered +=
                  (co_await rig.client.call(host::link::kNoDeadline, "__capabilities")).has_value();
            co_return answered;
          },
          asio::use_future));
    int answered = 0;
    // Each get() waits for its caller, so the clock is read only once the slowest has finished.
    // With 12500 calls each, the sum must come to 100,000.
    for (auto& caller : callers) answered += caller.get();
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    if (answered != kCallers * kPerCaller) state.SkipWithError("calls failed");
    state.counters["calls_per_s"] = answered / seconds;
  }
  state.SetItemsProcessed(state.iterations() * kCallers * kPerCaller);
}
BENCHMARK(ClientEightCallers)
    ->UseManualTime()
    ->Iterations(bench::iterations(3))
    ->Unit(benchmark::kMillisecond);

void ProgressPushAgainstHeldHook(benchmark::State& state) {
  const int kReports = bench::sized(100000, 100);
  asio::io_context io;
  // Without the guard, run() could return before the first event is pushed.
  auto keep = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // The hook holds references to these three, so they are declared before the queue and outlive
  // this function's handle to it.
  std::mutex mu;
  std::condition_variable released;
  bool hold = true;
  auto queue = host::link::EventQueue::create(io.get_executor(), [&](auto, auto) {
    std::unique_lock lock(mu);
    released.wait(lock, [&] { return !hold; });
  });
  // The hook is stuck on a first event, so every report below stays queued.
  queue->push("game-exit", "null");
  while (queue->queued() != 0) std::this_thread::yield();
  // The texts are made beforehand so that formatting them is not timed as part of a push.
  std::vector<std::string> reports;
  for (int i = 0; i < kReports; ++i)
    reports.push_back(
        R"({"current":)" + std::to_string(i) +
        R"(,"done":false,"error":null,"id":"install-1","label":"下载并校验游戏文件","steps":[{"label":"下载并校验游戏文件","status":"running"}],"total":100000})");
  // The hook stays held between iterations, so each one pushes the same reports onto whatever the
  // earlier ones left queued.
  for (auto _ : state) {
    auto started = Clock::now();
    bool accepted = true;
    for (const auto& report : reports) accepted &= queue->push("job-progress", report);
    // An average over the loop, not a median: 5 ms for 100,000 reports would give 0.05 us.
    double per_push = micros(Clock::now() - started) / kReports;
    state.SetIterationTime(per_push * kReports / 1e6);
    if (!accepted) state.SkipWithError("a report was refused");
    state.counters["push_us"] = per_push;
    state.counters["queued"] = static_cast<double>(queue->queued());
  }
  {
    // `hold` changes under the mutex so that the hook cannot miss the wake-up between testing it
    // and going to sleep. Nothing else clears it, so this must come before the queue is closed and
    // the thread joined.
    std::lock_guard lock(mu);
    hold = false;
  }
  released.notify_all();
  queue->close();
  keep.reset();
  runner.join();
}
BENCHMARK(ProgressPushAgainstHeldHook)
    ->UseManualTime()
    ->Iterations(bench::iterations(5))
    ->Unit(benchmark::kMillisecond);

}  // namespace

KESTROVE_BENCH_MAIN();
