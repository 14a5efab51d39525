// Hosting and joining as a player meets them: an opened world's start over
// the loopback relay fake until its session is announced, the join of its
// code, a Terracotta process started against its fake, the session listing
// of 1,000 sessions, and the memory an idle session holds. Each timed piece
// reports its median over its rounds. `--smoke`: one round of each, a few
// sessions.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "core/multiplayer/hosting_request.h"
#include "core/multiplayer/hosting_start.h"
#include "core/multiplayer/multiplayer_join.h"
#include "core/multiplayer/sessions.h"
#include "core/multiplayer/terracotta_process.h"
#include "core/net/http_transport.h"
#include "core/state/app_state.h"
#include "tests/support/bridge_fake.h"
#include "tests/support/echo_game.h"
#include "tests/support/recording_app.h"
#include "tests/support/relay_fake.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terracotta_fake.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median_ms(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Heap bytes in use, in KiB: what live objects hold, whatever the allocator
// keeps of freed memory (a sanitized build's allocator counts them itself).
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count of bytes in live allocations.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
double heap_kib() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<double>(__sanitizer_get_current_allocated_bytes()) / 1024;
#else
  return static_cast<double>(::mallinfo2().uordblks) / 1024;
#endif
}

template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = 30s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// A data folder with two instances of release 1.20.1 ("inst", whose game's
// companion mod opens its world on the echo game's port, and "friend"), the
// application over it and its multiplayer state.
struct Lab {
  Lab() {
    test_support::write_file(dir / "data/cache/versions/1.20.1/1.20.1.json", R"({"id":"1.20.1"})");
    state = *state::AppState::create(dir / "data");
    for (std::string id : {"inst", "friend"}) {
      fs::create_directories(dir / id);
      (void)state->update_db_blocking([&](state::Database& db) {
        db.instances.push_back({.id = id,
                                .name = id,
                                .version = "1.20.1",
                                .loader = "vanilla",
                                .game_dir = (dir / id).string(),
                                .managed = true});
      });
    }
    mod.reply({.body = R"({"ok":true,"port":)" + std::to_string(game.port()) + "}"});
    mod.announce(dir / "inst");
    app = std::make_shared<test_support::RecordingApp>(state);
  }
  std::size_t announced() const {
    std::size_t count = 0;
    for (const auto& [name, payload] : app->events()) count += name == "multiplayer-session";
    return count;
  }
  bool preparing() { return !(*sessions.preparing.lock())->empty(); }
  // Starts the open world over the relay; the session once announced.
  std::optional<std::string> host() {
    const std::size_t before = announced();
    multiplayer::StartRequest request;
    request.instance = "inst";
    request.mode = "world";
    request.network = "relay";
    request.max_players = 8;
    request.p2p_method = "auto";
    auto job = loop.run(multiplayer::multiplayer_start(*state, app, sessions, request));
    if (!job) {
      std::fprintf(stderr, "start: %s\n", job.error().c_str());
      return std::nullopt;
    }
    if (!wait_until([&] { return announced() > before; })) return std::nullopt;
    return *job;
  }
  void stop(const std::string& id) {
    (void)loop.run(multiplayer::multiplayer_stop(sessions, id));
    wait_until([&] { return !preparing(); });
  }
  std::string code_of(const std::string& id) {
    return (*sessions.sessions.lock())->at(id).info.code;
  }

  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
  test_support::EchoGame game;
  test_support::BridgeFake mod;
  std::shared_ptr<test_support::RecordingApp> app;
  test_support::Loop loop;
  multiplayer::Multiplayer sessions;
};

