#pragma once
// A running host link or join entrance, for the relay's links and the
// direct transport's alike: the invitation it serves and the one handle of
// its background loop. Dropping it asks the loop to end without waiting.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/base/running_link.h"
#include "relay/invite.h"

namespace relay {

class Running {
 public:
  Running() = default;
  Running(Invite invite, std::shared_ptr<base::RunningLink> link);

  Invite invite;
  // True while the link stands.
  bool alive() const { return handle_.alive(); }
  // Asks the loop to end and waits for it at most `limit`.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds limit);

 private:
  base::RunningHandle handle_;
};

// A joiner's entrance: where the game connects, and the loop behind it.
struct Joined {
  std::string address;  // "127.0.0.1:PORT"
  Running running;
};

}  // namespace relay
