/*
 * Checks that install_java answers with the busy text instead of waiting for a held file-task
 * lock. The fake network has to report online, because the connectivity check runs before the lock
 * attempt and would otherwise answer first.
 */
#include "core/assistant/automation/java_install.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/base/async_mutex.h"
#include "core/state/app_state.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace assistant::automation {
namespace {

TEST(JavaInstall, RefusesAtOnceWhileAnotherTaskHoldsTheFileLock) {
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::serve_online(fake);
  test_support::TestEndpoints endpoints{fake};
  test_support::TempDir data;
  auto state = state::AppState::create(data.path());
  ASSERT_TRUE(state) << state.error();

  base::AsyncMutex::Guard held = (*state)->operation_lock().try_lock();
  ASSERT_TRUE(held.owns_lock());
  auto started = std::chrono::steady_clock::now();
  auto answer = test_support::run_task(install_java(**state));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kInstallBusy);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The refused call must not release a lock that belongs to someone else.
  EXPECT_TRUE((*state)->operation_lock().is_locked());
}

}  // namespace
}  // namespace assistant::automation
