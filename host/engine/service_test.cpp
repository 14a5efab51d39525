/*
 * Runs the service on an io_context thread of its own, with a fake HTTPS network and a temporary
 * data folder, and checks which commands the host answers itself and which start or reach a core.
 * The test thread hands its commands to that thread as coroutines and blocks on their futures.
 * Events come back through the service's hook into a list guarded by a mutex, and waits scan that
 * list. The counters in stats() are the main evidence of who answered. Each test calls start()
 * itself, after placing whatever the service must find when it is created.
 */
#include "host/engine/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <thread>

#include "core/base/strict_json.h"
#include "core/state/records.h"
#include "core/state/secrets.h"
#include "platform/file_lock.h"
#include "tests/support/fake_game.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/status_servers.h"
#include "tests/support/temp_dir.h"

namespace engine {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Empty text is read as "null". Text that does not parse fails the test but still gives a null
// value, so the caller goes on and its own checks report too.
json::value parse(std::string_view text) {
  auto parsed = base::parse(text.empty() ? std::string_view("null") : text);
  EXPECT_TRUE(parsed) << parsed.error() << ": " << text;
  return parsed ? *parsed : json::value();
}

// A service on its own io_context thread, against the real core.
class ServiceTest : public testing::Test {
 protected:
  // The thread starts last, once the fake network and the host program exist. `keep` already holds
  // the io_context open, so run() does not return before the first coroutine is posted.
  void SetUp() override {
    test_support::serve_online(fake);
    write_file(home / "host", "#!/bin/sh\nexit 0\n");
    fs::permissions(home / "host", fs::perms::owner_all);
    runner = std::thread([this] { io.run(); });
  }
  // The order matters: the core is closed by a coroutine that needs the thread still running, then
  // the service goes, then the work guard. Only without the guard can run() return once its work
  // is done, so joining before keep.reset() would wait forever.
  void TearDown() override {
    if (service) {
      auto closing = asio::co_spawn(
          io,
          [this]() -> asio::awaitable<Result<void>> {
            co_return co_await service->core().close(host::link::Clock::now() +
                                                     std::chrono::seconds(10));
          },
          asio::use_future);
      (void)closing.get();
    }
    service.reset();
    keep.reset();
    runner.join();
  }

  // Kept out of SetUp so that a test can first add fake routes, files or environment variables,
  // and can choose the limit of the first network check or another core program.
  void start(std::chrono::milliseconds first_check = std::chrono::milliseconds(5000),
             std::string core = KESTROVE_CORE_EXE) {
    engine::ServiceSetup setup;
    setup.data_dir = data.string();
    setup.core_binary = std::move(core);
    setup.host_exe = (home / "host").string();
    setup.first_check = first_check;
    auto made = engine::Service::create(io.get_executor(), std::move(setup));
    ASSERT_TRUE(made) << made.error();
    service = std::move(*made);
    // Both views are copied, as an event is read long after the hook has returned. The lock keeps
    // the list whole while the test thread scans it.
    service->set_on_event([this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(name), std::string(payload));
      arrived.notify_all();
    });
  }

  // Blocks until the answer is there, so it must not be called on the io_context thread: that
  // thread would wait for a coroutine only it can run.
  Result<std::string> invoke(std::string name, json::value arguments = json::object(),
                             bool legacy = false) {
    auto done = asio::co_spawn(
        io,
        [this, name, arguments, legacy]() -> asio::awaitable<Result<std::string>> {
          if (legacy)
            co_return co_await service->legacy_invoke(host::link::kNoDeadline, name, arguments);
          co_return co_await service->invoke(host::link::kNoDeadline, name, arguments);
        },
        asio::use_future);
    return done.get();
  }
  // For commands that have to succeed. A refusal is recorded with the command's name and gives
  // null, so a following at() on the result fails as well.
  json::value ok(std::string name, json::value arguments = json::object(), bool legacy = false) {
    auto result = invoke(name, std::move(arguments), legacy);
    EXPECT_TRUE(result) << name << ": " << result.error();
    return result ? parse(*result) : json::value();
  }

