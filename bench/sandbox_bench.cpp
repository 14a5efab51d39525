// The assistant's code runs beside their peers in one run: a read-only run
// of `/bin/sh -c :` and of `python3 -c pass`, start to result, beside the
// same program under bubblewrap started by hand with the same arguments and
// beside the bare program; a write run printing 200 MB beside the bare
// program writing to /dev/null and through a pipe into cat, with the
// runner's own peak memory (under the sanitizer build, with
// ASAN_OPTIONS=quarantine_size_mb=0, or freed memory counts too); and a
// write run whose dd writes 200 MB into its workspace beside the bare dd
// writing the same into the same file system (target: at most 1.3 times).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/smoke.h"
#include "core/assistant/automation/code_runs.h"
#include "core/state/app_state.h"
#include "platform/sandbox.h"
#include "platform/spawn.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace automation = assistant::automation;

namespace {

struct Bench {
  Bench() {
    ::setenv("PATH", "/usr/bin:/bin", 1);
    state = *state::AppState::create(data.path());
    root = fs::canonical(data.path());
  }
  test_support::TempDir data;
  std::shared_ptr<state::AppState> state;
  fs::path root;
  base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

Bench& bench_state() {
  static Bench bench;
  return bench;
}

struct Program {
  const char* runtime;
  const char* program;
  const char* flag;
  const char* code;
};
constexpr Program kPrograms[] = {{"shell", "/bin/sh", "-c", ":"},
                                 {"python", "/usr/bin/python3", "-c", "pass"}};

void run_to_end(platform::SpawnRequest request, bool confined,
                const platform::SandboxProfile& profile, benchmark::State& state) {
  auto spawned =
      confined ? platform::spawn_sandboxed(profile, std::move(request)) : platform::spawn(request);
  if (!spawned) return state.SkipWithError("cannot start");
  auto status = platform::reap(spawned->pid);
  if (!status || *status != 0) state.SkipWithError("the program failed");
}

// The read-only run's confinement: the runtime's folder and the working
// root readable, no network, no hard links.
platform::SandboxProfile readonly_profile(const Program& program) {
  platform::SandboxProfile profile;
  profile.readable = {fs::canonical(program.program).parent_path(), bench_state().root};
  profile.network = false;
  profile.no_hard_links = true;
  return profile;
}

platform::SpawnRequest bare_request(const Program& program) {
  Bench& b = bench_state();
  return {.program = program.program,
          .arguments = {program.flag, program.code},
          .environment_changes = {{"PATH", "/usr/bin:/bin"},
                                  {"HOME", b.root.string()},
                                  {"VANTLOCK_ROOT", b.root.string()},
                                  {"PYTHONIOENCODING", "utf-8"},
                                  {"PYTHONDONTWRITEBYTECODE", "1"}},
          .working_dir = b.root,
          .standard_input = platform::StandardStream::null(),
          .standard_output = platform::StandardStream::null(),
          .standard_error = platform::StandardStream::null(),
          .own_process_group = true};
}

void BM_ReadOnlyRun(benchmark::State& state) {
  const Program& program = kPrograms[state.range(0)];
  Bench& b = bench_state();
  for (auto _ : state) {
    automation::RunResult run = test_support::run_task(
        automation::run_readonly_code(*b.state, program.runtime, program.code, {}, b.cancel));
    if (run.failed) return state.SkipWithError(run.text.c_str());
  }
  state.SetLabel(program.runtime);
}

void BM_HandStartedBubblewrap(benchmark::State& state) {
  const Program& program = kPrograms[state.range(0)];
  const platform::SandboxProfile profile = readonly_profile(program);
  for (auto _ : state) run_to_end(bare_request(program), true, profile, state);
  state.SetLabel(program.runtime);
}

void BM_Bare(benchmark::State& state) {
  const Program& program = kPrograms[state.range(0)];
  for (auto _ : state) run_to_end(bare_request(program), false, {}, state);
  state.SetLabel(program.runtime);
}

long peak_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string print_bytes() {
  return "head -c " + std::to_string(bench::sized(200'000'000, 2'000'000)) + " /dev/zero";
}

void BM_WriteRunPrinting(benchmark::State& state) {
  Bench& b = bench_state();
  const long before = peak_kib();
  for (auto _ : state) {
    automation::RunResult run = test_support::run_task(
        automation::run_code_elevated(*b.state, "shell", print_bytes(), false, b.cancel));
    if (run.failed) return state.SkipWithError(run.text.c_str());
  }
  state.counters["runner_peak_growth_kib"] = static_cast<double>(peak_kib() - before);
  state.SetBytesProcessed(state.iterations() * bench::sized(200'000'000, 2'000'000));
}

void BM_BarePrintingToDevNull(benchmark::State& state) {
  Bench& b = bench_state();
  for (auto _ : state) {
    platform::SpawnRequest request{.program = "/bin/sh",
                                   .arguments = {"-c", print_bytes() + " > /dev/null"},
                                   .working_dir = b.root,
                                   .own_process_group = true};
    run_to_end(std::move(request), false, {}, state);
  }
  state.SetBytesProcessed(state.iterations() * bench::sized(200'000'000, 2'000'000));
}

// The same bytes through a pipe into cat: the least any reader of the
// output costs.
void BM_BarePrintingThroughAPipe(benchmark::State& state) {
  Bench& b = bench_state();
  for (auto _ : state) {
    platform::SpawnRequest request{.program = "/bin/sh",
                                   .arguments = {"-c", print_bytes() + " | cat > /dev/null"},
                                   .working_dir = b.root,
                                   .own_process_group = true};
    run_to_end(std::move(request), false, {}, state);
  }
  state.SetBytesProcessed(state.iterations() * bench::sized(200'000'000, 2'000'000));
}

// 200 MB written into a file by dd: inside a write run, where the file
// lands in the run's workspace under its confinement, and by the bare dd
// into the same file system outside it.
std::string dd_writing(const std::string& file) {
  return "dd if=/dev/zero of=" + file + " bs=1M count=" + std::to_string(bench::sized(200, 2)) +
         " status=none";
}

void BM_WriteRunWritingAFile(benchmark::State& state) {
  Bench& b = bench_state();
  for (auto _ : state) {
    automation::RunResult run = test_support::run_task(automation::run_code_elevated(
        *b.state, "shell", dd_writing("dd-out.bin"), false, b.cancel));
    if (run.failed) return state.SkipWithError(run.text.c_str());
    state.PauseTiming();
    std::error_code ignored;
    if (fs::file_size(b.root / "dd-out.bin", ignored) != bench::sized(200, 2) * (1u << 20))
      return state.SkipWithError("the run wrote no file of the size asked");
    fs::remove(b.root / "dd-out.bin", ignored);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bench::sized(200, 2) * (1 << 20));
}

// The write run's own start and end, the floor under the row above.
void BM_WriteRunDoingNothing(benchmark::State& state) {
  Bench& b = bench_state();
  for (auto _ : state) {
    automation::RunResult run = test_support::run_task(
        automation::run_code_elevated(*b.state, "shell", ":", false, b.cancel));
    if (run.failed) return state.SkipWithError(run.text.c_str());
  }
}

void BM_BareDdWritingAFile(benchmark::State& state) {
  Bench& b = bench_state();
  const fs::path outside = b.root.parent_path() / (b.root.filename().string() + "-dd-out.bin");
  for (auto _ : state) {
    platform::SpawnRequest request{.program = "/bin/sh",
                                   .arguments = {"-c", dd_writing("'" + outside.string() + "'")},
                                   .working_dir = b.root,
                                   .own_process_group = true};
    run_to_end(std::move(request), false, {}, state);
    state.PauseTiming();
    std::error_code ignored;
    fs::remove(outside, ignored);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bench::sized(200, 2) * (1 << 20));
}

}  // namespace

// The write run measures first, so its peak is the runner's and not that of
// the others' buffers.
BENCHMARK(BM_WriteRunPrinting)->Iterations(bench::iterations(5))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePrintingThroughAPipe)
    ->Iterations(bench::iterations(5))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePrintingToDevNull)
    ->Iterations(bench::iterations(5))
    ->Unit(benchmark::kMillisecond);
// Each write on its own, for the median of the writes.
BENCHMARK(BM_WriteRunWritingAFile)
    ->Iterations(1)
    ->Repetitions(bench::iterations(5))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRunDoingNothing)
    ->Iterations(1)
    ->Repetitions(bench::iterations(5))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDdWritingAFile)
    ->Iterations(1)
    ->Repetitions(bench::iterations(5))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
// Each start on its own, for the median of the starts.
BENCHMARK(BM_ReadOnlyRun)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->Repetitions(bench::iterations(30))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandStartedBubblewrap)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->Repetitions(bench::iterations(30))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->Repetitions(bench::iterations(30))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

KESTROVE_BENCH_MAIN();
