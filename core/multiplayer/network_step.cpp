#include "core/multiplayer/network_step.h"

namespace multiplayer {

boost::asio::awaitable<Result<Entrance>> network_step(NetworkStepInput input) {
  if (input.cancel && input.cancel->load()) co_return fail(std::string(kHostingCancelled));
  co_return fail(std::string(kGamePortRefused));
}

}  // namespace multiplayer
