#pragma once
// The instances a core should find when it starts on a data folder: written
// into that folder's database before the core runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/state/app_state.h"
#include "core/state/records.h"

namespace test_support {

inline ::testing::AssertionResult store_instances(const std::filesystem::path& data,
                                                  std::vector<state::Instance> instances) {
  auto state = state::AppState::create(data);
  if (!state) return ::testing::AssertionFailure() << state.error();
  auto saved = (*state)->update_db_blocking(
      [&](state::Database& db) { db.instances = std::move(instances); });
  if (!saved) return ::testing::AssertionFailure() << saved.error();
  return ::testing::AssertionSuccess();
}

}  // namespace test_support
