#pragma once
// A data folder with a game the real java runs: the fake game as instance
// "inst" and an offline player. Header-only, for tests that link the state
// and launch libraries.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/game/launch/launch_options.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "tests/support/fake_game.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// A data folder with one fake game instance "inst" that launches on the real
// java (its game waits until it is stopped) and the offline player Ferrum.
inline void seed_launchable_instance(const std::filesystem::path& data,
                                     const std::string& game_arguments) {
  state::Instance instance = lay_out_fake_game(data, game_arguments);
  auto state = state::AppState::create(data);
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
    db.instances = {instance};
    db.accounts = {{.id = "offline-ferrum",
                    .kind = "offline",
                    .name = "Ferrum",
                    .uuid = "5e2c4a8b-1f3d-3c6a-9b7e-2d4f6a8c0e12"}};
    db.active_account_id = "offline-ferrum";
    db.settings.launcher_behavior = "unchanged";
  }));
  game::launch::Options options;
  options.java_path = std::filesystem::canonical("/usr/bin/java").string();
  options.garbage_collector = "default";
  write_file(data / "instance-options/inst.json", game::launch::write_options(options));
  write_file(data / "instances/inst/fake-game.txt", "wait\n");
}

}  // namespace test_support