  // The payload of the first event `name` whose payload `accept` takes.
  std::optional<json::value> wait_event(std::string_view name,
                                        const std::function<bool(const json::value&)>& accept,
                                        std::chrono::seconds patience = std::chrono::seconds(90)) {
    std::unique_lock lock(mu);
    // Starts at the oldest event, so one that arrived before the call is found too. The index
    // outlives each wait, which keeps refused payloads from being parsed again; a second call
    // starts over and can return the same event.
    std::size_t seen = 0;
    // One fixed end for the whole wait: wakeups for other events do not lengthen it.
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      for (; seen < events.size(); ++seen) {
        if (events[seen].first != name) continue;
        json::value payload = parse(events[seen].second);
        // `accept` runs with `mu` held, so it must not call back into anything that takes that
        // mutex, such as wait_event.
        if (accept(payload)) return payload;
      }
      // The mutex is released while waiting, which lets the hook append. A wakeup without a new
      // event only runs the scan again from `seen`, which then finds nothing.
      if (arrived.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
    }
  }

  std::uint64_t stat(std::string_view key) {
    return service->stats().at(key).to_number<std::uint64_t>();
  }

  // The fake network is declared ahead of the endpoints built from it, and `home` ahead of `data`,
  // because members are initialised in this order.
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::TempDir home;
  fs::path data = home / "data";
  asio::io_context io;
  // Optional so that TearDown can drop the guard while the io_context itself still exists.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep{io.get_executor()};
  std::thread runner;
  std::unique_ptr<engine::Service> service;
  // Guards `events`; `arrived` is signalled under it.
  std::mutex mu;
  std::condition_variable arrived;
  // Name and payload in order of arrival. Nothing is taken out, so several waits in one test can
  // look at the same events.
  std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(ServiceTest, HostAnsweredRowsStartNoCore) {
  start();
  json::value snapshot = ok("snapshot");
  EXPECT_EQ(snapshot.at("online"), true);
  EXPECT_EQ(snapshot.at("data_dir"), data.c_str());
  EXPECT_EQ(snapshot.at("running"), json::array());
  EXPECT_TRUE(snapshot.at("memory").is_object());
  EXPECT_EQ(ok("versions_cached").at("versions").as_array().size(), 6u);
  EXPECT_EQ(ok("versions_cached", json::object(), true).at("schema"), 2);
  EXPECT_EQ(ok("instance_list"), parse(R"({"instances":[],"running":[]})"));
  EXPECT_EQ(ok("permission_status").at("platform"), "linux");
  EXPECT_TRUE(ok("list_java_installations").is_array());
  EXPECT_TRUE(ok("game_error_pending").is_null());

  const std::string name = "Host_Made";
  json::value view = ok("add_offline_account", json::object{{"name", name}});
  EXPECT_EQ(view.at("player_name"), name.c_str());
  const std::string id(view.at("active_account_id").as_string());
  // One account is left once the new one is deleted, so the list does not end up empty.
  EXPECT_EQ(ok("delete_player_account", json::object{{"id", id}}).at("accounts").as_array().size(),
            1u);

  json::object settings = engine::DefaultSettings();
  settings["language"] = "en";
  EXPECT_TRUE(ok("save_settings", json::object{{"settings", settings}}).is_null());
  // Read from disk and not through the service, which shows that the change was written by the
  // time the answer came.
  EXPECT_EQ(parse(read_file(data / "state.json")).at("settings").at("language"), "en");

  struct Refusal {
    std::string command;
    json::value arguments;
    std::string error;
  } refusals[] = {
      {"open_instance", json::object{{"id", "nope"}}, std::string(engine::kNoSuchInstance)},
      {"offline_launcher", json::object{{"id", "a.b"}}, std::string(engine::kScriptIdInvalid)},
      {"minecraft_server_status", json::object(),
       "请填写服务器域名或 IP，例如 play.example.com:25565"},
      {"select_player_account", json::object{{"id", "gone"}}, std::string(engine::kNoSuchAccount)},
      {"add_offline_account", json::object{{"name", "x"}}, std::string(engine::kPlayerNameInvalid)},
      {"save_settings", json::object{{"settings", json::object{{"language", "xx"}}}},
       std::string(engine::kThreadsInvalid)},
  };
  // The save_settings row brings an unsupported language and no thread count. The sentence about
  // threads is expected, since the host looks at the threads before the language.
  for (const Refusal& r : refusals) {
    auto answer = invoke(r.command, r.arguments);
    // A success is given the prefix "answered ", so it cannot pass for the expected sentence and
    // shows its text when the check fails.
    EXPECT_EQ(answer ? "answered " + *answer : answer.error(), r.error) << r.command;
  }
  // Settings that are not an object are refused while the change is being prepared, and such a
  // refusal is not counted. The refusals in the table above are.
  const std::uint64_t before = stat("host_calls");
  EXPECT_EQ(invoke("save_settings", json::object{{"settings", "no"}}).error(),
            engine::kSettingsMissing);
  EXPECT_EQ(stat("host_calls"), before);

  EXPECT_EQ(stat("compatibility_starts"), 0u);
  EXPECT_EQ(stat("compatibility_calls"), 0u);
  EXPECT_EQ(stat("compatibility_process_pid"), 0u);
  // Six reads, three changes (add, delete, save) and the six refusals of the table make 15. The
  // save refused for its missing settings adds nothing.
  EXPECT_EQ(stat("host_calls"), 15u);  // the preserved pages' version list counts nowhere
  EXPECT_EQ(service->stats().at("release_build"), false);
}

TEST_F(ServiceTest, AGameLeftRunningByAnEarlierLauncherIsListedWithoutACore) {
  start();
  // The mark's lock is held for as long as the game runs, here by the test.
  const fs::path mark = data / "runtime/inst/game.lock";
  write_file(mark, "1 1\n");
  int held = ::open(mark.c_str(), O_RDWR | O_CLOEXEC);
  // A true result would be an error, so false means that the lock is held.
  ASSERT_FALSE(platform::lock_whole_file(held));
  EXPECT_EQ(ok("snapshot").at("running"), (json::array{"inst"}));
  EXPECT_EQ(ok("instance_list").at("running"), (json::array{"inst"}));
  ::close(held);
  // Closing the descriptor gives up the lock while the mark file stays where it is. The list has
  // to follow the lock, not the presence of the file.
  EXPECT_EQ(ok("snapshot").at("running"), json::array());
  EXPECT_EQ(ok("instance_list").at("running"), json::array());
  EXPECT_EQ(stat("compatibility_starts"), 0u);
}

TEST_F(ServiceTest, FoldersScriptsAndServerStatusAnsweredByTheHost) {
  // Appends every argument and a '|' to opener.log beside the script, so two openings with one
  // argument each leave two bars.
  write_file(home / "opener", "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$0.log\"\n");
  fs::permissions(home / "opener", fs::perms::owner_all);
  ::setenv("KESTROVE_TEST_OPENER", (home / "opener").c_str(), 1);
  start();
  fs::create_directories(home / "games/inst");
  // Put straight into the document, as an install would need a core and this test expects none to
  // start.
  ASSERT_TRUE(service->store().update([this](json::object& document) -> Result<void> {
    document["instances"].as_array().push_back(json::object{
        {"id", "inst"}, {"name", "One"}, {"game_dir", (home / "games/inst").string()}});
    // A custom provider without a stored key.
    document["settings"].as_object()["provider_url"] = "https://own-provider.example";
    return {};
  }));
  EXPECT_TRUE(ok("open_instance", json::object{{"id", "inst"}}).is_null());
  EXPECT_EQ(ok("offline_launcher", json::object{{"id", "inst"}}),
            (data / "launch-scripts/inst.sh").c_str());
  std::string opened;
  // The opener is a separate program and may still be writing when the command has answered. The
  // loop gives it up to 500 times 10 ms, about five seconds, to leave both bars.
  for (int i = 0; i < 500 && std::count(opened.begin(), opened.end(), '|') < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    opened = read_file(home / "opener.log");
  }
  ::unsetenv("KESTROVE_TEST_OPENER");
  // The bar is part of the text looked for, so the argument must end there and a longer path does
  // not match. The order of the two openings is left open.
  EXPECT_NE(opened.find((home / "games/inst").string() + "|"), std::string::npos) << opened;
  // For a script, the folder that holds it is opened, while the command's answer is the path of
  // the script itself.
  EXPECT_NE(opened.find((data / "launch-scripts").string() + "|"), std::string::npos) << opened;
  // A custom provider counts as configured only while its key item exists.
  // Other tests of the same keyring session store and remove that item, so
  // the answer is compared with the keychain when it held still around it.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const bool before = state::secret_exists("provider-key");
    const json::value configured = ok("snapshot").at("key_configured");
    if (state::secret_exists("provider-key") != before) continue;
    EXPECT_EQ(configured, before);
    break;
  }

