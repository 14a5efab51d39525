/*
 * Runs real shell commands to check the folder, the environment, the output cap, the exit code and
 * the time limit.
 */
#include "core/process/child_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace process {

TEST(ChildProcess, RunsInItsFolderWithoutTheRemovedVariablesAndCapsOutput) {
  test_support::TempDir dir;
  ::setenv("KESTROVE_REMOVED_FOR_TEST", "1", 1);
  ::setenv("KESTROVE_KEPT_FOR_TEST", "2", 1);
  constexpr std::string_view kRemoved[] = {"KESTROVE_REMOVED_FOR_TEST"};
  auto run = process::run_captured(
      {"sh", "-c",
       "pwd; echo ${KESTROVE_REMOVED_FOR_TEST-unset} ${KESTROVE_KEPT_FOR_TEST-unset}; "
       "echo 0123456789 >&2; exit 4"},
      std::chrono::seconds(10),
      {.capture_cap = 5, .folder = dir.path(), .removed_variables = kRemoved});
  ASSERT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exit_code, 4);
  // The shell wrote eleven bytes with the newline; the cap of 5 keeps the first five.
  EXPECT_EQ(run.standard_error, "01234");

  // Run again with the default cap, as 5 bytes would cut the folder's path short.
  auto uncapped = process::run_captured(
      {"sh", "-c", "pwd; echo ${KESTROVE_REMOVED_FOR_TEST-unset} ${KESTROVE_KEPT_FOR_TEST-unset}"},
      std::chrono::seconds(10), {.folder = dir.path(), .removed_variables = kRemoved});
  ::unsetenv("KESTROVE_REMOVED_FOR_TEST");
  ::unsetenv("KESTROVE_KEPT_FOR_TEST");
  // pwd may print the folder with links resolved, so the expected path is made canonical too.
  EXPECT_EQ(uncapped.standard_output,
            std::filesystem::canonical(dir.path()).string() + "\nunset 2\n");
}

TEST(ChildProcess, KillsTheWholeGroupAtTheLimit) {
  // The shell's background child keeps the output open; the limit still ends the run.
  auto run = process::run_captured({"sh", "-c", "sleep 30 & echo started; wait"},
                                   std::chrono::milliseconds(300));
  EXPECT_TRUE(run.started);
  // The shell waits for a child that sleeps 30 seconds, far beyond the 300 milliseconds allowed.
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.standard_output, "started\n");
  EXPECT_FALSE(process::run_captured({"/nonexistent/tool"}, std::chrono::seconds(1)).started);
}

}  // namespace process
