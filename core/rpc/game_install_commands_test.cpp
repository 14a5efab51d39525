// The instance folder and offline-script commands through the built core.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/state/json.h"
#include "tests/support/core_process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

class InstanceFolderCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_dir);
    // The apostrophe in the id is there for the launch script, where it has to survive shell
    // quoting.
    const json::value instance = {{"id", "it's-1"},
                                  {"name", "Survival"},
                                  {"version", "1.20.1"},
                                  {"loader", "原版"},
                                  {"game_dir", (home / "games" / "survival").string()},
                                  {"managed", true},
                                  {"memory_mb", 0},
                                  {"created_at", 1700000000},
                                  {"auto_vantlock_game", false}};
    // The state is written by hand before the core starts, as the core is expected to find the
    // instance there.
    write_file(data_dir / "state.json",
               json::pretty(json::value{{"settings", json::object{}},
                                        {"instances", json::array{instance}},
                                        {"format_version", 4}},
                            2, true));
    // Appends each argument and a "|" to a log named after the script itself, here opener.log. Two
    // runs with one folder each leave "first|second|".
    write_file(home / "opener", "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$0.log\"\n");
    fs::permissions(home / "opener", fs::perms::owner_all);

    test_support::CoreLaunch launch;
    launch.env = {{"KESTROVE_CORE_DATA_DIR", data_dir.string()},
                  {"KESTROVE_LEGACY_GUI", std::nullopt},
                  {"KESTROVE_TEST_OPENER", (home / "opener").string()}};
    launch.working_dir = home.path();
    core = std::make_unique<test_support::CoreProcess>(KESTROVE_CORE_EXE, launch);
    ASSERT_TRUE(core->read_line().has_value());  // ready
  }
  // The answer, or null when none came.
  json::value ask(const json::value& request) {
    // Returns the whole frame, so the tests compare id and type along with the result or error.
    EXPECT_TRUE(core->send(json::compact(request)));
    return core->read_frame().value_or(nullptr);
  }
  // Waits until the log holds `count` separators, since the opener is a process of its own and may
  // write after the answer has come. It looks 500 times, 10 ms apart, so about 5 seconds; after
  // that it returns whatever is there and the caller's comparison fails with that text.
  std::string opened(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      std::string log = read_file(home / "opener.log");
      if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '|')) >= count) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(home / "opener.log");
  }

  // The core is declared last and so destroyed first, while its directory still exists.
  test_support::TempDir home;
  fs::path data_dir = home / "data";
  std::unique_ptr<test_support::CoreProcess> core;
};

TEST_F(InstanceFolderCommands, OfflineLauncherWritesTheScriptAndShowsItsFolder) {
  const fs::path script = data_dir / "launch-scripts" / "it's-1.command";
  EXPECT_EQ(ask({{"id", 1}, {"command", "offline_launcher"}, {"arguments", {{"id", "it's-1"}}}}),
            (json::value{{"id", 1}, {"type", "response"}, {"result", script.string()}}));
  struct stat info {};
  ASSERT_EQ(::stat(script.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: the
  // script must be open to its owner alone.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  const std::string text = read_file(script);
  EXPECT_NE(text.find("BIN='" + fs::canonical(KESTROVE_CORE_EXE).string() + "'\n"),
            std::string::npos);
  // A single quote cannot stand inside single quotes, so the text closes them, adds the quote in
  // double quotes and opens them again: 'it' then "'" then 's-1' reach the program as the one word
  // it's-1.
  EXPECT_TRUE(text.ends_with("exec \"$BIN\" --launch-offline 'it'\"'\"'s-1'\n")) << text;
  // The folder is shown, never the script that could run.
  EXPECT_EQ(opened(1), (data_dir / "launch-scripts").string() + "|");

  EXPECT_EQ(ask({{"id", 2}, {"command", "open_instance"}, {"arguments", {{"id", "it's-1"}}}}),
            (json::value{{"id", 2}, {"type", "response"}, {"result", nullptr}}));
  // The log is never cleared between the two commands, so the wait is for two entries and the
  // first folder is still in front.
  EXPECT_EQ(opened(2), (data_dir / "launch-scripts").string() + "|" +
                           (home / "games" / "survival").string() + "|");
}

TEST_F(InstanceFolderCommands, UnknownInstancesAndMissingIdsOpenNothing) {
  // Both commands must tell an id that matches no instance from an arguments object without an id.
  for (std::string command : {"offline_launcher", "open_instance"}) {
    EXPECT_EQ(
        ask({{"id", 3}, {"command", command}, {"arguments", {{"id", "nope"}}}}),
        (json::value{{"id", 3}, {"type", "response"}, {"error", "找不到这个实例，请刷新列表。"}}));
    EXPECT_EQ(ask({{"id", 4}, {"command", command}, {"arguments", {{"name", "x"}}}}),
              (json::value{
                  {"id", 4}, {"type", "response"}, {"error", "Invalid or missing argument: id"}}));
  }
  // A refusal has to come before anything is written or opened: the first test shows that a
  // successful offline_launcher leaves this folder behind.
  EXPECT_FALSE(fs::exists(data_dir / "launch-scripts"));
  EXPECT_FALSE(fs::exists(home / "opener.log"));
}

}  // namespace