void BM_HostOpenWorldOverRelay(benchmark::State& state) {
  test_support::RelayFake relay;
  Lab lab;
  std::vector<double> samples;
  for (auto _ : state) {
    for (int round = 0; round < bench::sized(15, 1); ++round) {
      const auto begun = Clock::now();
      auto hosted = lab.host();
      const auto ended = Clock::now();
      if (!hosted) {
        state.SkipWithError("the start did not reach its session");
        return;
      }
      samples.push_back(std::chrono::duration<double, std::milli>(ended - begun).count());
      lab.stop(*hosted);
    }
    state.SetIterationTime(median_ms(samples) / 1000);
  }
  state.counters["median_ms"] = median_ms(samples);
}
BENCHMARK(BM_HostOpenWorldOverRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_JoinRelayCode(benchmark::State& state) {
  test_support::RelayFake relay;
  Lab lab;
  auto hosted = lab.host();
  if (!hosted) return state.SkipWithError("no hosted session");
  const std::string code = lab.code_of(*hosted);
  std::vector<double> samples;
  for (auto _ : state) {
    for (int round = 0; round < bench::sized(15, 1); ++round) {
      const auto begun = Clock::now();
      auto joined =
          lab.loop.run(multiplayer::multiplayer_join(lab.app, lab.sessions, "friend", code));
      const auto ended = Clock::now();
      if (!joined) return state.SkipWithError(joined.error().c_str());
      samples.push_back(std::chrono::duration<double, std::milli>(ended - begun).count());
      lab.stop(
          std::string(json::text_member(*json::member(*joined, "session"), "id").value_or("")));
    }
    state.SetIterationTime(median_ms(samples) / 1000);
  }
  state.counters["median_ms"] = median_ms(samples);
  lab.stop(*hosted);
}
BENCHMARK(BM_JoinRelayCode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A start's outcome in a form a future can carry.
struct Started {
  std::optional<multiplayer::terracotta::OwnedProcess> process;
  std::string error;
};

boost::asio::awaitable<Started> start_terracotta(const test_support::TerracottaLab& lab,
                                                 net::Client client) {
  auto started = co_await multiplayer::terracotta::start_process(
      lab.data(), std::move(client), nullptr, std::nullopt, lab.manifest());
  if (!started) co_return Started{std::nullopt, started.error()};
  co_return Started{std::move(*started), ""};
}

void BM_TerracottaProcessStart(benchmark::State& state) {
  test_support::TerracottaLab lab;
  net::ClientConfig config;
  config.user_agent = "bench";
  const net::Client client = *net::Builder(config).build();
  test_support::Loop loop;
  // The first start downloads and unpacks the component; the rounds reuse it.
  Started first = loop.run(start_terracotta(lab, client));
  if (!first.process) return state.SkipWithError(first.error.c_str());
  first.process.reset();
  std::vector<double> samples;
  for (auto _ : state) {
    for (int round = 0; round < bench::sized(10, 1); ++round) {
      const auto begun = Clock::now();
      Started started = loop.run(start_terracotta(lab, client));
      const auto ended = Clock::now();
      if (!started.process) return state.SkipWithError(started.error.c_str());
      samples.push_back(std::chrono::duration<double, std::milli>(ended - begun).count());
      started.process.reset();  // ends the process
    }
    state.SetIterationTime(median_ms(samples) / 1000);
  }
  state.counters["median_ms"] = median_ms(samples);
}
BENCHMARK(BM_TerracottaProcessStart)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ListThousandSessions(benchmark::State& state) {
  multiplayer::Multiplayer sessions;
  multiplayer::fill_for_test(sessions, bench::sized(1000, 10));
  for (auto _ : state) {
    auto listed = multiplayer::multiplayer_sessions(sessions);
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListThousandSessions)->Unit(benchmark::kMillisecond);

// What an idle session holds: relay joins (a link to the relay and a local
// entrance each) and sessions without a network handle, by the growth of
// the heap in use.
void BM_IdleSessionMemory(benchmark::State& state) {
  test_support::RelayFake relay;
  Lab lab;
  auto hosted = lab.host();
  if (!hosted) return state.SkipWithError("no hosted session");
  const std::string code = lab.code_of(*hosted);
  const int relay_joins = bench::sized(50, 2);
  const int idle_sessions = bench::sized(2000, 10);
  for (auto _ : state) {
    const double before = heap_kib();
    for (int i = 0; i < relay_joins; ++i)
      if (!lab.loop.run(multiplayer::multiplayer_join(lab.app, lab.sessions, "friend", code)))
        return state.SkipWithError("a relay join failed");
    const double relayed = heap_kib();
    multiplayer::Multiplayer quiet;
    multiplayer::fill_for_test(quiet, idle_sessions);
    const double idle = heap_kib();
    state.counters["relay_join_kib"] = (relayed - before) / relay_joins;
    state.counters["handle_free_kib"] = (idle - relayed) / idle_sessions;
  }
  (void)lab.loop.run(multiplayer::stop_all(lab.sessions, *lab.state));
}
BENCHMARK(BM_IdleSessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

KESTROVE_BENCH_MAIN();
