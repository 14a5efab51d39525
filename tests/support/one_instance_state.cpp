/*
 * Prepares a fixture with one stored instance; the constructor only fills the record, and SetUp
 * stores it after derived constructors have run.
 */
#include "tests/support/one_instance_state.h"

namespace test_support {

OneInstanceState::OneInstanceState() {
  instance.id = "inst";
  instance.name = "Test";
  instance.game_dir = game_dir.string();
}

void OneInstanceState::SetUp() {
  auto created = state::AppState::create(dir / "data");
  ASSERT_TRUE(created) << created.error();
  state = *created;
  std::filesystem::create_directories(game_dir);
  ASSERT_TRUE(
      state->update_db_blocking([&](state::Database& db) { db.instances.push_back(instance); }));
}

}  // namespace test_support
