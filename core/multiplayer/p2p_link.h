#pragma once
// What a P2P handle shares with its background loop; for the joiner's and
// the host's loops alike.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "core/base/stop_signal.h"
#include "core/multiplayer/p2p.h"

namespace multiplayer::p2p {

struct Running::Link {
  explicit Link(boost::asio::any_io_executor executor)
      : executor(executor),
        stop(std::make_shared<StopSignal>(executor)),
        finished(std::make_shared<StopSignal>(executor)) {}
  boost::asio::any_io_executor executor;  // a strand: the loop and its tasks run on it
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<StopSignal> finished;  // "stopped" once the loop has ended
  std::atomic<bool> alive{true};
};

}  // namespace multiplayer::p2p
