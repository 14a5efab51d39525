/*
 * Drives run_file_job with a body that throws, and checks both the final report and the state left
 * behind.
 */
#include "core/worlds/file_job.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>

#include "core/base/json.h"
#include "core/state/app.h"
#include "core/state/host_focus.h"
#include "core/worlds/world_jobs.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace worlds {

namespace {

TEST(FileJob, ABodyThatThrowsEndsOnceAsInterruptedAndLeavesNoEntry) {
  unsetenv("KESTROVE_HOST_EXE");
  state::HOST_FOCUSED = true;
  test_support::TempDir dir;
  auto state = state::AppState::create(dir.path());
  ASSERT_TRUE(state) << state.error();
  auto app = std::make_shared<test_support::RecordingApp>(*state);
  app->focused = true;
  auto job = jobs::Job::start(
      app, **state, "import",
      {worlds::world_import::kImportUnfinished, worlds::world_import::kImportInterrupted});
  ASSERT_TRUE(job) << job.error();
  auto body = []() -> Result<std::string> { throw std::runtime_error("boom"); };
  test_support::run_task(worlds::run_file_job(
      std::move(*job), worlds::world_import::kImportCancelled, std::move(body)));
  std::vector<json::value> ends;
  // Other progress events share this name, so only payloads marked done count as endings.
  for (const auto& [name, payload] : app->events())
    if (name == "job-progress" && payload.at("done").as_bool()) ends.push_back(payload);
  ASSERT_EQ(ends.size(), 1u);
  // The two texts given to Job::start come back here, the first as label and the second as error;
  // "boom" is not passed on.
  EXPECT_EQ(ends[0].at("label").as_string(), worlds::world_import::kImportUnfinished);
  EXPECT_EQ(ends[0].at("error").as_string(), worlds::world_import::kImportInterrupted);
  // The coroutine has finished by now, so its cancel entry must be gone and the lock free for the
  // next job.
  EXPECT_TRUE((*(*state)->cancel_flags.lock())->empty());
  EXPECT_FALSE((*state)->operation_lock().is_locked());
}

}  // namespace

}  // namespace worlds
