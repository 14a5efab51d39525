/*
 * Runs open_path against real files and a real child process, with a small shell script standing
 * in for the desktop's opener. The fixture writes the script, names it in KESTROVE_TEST_OPENER and
 * later reads back the log the script leaves. The variable takes effect only when the code under
 * test is built with KESTROVE_TESTING.
 */
#include "platform/open_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// An opener that only writes down what it was asked to open.
class RecordingOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script appends its arguments to opener.log beside itself, with "|" after each one, so a
    // path with a space such as "a b" still counts as one entry.
    write_file(dir / "opener", "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$0.log\"\n");
    fs::permissions(dir / "opener", fs::perms::owner_all);
    setenv("KESTROVE_TEST_OPENER", (dir / "opener").c_str(), 1);
  }
  void TearDown() override { unsetenv("KESTROVE_TEST_OPENER"); }
  // What the opener was given, once it has written `count` entries.
  std::string opened(std::size_t count) {
    // open_path returns before the opener has written anything, so the log is polled: 500 tries 10
    // ms apart, about five seconds. After that the log is returned as it stands and the comparison
    // in the test fails.
    for (int i = 0; i < 500; ++i) {
      std::string log = read_file(dir / "opener.log");
      if (std::count(log.begin(), log.end(), '|') >= static_cast<long>(count)) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(dir / "opener.log");
  }
  test_support::TempDir dir;
};

TEST_F(RecordingOpener, ShowsFoldersAndDocumentsButOnlyRevealsWhatCouldRun) {
  fs::create_directories(dir / "games" / "a b");
  write_file(dir / "games" / "notes.txt", "x");
  write_file(dir / "games" / "start.command", "x");
  // Upper case here checks that endings match without regard to case.
  write_file(dir / "games" / "Mod.jar.DISABLED", "x");
  write_file(dir / "games" / "tool", "x");
  // With no listed ending, only the run bit makes this file runnable.
  fs::permissions(dir / "games" / "tool", fs::perms::owner_all);

  struct Case {
    fs::path path;
    bool runnable;
  };
  const Case cases[] = {{dir / "games" / "a b", false},
                        {dir / "games" / "notes.txt", false},
                        {dir / "games" / "start.command", true},
                        {dir / "games" / "Mod.jar.DISABLED", true},
                        {dir / "games" / "tool", true}};
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_EQ(platform::could_run(c.path), c.runnable) << c.path;
    EXPECT_EQ(platform::open_path(c.path), 0);
    expected += (c.runnable ? c.path.parent_path() : c.path).string() + "|";
    // One at a time, so the log's order is the calls' order.
    EXPECT_EQ(opened(std::count(expected.begin(), expected.end(), '|')), expected);
  }
}

TEST_F(RecordingOpener, AnOpenerThatCannotStartIsReported) {
  setenv("KESTROVE_TEST_OPENER", (dir / "missing-opener").c_str(), 1);
  EXPECT_EQ(platform::open_path(dir.path()), ENOENT);
}

}  // namespace