  test_support::FakeStatusServer server(test_support::status_packet(R"({"description":"Hi"})"));
  EXPECT_EQ(ok("minecraft_server_status", json::object{{"address", server.address()}}).at("title"),
            "Hi");
  EXPECT_EQ(stat("compatibility_starts"), 0u);
}

TEST_F(ServiceTest, HostChangesGoToTheCoreWhileACallIsInFlight) {
  start(std::chrono::milliseconds(5000), KESTROVE_FAKE_CORE_EXE);
  const std::string before = read_file(data / "state.json");
  std::thread long_caller([this] { EXPECT_TRUE(invoke("wait", json::object{{"ms", 1500}})); });
  // A pid shows only that the process exists. The further 200 ms let the long call get under way,
  // and its 1500 ms leave time for both changes to arrive during it.
  for (int i = 0; i < 300 && service->core().pid() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The stand-in core answers null to anything it does not know.
  EXPECT_EQ(invoke("save_settings", json::object{{"settings", engine::DefaultSettings()}}), "null");
  EXPECT_EQ(invoke("add_offline_account", json::object{{"name", "While_Busy"}}), "null");
  long_caller.join();
  // The long call and the two changes make three.
  EXPECT_EQ(stat("compatibility_calls"), 3u);
  EXPECT_EQ(stat("host_calls"), 0u);
  EXPECT_EQ(read_file(data / "state.json"), before);
}

// Both sites hold back their answer for 4 s, while the first check may take 500 ms. The snapshot
// must then come without them and report offline.
TEST_F(ServiceTest, TheFirstSnapshotWaitsForTheCheckWithinItsLimit) {
  for (const char* site : {"www.baidu.com", "www.google.com"})
    fake.route(site, "/",
               test_support::FakeRoute{.stall_head = true, .stall_time = std::chrono::seconds(4)});
  start(std::chrono::milliseconds(500));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("snapshot").at("online"), false);
  // Two seconds lie between the 500 ms limit and the 4 s stall, so an answer that had waited for a
  // site would be too late.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The check counts as made once its limit has passed, even though the sites have not answered
  // yet.
  EXPECT_TRUE(service->network().checked.load());
}

