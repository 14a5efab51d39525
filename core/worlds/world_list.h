#pragma once
// The saves of an instance as the world pages list them, and what a save's
// level data says about cheats.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/worlds/nbt.h"

namespace state {
class AppState;
}

namespace worlds {

inline constexpr std::size_t kMaxListedEntries = 500;
inline constexpr std::size_t kMaxIconBytes = 262'144;

// The root's "Data" entry when it has one, else the root.
const Tag& level_data(const Tag& root);
Tag& level_data_mut(Tag& root);

// Whether commands are allowed: "allowCommands" or, failing that,
// "allow_commands" is a byte 1.
bool cheats(const Tag& level);

// The game rules compound's entry: "GameRules" when the key exists, whatever
// its kind, else "game_rules"; nothing when neither exists.
const Tag* rules_entry(const Tag& level);

// The save entries of the instance, most recently played first. Reads the
// files on the blocking pool.
boost::asio::awaitable<Result<json::value>> list_worlds(state::AppState& state, std::string id);

// The same, blocking.
Result<json::value> list_worlds_now(state::AppState& state, const std::string& id);

}  // namespace worlds
