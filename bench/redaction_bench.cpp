// What leaves the launcher is stripped of secrets first; this measures that
// filter, beside Python's `re.sub` with the same four patterns on the same
// text in the same run:
// - 18,000 characters of game log (target: at least 5 times Python's
//   throughput);
// - 18,000 characters of adversarial text, runs of the patterns' own pieces
//   (within 3 times the log text's time);
// - the filter without the cut on 1 MiB and 2 MiB of log (the larger within
//   2.2 times the smaller: linear);
// - the launcher-state context of 50 instances with 80 worlds each, sent
//   with every assistant request (median under 30 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench/smoke.h"
#include "bench/timing.h"
#include "core/assistant/automation/credential_redaction.h"
#include "core/assistant/plans/launcher_context.h"
#include "core/state/app_state.h"
#include "tests/support/temp_dir.h"

namespace {

using bench::output_of;
using bench::seconds_since;

// Game-log lines, a few of them with a secret in them, up to `bytes`.
std::string log_text(std::size_t bytes) {
  static const char* const lines[] = {
      "[12:00:01] [Render thread/INFO]: Setting user: Steve\n",
      "[12:00:01] [Render thread/INFO]: Backend library: LWJGL version 3.3.1 build 7\n",
      "[12:00:02] [Worker-Main-3/WARN]: Missing sound for event: minecraft:item.goat_horn.play\n",
      "[12:00:02] [main/INFO]: Loading 68 mods: fabricloader 0.15.11, java 17, minecraft "
      "1.20.1\n",
      "[12:00:03] [Render thread/INFO]: Reloading ResourceManager: vanilla, fabric\n",
      "[12:00:04] [Server thread/INFO]: Preparing spawn area: 84%\n",
      "[12:00:05] [main/INFO]: launch --accessToken 0123456789abcdef0123456789abcdef --version "
      "1.20.1\n",
      "[12:00:06] [HttpClient/DEBUG]: Authorization: Bearer eyJhbGciOiJIUzI1NiJ9aaaaaaaaaa."
      "eyJzdWIiOiIxIn0.c2lnbmF0dXJl\n",
      "[12:00:07] [Render thread/ERROR]: Failed to load texture minecraft:textures/x.png\n",
      "[12:00:08] [main/INFO]: key sk-proj-abcdefghijklmnopqrstuvwxyz012345 configured\n",
  };
  std::mt19937 random(11);
  std::string text;
  while (text.size() < bytes) {
    const unsigned pick = random() % 40;
    text += lines[pick < 36 ? pick % 6 : 6 + pick % 4];
  }
  text.resize(bytes);
  return text;
}

// Runs of the patterns' own pieces: key words without values, "Bearer "
// without tokens, "sk-" and "eyJ" heads that fall just short.
std::string adversarial_text(std::size_t bytes) {
  static const char* const pieces[] = {"sk-",      "sk-abcdefghijk ", "password",   "password ",
                                       "Bearer ",  "bearer\t",        "eyJ",        "eyJabc.",
                                       "passwd:",  "authorization=",  "sessionid ", "\"password\":",
                                       "Bearer x", "--accessToken",   "aaaa",       ".."};
  std::mt19937 random(13);
  std::string text;
  while (text.size() < bytes) text += pieces[random() % std::size(pieces)];
  text.resize(bytes);
  return text;
}

// Seconds per call of Python's four substitutions over the file's text.
double python_seconds(const std::string& path, int rounds) {
  const std::string program =
      "import re,sys,time\n"
      "t=open(sys.argv[1],encoding='utf-8').read()[:18000]\n"
      "p=[re.compile(r'sk-[A-Za-z0-9_-]{12,}'),"
      "re.compile(r'(?i)(?:--accessToken|access_token|refresh_token|client_token|authorization|"
      "password|passwd|sessionid)[\\s:=]+[^\\s,;]+'),"
      "re.compile(r'(?i)Bearer\\s+[A-Za-z0-9._~+/=-]+'),"
      "re.compile(r'eyJ[A-Za-z0-9_-]{20,}\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+')]\n"
      "n=int(sys.argv[2]);s=time.perf_counter()\n"
      "for _ in range(n):\n"
      " x=t\n"
      " for q in p: x=q.sub('[REDACTED_CREDENTIAL]',x)\n"
      "print((time.perf_counter()-s)/n)\n";
  test_support::TempDir dir;
  test_support::write_file(dir / "peer.py", program);
  return std::atof(output_of("python3 '" + (dir / "peer.py").string() + "' '" + path + "' " +
                             std::to_string(rounds))
                       .c_str());
}

double ours_seconds(const std::string& text, int rounds) {
  std::size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) sink += assistant::automation::redact_receipt(text).size();
  benchmark::DoNotOptimize(sink);
  return seconds_since(start) / rounds;
}