TEST_F(ServiceTest, OtherCommandsAndCoreOnlyCasesAreForwarded) {
  start();
  // The host wrote the fresh document; the core starts on it and sees a host change.
  ASSERT_TRUE(invoke("add_offline_account", json::object{{"name", "Seen_By_Core"}}));
  // A name the host does not know is left to the core, which this starts. The sentence is accepted
  // as an answer or as an error, since only its text matters.
  auto unknown = invoke("no_such_command");
  EXPECT_EQ(unknown ? *unknown : unknown.error(), "Unknown command: no_such_command");
  EXPECT_EQ(stat("compatibility_starts"), 1u);

  // Asked of the core directly, because the host would answer "snapshot" itself and prove nothing
  // about what the core read.
  auto core_snapshot = asio::co_spawn(
                           io,
                           [this]() -> asio::awaitable<Result<std::string>> {
                             co_return co_await service->core().call(host::link::kNoDeadline,
                                                                     "snapshot", json::object());
                           },
                           asio::use_future)
                           .get();
  ASSERT_TRUE(core_snapshot) << core_snapshot.error();
  EXPECT_EQ(parse(*core_snapshot).at("settings").at("player_name"), "Seen_By_Core");

  // With no core running the host answers game_error_pending on its own, as
  // HostAnsweredRowsStartNoCore shows. Now it is forwarded, so the count rises by one.
  const std::uint64_t forwarded = stat("compatibility_calls");
  (void)invoke("game_error_pending");  // a core runs: it answers
  EXPECT_EQ(stat("compatibility_calls"), forwarded + 1);
}

