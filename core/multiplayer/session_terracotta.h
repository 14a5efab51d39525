#pragma once
// What the session table asks of a Terracotta room's handle, in one place.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/multiplayer/sessions.h"

namespace multiplayer {

bool room_alive(const terracotta::Running& room);
// The last failure the room recorded.
std::optional<std::string> room_failure(const terracotta::Running& room);
boost::asio::awaitable<void> shut_down_room(std::shared_ptr<terracotta::Running> room);

}  // namespace multiplayer
