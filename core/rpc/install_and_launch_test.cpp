// An instance installed from the loopback game service, then launched with
// the real JDK: the fake game stands in for the release's client jar. The
// release carries what real ones do for several systems; only this
// system's files are fetched, unpacked and passed to the game.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/core_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::at;

namespace {

// One core process serves both halves of the test: the install supplies the instance id, and that
// id is used to launch the instance and to find its log and natives folder. The fake, its
// endpoints and the release are set up before the core starts, because the core takes the
// endpoints from its environment.
TEST(InstallAndLaunch, AnInstalledInstanceStartsIsLoggedAndEnds) {
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::serve_online(fake);
  // The fake game's jar and main class go in together, so the command line built from the
  // release's metadata starts a program that really runs.
  auto release = test_support::make_release(
      {.version = "1.20.1",
       .assets = 40,
       .libraries = 6,
       .client_jar = test_support::read_file(test_support::fake_game_jar()),
       .main_class = test_support::kFakeGameMainClass});
  test_support::serve_release(fake, release);

  test_support::TempDir home;
  const fs::path data = home / "data";
  test_support::CoreLaunch launch;
  launch.env = {{"KESTROVE_CORE_DATA_DIR", data.string()}, {"KESTROVE_LEGACY_GUI", std::nullopt}};
  launch.working_dir = home.path();
  test_support::CoreProcess core(KESTROVE_CORE_EXE, launch);
  ASSERT_TRUE(core.read_line());

  // Frames until one that `done` accepts; the instance id once it is installed.
  std::string instance_id;
  // Returns the frames read by this call, with the accepted one last. If the core stops answering,
  // it records a failure and returns what it has, so the last frame may then be a different one.
  auto until = [&](auto done) {
    std::vector<json::value> frames;
    for (;;) {
      auto frame = core.read_frame(std::chrono::seconds(90));
      if (!frame) {
        ADD_FAILURE() << "the core stopped answering: " << core.error_output();
        return frames;
      }
      // The id comes in a separate event from the one the install wait ends on, so it is picked up
      // from passing frames. It must arrive before the job's final report.
      if (at(*frame, "event") == "instance-installed")
        instance_id = test_support::text(at(*frame, "payload", "instance", "id"));
      frames.push_back(std::move(*frame));
      if (done(frames.back())) return frames;
    }
  };
  core.send(
      R"({"id":1,"command":"install_instance","arguments":{"name":"Main","version":"1.20.1","loader":"vanilla"}})");
  // A failed job also reports done; the check for an empty id is what stops the test then.
  until([](const json::value& f) {
    return at(f, "event") == "job-progress" && at(f, "payload", "done") == true;
  });
  ASSERT_FALSE(instance_id.empty());

  core.send(json::compact(json::value{
      {"id", 2}, {"command", "launch_instance"}, {"arguments", {{"id", instance_id}}}}));
  auto frames = until([](const json::value& f) { return at(f, "event") == "game-exit"; });
  EXPECT_EQ(at(frames.back(), "payload"), (json::value{{"code", 0}, {"id", instance_id}}));
  for (const auto& frame : frames) EXPECT_NE(at(frame, "event"), "game-failure") << frame;

  const std::string log = test_support::read_file(data / "logs" / (instance_id + ".log"));
  EXPECT_TRUE(log.starts_with("Vantlock started game at ")) << log;
  // One search string spans both lines, so the flag and its value must be neighbours in that
  // order.
  EXPECT_NE(log.find("ARG --username\nARG Player\n"), std::string::npos) << log;
  EXPECT_NE(log.find("JVM -Dlog4j.configurationFile="),
            std::string::npos);  // the verified logging configuration
  EXPECT_NE(log.find("ARG --assetIndex\nARG 5\n"), std::string::npos);
  EXPECT_NE(log.find("JVM -Dminecraft.launcher.brand=Kestrove\n"), std::string::npos);
  EXPECT_EQ(log.find("-XstartOnFirstThread"), std::string::npos) << "a macOS-only flag";

  // The Linux natives were unpacked and the game's JVM loaded them.
  const std::string native = test_support::kFakeNativeName;
  EXPECT_NE(log.find("LOADED " + native + "\n"), std::string::npos) << log;
  std::vector<std::string> unpacked;
  for (const auto& entry : fs::directory_iterator(data / "runtime" / instance_id / "natives"))
    unpacked.push_back(entry.path().filename().string());
  // Comparing the whole list also rejects any extra file, such as a library for another system.
  EXPECT_EQ(unpacked, std::vector<std::string>{native});
  EXPECT_TRUE(fs::is_regular_file(
      data / "cache/libraries/org/lwjgl/lwjgl-glfw/3.3.1/lwjgl-glfw-3.3.1-natives-linux.jar"));

  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(release.other_systems.empty());
  for (const auto& file : release.other_systems) {
    // The slash stays in the name: "/a.jar" matches a path ending in "/a.jar" but not one ending
    // in "/x-a.jar".
    const std::string name = file.url.substr(file.url.rfind('/'));
    for (const auto& request : fake.requests())
      EXPECT_FALSE(request.path.ends_with(name)) << "fetched for another system: " << request.path;
  }
}

}  // namespace
