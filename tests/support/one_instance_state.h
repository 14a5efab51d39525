#pragma once
// A fresh state in dir/"data" whose database holds one instance, "inst", with
// its game folder dir/"game" made. A fixture changes `instance` in its
// constructor to store another shape.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/state/app_state.h"
#include "core/state/records.h"
#include "tests/support/temp_dir.h"

namespace test_support {

class OneInstanceState : public ::testing::Test {
 protected:
  OneInstanceState();
  void SetUp() override;

  TempDir dir;
  std::filesystem::path game_dir = dir / "game";
  std::shared_ptr<state::AppState> state;
  state::Instance instance;
};

}  // namespace test_support
