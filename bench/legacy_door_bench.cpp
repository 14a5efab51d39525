// The legacy window's door beside the line protocol's on the same readers
// and results: reading a full settings record, a hosting request and launch
// options with 16 agents by each door's rules, and writing a snapshot of 200
// instances and 50 accounts as each door sends it. No operation runs.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "bench/smoke.h"
#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/legacy/door/page_door.h"
#include "core/rpc/command_binding.h"
#include "core/rpc/frames.h"
#include "core/rpc/record_arguments.h"
#include "core/state/records.h"

namespace {

// The settings go through the same state::settings_value that the snapshot below uses. "key" sits
// beside them as one more member of the payload; neither settings benchmark reads it.
json::value settings_payload() {
  return json::object{{"settings", state::settings_value(state::Settings::defaults())},
                      {"key", "sk-bench"}};
}

// The whole record is nested under "request", the one key that both start benchmarks ask for. It
// mixes strings, numbers and booleans, so the reading covers more than one kind of field.
json::value start_payload() {
  return json::object{{"request", json::object{{"instance", "instance-17"},
                                               {"mode", "server"},
                                               {"network", "p2p"},
                                               {"world", "World"},
                                               {"port", 25565},
                                               {"max_players", 8},
                                               {"memory_mb", 2048},
                                               {"address", "play.example.com"},
                                               {"accept_eula", true},
                                               {"offline_identity", false},
                                               {"p2p_method", "upnp"}}}};
}

// Agents with an even number are enabled, so the 16 split into eight on and eight off. Apart from
// the flag, each one has its number in its strings: agent 3 has the file agent-3.jar and the
// argument -Dbench=3.
json::value options_payload() {
  json::array agents;
  for (int i = 0; i < 16; ++i)
    agents.push_back(json::object{{"name", "Agent " + std::to_string(i)},
                                  {"file", "agent-" + std::to_string(i) + ".jar"},
                                  {"enabled", i % 2 == 0},
                                  {"args", "-Dbench=" + std::to_string(i)}});
  // The array is moved in, not copied. "auto_language" is an explicit null and two strings are
  // empty, so the record holds such values beside ordinary ones.
  return json::object{{"id", "instance-17"},
                      {"options", json::object{{"signature", "Kestrove"},
                                               {"window_mode", "maximized"},
                                               {"auto_language", nullptr},
                                               {"agents", std::move(agents)},
                                               {"auto_join", false},
                                               {"server_address", ""},
                                               {"java_path", ""},
                                               {"garbage_collector", "g1"}}}};
}

// The line door's reading: the key or its camelCase form, the reason dropped.
template <class T, rpc::Key key>
void line_read(benchmark::State& bench, const json::value& payload) {
  // The payload is built once by the caller, before the loop, so only the reading is timed.
  // DoNotOptimize keeps the compiler from dropping a result that nothing else uses. The payload is
  // a temporary of the calling expression and lives until this function returns.
  for (auto _ : bench) benchmark::DoNotOptimize(rpc::argument<T>(payload, key.view()));
}

// The page door's reading: the camelCase key only, the reason kept.
template <class T, rpc::Key key>
void page_read(benchmark::State& bench, const json::value& payload) {
  // Slot and error text are made anew each round, so every reading starts from an empty slot and
  // no round sees the value of the one before. Making and destroying them is part of the measured
  // time.
  for (auto _ : bench) {
    std::optional<T> slot;
    std::string error;
    benchmark::DoNotOptimize(
        rpc::detail::read_page_one<rpc::Arg<T, key>>(payload, "bench", slot, error));
    // The value comes out through `slot`, not through the return value, so it has to be marked as
    // used separately.
    benchmark::DoNotOptimize(slot);
  }
}

// The record type and the key are template arguments, fixed at compile time. In this and the
// following pairs both doors are given the same type, key and payload function, so that only the
// way of reading differs.
void BM_SettingsLineDoor(benchmark::State& bench) {
  line_read<state::Settings, "settings">(bench, settings_payload());
}
void BM_SettingsPageDoor(benchmark::State& bench) {
  page_read<state::Settings, "settings">(bench, settings_payload());
}
void BM_StartRequestLineDoor(benchmark::State& bench) {
  line_read<multiplayer::StartRequest, "request">(bench, start_payload());
}
void BM_StartRequestPageDoor(benchmark::State& bench) {
  page_read<multiplayer::StartRequest, "request">(bench, start_payload());
}
void BM_OptionsLineDoor(benchmark::State& bench) {
  line_read<game::launch::Options, "options">(bench, options_payload());
}
void BM_OptionsPageDoor(benchmark::State& bench) {
  page_read<game::launch::Options, "options">(bench, options_payload());
}
// Registered in pairs, the line door first, so that the two figures to compare stand next to each
// other in the output.
BENCHMARK(BM_SettingsLineDoor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsPageDoor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartRequestLineDoor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartRequestPageDoor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OptionsLineDoor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OptionsPageDoor)->Unit(benchmark::kMicrosecond);

// A snapshot as the operation assembles it: 200 instances, 50 accounts.
Result<json::value> snapshot() {
  const int instances = bench::sized(200, 2), accounts = bench::sized(50, 2);
  json::array instance_list, account_list;
  // The names hold characters outside ASCII, so writing them covers multi-byte UTF-8 too. The
  // last-played times go up by one second: instance 5 gets 1700000005.
  for (int i = 0; i < instances; ++i)
    instance_list.push_back(
        state::instance_value({.id = "instance-" + std::to_string(i),
                               .name = "实例 " + std::to_string(i),
                               .version = "1.20.1",
                               .loader = "Fabric",
                               .game_dir = "/home/player/.local/share/games/" + std::to_string(i),
                               .managed = true,
                               .memory_mb = 2048,
                               .last_played = 1700000000u + static_cast<unsigned>(i),
                               .created_at = 1690000000u}));
  // Only these three fields are given; the others keep the defaults of the account record.
  for (int i = 0; i < accounts; ++i)
    account_list.push_back(state::player_account_value({.id = "account-" + std::to_string(i),
                                                        .kind = "offline",
                                                        .name = "Player_" + std::to_string(i)}));
  // Both lists are moved into the value, which becomes the success case of the returned Result. No
  // game is running in it, so "running" is an empty array.
  return json::value{{"instances", std::move(instance_list)},
                     {"accounts", std::move(account_list)},
                     {"settings", state::settings_value(state::Settings::defaults())},
                     {"online", false},
                     {"running", json::array{}}};
}

// The snapshot is assembled once before the loop, so the time is that of writing the answer and
// not of building 250 records.
void BM_SnapshotLineDoor(benchmark::State& bench) {
  const Result<json::value> result = snapshot();
  for (auto _ : bench) benchmark::DoNotOptimize(rpc::response_frame(42, result));
}
void BM_SnapshotPageDoor(benchmark::State& bench) {
  const Result<json::value> result = snapshot();
  // Given the whole Result, as the line door is, and not just its value. The answer it returns is
  // destroyed within the round, so freeing it counts as well.
  for (auto _ : bench) benchmark::DoNotOptimize(legacy::door::page_answer(result));
}
BENCHMARK(BM_SnapshotLineDoor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotPageDoor)->Unit(benchmark::kMicrosecond);

}  // namespace

// Stands outside the unnamed namespace, since the program's entry point must be visible to the
// linker.
KESTROVE_BENCH_MAIN();