void BM_ReceiptBesidePython(benchmark::State& bench) {
  const int rounds = bench::sized(200, 1);
  const std::string log = log_text(18000);
  const std::string adversarial = adversarial_text(18000);
  test_support::TempDir dir;
  test_support::write_file(dir / "log.txt", log);
  double ours_log = 0, ours_adversarial = 0, peer_log = 0;
  for (auto _ : bench) {
    ours_log += ours_seconds(log, rounds);
    ours_adversarial += ours_seconds(adversarial, rounds);
    if (!bench::smoke()) peer_log += python_seconds((dir / "log.txt").string(), rounds);
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["ours_log_us"] = ours_log / n * 1e6;
  bench.counters["ours_adversarial_us"] = ours_adversarial / n * 1e6;
  bench.counters["adversarial_over_log"] = ours_adversarial / ours_log;
  if (peer_log > 0) {
    bench.counters["python_log_us"] = peer_log / n * 1e6;
    bench.counters["throughput_over_python"] = peer_log / ours_log;
  }
}
BENCHMARK(BM_ReceiptBesidePython)->Iterations(bench::iterations(3))->Unit(benchmark::kMillisecond);

void BM_UncutFilterIsLinear(benchmark::State& bench) {
  const std::size_t mib = bench::smoke() ? 4096 : 1 << 20;
  const std::string one = log_text(mib), two = log_text(2 * mib);
  double small = 0, large = 0;
  for (auto _ : bench) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(assistant::automation::redact_credentials(one).size());
    small += seconds_since(start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(assistant::automation::redact_credentials(two).size());
    large += seconds_since(start);
  }
  bench.counters["one_mib_ms"] = small / bench.iterations() * 1e3;
  bench.counters["two_mib_ms"] = large / bench.iterations() * 1e3;
  bench.counters["two_over_one"] = large / small;
}
BENCHMARK(BM_UncutFilterIsLinear)->Iterations(bench::iterations(5))->Unit(benchmark::kMillisecond);

void BM_ContextOfFiftyInstancesWithEightyWorlds(benchmark::State& bench) {
  test_support::TempDir dir;
  auto created = state::AppState::create(dir / "data");
  if (!created) {
    bench.SkipWithError(created.error().c_str());
    return;
  }
  std::shared_ptr<state::AppState> app = *created;
  const int instances = bench::sized(50, 2), worlds = bench::sized(80, 3);
  auto saved = app->update_db_blocking([&](state::Database& db) {
    for (int i = 0; i < instances; ++i) {
      const auto game = dir / ("game-" + std::to_string(i));
      for (int w = 0; w < worlds; ++w)
        test_support::write_file(game / "saves" / ("World " + std::to_string(w)) / "level.dat",
                                 "level");
      db.instances.push_back({.id = "inst-" + std::to_string(i),
                              .name = "Instance " + std::to_string(i),
                              .version = "1.20.1",
                              .loader = "fabric",
                              .game_dir = game.string(),
                              .managed = true});
    }
  });
  if (!saved) {
    bench.SkipWithError(saved.error().c_str());
    return;
  }
  state::Database snapshot = **app->database.lock();
  std::vector<double> times;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    json::value context = assistant::plans::launcher_context(*app, snapshot);
    times.push_back(seconds_since(start));
    benchmark::DoNotOptimize(context);
  }
  std::sort(times.begin(), times.end());
  bench.counters["median_ms"] = times[times.size() / 2] * 1e3;
}
BENCHMARK(BM_ContextOfFiftyInstancesWithEightyWorlds)
    ->Iterations(bench::iterations(15))
    ->Unit(benchmark::kMillisecond);

}  // namespace

KESTROVE_BENCH_MAIN();
