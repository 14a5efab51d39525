#pragma once
// A real game on both ends of a transport, from the npm peers of
// tests/support/game_client/ (minecraft-protocol, offline mode, 1.20.1): a
// server that lets players join and answers each chat message, and a client
// that logs in at an entrance and chats once.
//
// Both run in the network namespace of the thread that starts them.

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/status_servers.h"

namespace test_support {

// The game server on 127.0.0.1; it stops when the object goes away.
class GameServer {
 public:
  GameServer();
  // Its port; zero when it did not start.
  std::uint16_t port() const { return peer_.port().value_or(0); }

 private:
  StatusPeer peer_;
};

struct GameVisit {
  bool joined = false;  // logged in and had its chat message answered
  std::string player;   // the name the server gave the player
  std::string answer;   // the server's answer to the message
  std::string errors;   // the client's reason when it failed
};

// Logs in as `player` at `address` ("HOST:PORT"), says `message` and waits
// for the answer; gives up by itself within 15 s.
GameVisit visit_game(std::string_view address, std::string_view player, std::string_view message);

}  // namespace test_support