TEST_F(ServiceTest, CoreOnlyChangesStartTheCore) {
  start();
  // The account is written into the document by hand, without any sign-in. Selecting it is a
  // change the host refuses to make and passes on.
  ASSERT_TRUE(service->store().update([](json::object& document) -> Result<void> {
    document["accounts"].as_array().push_back(json::object{{"id", "ms-1"},
                                                           {"kind", "microsoft"},
                                                           {"name", "Mica"},
                                                           {"uuid", "0123"},
                                                           {"server_url", ""},
                                                           {"server_name", ""},
                                                           {"login_name", ""}});
    return {};
  }));
  (void)invoke("select_player_account", json::object{{"id", "ms-1"}});
  // What the core says to these calls is ignored; the counters alone show where they went. Starts
  // stay at one while calls rise with each command.
  EXPECT_EQ(stat("compatibility_starts"), 1u);
  EXPECT_EQ(stat("compatibility_calls"), 1u);

  json::object settings = engine::DefaultSettings();
  (void)invoke("save_settings", json::object{{"settings", settings}, {"key", "sk-new"}}, true);
  // The same settings would be saved by the host if no core ran; here a key comes with them, over
  // the compatibility path.
  EXPECT_EQ(stat("compatibility_calls"), 2u);

  // A custom provider address the host cannot take goes to the core too.
  settings["provider_url"] = "https://own-provider.example";
  (void)invoke("save_settings", json::object{{"settings", settings}});
  EXPECT_EQ(stat("compatibility_calls"), 3u);
}

TEST_F(ServiceTest, AnInstallAndALaunchThroughTheHost) {
  auto release = test_support::make_release({.version = "1.20.1",
                                             .assets = 20,
                                             .libraries = 4,
                                             .client_jar = read_file(test_support::fake_game_jar()),
                                             .main_class = test_support::kFakeGameMainClass});
  test_support::serve_release(fake, release);
  start();

  auto installing =
      invoke("install_instance",
             json::object{{"name", "Main"}, {"version", "1.20.1"}, {"loader", "vanilla"}});
  ASSERT_TRUE(installing) << installing.error();
  auto installed = wait_event("instance-installed", [](const json::value&) { return true; });
  ASSERT_TRUE(installed) << "no instance-installed";
  const std::string id(installed->at("instance").at("id").as_string());
  // This wait scans from the first event again, so it does not matter whether the finished job was
  // reported before or after instance-installed.
  ASSERT_TRUE(wait_event(
      "job-progress", [](const json::value& p) { return json::bool_member(p, "done") == true; }));

  // The host wrote its own script for the new instance.
  const fs::path script = data / "launch-scripts" / (id + ".sh");
  // The script may appear after the event, so it is given up to two seconds.
  for (int i = 0; i < 200 && !fs::exists(script); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(read_file(script).find("exec '" + (home / "host").string() + "' --launch-offline '" +
                                   id + "'"),
            std::string::npos)
      << read_file(script);

  // The host reads what the core wrote.
  json::value listed = ok("instance_list");
  ASSERT_EQ(listed.at("instances").as_array().size(), 1u);
  const std::string game_dir(listed.at("instances").at(0).at("game_dir").as_string());
  // Written before the launch, because the game has to be still running when the two lists below
  // are read.
  write_file(fs::path(game_dir) / "fake-game.txt", "wait\n");

  ASSERT_TRUE(invoke("launch_instance", json::object{{"id", id}}));
  EXPECT_EQ(ok("instance_list").at("running"), (json::array{json::value(id)}));
  EXPECT_EQ(ok("snapshot").at("running"), (json::array{json::value(id)}));

  ASSERT_TRUE(invoke("stop_instance", json::object{{"id", id}}));
  ASSERT_TRUE(wait_event("game-exit",
                         [&](const json::value& p) { return json::text_member(p, "id") == id; }));
  // The event can be seen here before the host has dropped the id from its own set, so the set is
  // polled for up to two seconds.
  for (int i = 0; i < 200 && !service->running_ids().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(service->running_ids().empty());
  EXPECT_EQ(ok("instance_list").at("running"), json::array());
}

// The compatibility path answers with the catalog in its own shape: "latest" is the plain text
// "1.21", taken from the manifest's latest.release. The same value must be on disk, and the
// ordinary command must then list that single version.
TEST_F(ServiceTest, LegacyVersionsRewriteTheCatalog) {
  fake.route(
      "bmclapi2.bangbang93.com", "/mc/game/version_manifest_v2.json",
      test_support::FakeRoute{
          .body =
              R"({"latest":{"release":"1.21"},"versions":[{"id":"1.21","type":"release","url":"","releaseTime":"t"}]})"});
  start();
  json::value list = ok("versions", json::object(), true);
  EXPECT_EQ(list.at("latest"), "1.21");
  EXPECT_EQ(parse(read_file(data / "catalog/versions.json")), list);
  EXPECT_EQ(ok("versions").at("versions").as_array().size(), 1u);
  EXPECT_EQ(stat("compatibility_starts"), 0u);
}

}  // namespace

}  // namespace engine
