/*
 * Makes player account records and adds them to an application state, and puts agent bytes into a
 * data folder together with the checksum of those same bytes.
 */
#include "tests/support/skin_fixtures.h"

#include <gtest/gtest.h>

#include "core/base/digests.h"
#include "core/base/offline_uuid.h"
#include "core/state/app_state.h"
#include "tests/support/temp_dir.h"

namespace test_support {

state::PlayerAccount offline_account(std::string id, std::string name) {
  state::PlayerAccount account;
  account.id = std::move(id);
  account.kind = "offline";
  // The UUID is derived from the name, so this must come before the name is moved away.
  account.uuid = base::offline_uuid(name);
  account.name = std::move(name);
  return account;
}

state::PlayerAccount microsoft_account(std::string id, std::string name) {
  state::PlayerAccount account;
  account.id = std::move(id);
  account.kind = "microsoft";
  account.name = std::move(name);
  account.uuid = "0123456789abcdef0123456789abcdef";
  return account;
}

void add_accounts(state::AppState& state, const std::vector<state::PlayerAccount>& accounts) {
  auto added = state.update_db_blocking([&](state::Database& db) {
    for (const auto& account : accounts) db.accounts.push_back(account);
    // An account that is already active stays so; an empty list changes nothing.
    if (!accounts.empty() && !db.active_account_id) db.active_account_id = accounts.front().id;
  });
  // A failed ASSERT only returns from this function: the test is marked failed, but the caller
  // goes on.
  ASSERT_TRUE(added) << added.error();
}

const std::filesystem::path& skin_agent_jar() {
  static const std::filesystem::path jar = KESTROVE_SKIN_AGENT_JAR;
  return jar;
}

void place_agent(const std::filesystem::path& data_dir, const std::string& jar) {
  write_file(data_dir / "agents/authlib-injector.jar", jar);
  write_file(data_dir / "agents/authlib-injector.sha256", base::sha256_hex(jar));
}

}  // namespace test_support
