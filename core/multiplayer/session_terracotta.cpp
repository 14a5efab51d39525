/*
 * Passes the session table's requests on to a Terracotta room, so callers need its type only
 * declared; shutting down a null room does nothing.
 */
#include "core/multiplayer/session_terracotta.h"

#include "core/multiplayer/terracotta_running.h"

namespace multiplayer {

bool room_alive(const terracotta::Running& room) {
  return room.alive();
}

std::optional<std::string> room_failure(const terracotta::Running& room) {
  return room.last_error();
}

boost::asio::awaitable<void> shut_down_room(std::shared_ptr<terracotta::Running> room) {
  if (room) co_await room->shutdown();
}

}  // namespace multiplayer
