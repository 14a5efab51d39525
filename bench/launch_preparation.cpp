// Launch preparation, warm: from the launch command to the started game for
// an installed instance with 150 libraries, four native archives and 4,000
// asset objects (target: median under 150 ms). The Java is a stand-in
// script, so the real JVM's version probe is not part of the figure, and the
// process runs in offline-launch mode, so no connectivity probe is made.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zip.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bench/smoke.h"
#include "core/base/json.h"
#include "core/game/launch/launch_options.h"
#include "core/game/launch/launch_pipeline.h"
#include "core/state/app.h"
#include "core/state/app_state.h"
#include "tests/support/temp_dir.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Makes the parent folders first, because an ofstream creates only the file and would write
// nothing into a missing folder.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Builds an archive of `entries` files of 20,000 bytes each, so the eight entries asked for below
// come to 160,000 bytes before compression.
void write_zip(const fs::path& path, int entries) {
  fs::create_directories(path.parent_path());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip");
  // Static because zip_source_buffer is told not to take ownership (its last argument is 0) and
  // only borrows the bytes. libzip reads them when zip_close writes the archive, so they must
  // still be there then.
  static const std::string content(20000, 'n');
  for (int i = 0; i < entries; ++i) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_file_add(archive, ("lib" + std::to_string(i) + ".dylib").c_str(), source, ZIP_FL_OVERWRITE);
  }
  zip_close(archive);
}

// Waits for the end of each game the benchmark starts.
class BenchApp : public state::App {
 public:
  explicit BenchApp(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}
  state::AppState* state() const override { return state_.get(); }
  // Can run on another thread than the waiting one, so the count changes under the mutex. Events
  // other than "game-exit" are dropped before the lock is taken.
  void deliver(std::string_view event, const json::value&) const override {
    if (event != "game-exit") return;
    std::lock_guard lock(mutex_);
    ++exits_;
    changed_.notify_all();
  }
  // `count` is the total since this object was made, not the number still to come, because exits_
  // is never reset. After three launches the caller passes 3. An exit that arrived before the call
  // is already counted, and the wait then returns at once.
  void wait_for_exits(int count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return exits_ >= count; });
  }

 private:
  std::shared_ptr<state::AppState> state_;
  // Mutable, as both deliver, which overrides a const method, and wait_for_exits are const yet
  // change these.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int exits_ = 0;
};

// The member order matters: `data` is initialized from `dir`, and `dir`, declared first, is
// destroyed last, after this object has let go of the state that works in the folder.
struct Installed {
  test_support::TempDir dir;
  fs::path data = dir / "data";
  std::shared_ptr<state::AppState> state;

  Installed() {
    state = *state::AppState::create(data);
    state::Instance instance{.id = "inst",
                             .name = "Bench",
                             .version = "1.20.1",
                             .loader = "原版",
                             .game_dir = (data / "instances/inst").string(),
                             .managed = true,
                             .memory_mb = 0};
    if (!state->update_db_blocking([&](state::Database& db) { db.instances.push_back(instance); }))
      throw std::runtime_error("state");
    fs::create_directories(instance.game_dir);

    json::object document = {{"id", "1.20.1"},
                             {"mainClass", "net.minecraft.client.main.Main"},
                             {"javaVersion", {{"majorVersion", 17}}},
                             {"assetIndex", {{"id", "5"}}},
                             {"libraries", json::array()}};
    // Plain strings are unconditional arguments, while objects carry rules in the version file
    // format: --demo is meant for a demo user only and -Dos.name for macOS only. The ${...} names
    // are placeholders to be filled in at launch.
    document["arguments"] = {
        {"game",
         {"--username",
          "${auth_player_name}",
          "--version",
          "${version_name}",
          "--gameDir",
          "${game_directory}",
          "--assetsDir",
          "${assets_root}",
          "--assetIndex",
          "${assets_index_name}",
          "--uuid",
          "${auth_uuid}",
          "--accessToken",
          "${auth_access_token}",
          "--userType",
          "${user_type}",
          {{"rules", {{{"action", "allow"}, {"features", {{"is_demo_user", true}}}}}},
           {"value", "--demo"}}}},
        {"jvm",
         {{{"rules", {{{"action", "allow"}, {"os", {{"name", "osx"}}}}}},
           {"value", "-Dos.name=Mac OS X"}},
          "-Djava.library.path=${natives_directory}",
          "-cp",
          "${classpath}"}}};
    // Each round describes one library and writes its file at the same relative path, so the two
    // agree: i = 7 gives org/bench/lib7/1.0/lib7-1.0.jar under cache/libraries.
    for (int i = 0; i < 150; ++i) {
      const std::string path =
          "org/bench/lib" + std::to_string(i) + "/1.0/lib" + std::to_string(i) + "-1.0.jar";
      json::object entry = {{"name", "org.bench:lib" + std::to_string(i) + ":1.0"},
                            {"downloads",
                             {{"artifact",
                               {{"path", path},
                                {"url", "https://libraries.minecraft.net/" + path},
                                {"sha1", "0123456789abcdef0123456789abcdef01234567"}}}}}};
      // Libraries 0 to 3 get two classifier archives each, eight on disk in all, beside their
      // ordinary artifact.
      if (i < 4) {
        // Natives for both systems, as real versions carry them; one set is unpacked.
        entry["natives"] = {{"osx", "natives-macos"}, {"linux", "natives-linux"}};
        json::object classifiers;
        for (const std::string classifier : {"natives-macos", "natives-linux"}) {
          const std::string native = "org/bench/lib" + std::to_string(i) + "/1.0/lib" +
                                     std::to_string(i) + "-" + classifier + ".jar";
          classifiers[classifier] = {{"path", native},
                                     {"url", "https://libraries.minecraft.net/" + native}};
          write_zip(data / "cache/libraries" / native, 8);
        }
        // Added to the existing "downloads" object, so the artifact entry stays. This has to come
        // before the entry is moved into the document below.
        entry["downloads"].as_object()["classifiers"] = std::move(classifiers);
      }
      document["libraries"].as_array().push_back(std::move(entry));
      write(data / "cache/libraries" / path, "jar");
    }
    // Written only now, as the loop above was still filling the document's library list.
    write(data / "cache/versions/1.20.1/1.20.1.json", json::compact(document));
    write(data / "cache/versions/1.20.1/1.20.1.jar", "client");
    json::object objects;
    // The names are the counter as 40 hex digits, not real hashes of the content: i = 255 gives 38
    // zeros and "ff". The largest, 3999, is f9f, so every name begins with "00" and all 4,000
    // files share the folder objects/00. The size of 1 matches the one byte written.
    for (int i = 0; i < 4000; ++i) {
      // Forty digits and the terminating null.
      char hash[41];
      std::snprintf(hash, sizeof hash, "%040x", i);
      objects["minecraft/asset" + std::to_string(i)] = {{"hash", hash}, {"size", 1}};
      write(data / "cache/assets/objects" / std::string(hash, 2) / hash, "a");
    }
    write(data / "cache/assets/indexes/5.json",
          json::compact(json::object{{"objects", std::move(objects)}}));

    // The stand-in answers the version probe and otherwise ends at once.
    const fs::path java = dir / "jdk/bin/java";
    // The version text goes to stderr, where a real "java -version" prints it. With any other
    // first argument the test fails, echo is skipped and the script still exits with 0.
    write(java,
          "#!/bin/sh\n[ \"$1\" = -version ] && echo 'openjdk version \"17.0.9\" 2023-10-17' "
          ">&2\nexit 0\n");
    // A file made by ofstream has no execute permission, without which the script could not be
    // started.
    fs::permissions(java, fs::perms::owner_all);
    game::launch::Options options;
    options.java_path = java.string();
    // Stored under the instance's id, with the script's path as the Java to use.
    write(data / "instance-options/inst.json", game::launch::write_options(options));
  }
};

