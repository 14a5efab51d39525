#pragma once
// Mod JARs the player dropped and confirmed for one instance: checked again,
// copied through their verified snapshots, then imported into its "mods".

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace content::packs {

// The number of files imported.
boost::asio::awaitable<Result<std::uint64_t>> drop_install_jars(state::AppState& state,
                                                                std::vector<std::string> tokens,
                                                                std::string id, bool allow_unknown);

}  // namespace content::packs
