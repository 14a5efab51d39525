#pragma once
// A data folder ready for skins: player accounts in its state, a verified
// copy of the authentication agent, and skin files placed by hand.

#include <filesystem>
#include <string>
#include <vector>

#include "core/state/records.h"

namespace state {
class AppState;
}

namespace test_support {

state::PlayerAccount offline_account(std::string id, std::string name);
state::PlayerAccount microsoft_account(std::string id, std::string name);

// Adds the accounts to the state and saves it.
void add_accounts(state::AppState& state, const std::vector<state::PlayerAccount>& accounts);

// The stand-in agent jar built from tests/support/skin_agent: it prints what
// it verified, each line starting with "SKIN-AGENT ".
const std::filesystem::path& skin_agent_jar();

// Writes `jar` as the agent with its recorded checksum, as a verified download leaves it.
void place_agent(const std::filesystem::path& data_dir, const std::string& jar = "agent bytes");

}  // namespace test_support
