#pragma once
// What a P2P handle shares with its background loop; for the joiner's and
// the host's loops alike.

#include "core/base/running_link.h"
#include "core/multiplayer/p2p.h"

namespace multiplayer::p2p {

struct Running::Link : base::RunningLink {
  using base::RunningLink::RunningLink;
};

}  // namespace multiplayer::p2p