void BM_LaunchPreparation(benchmark::State& bench) {
  Installed installed;
  auto app = std::make_shared<BenchApp>(installed.state);
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued, as between two launches. Without it the
  // threads could end before the first launch is posted.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  int launches = 0;
  auto launch = [&] {
    // The benchmark's own thread blocks on the future while the four threads run the coroutine, so
    // none of them is held up by the wait. An exception leaving the coroutine is thrown again by
    // get().
    auto result = asio::co_spawn(io, game::launch::launch_core(*installed.state, app, "inst"),
                                 asio::use_future)
                      .get();
    if (!result) throw std::runtime_error(result.error());
    ++launches;
  };
  launch();  // warms the caches: collector trial, natives, page cache
  app->wait_for_exits(launches);
  for (auto _ : bench) {
    // Timed until launch_core gives its result; the game's end is left to the untimed part.
    launch();
    bench.PauseTiming();
    // Lets the game end before the next launch, so that two never overlap. The total includes the
    // warm-up: the first round waits for the second exit.
    app->wait_for_exits(launches);
    bench.ResumeTiming();
  }
  // The guard is released and the context stopped so that every run() returns. The threads must be
  // joined before the vector and the context they use are destroyed.
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}
// Each repetition calls the function anew and so builds a fresh installation. With 30 iterations
// and 5 repetitions, the reported median is that of five mean times per launch, not of 150 single
// launches.
BENCHMARK(BM_LaunchPreparation)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::iterations(30))
    ->Repetitions(bench::iterations(5))
    ->ReportAggregatesOnly(true);

}  // namespace

// Offline-launch mode is read from the process's own first argument, so the
// benchmark starts itself again with it in front of the benchmark flags.
int main(int argc, char** argv) {
  // The count is checked first, so argv[1] is read only when it exists. The restarted process
  // finds the flag there and goes on, so it restarts once and not forever.
  if (argc < 2 || std::strcmp(argv[1], game::launch::kOfflineLaunchFlag.data()) != 0) {
    std::vector<char*> again = {argv[0],
                                const_cast<char*>(game::launch::kOfflineLaunchFlag.data())};
    for (int i = 1; i < argc; ++i) again.push_back(argv[i]);
    // execv finds the end of the arguments by this null pointer.
    again.push_back(nullptr);
    ::execv("/proc/self/exe", again.data());
    // Reached only if execv failed, as it does not return on success.
    return 1;
  }
  // Takes the flag out again before the benchmark library parses the arguments: {program, flag,
  // filter} with a count of 3 becomes {program, filter} with a count of 2.
  argv[1] = argv[0];
  ++argv;
  --argc;
  return bench::benchmark_main(argc, argv);
}
